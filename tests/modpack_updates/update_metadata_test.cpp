// The merge of the profile's and the staged pack's metadata files.
#include "modpack_updates/update_metadata.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "modpack_updates/update_fixture.hpp"
#include "modpack_updates/update_paths.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpack_updates {
namespace {

using namespace update_testing;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds the three folders of a merge: the live profile, the staged pack and the folder that
// receives the merged documents. A test writes files into the first two, calls `merge`, and reads
// the outcome from the third with `staged` or `item_lines`.
class UpdateMetadataMerge : public ::testing::Test {
 protected:
  UpdateMetadataMerge() {
    for (const auto* folder : {"profile", "staging", "incoming"}) stdfs::create_directories(dir_ / folder);
    // These values show up again in the merged record: `packVersion` becomes its `version`, and
    // the others fill a record that has to be created.
    plan_.name = "Cog";
    plan_.packVersion = "2.0";
    plan_.gameVersion = "1.20.1";
    plan_.loader = "Fabric";
  }
  // Fills the plan's `before` from the profile's files as a preview would.
  void fingerprint() {
    // One test may merge several times with rewritten files, so hashes from an earlier call must
    // not survive. A file that does not exist gets no entry, and its change then carries no
    // `before`.
    plan_.before.clear();
    for (const auto* name : {".kelvo-content.json", "kelvo-instance.json"})
      if (stdfs::exists(dir_ / "profile" / name)) plan_.before[name] = hash::sha256_hex(slurp(dir_ / "profile" / name));
  }
  // Takes the fingerprint anew on each call, so a test can rewrite the profile between two merges
  // without having to update the plan itself.
  auto merge(const std::vector<UpdateChange>& working) {
    fingerprint();
    return stage_update_metadata(dir_ / "profile", dir_ / "staging", plan_, working, dir_ / "incoming");
  }
  // Gives a null document when the text does not parse, so the caller's own comparison fails as
  // well and an empty result is not dereferenced.
  json::Json staged(std::string_view name) {
    const std::string text = slurp(dir_ / "incoming" / std::string(name));
    auto doc = json::parse(text);
    EXPECT_THAT(doc, HoldsValue()) << text;
    return doc.has_value() ? doc->root().to_json() : json::Json();
  }
  // One "section fileName version" line per item in document order, so `ElementsAre` checks the
  // order of the items along with their content.
  std::vector<std::string> item_lines(std::string_view name = ".kelvo-content.json") {
    std::vector<std::string> out;
    const auto document = staged(name);
    for (const auto& item : document.at("items"))
      out.push_back(item.at("section").get<std::string>() + " " + item.at("fileName").get<std::string>() + " " +
                    item.at("version").get<std::string>());
    return out;
  }

  ::kelvo::testing::TempDir dir_;
  UpdatePlan plan_;
};

// The hashes are fillers of the length of a SHA-256 in hex. They do not match any file written
// here, and the tests do not compare them.
UpdateChange replace(std::string path, std::string source) {
  return {std::move(path), "replace", false, std::move(source), std::string(64, 'a'), std::string(64, 'b')};
}
// No `before` hash, since the profile has no such file yet.
UpdateChange add(std::string path, std::string source) {
  return {std::move(path), "add", false, std::move(source), std::nullopt, std::string(64, 'b')};
}
// Neither source nor `after` hash, since nothing takes the place of the file.
UpdateChange remove(std::string path) {
  return {std::move(path), "remove", true, std::nullopt, std::string(64, 'a'), std::nullopt};
}

TEST_F(UpdateMetadataMerge, ReplacesTheItemsOfTouchedModsAndKeepsEverythingElse) {
  put(dir_ / "profile/.kelvo-content.json",
      R"({"version": 1, "note": "kept", "items": [)" + content_item("mods", "a.jar.disabled", "a").dump() + "," +
          content_item("mods", "gone.jar", "g").dump() + "," + content_item("mods", "mine.jar", "m").dump() + "," +
          content_item("resourcepacks", "pack.zip", "p").dump() + "," + content_item("shaders", "old.zip", "s").dump() +
          "]}");
  // The staged pack.zip has version 2 here, but the working changes below do not mention it.
  put(dir_ / "staging/.kelvo-content.json",
      content_document({content_item("mods", "a.jar.disabled", "a", "2"), content_item("resourcepacks", "pack.zip", "p", "2"),
                        content_item("shaders", "new.zip", "s", "2")}));
  auto changes = merge({replace("mods/a.jar.disabled", "mods/a.jar"), remove("mods/gone.jar"),
                        add("shaderpacks/new.zip", "shaderpacks/new.zip")});
  ASSERT_THAT(changes, HoldsValue());
  // Untouched items come first in their old order, followed by the staged items of the touched
  // files. pack.zip stays at 1.0 because no change names it, gone.jar drops out, and
  // a.jar.disabled moves to the end with version 2. A change under `shaderpacks/` belongs to the
  // section "shaders".
  EXPECT_THAT(item_lines(), ElementsAre("mods mine.jar 1.0", "resourcepacks pack.zip 1.0", "shaders old.zip 1.0",
                                        "mods a.jar.disabled 2", "shaders new.zip 2"));
  const auto content = staged(".kelvo-content.json");
  // Members the merge has no use for survive, so a rewrite does not lose them.
  EXPECT_EQ(content.at("note"), "kept");
  EXPECT_EQ(content.at("version"), 1);
  EXPECT_EQ(content.begin().key(), "items") << "members in ascending key order";
  // One change for each metadata file. They have the form of the file changes, with `source`
  // naming the document in the incoming folder.
  ASSERT_EQ(changes->size(), 2u);
  EXPECT_EQ(changes->at(0).path, ".kelvo-content.json");
  EXPECT_EQ(changes->at(0).before, plan_.before.at(".kelvo-content.json"));
  EXPECT_EQ(changes->at(0).after, hash::sha256_hex(slurp(dir_ / "incoming/.kelvo-content.json")));
  EXPECT_EQ(changes->at(0).source, ".kelvo-content.json");

  // Only `version` and a staged text `loaderVersion` change in the record.
  const auto record = staged("kelvo-instance.json");
  // Neither side has a record here, so a new one is built from the plan, without a
  // `loaderVersion`.
  EXPECT_EQ(record, (json::Json{{"gameVersion", "1.20.1"}, {"loader", "Fabric"}, {"name", "Cog"}, {"provider", "Local"},
                                {"version", "2.0"}}));
  EXPECT_EQ(changes->at(1).path, "kelvo-instance.json");
  EXPECT_FALSE(changes->at(1).before.has_value()) << "the profile had no record";
}

TEST_F(UpdateMetadataMerge, GivesNoChangeForDocumentsThatStayTheSame) {
  // Written the way the merge writes them.
  put(dir_ / "profile/.kelvo-content.json", json::Json{{"items", json::Json::array()}, {"version", 1}}.dump(2));
  // Version "2.0" equals the plan's `packVersion` and the staged `loaderVersion` is the one
  // already present, so the merge has nothing to alter. The indentation matters too, since other
  // bytes would give another hash.
  put(dir_ / "profile/kelvo-instance.json", json::Json{{"loaderVersion", "0.15"}, {"name", "Cog"}, {"version", "2.0"}}.dump(2));
  put(dir_ / "staging/kelvo-instance.json", R"({"loaderVersion": "0.15"})");
  auto changes = merge({});
  ASSERT_THAT(changes, HoldsValue());
  EXPECT_THAT(*changes, IsEmpty());
  // The merged document is written even when it yields no change, so a file in the incoming folder
  // does not by itself mean that something has to be applied.
  EXPECT_TRUE(stdfs::exists(dir_ / "incoming/.kelvo-content.json"));
}

TEST_F(UpdateMetadataMerge, RefusesDocumentsOfTheWrongShape) {
  put(dir_ / "profile/.kelvo-content.json", "[]");
  EXPECT_THAT(merge({}), FailsSaying("Invalid content metadata. No live profile files were changed."));
  put(dir_ / "profile/.kelvo-content.json", R"({"items": {}})");
  EXPECT_THAT(merge({}), FailsSaying("Invalid content metadata items. No live profile files were changed."));
  // The content document has to be valid again first: it is checked before the record, and its
  // sentence would hide the one expected next.
  put(dir_ / "profile/.kelvo-content.json", R"({"items": []})");
  put(dir_ / "staging/kelvo-instance.json", "[1]");
  put(dir_ / "profile/kelvo-instance.json", "[1]");
  EXPECT_THAT(merge({}), FailsSaying("Invalid profile metadata. No live profile files were changed."));
  // A staged record of another shape is only ignored.
  put(dir_ / "profile/kelvo-instance.json", R"({"name": "Mine"})");
  ASSERT_THAT(merge({}), HoldsValue());
  // The existing record gains only the new version. `gameVersion` and `loader` are not filled in
  // as they are for a record created from nothing.
  EXPECT_EQ(staged("kelvo-instance.json"), (json::Json{{"name", "Mine"}, {"version", "2.0"}}));
}

}  // namespace
}  // namespace kelvo::modpack_updates
