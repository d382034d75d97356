// The offered catalogue: which packages show, in which version and with
// which total, the order and the cut at 300, and the items' written form.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/fake_https.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/matchers.hpp"
#include "thunderstore/catalog_listing.hpp"

namespace kelvo::thunderstore {
namespace {

using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeThunderstore;
using ::kelvo::testing::FakeTsPackage;
using ::kelvo::testing::FakeTsVersion;
using ::kelvo::testing::HoldsValue;

// Checks how decoded packages become the offered catalogue: one package turned into an item or
// dropped, the sort and cut of many items, and then both together behind a real fetch from a
// loopback server. `version` and `package` build owned records whose texts carry the version
// number, so an item shows which version each field came from. `Viewed` lends such a record to the
// code that reads views, and `item_of` joins the two steps.
ThunderstoreIndexVersion version(std::string number, bool active, std::uint64_t downloads) {
  ThunderstoreIndexVersion v;
  v.version_number = number;
  v.description = "about " + number;
  v.icon = "icon " + number;
  v.dependencies = {"dep-of-" + number};
  v.download_url = "url " + number;
  v.downloads = downloads;
  v.date_created = "created " + number;
  v.website_url = "site " + number;
  v.is_active = active;
  return v;
}

// `full_name` is set here from the name, so a test that changes `name` later leaves "Owner-Mod" in
// place.
ThunderstoreIndexPackage package(std::string name, std::vector<ThunderstoreIndexVersion> versions) {
  ThunderstoreIndexPackage p;
  p.owner = "Owner";
  p.name = name;
  p.full_name = "Owner-" + name;
  p.package_url = "page";
  p.date_updated = "updated";
  p.categories = {"Mods", "Tools"};
  p.versions = std::move(versions);
  return p;
}

// The view of an owned record, for the functions that read views.
struct Viewed {
  // The views point into the strings of `p`, which must therefore outlive this object.
  explicit Viewed(const ThunderstoreIndexPackage& p) {
    for (const auto& c : p.categories) categories.push_back(c);
    deps.reserve(p.versions.size());
    // All dependency lists are built before the first version view is made from one, because a
    // vector that grows may move its elements.
    for (const auto& v : p.versions) {
      auto& d = deps.emplace_back();
      for (const auto& s : v.dependencies) d.push_back(s);
    }
    for (std::size_t i = 0; i < p.versions.size(); ++i) {
      const auto& v = p.versions[i];
      versions.push_back(IndexVersionView{v.version_number, v.description, v.icon, deps[i], v.download_url, v.downloads,
                                          v.date_created, v.website_url, v.is_active});
    }
    // Built last, when the categories and versions it is made from are complete.
    view = IndexPackageView{p.owner,         p.name,           p.full_name, p.package_url, p.date_updated,
                            p.is_deprecated, p.has_nsfw_content, categories, versions};
  }
  std::vector<std::string_view> categories;
  std::vector<std::vector<std::string_view>> deps;
  std::vector<IndexVersionView> versions;
  IndexPackageView view;
};

// The views end with this function, so the returned item has to own its text.
std::optional<ThunderstoreCatalogItem> item_of(const ThunderstoreIndexPackage& p) {
  Viewed v(p);
  return to_thunderstore_catalog_item(v.view);
}

TEST(CatalogItem, ShowsTheFirstActiveVersionWithTheTotalOfActiveVersions) {
  // The first active version in list order is shown, here 2.0. The inactive 3.0 is passed over and
  // its 1000 downloads do not count, which leaves 5 + 7 = 12.
  auto item = item_of(package("Mod", {version("3.0", false, 1000), version("2.0", true, 5), version("1.0", true, 7)}));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->version, "2.0");
  EXPECT_EQ(item->description, "about 2.0");
  EXPECT_EQ(item->iconUrl, "icon 2.0");
  EXPECT_EQ(item->downloadUrl, "url 2.0");
  EXPECT_EQ(item->websiteUrl, "site 2.0");
  EXPECT_EQ(item->dependencies, std::vector<std::string>{"dep-of-2.0"});
  EXPECT_EQ(item->downloads, 12u);
  EXPECT_EQ(item->updatedAt, "updated");
  // Compared as text, so the names and the order of the members are both fixed.
  EXPECT_EQ(to_json(*item).dump(),
            R"({"namespace":"Owner","name":"Mod","fullName":"Owner-Mod","version":"2.0","description":"about 2.0",)"
            R"("iconUrl":"icon 2.0","packageUrl":"page","websiteUrl":"site 2.0","downloadUrl":"url 2.0","downloads":12,)"
            R"("updatedAt":"updated","dependencies":["dep-of-2.0"],"categories":["Mods","Tools"]})");

  // Without an update date the item falls back to the creation date of the version it shows.
  auto undated = package("Mod", {version("1.0", true, 1)});
  undated.date_updated = "";
  EXPECT_EQ(item_of(undated)->updatedAt, "created 1.0");

  // The sum stops at the largest value: max - 1 plus 5 would otherwise wrap round to 3, and the
  // package would sink to the end of the list.
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(item_of(package("Mod", {version("2", true, max - 1), version("1", true, 5)}))->downloads, max);
}

TEST(CatalogItem, PackagesThatMustNotBeOfferedAreDropped) {
  struct Case {
    std::string what;
    ThunderstoreIndexPackage p;
    bool offered;
  };
  // Starts from a package that is offered and changes one thing, so each refusal has a single
  // cause.
  auto with = [](auto&& change) {
    auto p = package("Mod", {version("1.0", true, 1)});
    change(p);
    return p;
  };
  // The name r2modman is matched whole and in any case, so r2modmanPlus stays. Categories are
  // searched for "modpack" anywhere in their text, also in any case.
  const std::vector<Case> cases = {
      {"plain", with([](auto&) {}), true},
      {"deprecated", with([](auto& p) { p.is_deprecated = true; }), false},
      {"nsfw", with([](auto& p) { p.has_nsfw_content = true; }), false},
      {"r2modman in any case", with([](auto& p) { p.name = "R2ModMan"; }), false},
      {"a name that only begins with r2modman", with([](auto& p) { p.name = "r2modmanPlus"; }), true},
      {"Modpacks", with([](auto& p) { p.categories = {"Mods", "Modpacks"}; }), false},
      {"modpack inside a category", with([](auto& p) { p.categories = {"Big MODPACK stuff"}; }), false},
      {"only inactive versions", with([](auto& p) { p.versions[0].is_active = false; }), false},
      {"no versions", with([](auto& p) { p.versions.clear(); }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(item_of(c.p).has_value(), c.offered) << c.what;
}

TEST(CatalogItem, MostDownloadedFirstTiesInArrivalOrderCutAtThreeHundred) {
  std::vector<ThunderstoreCatalogItem> items;
  // Each total from 0 to 499 occurs twice, at i and i + 500. The best 300 items are thus the
  // totals 499 down to 350, two of each.
  for (int i = 0; i < 1000; ++i) {
    ThunderstoreCatalogItem item;
    item.name = std::to_string(i);
    item.downloads = static_cast<std::uint64_t>(i % 500);
    items.push_back(item);
  }
  keep_most_downloaded(items);
  ASSERT_EQ(items.size(), 300u);
  // Items 499 and 999 tie at 499 downloads, so the sort must be stable to keep the earlier one
  // first.
  EXPECT_EQ(items[0].name, "499");
  EXPECT_EQ(items[1].name, "999");
  EXPECT_EQ(items[299].downloads, 350u);
}

TEST(CatalogListing, ThroughTheFakeTheWholeListingIsCutAfterSorting) {
  FakeHttps server;
  // The returned object is held until the test ends, so that it covers the fetch below.
  auto seam = server.install_seam();
  FakeThunderstore fake(server);
  std::vector<FakeTsPackage> packages;
  for (int i = 0; i < 900; ++i) {
    FakeTsPackage p;
    p.owner = "Owner";
    p.name = "Mod" + std::to_string(i);
    p.versions[0].downloads = static_cast<std::uint64_t>(i);
    // Every third package is a modpack and must be dropped, which leaves 600 of the 900.
    if (i % 3 == 0) p.categories = {"Modpacks"};
    packages.push_back(p);
  }
  fake.publish("lethal-company", packages, 3);
  auto listed = list_thunderstore_catalog(kLethalCompany);
  ASSERT_THAT(listed, HoldsValue());
  ASSERT_EQ(listed->size(), 300u);
  // Mod899 was published last, so a cut made in arrival order before the sort could lose it.
  EXPECT_EQ(listed->front().name, "Mod899");
  // Starts at 1 because each item is compared with the one before it.
  for (std::size_t i = 1; i < listed->size(); ++i) EXPECT_GE((*listed)[i - 1].downloads, (*listed)[i].downloads);
  // 600 offered; the 300 with the largest totals are 899 down to 450.
  EXPECT_EQ(listed->back().downloads, 451u);
}

}  // namespace
}  // namespace kelvo::thunderstore
