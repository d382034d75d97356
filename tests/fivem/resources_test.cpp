// The user's resources: the listing, ZIP imports with every refusal, the
// scan, switching through the enabled list, removal to the trash, and the
// refusals while the server runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include "fivem/resources.hpp"
#include "fivem_world.hpp"
#include "platform/desktop.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::fivem::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kelvo::testing::names_in;
using kelvo::testing::RawZipWriter;
using kelvo::testing::ZipBuilder;

// Helpers that go through the same commands as the user interface, so the tests see names, flags
// and refusals as it would. The test ZIPs lie outside the FiveM folder and cannot be mistaken for
// leftovers of an import.
class FiveMResourcesTest : public FiveMTest {
 protected:
  stdfs::path zip(const std::string& name, const ZipBuilder& builder) {
    const auto path = root() / "zips" / name;
    builder.write(path);
    return path;
  }
  Result<json::Json> import(const stdfs::path& path) { return invoke("import_fivem_resource", {{"path", path.string()}}); }
  // Writes each resource as its name with "+" for enabled or "-" for disabled, so one list checks
  // names, order and flags together. It uses EXPECT and a return because ASSERT needs a void
  // function, and a failed answer must not be dereferenced.
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const auto answer = invoke("get_fivem_resources");
    EXPECT_TRUE(answer.has_value());
    if (!answer.has_value()) return out;
    for (const auto& r : *answer) out.push_back(r["name"].get<std::string>() + (r["enabled"] ? "+" : "-"));
    return out;
  }
  // An import works in a folder whose name starts with "resource-", directly inside the FiveM
  // folder. None may remain, whether the import succeeded or was refused.
  bool nothing_left_behind() {
    for (const auto& name : names_in(fivem()))
      if (name.starts_with("resource-")) return false;
    return true;
  }
};

TEST_F(FiveMResourcesTest, ListsUserFoldersSortedByBytes) {
  auto empty = invoke("get_fivem_resources");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Six folders but three results: the two that Kelvo uses itself and the one with a blank in its
  // name are not listed. Nor is the plain file added below.
  for (const char* folder : {"kelvo_freeplay", "kelvo_screenshot", "has blank", "zeta", "Beta", "alpha"})
    stdfs::create_directories(category() / folder);
  put(category() / "plain-file", "x");
  save_keyed_settings({"zeta"});
  // Order goes by byte value: "B" is 0x42 and "a" is 0x61, so "Beta" comes before "alpha", which a
  // sort that ignores case would turn round.
  EXPECT_THAT(listed(), ElementsAre("Beta-", "alpha-", "zeta+"));
}

TEST_F(FiveMResourcesTest, ImportsAResourceEnabledAndNamedAfterItsZip) {
  const auto path = zip("My Car (2).zip", ZipBuilder()
                                             .add("car/fxmanifest.lua", "fx_version 'cerulean'\n")
                                             .add("car/stream/car.yft", "model")
                                             .add_directory("car/data"));
  auto answer = import(path);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // Each character outside the permitted set becomes one dash and neighbours are not merged: the
  // blank and the bracket before "2" give two dashes, and the closing bracket gives the last one.
  EXPECT_EQ(*answer, json::Json::parse(R"({"name":"My-Car--2-","enabled":true})"));
  // The ZIP's own folder "car" is gone from the path: the content moves directly into the folder
  // named after the ZIP.
  EXPECT_EQ(slurp(category() / "My-Car--2-/stream/car.yft"), "model");
  EXPECT_TRUE(stdfs::is_regular_file(category() / "My-Car--2-/fxmanifest.lua"));
  EXPECT_THAT(load_fivem_settings(app())->enabledResources, ElementsAre("My-Car--2-"));
  EXPECT_TRUE(nothing_left_behind());
  EXPECT_GE(scanner.runs(), 2);  // the ZIP, then the unpacked folder

  // The manifest may also lie at the top of the ZIP, without a folder around it. The result has
  // the same layout.
  const auto top = zip("maps.zip", ZipBuilder().add("fxmanifest.lua", "x").add("map.lua", "y"));
  ASSERT_TRUE(import(top).has_value());
  EXPECT_TRUE(stdfs::is_regular_file(category() / "maps/map.lua"));

  // A taken name is refused, so an import never replaces a resource that is already there.
  auto twice = import(top);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "This resource is already installed.");
}

TEST_F(FiveMResourcesTest, RefusesWhatIsNotOneSafeResource) {
  ZipBuilder base;
  base.add("r/fxmanifest.lua", "x");
  std::string deep;
  // Fourteen folders and the file name make a path of fifteen parts, which is over the permitted
  // depth.
  for (int i = 0; i < 14; ++i) deep += "d/";
  // Each case writes its own file through a function, since the inputs come from different
  // writers: a plain text file, the ordinary ZIP builder, or the raw writer for entries with odd
  // names or sizes.
  struct Case {
    std::string file;
    std::function<void(const stdfs::path&)> make;
    std::string message;
  };
  // The builder is captured by value. The functions are called later in the loop, when the
  // temporary builders in the table no longer exist.
  auto builder = [](ZipBuilder b) { return [b](const stdfs::path& p) { b.write(p); }; };
  // Each file breaks one rule, so the message shows which check caught it. "Tool.EXE" proves that
  // the ending is compared without regard to case, and "two.zip" that two manifests in separate
  // folders are ambiguous, not a choice of the first.
  const std::vector<Case> cases = {
      {"notes.txt", [](const stdfs::path& p) { put(p, "x"); }, "Choose a FiveM resource ZIP."},
      {"kelvo_freeplay.zip", builder(base), "This name is reserved for Kelvo."},
      {std::string(71, 'n') + ".zip", builder(base), "Invalid resource name."},
      {"two.zip", builder(ZipBuilder().add("a/fxmanifest.lua", "x").add("b/fxmanifest.lua", "x")),
       "ZIP must contain one FiveM resource with fxmanifest.lua."},
      {"nomanifest.zip", builder(ZipBuilder().add("a/client.lua", "x")), "fxmanifest.lua is missing."},
      {"exe.zip", builder(ZipBuilder().add("r/fxmanifest.lua", "x").add("r/bin/Tool.EXE", "MZ")),
       "Executable files are not accepted in imported resources."},
      {"link.zip", builder(ZipBuilder().add("r/fxmanifest.lua", "x").add_symlink("r/up", "../../etc")),
       "Links are not allowed in resources."},
      {"deep.zip", builder(ZipBuilder().add("r/fxmanifest.lua", "x").add(deep + "f.lua", "x")), "Resource path is too deep."},
      {"climb.zip", [](const stdfs::path& p) { RawZipWriter().add("r/fxmanifest.lua", "x").add("../evil.lua", "x").write(p); },
       "ZIP contains an unsafe path."},
      {"absolute.zip", [](const stdfs::path& p) { RawZipWriter().add("/etc/evil.lua", "x").write(p); },
       "ZIP contains an unsafe path."},
      {"drive.zip", [](const stdfs::path& p) { RawZipWriter().add("C:\\evil.lua", "x").write(p); },
       "ZIP contains an unsafe path."},
      {"huge.zip",
       [](const stdfs::path& p) {
         // The entry holds one byte but claims 500,000,000. With the one byte of the manifest the
         // total is 500,000,001, just over the limit, so the test reaches it without a large file.
         RawZipWriter().add("r/fxmanifest.lua", "x").add({"r/big.bin", "x", std::nullopt, 500'000'000u}).write(p);
       },
       "Unpacked resource exceeds 500 MB."},
      {"threat.zip", builder(ZipBuilder().add("r/fxmanifest.lua", "STAND-IN-THREAT")), "Security scan blocked"},
  };
  for (const auto& c : cases) {
    const auto path = root() / "zips" / c.file;
    stdfs::create_directories(path.parent_path());
    c.make(path);
    auto answer = import(path);
    ASSERT_FALSE(answer.has_value()) << c.file;
    // Compared in part because the scan's sentence goes on after these words.
    EXPECT_THAT(answer.error().message, HasSubstr(c.message)) << c.file;
    EXPECT_TRUE(listed().empty()) << c.file;
    EXPECT_TRUE(nothing_left_behind()) << c.file;
    // A refused import must not touch the enabled list, so even the settings file is not created.
    EXPECT_FALSE(stdfs::exists(fivem() / "settings.json")) << c.file;
  }
}

TEST_F(FiveMResourcesTest, WithoutAScannerNothingIsImportedOrSwitchedOn) {
  // Replaces the scanner of the test world with a path where no program exists. Nothing may be
  // imported or switched on unscanned, so a missing scanner blocks both instead of being skipped.
  platform::ScanSettings missing;
  missing.configured = platform::ScannerOverride{root() / "no-scanner-here"};
  world().manage(std::make_shared<platform::ScanSettings>(missing));
  auto refused = import(zip("maps.zip", ZipBuilder().add("fxmanifest.lua", "x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("is unavailable. Kelvo blocked"));
  EXPECT_TRUE(listed().empty());
  // Made by hand because the import above was refused. Switching on needs an existing resource to
  // get as far as the scan.
  stdfs::create_directories(category() / "cars");
  auto switched = invoke("set_fivem_resource_enabled", {{"name", "cars"}, {"enabled", true}});
  ASSERT_FALSE(switched.has_value());
  EXPECT_THAT(switched.error().message, HasSubstr("is unavailable. Kelvo blocked"));
}

// A ClamAV without its signature database: the import says why, with the
// platform scanner's own sentence, and keeps nothing.
TEST_F(FiveMResourcesTest, AScannerWithoutItsDatabaseSaysWhyTheImportIsRefused) {
  // Imitates clamscan's behaviour in this state: a message on the error output and exit code 2,
  // which means an error, while 1 means that something was found.
  kelvo::testing::StandInScanner no_database(
      root() / "nodb", "echo 'LibClamAV Error: cli_loaddbdir: No supported database files found in /var/lib/clamav' >&2; exit 2");
  world().manage(std::make_shared<platform::ScanSettings>(no_database.settings()));
  auto refused = import(zip("maps.zip", ZipBuilder().add("fxmanifest.lua", "x")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message,
              HasSubstr("StandIn could not scan the file: it has no virus signature database; download it with "
                        "\"sudo freshclam\""));
  EXPECT_TRUE(listed().empty());
  EXPECT_TRUE(nothing_left_behind());
}

TEST_F(FiveMResourcesTest, CountsEntriesBeforeUnpacking) {
  ZipBuilder exactly;
  // The manifest and the folders 1 to 4999 make exactly 5000 entries, which is still accepted. One
  // more folder makes 5001, and the import is refused.
  exactly.add("fxmanifest.lua", "x");
  // Folder entries: counted like files, with nothing to write or scan.
  for (int i = 1; i < 5000; ++i) exactly.add_directory("d" + std::to_string(i));
  ASSERT_TRUE(import(zip("many.zip", exactly)).has_value());
  exactly.add_directory("one-more");
  // The new file name matters: "many" is installed by now, and using it again would bring the
  // refusal for a taken name instead.
  auto refused = import(zip("toomany.zip", exactly));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "ZIP contains too many files.");
}

TEST_F(FiveMResourcesTest, SwitchingScansAndEditsTheEnabledList) {
  stdfs::create_directories(category() / "cars");
  put(category() / "cars/fxmanifest.lua", "x");
  // "cars" starts out enabled, so switching it on again must leave one entry and not two.
  save_keyed_settings({"cars"});
  const int runs = scanner.runs();
  ASSERT_TRUE(invoke("set_fivem_resource_enabled", {{"name", "cars"}, {"enabled", true}}).has_value());
  // The scan runs even though the resource was already enabled, because its files may have changed
  // since they were last checked.
  EXPECT_GT(scanner.runs(), runs);
  EXPECT_THAT(load_fivem_settings(app())->enabledResources, ElementsAre("cars"));
  ASSERT_TRUE(invoke("set_fivem_resource_enabled", {{"name", "cars"}, {"enabled", false}}).has_value());
  EXPECT_TRUE(load_fivem_settings(app())->enabledResources.empty());

  // The folder was accepted a moment ago and changes afterwards. Only a scan at the moment of
  // switching on can catch this, and the list must then stay as it was.
  put(category() / "cars/client.lua", "STAND-IN-THREAT");
  auto blocked = invoke("set_fivem_resource_enabled", {{"name", "cars"}, {"enabled", true}});
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(load_fivem_settings(app())->enabledResources.empty());

  // One of Kelvo's own names, a folder that does not exist and a name with a blank all get the
  // same answer, so the caller need not tell them apart.
  for (const char* name : {"kelvo_freeplay", "nothing_here", "bad name"}) {
    auto refused = invoke("set_fivem_resource_enabled", {{"name", name}, {"enabled", true}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Resource not found.");
  }
}

TEST_F(FiveMResourcesTest, RemovalGoesToTheTrashAndOutOfTheList) {
  // GLib reads XDG_DATA_HOME once per process: never trash into a trash of
  // another test's home.
  if (stdfs::path(g_get_user_data_dir()) != root() / "data") GTEST_SKIP() << "the user data folder was fixed before this test";
  stdfs::create_directories(category() / "cars");
  put(category() / "cars/fxmanifest.lua", "x");
  // The name is listed twice on purpose: removal must take out every occurrence, not just the
  // first.
  save_keyed_settings({"cars", "cars"});
  ASSERT_TRUE(invoke("remove_fivem_resource", {{"name", "cars"}}).has_value());
  EXPECT_FALSE(stdfs::exists(category() / "cars"));
  EXPECT_TRUE(load_fivem_settings(app())->enabledResources.empty());
  const auto trash = root() / "data" / "Trash" / "files";
  EXPECT_TRUE(stdfs::exists(trash / "cars")) << "the trash holds: " << ::testing::PrintToString(names_in(trash));

  // Kelvo's own name is refused by name, before the question of whether such a folder exists. The
  // second removal of "cars" has a valid name and fails only because the folder is gone.
  auto own = invoke("remove_fivem_resource", {{"name", "kelvo_freeplay"}});
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message, "Invalid resource name.");
  auto gone = invoke("remove_fivem_resource", {{"name", "cars"}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "Resource not found.");
}

// Switching and removing are refused while the server runs, each with its own sentence. An import
// is allowed and even adds itself to the enabled list. At the end that list holds only "maps",
// which also proves that the refused switch did not add "cars".
TEST_F(FiveMResourcesTest, ChangesWaitForTheServerToStopButImportsDoNot) {
  stdfs::create_directories(category() / "cars");
  save_keyed_settings();
  ASSERT_TRUE(invoke("start_fivem_server").has_value());
  auto toggled = invoke("set_fivem_resource_enabled", {{"name", "cars"}, {"enabled", true}});
  ASSERT_FALSE(toggled.has_value());
  EXPECT_EQ(toggled.error().message, "Stop the server before changing resources.");
  auto removed = invoke("remove_fivem_resource", {{"name", "cars"}});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "Stop the server before removing resources.");
  ASSERT_TRUE(import(zip("maps.zip", ZipBuilder().add("fxmanifest.lua", "x"))).has_value());
  EXPECT_THAT(load_fivem_settings(app())->enabledResources, ElementsAre("maps"));
}

TEST_F(FiveMResourcesTest, TheFolderOpensThroughTheDesktop) {
  std::vector<std::string> opened;
  platform::set_opener_for_testing([&](const std::string& uri) {
    opened.push_back(uri);
    return ok();
  });
  ASSERT_TRUE(invoke("open_fivem_resource_folder").has_value());
  // The opener refers to a local vector, so it must be taken out before that vector goes out of
  // scope.
  platform::set_opener_for_testing(nullptr);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].starts_with("file://"));
  // %5B and %5D are the square brackets in link form: the folder is named "[kelvo]", and brackets
  // must be escaped in the path of a link.
  EXPECT_THAT(opened[0], HasSubstr("server-data/resources/%5Bkelvo%5D"));
  // Nothing in the test creates the folder, so the command itself must make it. Otherwise a user
  // without resources would be sent to a place that does not exist.
  EXPECT_TRUE(stdfs::is_directory(category()));
}

TEST(FiveMResourceNames, FromZipStems) {
  EXPECT_EQ(resource_name_from_zip_stem("My Car (2)"), "My-Car--2-");
  // The accented letter is two bytes in UTF-8 but becomes a single dash, so the replacement goes
  // by character and not by byte. The underscore after it is permitted and stays.
  EXPECT_EQ(resource_name_from_zip_stem("caf\xc3\xa9_x"), "caf-_x");
  EXPECT_EQ(resource_name_from_zip_stem("ok-name_1"), "ok-name_1");
}

}  // namespace
}  // namespace kelvo::fivem::testing
