// The stored records of an update: their exact written form, the strict
// reading rules, and the metadata document reader.
#include "modpack_updates/update_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "modpack_updates/update_paths.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpack_updates {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;

// Pins the JSON form of update plans and backup records, and how strictly those and profile
// metadata are read. The fixture makes a profile folder with a staging folder beside it; plan
// tests put text into the staging folder, then load it by profile and plan id. Failures are
// compared by message, so a wrong identity, an oversized file and a missing one stay
// distinguishable. The strict-reading cases start from one valid written plan and change a single
// fragment of it.
constexpr std::string_view kPlanId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

UpdatePlan sample_plan() {
  UpdatePlan plan;
  plan.id = std::string(kPlanId);
  plan.instanceId = "cog";
  plan.name = "Cog \u00e9t\u00e9";
  plan.packVersion = "2.0";
  plan.gameVersion = "1.20.1";
  plan.loader = "Fabric";
  // The removal leaves two optional members empty, which is what puts nulls into the written text.
  plan.changes = {{"mods/a.jar", "replace", false, "mods/a.jar", kHashA, kHashB},
                  {"mods/b.jar", "remove", true, std::nullopt, kHashA, std::nullopt}};
  plan.keptFiles = {"config/a.toml"};
  plan.warningCount = 3;
  plan.created = 1'700'000'000;
  // Listed out of path order on purpose: the save test expects mods/a.jar to be written before
  // mods/b.jar.
  plan.before = {{"mods/b.jar", kHashA}, {"mods/a.jar", kHashA}, {"config/a.toml", kHashB}};
  plan.incoming = {};
  return plan;
}

class UpdateRecords : public ::testing::Test {
 protected:
  UpdateRecords() {
    // Resolved first because a test compares the loaded staging path with staging_, and a temp
    // folder reached through a symlink could be spelled in two ways.
    profile_ = stdfs::canonical(dir_.path()) / "instances" / "cog";
    stdfs::create_directories(profile_);
    // A sibling of the profile, not a child. The loader receives only the profile and the plan id,
    // so it has to arrive at this same folder name from those two.
    staging_ = profile_.parent_path() / ("update-download-" + std::string(kPlanId));
    stdfs::create_directories(staging_);
  }
  // Writes raw text instead of going through save_update_plan, so that malformed plans can reach
  // the loader.
  void store(std::string_view text) { put(staging_ / ".kelvo-update-plan.json", text); }
  auto load() { return load_update_plan(profile_, kPlanId); }

  ::kelvo::testing::TempDir dir_;
  stdfs::path profile_;
  stdfs::path staging_;
};

TEST_F(UpdateRecords, SavesAPlanInItsFixedFormAndLoadsItBack) {
  const auto plan = sample_plan();
  ASSERT_THAT(save_update_plan(staging_ / ".kelvo-update-plan.json", plan), HoldsValue());
  const std::string text = slurp(staging_ / ".kelvo-update-plan.json");
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n  \"instanceId\": \"cog\",\n"))
      << text;
  EXPECT_NE(text.find("\"name\": \"Cog \u00e9t\u00e9\""), std::string::npos) << "UTF-8 written as it is";
  EXPECT_NE(text.find("\"incoming\": {}"), std::string::npos);
  EXPECT_NE(text.find("\"source\": null"), std::string::npos);
  // A path joined to the start of its hash matches a snapshot key only; the change list holds the
  // same paths as plain values.
  EXPECT_LT(text.find("config/a.toml"), text.find("\"mods/a.jar\": \"aaaa"));
  EXPECT_LT(text.find("\"mods/a.jar\": \"aaaa"), text.find("\"mods/b.jar\": \"aaaa"));
  // The file ends at the closing brace, without a final newline.
  EXPECT_TRUE(text.ends_with("}"));
  auto loaded = load();
  ASSERT_THAT(loaded, HoldsValue());
  EXPECT_EQ(loaded->plan, plan);
  EXPECT_EQ(loaded->staging, staging_);
  // Answers carry the same members without whitespace.
  EXPECT_TRUE(json::to_compact(to_json(plan)).starts_with(R"({"id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","instanceId")"));
  EXPECT_EQ(json::to_compact(to_json(UpdateApplyResult{"b", "2.0", 3})),
            R"({"backupId":"b","packVersion":"2.0","changedFiles":3})");
}

TEST_F(UpdateRecords, ReadsPlansStrictly) {
  const std::string good = write_update_plan(sample_plan());
  // Changes the first occurrence only. If the fragment is absent, the expectation names it before
  // replace throws on npos, so a case can't silently test the unmodified plan.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  struct Case {
    std::string text;
    bool loads;
  };
  // Trailing newlines, unknown members and an absent nullable member are accepted. A missing
  // required member, a repeated one, a byte order mark and trailing text are refused. Integers
  // must also be written as integers: 3.0 and 3e0 fail although both equal 3.
  const Case cases[] = {
      {good + "\n\n", true},
      {with("\"warningCount\": 3", "\"warningCount\": 3, \"later\": [1, {\"x\": null}]"), true},
      {with("\"source\": null,", ""), true},
      {with("\"warningCount\": 3,", ""), false},
      {with("\"warningCount\": 3", "\"warningCount\": 3.0"), false},
      {with("\"warningCount\": 3", "\"warningCount\": 3e0"), false},
      {with("\"created\": 1700000000", "\"created\": -1"), false},
      {with("\"loader\": \"Fabric\"", "\"loader\": \"Fabric\", \"loader\": \"Quilt\""), false},
      {with("\"extra\": true,", ""), false},
      {with("\"keptFiles\": [", "\"keptFiles\": [1, "), false},
      {"\xEF\xBB\xBF" + good, false},
      {good + " x", false},
  };
  for (const auto& c : cases) {
    store(c.text);
    if (c.loads) {
      EXPECT_THAT(load(), HoldsValue()) << c.text;
    } else {
      EXPECT_THAT(load(), FailsSaying("Invalid update preview.")) << c.text;
    }
  }
  // The replaced first occurrence is the plan's own id. The folder is still named after kPlanId,
  // so the text parses but the two identities disagree.
  store(with(std::string(kPlanId), "2b4e28ba-2fa1-41d2-883f-0016d3cca427"));
  EXPECT_THAT(load(), FailsSaying("Invalid update preview identity."));
  // A path a snapshot repeats keeps the later hash.
  store(with("\"mods/b.jar\": \"" + kHashA + "\"", "\"mods/b.jar\": \"" + kHashA + "\", \"mods/b.jar\": \"" + kHashB + "\""));
  auto repeated = load();
  ASSERT_THAT(repeated, HoldsValue());
  EXPECT_EQ(repeated->plan.before.at("mods/b.jar"), kHashB);
}

TEST_F(UpdateRecords, LoadsAPlanOfExactly16MiBAndRefusesOneByteMore) {
  std::string text = write_update_plan(sample_plan());
  // 16 * 1,048,576 = 16,777,216 bytes. Padding with newlines keeps the JSON valid, so size is the
  // only thing that differs between this load and the next.
  text.resize(16'777'216, '\n');
  store(text);
  EXPECT_THAT(load(), HoldsValue());
  store(text + "\n");
  EXPECT_THAT(load(), FailsSaying("The update preview is too large."));
  stdfs::remove(staging_ / ".kelvo-update-plan.json");
  EXPECT_THAT(load(), FailsSaying("The update preview is unavailable."));
  // remove deletes a folder only when it is empty, so the plan file had to go first. That order
  // also separates a missing plan from a missing folder.
  stdfs::remove(staging_);
  EXPECT_THAT(load(), FailsSaying("The update staging folder is unavailable or linked."));
}

TEST_F(UpdateRecords, ReplacesABackupRecordWhole) {
  UpdateBackupRecord record{"id", "2.0", sample_plan().changes, {{"mods/a.jar", kHashA}}, {}, false, false};
  const auto target = profile_ / "record.json";
  ASSERT_THAT(save_update_backup(target, record), HoldsValue());
  record.complete = true;
  // Makes the second record shorter than the first, so leftovers of the earlier text would show in
  // the read below.
  record.changes.clear();
  ASSERT_THAT(save_update_backup(target, record), HoldsValue());
  auto read = read_update_backup(slurp(target));
  ASSERT_THAT(read, HoldsValue());
  EXPECT_EQ(*read, record);
  // The record is the only name in the folder, so a successful save leaves no temporary file
  // behind.
  EXPECT_EQ(::kelvo::testing::names_in(profile_), std::vector<std::string>{"record.json"});
  // A folder holding the name: the rename fails and nothing is left.
  stdfs::create_directories(profile_ / "held.json" / "inside");
  EXPECT_THAT(save_update_backup(profile_ / "held.json", record), FailsSaying("An update record cannot be finalized."));
  // Here the parent folder doesn't exist, so the save fails before there is anything to rename and
  // gives a different message.
  EXPECT_THAT(save_update_backup(profile_ / "missing" / "record.json", record),
              FailsSaying("An update record cannot be saved."));
}

TEST_F(UpdateRecords, ReadsProfileMetadataOfAnyKindOrItsDefault) {
  const auto file = profile_ / ".kelvo-content.json";
  // The fallback is returned only because nothing exists at the path yet.
  auto missing = read_profile_metadata_json(file, json::Json{{"items", json::Json::array()}});
  ASSERT_THAT(missing, HoldsValue());
  EXPECT_EQ(*missing, (json::Json{{"items", json::Json::array()}}));
  put(file, "[1, \"two\"]\n");
  EXPECT_EQ(*read_profile_metadata_json(file, nullptr), json::Json::array({1, "two"}));
  // An empty file is not a missing one: it fails instead of giving the default, and so does the
  // folder of the same name below.
  put(file, "");
  EXPECT_THAT(read_profile_metadata_json(file, nullptr),
              FailsSaying("Invalid content metadata. No live profile files were changed."));
  stdfs::remove(file);
  stdfs::create_directory(file);
  EXPECT_THAT(read_profile_metadata_json(file, nullptr),
              FailsSaying("Invalid content metadata. No live profile files were changed."));
  stdfs::remove(file);
  // One byte over 16 MiB. Spaces alone aren't valid JSON either, so the size message shows that
  // the limit is tested before parsing.
  put(file, std::string(16'777'217, ' '));
  EXPECT_THAT(read_profile_metadata_json(file, nullptr), FailsSaying("Profile metadata exceeds the safety limit."));
}

}  // namespace
}  // namespace kelvo::modpack_updates
