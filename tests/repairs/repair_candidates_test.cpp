// The checks between a chosen repair and any change: the warning still
// stands where the window saw it, and the staged files settle it without a
// new warning, replacing the live files that provide the same mods.

#include "repairs/repair_candidates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::repairs {
namespace {

namespace stdfs = std::filesystem;
using diagnostics::CompatibilityIssue;
using diagnostics::scan_mod_folder;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::fabric_mod;
using kelvo::testing::put_jar;
using kelvo::testing::toml_mod;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two folders stand for the two sides of a repair: live() writes jars to the instance's mods,
// staged() writes to the staging folder's mods, and choose() asks which live files the staged ones
// would retire. A test must put its live files in place before choose(), because the warning it
// passes on comes from a scan made at that moment.
class RepairCandidates : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = tmp.path() / "pack";
    staging = tmp.path() / "staging";
    stdfs::create_directories(instance / "mods");
    stdfs::create_directories(staging / "mods");
  }
  void live(const std::string& name, const std::string& metadata) {
    put_jar(instance / "mods" / name, {{"fabric.mod.json", metadata}});
  }
  // Writing the same name again replaces the earlier jar, so a test can offer one release, see it
  // refused, and then offer another under that name.
  void staged(const std::string& name, const std::string& metadata) {
    put_jar(staging / "mods" / name, {{"fabric.mod.json", metadata}});
  }
  // The first warning of `kind` on `file` in a fresh scan, and its index.
  std::pair<CompatibilityIssue, std::size_t> warning(const std::string& file, const std::string& kind,
                                                     const std::string& loader = "fabric") {
    auto report = scan_mod_folder(instance, "1.20.1", loader);
    // An EXPECT, because the fatal ASSERT macros need a function that returns void.
    EXPECT_THAT(report, HoldsValue());
    for (const auto& m : report->mods) {
      if (m.fileName != file) continue;
      // The index counts issues of every kind on the file, since verify_issue_unchanged takes a
      // position in that full list and not a position among issues of one kind.
      for (std::size_t i = 0; i < m.issues.size(); ++i) {
        if (m.issues[i].kind == kind) return {m.issues[i], i};
      }
    }
    ADD_FAILURE() << "no " << kind << " warning on " << file;
    return {};
  }
  // Only the issue is passed on, not its index. The answer is a std::set, so the retired names
  // come out sorted and ElementsAre can rely on their order.
  Result<std::set<std::string>> choose(const std::string& file, const std::string& kind,
                                       const std::string& loader = "fabric") {
    return choose_repair_release(instance, staging, file, warning(file, kind, loader).first, "1.20.1", loader);
  }

  kelvo::testing::TempDir tmp;
  stdfs::path instance;
  stdfs::path staging;
};

TEST_F(RepairCandidates, TheWarningMustStillStandAtItsIndex) {
  // Two missing mods give two warnings on one file, libone at index 0 and libtwo at index 1. The
  // cases below depend on that second entry.
  live("app.jar", fabric_mod("app", "1.0.0", R"("depends":{"libone":"*","libtwo":"*"})"));
  auto [issue, index] = warning("app.jar", "dependency");
  ASSERT_EQ(index, 0u);
  auto same = verify_issue_unchanged(instance, "1.20.1", "fabric", "app.jar", 0, issue.summary);
  ASSERT_THAT(same, HoldsValue());
  EXPECT_EQ(*same, issue);
  const std::string changed = "This warning has changed. Refresh the modpack first.";
  // Index 1 exists, but it holds the libtwo warning, so the libone summary does not match it.
  EXPECT_THAT(verify_issue_unchanged(instance, "1.20.1", "fabric", "app.jar", 1, issue.summary), FailsSaying(changed));
  // Index 5 is past the end of the two warnings and must give the same refusal as a mismatch.
  EXPECT_THAT(verify_issue_unchanged(instance, "1.20.1", "fabric", "app.jar", 5, issue.summary), FailsSaying(changed));
  EXPECT_THAT(verify_issue_unchanged(instance, "1.20.1", "fabric", "other.jar", 0, issue.summary), FailsSaying(changed));
  // A name with a path in it gets its own refusal, different from that of a file which is merely
  // absent.
  EXPECT_THAT(verify_issue_unchanged(instance, "1.20.1", "fabric", "../app.jar", 0, issue.summary),
              FailsSaying("Invalid repair filename."));
  // libone installed: the libtwo warning moves to index 0, the old index 1 is gone.
  live("libone.jar", fabric_mod("libone", "1.0.0"));
  auto [second, second_index] = warning("app.jar", "dependency");
  EXPECT_EQ(second_index, 0u);
  // The summary is current here, but only one warning remains, so a matching text at the wrong
  // position is still refused.
  EXPECT_THAT(verify_issue_unchanged(instance, "1.20.1", "fabric", "app.jar", 1, second.summary), FailsSaying(changed));
}

TEST_F(RepairCandidates, AMissingDependencyIsSettledByARelease) {
  live("app.jar", fabric_mod("app", "1.0.0", R"("depends":{"examplelib":">=0.90.0"})"));
  staged("examplelib-0.92.jar", fabric_mod("examplelib", "0.92.0"));
  auto retire = choose("app.jar", "dependency");
  ASSERT_THAT(retire, HoldsValue());
  // No live file provides examplelib, so the release is added and nothing has to make way.
  EXPECT_THAT(*retire, IsEmpty());
  // The empty set is the retire list just chosen. The simulated folder is then app.jar plus the
  // staged library, which makes the two mods expected below.
  auto simulated = verify_repair_result(instance, staging, {}, "1.20.1", "fabric");
  ASSERT_THAT(simulated, HoldsValue());
  ASSERT_EQ(simulated->mods.size(), 2u);
  for (const auto& m : simulated->mods) EXPECT_THAT(m.issues, IsEmpty()) << m.fileName;
}

TEST_F(RepairCandidates, AnOldDependencyIsReplacedOnlyByAVersionInRange) {
  live("app.jar", fabric_mod("app", "1.0.0", R"("depends":{"examplelib":">=0.90.0"})"));
  live("lib.jar", fabric_mod("examplelib", "0.89.0"));
  // The right mod at 0.89.0 is still below the 0.90.0 that app asks for, so a matching id alone
  // does not settle the warning.
  staged("lib-new.jar", fabric_mod("examplelib", "0.89.0"));
  EXPECT_THAT(choose("app.jar", "dependency-version"),
              FailsSaying("This release does not provide examplelib >=0.90.0. Choose a different release; no files "
                          "were changed."));
  staged("lib-new.jar", fabric_mod("examplelib", "0.92.0"));
  auto retire = choose("app.jar", "dependency-version");
  ASSERT_THAT(retire, HoldsValue());
  EXPECT_THAT(*retire, ElementsAre("lib.jar"));
}

TEST_F(RepairCandidates, AWrongGameOrLoaderFileIsRetiredByItsReplacement) {
  // The faulty file is itself the target here: 1.19.x excludes the 1.20.1 pack, and the staged jar
  // replaces it by having the same id, m.
  live("old.jar", fabric_mod("m", "1.0.0", R"("depends":{"minecraft":"1.19.x"})"));
  staged("new.jar", fabric_mod("m", "2.0.0", R"("depends":{"minecraft":"1.20.x"})"));
  auto retire = choose("old.jar", "minecraft");
  ASSERT_THAT(retire, HoldsValue());
  EXPECT_THAT(*retire, ElementsAre("old.jar"));

  // A Forge build in a Quilt pack: the target is its own mod id; a Fabric
  // build of it (other ids declared too) retires the Forge file.
  stdfs::remove(instance / "mods" / "old.jar");
  // Both folders are emptied so that the loader case is judged without the files of the first
  // half.
  stdfs::remove(staging / "mods" / "new.jar");
  put_jar(instance / "mods" / "forge.jar", {{"META-INF/mods.toml", toml_mod("examplemod", "1.0.0")}});
  // The ids differ, examplemod_fabric against examplemod. The provides entry is what ties the
  // staged jar to the Forge file.
  staged("fabric.jar", fabric_mod("examplemod_fabric", "1.0.0", R"("provides":["examplemod"])"));
  auto loader = choose("forge.jar", "loader", "quilt");
  ASSERT_THAT(loader, HoldsValue());
  EXPECT_THAT(*loader, ElementsAre("forge.jar"));
}

TEST_F(RepairCandidates, StagedFilesThatFailOnTheirOwnOrBringNewWarningsAreRefused) {
  live("app.jar", fabric_mod("app", "1.0.0", R"("depends":{"examplelib":"*"})"));
  // It would supply examplelib, but it asks for Minecraft 1.18.x in a 1.20.1 pack, so it fails by
  // itself before its effect on the instance matters.
  staged("lib.jar", fabric_mod("examplelib", "1.0.0", R"("depends":{"minecraft":"1.18.x"})"));
  EXPECT_THAT(choose("app.jar", "dependency"),
              FailsSaying("The downloaded release cannot be verified for this game version and loader. No mods were "
                          "changed."));
  // This one suits the game version and settles app's warning, but it needs corelib, which neither
  // folder has. One warning would be traded for another.
  staged("lib.jar", fabric_mod("examplelib", "1.0.0", R"("depends":{"corelib":"*"})"));
  EXPECT_THAT(choose("app.jar", "dependency"),
              FailsSaying("This release would leave the warning unresolved or introduce another incompatibility. "
                          "Choose a different release; no mods were changed."));
  // An empty staging folder gets the same refusal as a jar that fails on its own.
  stdfs::remove(staging / "mods" / "lib.jar");
  EXPECT_THAT(choose("app.jar", "dependency"),
              FailsSaying("The downloaded release cannot be verified for this game version and loader. No mods were "
                          "changed."));
}

TEST_F(RepairCandidates, BothDuplicatesOfTheTargetAreRetired) {
  live("app.jar", fabric_mod("app", "1.0.0", R"("depends":{"examplelib":">=2.0.0"})"));
  live("lib-a.jar", fabric_mod("examplelib", "1.0.0"));
  live("lib-b.jar", fabric_mod("examplelib", "1.1.0"));
  // Both live copies are below 2.0.0. If only one were retired, the other would stay beside the
  // new jar as a second provider of examplelib.
  staged("lib-new.jar", fabric_mod("examplelib", "2.0.0"));
  auto retire = choose("app.jar", "dependency-version");
  ASSERT_THAT(retire, HoldsValue());
  EXPECT_THAT(*retire, ElementsAre("lib-a.jar", "lib-b.jar"));
}

}  // namespace
}  // namespace kelvo::repairs
