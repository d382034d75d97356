// Sprocket through the terminal door of the real binary (`kelvo-launcher
// invoke`), in a private home with a fake Steam library and the game's Proton
// prefix holding the player's data: the game is found, a mod is switched
// off, a backup is made and restored, a blueprint value is edited with its
// safety copy, and its cannons are listed with their operators.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "sprocket_world.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::sprocket {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::StartsWith;

ordered_json result_of(const kelvo::testing::InvokeRun& run) {
  const auto* answer = run.answer();
  return answer != nullptr && answer->contains("result") ? (*answer)["result"] : ordered_json();
}
std::string error_of(const kelvo::testing::InvokeRun& run) {
  const auto* answer = run.answer();
  return answer != nullptr && answer->contains("error") ? (*answer)["error"].get<std::string>() : std::string();
}

// A blueprint with one cannon of two parts (joined by the breech's id) and
// its loader's seat.
constexpr const char* kTiger = R"({
  "name": "Tiger",
  "blueprints": [
    {"id": "B1", "type": "Cannon", "name": "8.8 cm KwK", "caliber": 88, "breechLength": 0.6},
    {"type": "CannonBarrel", "name": "Cannon", "barrelVuids": ["B1"], "barrelLength": 4.9}
  ],
  "crew": [{"type": "CrewSeat", "name": "Loader", "baseEfficiency": 1.2, "operatedBehaviours": ["B1"]}],
  "engine": {"cylinders": 12}
})";

class SprocketThroughTheTerminal : public ::testing::Test {
 protected:
  SprocketThroughTheTerminal()
      : steam(home.root() / "home" / ".local" / "share" / "Steam"),
        scanner(home.root(), testing::threat_scanner_body()) {
    for (const char* name : {"KELVO_STEAM_ROOT", "KELVO_GAME_RUNNER", "KELVO_SPROCKET_DATA_DIR", "KELVO_SCANNER_ARGS",
                             "KELVO_SCANNER_NAME"})
      env.unset(name);
    steam.add_library(library);
    steam.add_manifest(library, "1674170", "Sprocket", "14850130");
    steam.add_game(library, "Sprocket", "Sprocket.exe");
    steam.add_compat_data(library, "1674170");
    put(testing::prefix_data_dir(library) / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint",
        kTiger);
    env.set("KELVO_SCANNER_COMMAND", scanner.program().string());
  }
  void SetUp() override {
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  }
  kelvo::testing::InvokeRun invoke(const std::string& command, const ordered_json& args = ordered_json::object()) {
    return kelvo::testing::invoke_launcher(command, args);
  }
  stdfs::path game_dir() const { return library / "steamapps" / "common" / "Sprocket"; }
  stdfs::path data_dir() const { return testing::prefix_data_dir(library); }

  kelvo::testing::TempHome home;
  kelvo::testing::ScopedEnv env;
  kelvo::testing::FakeSteam steam;
  stdfs::path library = home.root() / "disk" / "SteamLibrary";
  kelvo::testing::StandInScanner scanner;
};

// The Mods folder as names and sizes.
std::map<std::string, std::uintmax_t> mods_state(const stdfs::path& mods) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(mods, ec)) out[e.path().filename().string()] = e.file_size(ec);
  return out;
}

// A launcher killed while it puts an imported mod over the older one leaves
// the older whole mod under its name, never a torn one; the next import
// replaces it whole and leaves nothing beside it.
TEST_F(SprocketThroughTheTerminal, AnImportKilledWhileItReplacesAModNeverLeavesATornOne) {
  const auto mods = game_dir() / "Mods";
  const std::string older = mz_file("the older whole mod");
  put(mods / "Big.dll", older);
  const std::string newer = mz_file(std::string(96u << 20, 'n'));
  const auto source = put(home.root() / "Downloads" / "Big.dll", newer);
  const ordered_json args = {{"sourcePath", source.string()}};
  for (int kill = 0; kill < 3; ++kill) {
    const auto before = mods_state(mods);
    ASSERT_TRUE(kelvo::testing::kill_invoke_when("import_sprocket_mod", args, {},
                                                 [&] { return mods_state(mods) != before; }))
        << "kill " << kill;
    const auto size = stdfs::file_size(mods / "Big.dll");
    EXPECT_TRUE(size == older.size() || size == newer.size()) << "kill " << kill << ": a torn mod of " << size;
  }
  auto imported = invoke("import_sprocket_mod", args);
  ASSERT_EQ(imported.status, 0) << imported.err << error_of(imported);
  EXPECT_EQ(slurp(mods / "Big.dll"), newer);
  EXPECT_THAT(names_in(mods), ElementsAre("Big.dll"));
}

TEST_F(SprocketThroughTheTerminal, FindsTheGameTogglesAModBacksUpRestoresAndEditsABlueprint) {
  auto detected = invoke("detect_sprocket_installation");
  ASSERT_EQ(detected.status, 0) << detected.err;
  EXPECT_EQ(result_of(detected)["installed"], true);
  EXPECT_EQ(result_of(detected)["buildId"], "14850130");
  EXPECT_EQ(result_of(detected)["dataDir"], data_dir().string());
  EXPECT_EQ(result_of(detected)["securityScannerAvailable"], true);

  auto source = put(home.root() / "Downloads" / "Armour.dll", mz_file("a clean armour mod"));
  auto imported = invoke("import_sprocket_mod", {{"sourcePath", source.string()}});
  ASSERT_EQ(imported.status, 0) << imported.err << error_of(imported);
  ASSERT_EQ(invoke("set_sprocket_mod_enabled", {{"fileName", "Armour.dll"}, {"enabled", false}}).status, 0);
  auto mods = result_of(invoke("list_sprocket_mods"));
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0]["fileName"], "Armour.dll.disabled");
  EXPECT_EQ(mods[0]["enabled"], false);

  // A backup, a change, and the backup restored over it.
  auto backup = invoke("create_sprocket_backup");
  ASSERT_EQ(backup.status, 0) << backup.err << error_of(backup);
  const std::string id = result_of(backup)["id"];
  const auto tiger = data_dir() / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint";
  put(tiger, "{}");
  auto restored = invoke("restore_sprocket_backup", {{"backupId", id}});
  ASSERT_EQ(restored.status, 0) << error_of(restored);
  EXPECT_EQ(slurp(tiger), kTiger);
  auto backups = result_of(invoke("list_sprocket_backups"));
  ASSERT_EQ(backups.size(), 2u);
  // The restore's safety copy carries its own time: never older than the
  // backup it was made after, and listed newest first with it.
  const auto& safety = backups[0]["id"] == id ? backups[1] : backups[0];
  EXPECT_THAT(safety["id"].get<std::string>(), ::testing::EndsWith("-before-restore"));
  EXPECT_GE(safety["createdAt"].get<std::uint64_t>(), result_of(backup)["createdAt"].get<std::uint64_t>());
  EXPECT_GE(backups[0]["createdAt"].get<std::uint64_t>(), backups[1]["createdAt"].get<std::uint64_t>());

  // A value edited, with its safety copy beside the blueprint.
  auto profiles = result_of(invoke("list_sprocket_profiles"));
  ASSERT_EQ(profiles.size(), 1u);
  const std::string profile = profiles[0]["id"];
  auto values = result_of(invoke("inspect_sprocket_blueprint", {{"profileId", profile}}));
  std::string caliber;
  for (const auto& v : values)
    if (v["label"] == "Cannon caliber") caliber = v["pointer"];
  ASSERT_EQ(caliber, "/blueprints/0/caliber");
  auto edited = invoke("update_sprocket_blueprint_values",
                       {{"profileId", profile}, {"updates", ordered_json::array({{{"pointer", caliber}, {"value", 105}}})}});
  ASSERT_EQ(edited.status, 0) << error_of(edited);
  EXPECT_EQ(ordered_json::parse(slurp(tiger))["blueprints"][0]["caliber"], 105.0);
  auto beside = names_in(tiger.parent_path());
  ASSERT_EQ(beside.size(), 2u);
  EXPECT_THAT(beside[1], StartsWith("Tiger.blueprint.kelvo-backup-"));
  EXPECT_EQ(slurp(tiger.parent_path() / beside[1]), kTiger);
  auto refused = invoke("update_sprocket_blueprint_values",
                        {{"profileId", profile}, {"updates", ordered_json::array({{{"pointer", caliber}, {"value", 900}}})}});
  EXPECT_EQ(error_of(refused), "Cannon caliber is outside the safe range.");

  // Its cannon, with the loader that operates it.
  auto weapons = result_of(invoke("inspect_sprocket_weapons", {{"profileId", profile}}));
  ASSERT_EQ(weapons.size(), 1u);
  EXPECT_EQ(weapons[0]["id"], "B1");
  EXPECT_EQ(weapons[0]["name"], "8.8 cm KwK");
  EXPECT_EQ(weapons[0]["operatorName"], "Loader");
  EXPECT_EQ(weapons[0]["linkageId"], "B1");
  std::vector<std::string> labels;
  for (const auto& f : weapons[0]["fields"]) labels.push_back(f["category"].get<std::string>() + " " + f["label"].get<std::string>());
  EXPECT_THAT(labels, ElementsAre("Operator Reload / firing-speed multiplier", "Weapon Barrel length",
                                  "Weapon Breech length", "Weapon Cannon caliber"));
}

}  // namespace
}  // namespace kelvo::sprocket
