/*
 * Checks the compatibility rules at three levels: on metadata records built by hand, on the JSON
 * text of a finished report, and on real jars in a temporary folder. The rule tests pass records
 * to judge, which prepares one report per file and lets build_compatibility_issues fill in the mod
 * IDs and issues. The folder tests go through scan_mod_folder, which adds file order, limits,
 * links and unreadable archives to the same rules. The last test covers check_candidate_jar, which
 * answers with records or a refusal for a single jar.
 */
#include "diagnostics/compatibility.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::fabric_mod;
using kelvo::testing::jar_bytes;
using kelvo::testing::put;
using kelvo::testing::put_jar;
using kelvo::testing::toml_mod;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Leaves nested, serverOnly and provides at the type's defaults. Tests that need them set them on
// the returned record.
ModMetadata mod(std::string file, std::string id, std::string version, std::string loader = "fabric",
                std::vector<ModDependency> deps = {}) {
  ModMetadata m;
  m.fileName = std::move(file);
  m.modId = std::move(id);
  m.version = std::move(version);
  m.loader = std::move(loader);
  m.dependencies = std::move(deps);
  return m;
}

// The ranges are alternatives, of which one match is enough. The default "*" asks for presence
// only, while an explicitly empty list stands for a requirement that could not be read. The final
// false makes this a requirement and not a conflict.
ModDependency needs(std::string id, std::vector<std::string> ranges = {"*"}) {
  return ModDependency{std::move(id), std::move(ranges), false};
}
// Same shape as needs, but the final true reverses the meaning: a provider whose version falls in
// a range is the problem, and its absence is fine.
ModDependency breaks(std::string id, std::vector<std::string> ranges = {"*"}) {
  return ModDependency{std::move(id), std::move(ranges), true};
}

// Runs the rules with one report per distinct file name of `mods`.
std::map<std::string, ModFileReport> judge(const std::vector<ModMetadata>& mods, std::string game = "1.20.1",
                                           std::string loader = "fabric") {
  std::map<std::string, ModFileReport> reports;
  // The reports are prepared before the rules run. Records with the same file name share one map
  // entry, as for a jar that carries both Forge and NeoForge metadata.
  for (const auto& m : mods) reports[m.fileName].fileName = m.fileName;
  build_compatibility_issues(mods, reports, game, loader);
  return reports;
}

// Keeps order and repeats, so an ElementsAre on the result also proves that there are no further
// issues.
std::vector<std::string> kinds(const ModFileReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.issues) out.push_back(i.kind);
  return out;
}

// ---- loaders and environments ---------------------------------------------------------

TEST(CompatibilityRules, AFabricModInAQuiltPackIsActive) {
  // Both jars are Fabric mods, so b.jar must also count as a provider in the Quilt pack for a.jar
  // to stay without issues.
  auto reports = judge({mod("a.jar", "a", "1", "fabric", {needs("b")}), mod("b.jar", "b", "1")}, "1.20.1", "quilt");
  EXPECT_THAT(reports["a.jar"].issues, IsEmpty());
  EXPECT_THAT(reports["a.jar"].modIds, ElementsAre("a"));
}

TEST(CompatibilityRules, AForgeModInAFabricPackGetsOnlyTheLoaderIssue) {
  // The mod also lacks a dependency and asks for Minecraft 1.12.2. Neither may be reported,
  // because a file for the wrong loader is not checked further.
  auto reports = judge({mod("forge.jar", "f", "1", "forge", {needs("missing"), needs("minecraft", {"1.12.2"})})});
  ASSERT_EQ(reports["forge.jar"].issues.size(), 1u);
  const auto& issue = reports["forge.jar"].issues[0];
  EXPECT_EQ(issue.kind, "loader");
  EXPECT_EQ(issue.summary, "This file is for forge, but the modpack uses fabric.");
  EXPECT_EQ(issue.suggestion, "Install the fabric edition of this mod, or use a matching modpack.");
  EXPECT_FALSE(issue.targetModId.has_value());

  // The records arrive as neoforge then forge, but the summary lists the loaders in sorted order,
  // so the text does not depend on reading order.
  auto both = judge({mod("two.jar", "t", "1", "neoforge"), mod("two.jar", "t", "1", "forge")});
  EXPECT_EQ(both["two.jar"].issues[0].summary, "This file is for forge / neoforge, but the modpack uses fabric.");
}

TEST(CompatibilityRules, AJarWithForgeAndNeoForgeMetadataFitsANeoForgePack) {
  // One record that matches the pack's loader is enough for the file. The ID x appears twice, but
  // within one file, so it is not a duplicate either.
  auto reports = judge({mod("x.jar", "x", "1", "forge"), mod("x.jar", "x", "1", "neoforge")}, "1.21.1", "neoforge");
  EXPECT_THAT(reports["x.jar"].issues, IsEmpty());
}

TEST(CompatibilityRules, ForgeModsFitANeoForgePackOnlyFor1201) {
  // NeoForge for 1.20.1 loads Forge mods; later NeoForge releases do not.
  auto old_pack = judge({mod("f.jar", "f", "1", "forge", {needs("forge", {"[47,)"}), needs("g")}),
                         mod("g.jar", "g", "1", "forge")},
                        "1.20.1", "neoforge");
  // Two things are needed for an empty list: the "forge" requirement is not looked up among the
  // mods, and g.jar, itself a Forge mod, counts as a provider.
  EXPECT_THAT(old_pack["f.jar"].issues, IsEmpty());
  auto new_pack = judge({mod("f.jar", "f", "1", "forge")}, "1.20.4", "neoforge");
  EXPECT_THAT(kinds(new_pack["f.jar"]), ElementsAre("loader"));
}

TEST(CompatibilityRules, ServerOnlyModsGetOneEnvironmentIssueAndProvideNothing) {
  // Two dependencies are missing, yet only the environment issue may appear: a server-only mod's
  // own requirements are not checked.
  auto server = mod("srv.jar", "srv", "1", "fabric", {needs("absent"), needs("absent2")});
  server.serverOnly = true;
  auto reports = judge({server, mod("user.jar", "user", "1", "fabric", {needs("srv")})});
  EXPECT_THAT(kinds(reports["srv.jar"]), ElementsAre("environment"));
  EXPECT_EQ(reports["srv.jar"].issues[0].summary, "This is a dedicated-server-only mod.");
  // srv.jar is in the folder but provides nothing to a client pack, so user.jar is told that srv
  // is missing.
  EXPECT_THAT(kinds(reports["user.jar"]), ElementsAre("dependency"));
}

// ---- dependencies ---------------------------------------------------------------------

TEST(CompatibilityRules, LoaderAndRuntimeIdsAreNeverCheckedUnlessUnreadable) {
  std::vector<ModDependency> deps;
  for (const char* id : {"fml", "java", "forge", "neoforge", "mixinextras", "fabricloader", "quilt_loader"}) {
    // No real version would meet ">=999", so an ID that was checked by mistake would show up as an
    // issue.
    deps.push_back(needs(id, {">=999"}));
  }
  // The second fabricloader entry has no ranges at all. It alone is reported, so the exemption
  // covers the version check but not metadata that cannot be read.
  deps.push_back(needs("fabricloader", {}));
  auto reports = judge({mod("a.jar", "a", "1", "fabric", deps)});
  ASSERT_EQ(reports["a.jar"].issues.size(), 1u);
  EXPECT_EQ(reports["a.jar"].issues[0].kind, "unverified");
  EXPECT_EQ(reports["a.jar"].issues[0].summary, "The requirement for fabricloader has unsupported metadata.");
}

TEST(CompatibilityRules, AMissedMinecraftRequirementTargetsTheModItself) {
  // 1.20.1 matches neither alternative. The summary joins them with OR, and both belong to a
  // single issue.
  auto reports = judge({mod("a.jar", "alpha", "1", "fabric", {needs("minecraft", {"1.21", "1.21.1"})})});
  ASSERT_EQ(reports["a.jar"].issues.size(), 1u);
  const auto& issue = reports["a.jar"].issues[0];
  EXPECT_EQ(issue.kind, "minecraft");
  EXPECT_EQ(issue.summary, "alpha requires Minecraft 1.21 OR 1.21.1; this modpack uses 1.20.1.");
  EXPECT_EQ(issue.suggestion, "Install a version of alpha made for Minecraft 1.20.1.");
  EXPECT_EQ(issue.targetModId, "alpha");
  // The target is alpha itself, so the Minecraft ranges would be wrong here: they do not describe
  // versions of alpha. "*" leaves its version open.
  EXPECT_THAT(issue.requiredVersions, ElementsAre("*"));

  // The space after the operator makes the range unreadable. The issue then says so, and does not
  // claim that the version is wrong.
  auto unclear = judge({mod("a.jar", "alpha", "1", "fabric", {needs("minecraft", {">= 1.20"})})});
  EXPECT_EQ(unclear["a.jar"].issues[0].summary, "Minecraft requirement >= 1.20 could not be interpreted.");
  // The first alternative fails and the second fits 1.20.1, which is enough.
  auto fits = judge({mod("a.jar", "alpha", "1", "fabric", {needs("minecraft", {"1.19", "1.20.x"})})});
  EXPECT_THAT(fits["a.jar"].issues, IsEmpty());
  // A declared conflict with Minecraft raises no issue, even when it names the pack's exact
  // version.
  auto never = judge({mod("a.jar", "alpha", "1", "fabric", {breaks("minecraft", {"1.20.1"})})});
  EXPECT_THAT(never["a.jar"].issues, IsEmpty());
}

TEST(CompatibilityRules, MissingAndWrongVersionDependencies) {
  // beta is enabled at 1.5, below 2.0, so it gets the version issue. gamma is not there at all and
  // gets the missing issue. The issues follow the order in which the dependencies are declared.
  auto reports = judge({mod("a.jar", "alpha", "1", "fabric", {needs("beta", {">=2.0"}), needs("gamma", {"^1.0", "^2.0"})}),
                        mod("b.jar", "beta", "1.5")});
  ASSERT_EQ(reports["a.jar"].issues.size(), 2u);
  const auto& wrong = reports["a.jar"].issues[0];
  EXPECT_EQ(wrong.kind, "dependency-version");
  EXPECT_EQ(wrong.summary, "alpha requires beta >=2.0, but an incompatible version is enabled.");
  EXPECT_EQ(wrong.suggestion, "Update or change beta to a compatible version.");
  EXPECT_EQ(wrong.targetModId, "beta");
  EXPECT_THAT(wrong.requiredVersions, ElementsAre(">=2.0"));
  const auto& missing = reports["a.jar"].issues[1];
  EXPECT_EQ(missing.kind, "dependency");
  EXPECT_EQ(missing.summary, "alpha needs gamma ^1.0 OR ^2.0, which was not found in enabled mods.");
  EXPECT_EQ(missing.suggestion, "Enable or install gamma for 1.20.1 / fabric.");
  EXPECT_EQ(missing.targetModId, "gamma");
  EXPECT_THAT(missing.requiredVersions, ElementsAre("^1.0", "^2.0"));
}

TEST(CompatibilityRules, NestedProvidersSatisfyButServerOnlyAndOtherLoadersDoNot) {
  // A library bundled inside host.jar counts as a provider, and its 2.0 meets ">=1", so lib must
  // not appear among the issues.
  auto nested = mod("host.jar", "lib", "2.0");
  nested.nested = true;
  auto server = mod("srv.jar", "srvlib", "1");
  server.serverOnly = true;
  auto reports = judge({mod("a.jar", "alpha", "1", "fabric", {needs("lib", {">=1"}), needs("srvlib"), needs("forgelib")}),
                        nested, server, mod("forge.jar", "forgelib", "1", "forge")});
  // srvlib and forgelib are both present as files, but one is server-only and the other is for
  // Forge, so both count as missing in this Fabric pack.
  ASSERT_EQ(reports["a.jar"].issues.size(), 2u);
  EXPECT_EQ(reports["a.jar"].issues[0].targetModId, "srvlib");
  EXPECT_EQ(reports["a.jar"].issues[1].targetModId, "forgelib");
}

TEST(CompatibilityRules, AnotherModsProvidesSatisfiesADependency) {
  auto api = mod("fabric-api.jar", "fabric-api", "0.92.6+1.20.1");
  api.provides = {"fabric"};
  // "fabric" is no mod's own ID here. It is met through provides, and 0.92.6 satisfies ">=0.90"
  // despite the "+1.20.1" suffix.
  auto reports = judge({mod("a.jar", "alpha", "1", "fabric", {needs("fabric", {">=0.90"})}), api});
  EXPECT_THAT(reports["a.jar"].issues, IsEmpty());

  // The provided id takes the providing mod's version.
  auto old = judge({mod("a.jar", "alpha", "1", "fabric", {needs("fabric", {">=0.95"})}), api});
  EXPECT_THAT(kinds(old["a.jar"]), ElementsAre("dependency-version"));
  // And an incompatible relation meets a provided id too.
  auto clash = judge({mod("a.jar", "alpha", "1", "fabric", {breaks("fabric")}), api});
  EXPECT_THAT(kinds(clash["a.jar"]), ElementsAre("conflict"));
}

TEST(CompatibilityRules, ConflictsAndUndecidedVersions) {
  // Five relations give three issues. beta 1.5 is in ">=1.0" but not in "<1.0", and a conflict
  // with an absent mod is harmless. noversion has an empty version, so even "*" cannot be decided,
  // and ">=abc" cannot be read. The last two are reported as unverified and not as conflicts.
  auto reports = judge({mod("a.jar", "alpha", "1", "fabric",
                            {breaks("beta", {">=1.0"}), breaks("beta", {"<1.0"}), breaks("absent"),
                             needs("noversion"), breaks("beta", {">=abc"})}),
                        mod("b.jar", "beta", "1.5"), mod("c.jar", "noversion", "")});
  ASSERT_EQ(reports["a.jar"].issues.size(), 3u);
  EXPECT_EQ(reports["a.jar"].issues[0].kind, "conflict");
  EXPECT_EQ(reports["a.jar"].issues[0].summary, "alpha declares a conflict with beta >=1.0.");
  EXPECT_EQ(reports["a.jar"].issues[0].suggestion, "Disable one of the conflicting mods or install compatible versions.");
  EXPECT_EQ(reports["a.jar"].issues[1].summary, "The version requirement for noversion could not be verified.");
  EXPECT_EQ(reports["a.jar"].issues[2].summary, "The version requirement for beta could not be verified.");
}

// ---- duplicates and report shaping ----------------------------------------------------------

TEST(CompatibilityRules, DuplicatesNameTheOtherFilesButNotNestedCopies) {
  auto nested = mod("host.jar", "shared", "1");
  nested.nested = true;
  // host.jar carries a nested copy of shared. That copy must not give host.jar an issue, nor add
  // its name to the "Also found in" lists of the other two.
  auto reports = judge({mod("one.jar", "shared", "1"), mod("two.jar", "shared", "2"), nested, mod("host.jar", "host", "1")});
  ASSERT_EQ(reports["one.jar"].issues.size(), 1u);
  EXPECT_EQ(reports["one.jar"].issues[0].kind, "duplicate");
  EXPECT_EQ(reports["one.jar"].issues[0].summary, "More than one enabled file provides mod shared.");
  EXPECT_EQ(reports["one.jar"].issues[0].suggestion, "Keep one version. Also found in: two.jar");
  EXPECT_EQ(reports["two.jar"].issues[0].suggestion, "Keep one version. Also found in: one.jar");
  EXPECT_THAT(reports["host.jar"].issues, IsEmpty());
  EXPECT_THAT(reports["host.jar"].modIds, ElementsAre("host"));  // nested ids are not the file's own
}

TEST(CompatibilityRules, IssuesAreDedupedBySummaryAndCappedAtThirty) {
  std::vector<ModDependency> deps;
  // Forty distinct missing mods, numbered 00 to 39, exceed the cap. The first thirty are kept in
  // order, so the last one is missing29.
  for (int i = 0; i < 40; ++i) deps.push_back(needs(fmt::format("missing{:02}", i)));
  deps.push_back(needs("missing00"));
  auto reports = judge({mod("a.jar", "alpha", "1", "fabric", deps)});
  ASSERT_EQ(reports["a.jar"].issues.size(), 30u);
  EXPECT_EQ(reports["a.jar"].issues.back().targetModId, "missing29");

  // Stays far below the cap, so the single remaining issue can only be the result of removing the
  // repeat.
  auto twice = judge({mod("b.jar", "b", "1", "fabric", {needs("gone"), needs("gone")})});
  EXPECT_EQ(twice["b.jar"].issues.size(), 1u);
}

TEST(CompatibilityRules, FilesWithoutRecordsKeepTheirOwnIssueOnly) {
  std::map<std::string, ModFileReport> reports;
  reports["legacy.jar"].fileName = "legacy.jar";
  reports["legacy.jar"].issues.push_back({"unverified", "No supported Fabric / Forge / NeoForge metadata was found.",
                                          "This may be a legacy mod or library. Check its loader and game version manually.",
                                          std::nullopt, {}});
  // legacy.jar has a report but no metadata record, as when a jar could not be understood. The
  // rules must add nothing to it and keep the issue it already has.
  build_compatibility_issues({mod("other.jar", "other", "1")}, reports, "1.20.1", "fabric");
  EXPECT_THAT(reports["legacy.jar"].modIds, IsEmpty());
  EXPECT_EQ(reports["legacy.jar"].issues.size(), 1u);
}

TEST(CompatibilityJson, WritesKeysInOrderWithNullTarget) {
  CompatibilityReport report;
  report.mods.push_back({"a.jar", {"a"}, {{"environment", "s", "g", std::nullopt, {}}, {"dependency", "s2", "g2", "b", {"*"}}}});
  report.checkedFiles = 1;
  report.notes = {std::string(kCompatibilityNoteRuntime), std::string(kCompatibilityNoteManual)};
  // Compared as text, so the key order is part of the check. A missing target is written as null
  // and an empty version list as [], and neither key is dropped.
  EXPECT_EQ(json::to_compact(write_compatibility_report(report)),
            R"({"mods":[{"fileName":"a.jar","modIds":["a"],"issues":[)"
            R"({"kind":"environment","summary":"s","suggestion":"g","targetModId":null,"requiredVersions":[]},)"
            R"({"kind":"dependency","summary":"s2","suggestion":"g2","targetModId":"b","requiredVersions":["*"]}]}],)"
            R"("checkedFiles":1,"notes":["Metadata checks cannot guarantee that mods work together at runtime.",)"
            R"("Java and loader-version requirements are validated by Minecraft when launching. Quilt/legacy metadata )"
            R"(and custom version expressions may require manual verification."]})");
}

// ---- folder scan ------------------------------------------------------------------------------

class ModFolderScanTest : public ::testing::Test {
 protected:
  // Only the path is formed. Each test decides whether the folder is missing, real or a link.
  stdfs::path instance() const { return dir_.path() / "pack"; }
  stdfs::path mods() const { return instance() / "mods"; }
  // The default loader is capitalised on purpose of the scan's input handling: mods declare
  // "fabric", so the scan has to lower-case the pack's loader before comparing.
  Result<CompatibilityReport> scan(std::string loader = "Fabric") {
    return scan_mod_folder(instance(), "1.20.1", loader);
  }
  // Keeps the report's order, so the tests can check sorting as well as content.
  static std::vector<std::string> names(const CompatibilityReport& r) {
    std::vector<std::string> out;
    for (const auto& m : r.mods) out.push_back(m.fileName);
    return out;
  }

  kelvo::testing::TempDir dir_;
};

TEST_F(ModFolderScanTest, NotesOnlyWhenTheModsFolderExists) {
  stdfs::create_directories(instance());
  auto none = scan();
  ASSERT_THAT(none, HoldsValue());
  EXPECT_THAT(none->mods, IsEmpty());
  EXPECT_EQ(none->checkedFiles, 0u);
  // Without a mods folder nothing was checked, so the notes about the limits of checking are left
  // out too. The scan still succeeds.
  EXPECT_THAT(none->notes, IsEmpty());

  stdfs::create_directories(mods());
  // A disabled jar is neither listed nor counted, though its metadata is valid. The notes below
  // appear because the folder exists, not because a mod was found.
  put(mods() / "old.jar.disabled", jar_bytes({{"fabric.mod.json", fabric_mod("old", "1")}}));
  put(mods() / "readme.txt", "hello");
  auto empty = scan();
  ASSERT_THAT(empty, HoldsValue());
  EXPECT_THAT(empty->mods, IsEmpty());
  EXPECT_EQ(empty->checkedFiles, 0u);
  EXPECT_THAT(empty->notes, ElementsAre(kCompatibilityNoteRuntime, kCompatibilityNoteManual));
}

TEST_F(ModFolderScanTest, ReportsEveryJarInByteOrderWithItsOwnIssue) {
  put_jar(mods() / "a.jar", {{"fabric.mod.json", fabric_mod("a", "1")}});
  // The extension matches in any case. Names sort by byte, and 'B' (0x42) comes before 'a' (0x61),
  // so this file is first.
  put_jar(mods() / "B.JAR", {{"fabric.mod.json", fabric_mod("b", "1")}});
  put(mods() / "text.jar", "this is not a zip");
  // A readable archive without metadata, to set it apart from text.jar, which is no archive at
  // all. The two get different summaries.
  put_jar(mods() / "library.jar", {{"com/example/Lib.class", "\xca\xfe"}});
  // A directory with a jar's name is not passed over: it is listed, counted among the five, and
  // reported as a file that could not be opened.
  stdfs::create_directories(mods() / "folder.jar");
  auto report = scan();
  ASSERT_THAT(report, HoldsValue());
  EXPECT_THAT(names(*report), ElementsAre("B.JAR", "a.jar", "folder.jar", "library.jar", "text.jar"));
  EXPECT_EQ(report->checkedFiles, 5u);
  EXPECT_THAT(report->mods[0].modIds, ElementsAre("b"));
  EXPECT_THAT(report->mods[0].issues, IsEmpty());
  EXPECT_EQ(report->mods[2].issues.at(0).summary, "The mod file could not be opened.");
  EXPECT_EQ(report->mods[3].issues.at(0).summary, "No supported Fabric / Forge / NeoForge metadata was found.");
  EXPECT_EQ(report->mods[3].issues.at(0).suggestion,
            "This may be a legacy mod or library. Check its loader and game version manually.");
  EXPECT_EQ(report->mods[4].issues.at(0).summary, "This JAR is not a readable ZIP archive.");
  EXPECT_EQ(report->mods[4].issues.at(0).suggestion, "Re-download the mod or check its compatibility manually.");
  EXPECT_EQ(report->mods[4].issues.at(0).kind, "unverified");
}

TEST_F(ModFolderScanTest, AJarDeclaringTooManyEntriesIsRefusedAndTheOthersStillRead) {
  // One entry over the limit. The refusal becomes an issue of this file alone, and the scan goes
  // on to small.jar.
  put(mods() / "huge.jar", kelvo::testing::many_entry_jar(kMaxArchiveEntries + 1));
  put_jar(mods() / "small.jar", {{"fabric.mod.json", fabric_mod("small", "1")}});
  auto report = scan();
  ASSERT_THAT(report, HoldsValue());
  ASSERT_THAT(names(*report), ElementsAre("huge.jar", "small.jar"));
  ASSERT_EQ(report->mods[0].issues.size(), 1u);
  EXPECT_EQ(report->mods[0].issues[0].summary, "Metadata exceeds the safe scan limit.");
  EXPECT_THAT(report->mods[1].modIds, ElementsAre("small"));
  EXPECT_THAT(report->mods[1].issues, IsEmpty());
}

TEST_F(ModFolderScanTest, ABrokenTomlBesideValidFabricMetadataStillCountsTheFabricMod) {
  put_jar(mods() / "multi.jar", {{"fabric.mod.json", fabric_mod("multi", "1")}, {"META-INF/mods.toml", "[[mods]\n"}});
  // Depends on multi, whose other metadata file is broken. An empty issue list here proves that
  // the Fabric record survived and still counts as a provider.
  put_jar(mods() / "user.jar", {{"fabric.mod.json", fabric_mod("user", "1", R"("depends":{"multi":"*"})")}});
  auto report = scan();
  ASSERT_THAT(report, HoldsValue());
  ASSERT_EQ(report->mods.size(), 2u);
  ASSERT_EQ(report->mods[0].issues.size(), 1u);
  EXPECT_EQ(report->mods[0].issues[0].summary, "The TOML mod metadata is invalid.");
  EXPECT_THAT(report->mods[0].modIds, ElementsAre("multi"));
  EXPECT_THAT(report->mods[1].issues, IsEmpty());
}

TEST_F(ModFolderScanTest, LinkedModsAreReportedAndNotRead) {
  put_jar(mods() / "real.jar", {{"fabric.mod.json", fabric_mod("real", "1")}});
  stdfs::create_symlink(mods() / "real.jar", mods() / "link.jar");
  // A link to a device gets the same answer as a link to a jar, so the result depends on the link
  // itself and not on its target.
  stdfs::create_symlink("/dev/null", mods() / "null.jar");
  auto report = scan();
  ASSERT_THAT(report, HoldsValue());
  ASSERT_THAT(names(*report), ElementsAre("link.jar", "null.jar", "real.jar"));
  EXPECT_EQ(report->mods[0].issues.at(0).summary, "A linked mod cannot be safely inspected.");
  EXPECT_THAT(report->mods[0].modIds, IsEmpty());
  EXPECT_EQ(report->mods[1].issues.at(0).summary, "A linked mod cannot be safely inspected.");
  EXPECT_THAT(report->mods[2].issues, IsEmpty());  // no duplicate through the link
}

TEST_F(ModFolderScanTest, FifosAndDevicesAreSkippedWithoutBeingOpened) {
  put_jar(mods() / "real.jar", {{"fabric.mod.json", fabric_mod("real", "1")}});
  ASSERT_EQ(::mkfifo((mods() / "pipe.jar").c_str(), 0600), 0);
  // Making a device node usually needs privileges, so the outcome is only remembered. Without them
  // the test still covers the FIFO.
  const bool have_device = ::mknod((mods() / "device.jar").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  // Opening the FIFO for reading would block this test forever.
  auto report = scan();
  ASSERT_THAT(report, HoldsValue());
  // Unlike links, which are listed with an issue, special files do not appear in the report at
  // all.
  EXPECT_THAT(names(*report), ElementsAre("real.jar"));
  if (!have_device) GTEST_LOG_(INFO) << "no permission to make a device node; only the FIFO was checked";
}

TEST_F(ModFolderScanTest, TheEntryLimitCountsEveryKindOfEntry) {
  stdfs::create_directories(mods());
  put_jar(mods() / "only.jar", {{"fabric.mod.json", fabric_mod("only", "1")}});
  // Starts at 1 because the jar is already there: 1 jar and 1,999 notes make exactly 2,000
  // entries, which is still accepted.
  for (int i = 1; i < 2000; ++i) put(mods() / fmt::format("note{:04}.txt", i), "");
  auto at_limit = scan();
  ASSERT_THAT(at_limit, HoldsValue());
  EXPECT_EQ(at_limit->checkedFiles, 1u);
  // The 2,001st entry is a folder, neither a file nor a jar, and it still tips the scan over the
  // limit. The whole scan then fails, with no partial report.
  stdfs::create_directories(mods() / "one-folder-more");
  EXPECT_THAT(scan(), FailsSaying("The mod folder exceeds the 2,000-file diagnostic limit."));
}

TEST_F(ModFolderScanTest, AModsFolderLinkedOutsideTheInstanceIsRefused) {
  stdfs::create_directories(instance());
  stdfs::create_directories(dir_.path() / "elsewhere");
  // The instance folder must exist and its mods folder must not, or the link could not be created.
  // The target lies beside the instance, not inside it.
  stdfs::create_symlink(dir_.path() / "elsewhere", mods());
  EXPECT_THAT(scan(), FailsSaying("The mod folder points outside this instance."));
}

TEST_F(ModFolderScanTest, ThePackLoaderIsLowerCased) {
  put_jar(mods() / "a.jar", {{"META-INF/neoforge.mods.toml", toml_mod("a", "1")}});
  auto report = scan("NeoForge");
  ASSERT_THAT(report, HoldsValue());
  EXPECT_THAT(report->mods[0].issues, IsEmpty());
  // The message must show "fabric", so the lower-cased name is used in the text as well as in the
  // comparison.
  auto fabric = scan("FABRIC");
  ASSERT_THAT(fabric, HoldsValue());
  EXPECT_EQ(fabric->mods[0].issues.at(0).summary, "This file is for neoforge, but the modpack uses fabric.");
}

TEST_F(ModFolderScanTest, NeoForgeModsShippingModsTomlAreNotFlaggedInNeoForgePacks) {
  // NeoForge 1.20.2-1.20.4 mods say META-INF/mods.toml and require "neoforge".
  put_jar(mods() / "botania.jar",
          {{"META-INF/mods.toml", toml_mod("botania", "1.0", {"modId=\"neoforge\"\ntype=\"required\"\nversionRange=\"[20.4.3,)\""})}});
  // The file name mods.toml alone suggests Forge. In these packs the "neoforge" dependency has to
  // mark the jar as a NeoForge mod, or it would get a loader issue.
  for (const char* version : {"1.20.2", "1.20.4"}) {
    auto report = scan_mod_folder(instance(), version, "neoforge");
    ASSERT_THAT(report, HoldsValue());
    EXPECT_THAT(report->mods[0].issues, IsEmpty()) << version;
  }
  // NeoForge 1.20.1 mods say "forge", as NeoForge 1.20.1 itself does.
  put_jar(mods() / "old.jar", {{"META-INF/mods.toml", toml_mod("old", "1.0", {"modId=\"forge\"\nmandatory=true"})}});
  auto old = scan_mod_folder(instance(), "1.20.1", "neoforge");
  ASSERT_THAT(old, HoldsValue());
  // Index 1 is old.jar, since botania.jar sorts first and is still in the folder.
  EXPECT_THAT(old->mods[1].issues, IsEmpty());
  // In a Forge pack the NeoForge build is still the wrong edition.
  auto forge = scan_mod_folder(instance(), "1.20.4", "forge");
  ASSERT_THAT(forge, HoldsValue());
  EXPECT_EQ(forge->mods[0].issues.at(0).summary, "This file is for neoforge, but the modpack uses forge.");
}

TEST(CandidateJar, AnswersRecordsOrARefusal) {
  kelvo::testing::TempDir dir;
  auto good = put_jar(dir / "good.jar", {{"fabric.mod.json", fabric_mod("good", "1")}});
  // The records take the name passed as the second argument, not the one on disk, so a candidate
  // can be checked under the name it will be given.
  auto records = check_candidate_jar(good, "renamed.jar");
  ASSERT_THAT(records, HoldsValue());
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].fileName, "renamed.jar");

  // The only mod sits in a bundled jar. Nested records alone do not make a candidate verifiable:
  // the outer jar needs metadata of its own.
  auto nested_only = put_jar(dir / "nested.jar", {{"META-INF/jarjar/metadata.json", R"({"jars":[{"path":"in.jar"}]})"},
                                                  {"in.jar", jar_bytes({{"fabric.mod.json", fabric_mod("in", "1")}})}});
  EXPECT_THAT(check_candidate_jar(nested_only, "n.jar"), FailsSaying("The candidate has no verifiable mod metadata."));
  EXPECT_THAT(check_candidate_jar(put(dir / "text.jar", "text"), "t.jar"), FailsSaying("The candidate is not a valid JAR."));
  EXPECT_THAT(check_candidate_jar(dir / "missing.jar", "m.jar"), FailsSaying("The candidate file is unavailable."));
  // The archive is valid and its Quilt file is an empty object, yet the refusal names Quilt and is
  // not the general one about missing metadata.
  EXPECT_THAT(check_candidate_jar(put_jar(dir / "q.jar", {{"quilt.mod.json", "{}"}}), "q.jar"),
              FailsSaying("Quilt metadata is not fully supported by this checker yet."));
}

}  // namespace
}  // namespace kelvo::diagnostics
