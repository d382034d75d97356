// Resolution of picked packages against a listing: lookups, order, the
// loader pack, and every refusal, the chain that reaches another version of
// a package still being resolved among them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/matchers.hpp"
#include "thunderstore/resolution.hpp"

namespace kelvo::thunderstore {
namespace {

using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;

// "Owner-Name" with versions given as "1.0.0" (active), "!1.0.0" (inactive),
// each with its dependencies after a ':' separated by ','.
ListedPackage pkg(std::string full_name, std::vector<std::string> versions) {
  // Splits at the first dash, so "A-B-C" has owner "A" and name "B-C". The last test relies on
  // this.
  const auto dash = full_name.find('-');
  const std::string owner = full_name.substr(0, dash);
  const std::string name = full_name.substr(dash + 1);
  std::vector<ListedVersion> listed;
  // Takes each string by value because the marks are cut off it step by step until only the
  // version number is left.
  for (auto v : versions) {
    ListedVersion lv;
    lv.is_active = true;
    if (v.starts_with('!')) {
      lv.is_active = false;
      v.erase(0, 1);
    }
    if (auto colon = v.find(':'); colon != std::string::npos) {
      // The dependencies must be copied out before the next line cuts the string at the colon.
      std::string deps = v.substr(colon + 1);
      v.resize(colon);
      std::size_t start = 0;
      while (start < deps.size()) {
        // Without another comma, find gives npos and the minimum makes it the end of the text. For
        // "C-Lib-1.0.0,D-Lib-3.0.0" the pieces end at 11 and 23; start then becomes 24, past the
        // size, and the loop ends.
        auto comma = std::min(deps.find(',', start), deps.size());
        lv.dependencies.push_back(deps.substr(start, comma - start));
        start = comma + 1;
      }
    }
    lv.version_number = v;
    lv.download_url = "https://thunderstore.io/package/download/" + owner + "/" + name + "/" + v + "/";
    listed.push_back(lv);
  }
  return ListedPackage(owner, name, full_name, listed);
}

// Reduces a result to its version ids in order, so one comparison checks the picked versions, the
// order and that nothing extra is present.
std::vector<std::string> ids(const std::vector<ResolvedPackage>& resolved) {
  std::vector<std::string> out;
  for (const auto& r : resolved) out.push_back(r.version_id());
  return out;
}

// Versions are listed newest first, and the first active one is taken when no version is named.
// Here that is 5.4.2100, while 5.4.2000 is chosen only by its exact id.
const ListedPackage kPack = pkg("BepInEx-BepInExPack", {"5.4.2100", "5.4.2000"});

TEST(Resolution, OrdersDependenciesFirstAndAppendsTheLoaderPackLast) {
  const std::vector<ListedPackage> listing = {
      kPack,
      pkg("A-Mod", {"!2.0.0", "1.5.0:C-Lib-1.0.0,D-Lib-3.0.0"}),
      pkg("B-Mod", {"1.0.0:C-Lib-1.0.0"}),
      pkg("C-Lib", {"1.0.0"}),
      pkg("D-Lib", {"3.0.0:C-Lib-1.0.0"}),
  };
  auto r = resolve_thunderstore_packages(listing, {"A-Mod", "B-Mod"}, kLethalCompany);
  ASSERT_THAT(r, HoldsValue());
  // A-Mod skips its inactive 2.0.0 and takes 1.5.0. Its dependencies go in first, C-Lib and then
  // D-Lib, whose own need for C-Lib is already met. B-Mod needs C-Lib too and adds only itself,
  // and the pack follows because nothing asked for it.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"C-Lib-1.0.0", "D-Lib-3.0.0", "A-Mod-1.5.0", "B-Mod-1.0.0",
                                               "BepInEx-BepInExPack-5.4.2100"}));
  EXPECT_EQ((*r)[2].owner, "A");
  EXPECT_EQ((*r)[2].version.download_url, "https://thunderstore.io/package/download/A/Mod/1.5.0/");
  EXPECT_THAT(resolve_thunderstore_packages(listing, {}, kLethalCompany), HoldsValue());
  // An empty request gives an empty list: the loader pack is added only when there is something to
  // load.
  EXPECT_TRUE(resolve_thunderstore_packages(listing, {}, kLethalCompany)->empty());
}

TEST(Resolution, ExactVersionIdsAndTheLoaderPackAsADependency) {
  const std::vector<ListedPackage> listing = {
      kPack,
      pkg("BepInEx-BepInExPack_PEAK", {"5.4.75301"}),
      pkg("A-Mod", {"2.0.0", "!1.0.0:BepInEx-BepInExPack-5.4.2000"}),
  };
  // An inactive exact version is accepted and brings the older pack.
  auto r = resolve_thunderstore_packages(listing, {"A-Mod-1.0.0"}, kLethalCompany);
  ASSERT_THAT(r, HoldsValue());
  // The pack stands first as a dependency and is not added a second time, nor raised to 5.4.2100.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"BepInEx-BepInExPack-5.4.2000", "A-Mod-1.0.0"}));
  // PEAK's own pack.
  r = resolve_thunderstore_packages(listing, {"A-Mod"}, kPeak);
  ASSERT_THAT(r, HoldsValue());
  // Both packs are in the listing, so the game passed in decides which one is added.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"A-Mod-2.0.0", "BepInEx-BepInExPack_PEAK-5.4.75301"}));
  // A full name and its latest version id together are one package.
  r = resolve_thunderstore_packages(listing, {"A-Mod", "A-Mod-2.0.0"}, kLethalCompany);
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"A-Mod-2.0.0", "BepInEx-BepInExPack-5.4.2100"}));
}

TEST(Resolution, RefusalsNameWhatFailed) {
  struct Case {
    std::string what;
    std::vector<ListedPackage> listing;
    std::vector<std::string> requested;
    std::string sentence;
  };
  // In the conflict sentences the version met first is named first: "1.0.0 and 2.0.0" where
  // A-Mod's dependency was resolved before B-Mod's, "2.0.0 and 1.0.0" where the full name came
  // before the older id. The bare dependency fails although C-Lib is listed, because a dependency
  // has to name a version while a picked id may leave it out.
  const std::vector<Case> cases = {
      {"unknown id", {kPack}, {"X-Y"}, "Thunderstore package X-Y is unavailable."},
      {"no active version", {kPack, pkg("A-Mod", {"!1.0.0"})}, {"A-Mod"}, "Thunderstore package A-Mod is unavailable."},
      {"bare dependency", {kPack, pkg("A-Mod", {"1.0.0:C-Lib"}), pkg("C-Lib", {"1.0.0"})}, {"A-Mod"},
       "Thunderstore dependency C-Lib is unavailable."},
      {"two versions wanted",
       {kPack, pkg("A-Mod", {"1.0.0:C-Lib-1.0.0"}), pkg("B-Mod", {"1.0.0:C-Lib-2.0.0"}), pkg("C-Lib", {"2.0.0", "1.0.0"})},
       {"A-Mod", "B-Mod"},
       "Conflicting versions of C-Lib are required (1.0.0 and 2.0.0)."},
      {"full name and an older id", {kPack, pkg("A-Mod", {"2.0.0", "1.0.0"})}, {"A-Mod", "A-Mod-1.0.0"},
       "Conflicting versions of A-Mod are required (2.0.0 and 1.0.0)."},
      {"self dependency", {kPack, pkg("A-Mod", {"1.0.0:A-Mod-1.0.0"})}, {"A-Mod"},
       "A dependency cycle includes A-Mod-1.0.0."},
      {"longer cycle", {kPack, pkg("A-Mod", {"1.0.0:B-Mod-1.0.0"}), pkg("B-Mod", {"1.0.0:A-Mod-1.0.0"})}, {"A-Mod"},
       "A dependency cycle includes A-Mod-1.0.0."},
      // A 1.0 needs B, B needs A 2.0: placing both would install one over the
      // other, so it is refused as a conflict instead of passing.
      {"another version while still resolving",
       {kPack, pkg("A-Mod", {"2.0.0", "1.0.0:B-Mod-1.0.0"}), pkg("B-Mod", {"1.0.0:A-Mod-2.0.0"})},
       {"A-Mod-1.0.0"},
       "Conflicting versions of A-Mod are required (1.0.0 and 2.0.0)."},
      {"no loader pack", {pkg("A-Mod", {"1.0.0"}), pkg("BepInEx-BepInExPack", {"!5.4.0"})}, {"A-Mod"},
       "Thunderstore's BepInEx runtime is unavailable."},
  };
  for (const auto& c : cases)
    EXPECT_THAT(resolve_thunderstore_packages(c.listing, c.requested, kLethalCompany), FailsWith(c.sentence)) << c.what;
}

TEST(Resolution, TwoHundredFiftyPackagesAreTheLimit) {
  // Makes n independent packages and the list of ids that picks them all. The pack is in the
  // listing but not in the ids, so the result has n + 1 packages.
  auto listing_of = [](int n) {
    std::vector<ListedPackage> listing = {kPack};
    std::vector<std::string> requested;
    for (int i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "P-M%03d", i);
      listing.push_back(pkg(name, {"1.0.0"}));
      requested.push_back(name);
    }
    return std::make_pair(listing, requested);
  };
  // 249 picked packages and the added pack make exactly 250, which is accepted. One more makes
  // 251, so the pack counts towards the limit.
  auto [fits, fits_ids] = listing_of(249);
  EXPECT_EQ(resolve_thunderstore_packages(fits, fits_ids, kRepo)->size(), 250u);
  auto [over, over_ids] = listing_of(250);
  EXPECT_THAT(resolve_thunderstore_packages(over, over_ids, kRepo),
              FailsWith("This modpack resolves to too many packages."));

  // A chain deeper than the limit stops without recursing through it all.
  std::vector<ListedPackage> chain = {kPack};
  for (int i = 0; i < 5000; ++i)
    chain.push_back(pkg("C-L" + std::to_string(i), {"1.0.0:C-L" + std::to_string(i + 1) + "-1.0.0"}));
  // Ends the chain with a package that needs nothing. Otherwise the last link would name an
  // unlisted package, and the test could fail for that reason instead of the limit.
  chain.push_back(pkg("C-L5000", {"1.0.0"}));
  EXPECT_THAT(resolve_thunderstore_packages(chain, {"C-L0"}, kRepo),
              FailsWith("This modpack resolves to too many packages."));
}

TEST(Resolution, LaterDuplicateVersionIdsWinAndTheFirstActiveFullNameStays) {
  auto first = pkg("A-Mod", {"1.0.0"});
  // Has the same version id as the first listing entry but adds a dependency, so the result shows
  // which of the two was used.
  auto second = pkg("A-Mod", {"1.0.0:C-Lib-1.0.0", "0.5.0"});
  const std::vector<ListedPackage> listing = {kPack, first, second, pkg("C-Lib", {"1.0.0"})};
  auto r = resolve_thunderstore_packages(listing, {"A-Mod-1.0.0"}, kRepo);
  ASSERT_THAT(r, HoldsValue());
  // C-Lib is present, so A-Mod-1.0.0 came from the entry listed later.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"C-Lib-1.0.0", "A-Mod-1.0.0", "BepInEx-BepInExPack-5.4.2100"}));

  // One version id from two splits (A-B at "C-1.0", A-B-C at "1.0"): the
  // one listed last is the version the id names.
  const std::vector<ListedPackage> split = {kPack, pkg("A-B-C", {"1.0:Lib-One-1.0"}), pkg("A-B", {"C-1.0"}),
                                            pkg("Lib-One", {"1.0"})};
  r = resolve_thunderstore_packages(split, {"A-B-C-1.0"}, kRepo);
  ASSERT_THAT(r, HoldsValue());
  // Had the earlier A-B-C entry won, its dependency Lib-One would stand at index 0. A-B at the
  // front shows that the later entry was taken and brought no dependency.
  EXPECT_EQ((*r)[0].full_name, "A-B");
  EXPECT_EQ((*r)[0].version.version_number, "C-1.0");
}

}  // namespace
}  // namespace kelvo::thunderstore
