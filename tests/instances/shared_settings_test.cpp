/*
 * Checks how shared game settings travel through one launch of an instance. Applying them merges
 * the stored preferences into the instance's options file, or fills the preferences from that file
 * when none are stored yet, and gives back a session. The session marks the instance as running
 * and remembers the applied values. Capturing consumes the session and stores only what differs
 * from those values. Where something is linked, damaged or missing, apply returns a warning
 * sentence in place of a session and leaves the settings alone.
 */
#include "instances/shared_settings.hpp"

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::slurp;

class SharedSettingsTest : public kelvo::testing::AppWorldTest {
 protected:
  // The instance folder exists from the start, but it has no options file until a test writes one.
  SharedSettingsTest() { stdfs::create_directories(dir()); }
  stdfs::path dir() const { return instance("pack"); }
  stdfs::path options() const { return dir() / "options.txt"; }
  stdfs::path prefs() const { return data() / "minecraft-preferences-v1.json"; }
  stdfs::path backups() const { return dir() / ".kelvo-settings-backups"; }

  // ASSERT needs a function that returns void, and on failure it leaves only this helper, not the
  // calling test.
  void set_prefs(const SharedValues& values) {
    ASSERT_THAT(save_shared_preferences(data(), Shared{1, values}), HoldsValue());
  }
  // This helper returns a value, so it cannot use ASSERT: a failed load is recorded and an empty
  // set returned.
  SharedValues prefs_values() {
    auto shared = load_shared_preferences(data());
    EXPECT_THAT(shared, HoldsValue());
    return shared.has_value() ? shared->values : SharedValues{};
  }

  // An empty folder argument stands for the fixture's own instance, and the last argument passed
  // on switches synchronisation on.
  ApplyOutcome apply(std::string_view version = "1.20.1", const stdfs::path& instance_dir = {}) {
    return apply_shared_settings(data(), instance_dir.empty() ? dir() : instance_dir, version, true);
  }
  static std::string warning_of(const ApplyOutcome& outcome) {
    if (auto* w = std::get_if<SettingsWarning>(&outcome)) return w->sentence;
    // This text differs from the real sentences, so a comparison with an expected warning fails
    // with a readable message.
    return "(no warning)";
  }
  // Moves the session out of the outcome into the return value. A caller that ignores the result
  // destroys the session at the end of that statement, which frees the instance; a caller that
  // needs the instance to count as running must keep the result in a variable.
  static SharedSettingsSession take_session(ApplyOutcome& outcome) {
    EXPECT_TRUE(std::holds_alternative<SharedSettingsSession>(outcome)) << warning_of(outcome);
    return std::move(std::get<SharedSettingsSession>(outcome));
  }
};

TEST(SettingsSyncVersions, OnlyReleasesOfOneOrTwentySixAndLaterTakePart) {
  // There are three answers: false means the version stores numeric key codes, true means it
  // stores key names, and an empty result means it takes no part. The change from codes to names
  // lies between 1.12.2 and 1.13.
  EXPECT_EQ(settings_sync_uses_key_names("1.12.2"), false);
  EXPECT_EQ(settings_sync_uses_key_names("1.0"), false);
  EXPECT_EQ(settings_sync_uses_key_names("1.13"), true);
  EXPECT_EQ(settings_sync_uses_key_names("1.20.1"), true);
  EXPECT_EQ(settings_sync_uses_key_names("+1.+20"), true);
  EXPECT_EQ(settings_sync_uses_key_names("26.1"), true);
  EXPECT_EQ(settings_sync_uses_key_names("26"), true);
  // A plain "1" is refused although "26" is accepted, so the first number alone is enough only for
  // the newer scheme. Empty parts, suffixes, a minus sign and a number too large to hold are
  // refused as well.
  for (auto v : {"1", "0.30", "25.4", "2.0", "24w14a", "1.21-pre1", "", "1..2", "1.", ".1",
                 "1.99999999999", "-1.20"})
    EXPECT_FALSE(settings_sync_uses_key_names(v).has_value()) << v;
}

TEST(MergeSharedValues, ReplacesFirstLinesKeepsTheRestAndAppendsInKeyOrder) {
  std::string text =
      "version:3465\r\n"
      "gamma:0.0\r\n"
      "note without colon\n"
      "gamma:0.3\n"
      "lastServer:host:25565\n";
  SharedValues shared{{"gamma", "0.9"}, {"renderDistance", "8"}, {"autoJump", "true"},
                      {"maxFps", "999"}};
  // Only the first gamma line changes; the second keeps 0.3. Line ends become plain LF throughout.
  // The keys the text lacked follow in key order, and maxFps is left out because 999 is not an
  // accepted value.
  EXPECT_EQ(merge_shared_values(text, shared, true),
            "version:3465\n"
            "gamma:0.9\n"
            "note without colon\n"
            "gamma:0.3\n"
            "lastServer:host:25565\n"
            "autoJump:true\n"
            "renderDistance:8\n");
  EXPECT_EQ(merge_shared_values("", {}, true), "");
  // With false as the last argument the binding is written as its legacy code, 57 for the space
  // key.
  EXPECT_EQ(merge_shared_values("", {{"key_key.jump", "key.keyboard.space"}}, false),
            "key_key.jump:57\n");
}

TEST_F(SharedSettingsTest, NothingHappensForOtherVersionsOrWithoutSync) {
  // The file holds a shared value, so a synchronisation that wrongly ran would have something to
  // store.
  put(options(), "gamma:0.5\n");
  for (auto version : {"1", "24w14a", "25.4"})
    EXPECT_TRUE(std::holds_alternative<std::monostate>(apply(version))) << version;
  EXPECT_TRUE(std::holds_alternative<std::monostate>(
      apply_shared_settings(data(), dir(), "1.20.1", false)));
  // No preferences were seeded and no backup folder was made, so neither the version check nor the
  // switch leaves a trace.
  EXPECT_FALSE(stdfs::exists(prefs()));
  EXPECT_FALSE(stdfs::exists(backups()));
}

TEST_F(SharedSettingsTest, FirstSynchronisedLaunchSeedsThePreferencesFromTheInstance) {
  put(options(), "version:3465\ngamma:0.4\nkey_key.jump:key.keyboard.space\nsaturation:0.0\n");
  auto outcome = apply();
  auto session = take_session(outcome);
  // The version and saturation lines are not shared keys, so they stay out of the preferences.
  EXPECT_EQ(prefs_values(), (SharedValues{{"gamma", "0.4"}, {"key_key.jump", "key.keyboard.space"}}));
  EXPECT_EQ(slurp(options()), "version:3465\ngamma:0.4\nkey_key.jump:key.keyboard.space\nsaturation:0.0\n");
  // The options already agree with the values just seeded, so nothing is rewritten and no backup
  // is due.
  EXPECT_FALSE(stdfs::exists(backups()));
  // The session holds the resolved path, which does not depend on how the caller spelled the
  // folder.
  EXPECT_EQ(session.instance_dir(), stdfs::canonical(dir()));
}

TEST_F(SharedSettingsTest, NewInstanceGetsOnlyTheSharedLinesWithoutBackup) {
  set_prefs({{"renderDistance", "12"}, {"autoJump", "false"}});
  auto outcome = apply();
  take_session(outcome);
  EXPECT_EQ(slurp(options()), "autoJump:false\nrenderDistance:12\n");
  // There was no options file before, so there was nothing to back up.
  EXPECT_FALSE(stdfs::exists(backups()));
}

TEST_F(SharedSettingsTest, ChangedOptionsAreBackedUpOnceEachLaunchWithTheirOldBytes) {
  set_prefs({{"gamma", "1.0"}});
  // The CRLF line ends matter: the rewritten file gets LF, while the backup must keep the original
  // bytes.
  const std::string old = "version:3465\r\ngamma:0.0\r\nfancy:true\r\n";
  put(options(), old);
  {
    auto outcome = apply();
    // Dropping the returned session frees the instance, so the next apply in this test is not
    // refused as already running.
    take_session(outcome);
  }
  EXPECT_EQ(slurp(options()), "version:3465\ngamma:1.0\nfancy:true\n");
  auto files = names_in(backups());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("options-") && files[0].ends_with(".txt")) << files[0];
  EXPECT_EQ(slurp(backups() / files[0]), old);
  // Besides the backups only the options file is present, so no temporary file was left in the
  // instance.
  EXPECT_EQ(names_in(dir()), (std::vector<std::string>{".kelvo-settings-backups", "options.txt"}));

  // Unchanged: no rewrite and no new backup.
  {
    auto outcome = apply();
    take_session(outcome);
  }
  EXPECT_EQ(names_in(backups()).size(), 1u);

  // The stored gamma is still 1.0 because nothing was captured, so this value differs again and
  // the next launch has to rewrite the file.
  put(options(), "gamma:0.1\n");
  {
    auto outcome = apply();
    take_session(outcome);
  }
  // The second backup gets a name of its own and does not replace the first, even though the two
  // launches follow each other closely.
  EXPECT_EQ(names_in(backups()).size(), 2u);
}

TEST_F(SharedSettingsTest, LegacyInstancesGetKeyCodesAndAreCapturedAsNames) {
  // The keypad binding has no legacy code, so for 1.12.2 it cannot be written, and the instance's
  // own line for drop must survive.
  set_prefs({{"key_key.jump", "key.keyboard.space"}, {"key_key.drop", "key.keyboard.kp.0"}});
  put(options(), "key_key.jump:57\nkey_key.drop:16\n");
  auto outcome = apply("1.12.2");
  auto session = take_session(outcome);
  EXPECT_EQ(slurp(options()), "key_key.jump:57\nkey_key.drop:16\n") << "kp.0 has no legacy code";
  // The session remembers key names, not the codes written to the file, so a later comparison
  // works on the shared form.
  EXPECT_EQ(session.applied_values().at("key_key.jump"), "key.keyboard.space");

  put(options(), "key_key.jump:44\nkey_key.drop:16\n");  // the player rebinds jump to Z
  ASSERT_THAT(capture_shared_settings(std::move(session)), HoldsValue());
  auto values = prefs_values();
  EXPECT_EQ(values.at("key_key.jump"), "key.keyboard.z");
  // Drop kept the instance's own Q, as applied, so the shared keypad binding
  // (which this version cannot store) is not overwritten.
  EXPECT_EQ(values.at("key_key.drop"), "key.keyboard.kp.0");
}

TEST_F(SharedSettingsTest, CaptureTakesBackOnlyWhatThePlayerChanged) {
  set_prefs({{"renderDistance", "12"}, {"gamma", "0.5"}});
  put(options(), "renderDistance:12\ngamma:0.5\n");
  auto outcome = apply();
  auto session = take_session(outcome);

  // Meanwhile another instance captured a new gamma.
  set_prefs({{"renderDistance", "12"}, {"gamma", "0.8"}, {"lang", "de_de"}});
  // Only renderDistance differs from what was applied. The gamma of 0.5 is the applied value, so
  // it does not count as a choice of the player.
  put(options(), "renderDistance:20\ngamma:0.5\n");
  ASSERT_THAT(capture_shared_settings(std::move(session)), HoldsValue());
  // Capture works on the preferences as they are now, not as they were at launch, so the newer
  // gamma of 0.8 and the added language survive.
  EXPECT_EQ(prefs_values(),
            (SharedValues{{"gamma", "0.8"}, {"lang", "de_de"}, {"renderDistance", "20"}}));
}

TEST_F(SharedSettingsTest, ARunningInstanceIsNotSynchronisedTwice) {
  set_prefs({{"gamma", "0.5"}});
  auto first = apply();
  // The session has to stay in a variable here, otherwise the instance would be free again before
  // the second apply.
  auto session = take_session(first);
  EXPECT_EQ(warning_of(apply()), "Shared settings skipped: this instance is already running.");
  // Another spelling of the same folder is the same instance.
  EXPECT_EQ(warning_of(apply("1.20.1", dir() / ".." / "pack")),
            "Shared settings skipped: this instance is already running.");

  // Capturing takes the session by move and ends it, so the instance can be launched again.
  ASSERT_THAT(capture_shared_settings(std::move(session)), HoldsValue());
  auto again = apply();
  take_session(again);

  // A dropped session (a non-zero exit) frees the instance at once.
  {
    auto dropped = apply();
    take_session(dropped);
  }
  auto third = apply();
  take_session(third);
}

TEST_F(SharedSettingsTest, LinkedInstanceOrBackupFolderIsNotSynchronised) {
  set_prefs({{"gamma", "0.5"}});
  auto elsewhere = root() / "elsewhere";
  // The linked folder's gamma differs from the shared one, so a write through the link would show
  // up in the file.
  put(elsewhere / "options.txt", "gamma:0.1\n");
  stdfs::create_directory_symlink(elsewhere, instance("linked"));
  EXPECT_EQ(warning_of(apply("1.20.1", instance("linked"))),
            "Linked instance settings cannot be shared automatically.");
  EXPECT_EQ(slurp(elsewhere / "options.txt"), "gamma:0.1\n");

  // The value must differ from the preferences, because a backup is made only when the options are
  // about to change.
  put(options(), "gamma:0.1\n");
  stdfs::create_directory_symlink(elsewhere, backups());
  EXPECT_EQ(warning_of(apply()), "Linked backup folders cannot be used for shared settings.");
  // A backup that cannot be made stops the whole change, so the options file keeps its old value.
  EXPECT_EQ(slurp(options()), "gamma:0.1\n");
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"options.txt"});
  // The warning freed the instance.
  stdfs::remove(backups());
  auto outcome = apply();
  take_session(outcome);
}

TEST_F(SharedSettingsTest, UnusableFilesGiveWarningsAndChangeNothing) {
  // The data folder and the instance folder each have their own sentence when they do not exist.
  EXPECT_EQ(warning_of(apply_shared_settings(root() / "no-data", dir(), "1.20.1", true)),
            "Launcher data is unavailable.");
  EXPECT_EQ(warning_of(apply("1.20.1", instance("absent"))), "Instance data is unavailable.");

  put(options(), std::string(kMaxSettingsFileBytes + 1, 'a'));
  EXPECT_EQ(warning_of(apply()),
            "Shared settings skipped: a settings file is linked, unreadable or too large.");
  put(options(), "gamma:0.1\n");
  // The options are valid again at this point, so the warning can only come from the damaged
  // preferences.
  put(prefs(), "{ damaged");
  EXPECT_EQ(warning_of(apply()), "Shared preferences are damaged; originals were not changed.");
  EXPECT_EQ(slurp(prefs()), "{ damaged");
  EXPECT_EQ(slurp(options()), "gamma:0.1\n");
  // Refusal comes before any backup is made, so not even an empty backup folder appears.
  EXPECT_FALSE(stdfs::exists(backups()));
}

TEST_F(SharedSettingsTest, DamagedPreferencesAlsoStopTheCapture) {
  set_prefs({{"gamma", "0.5"}});
  auto outcome = apply();
  auto session = take_session(outcome);
  // The damage happens after a successful apply, so the failure has to come from capture reading
  // the preferences again.
  put(prefs(), "{ damaged");
  put(options(), "gamma:0.9\n");
  EXPECT_THAT(capture_shared_settings(std::move(session)),
              FailsSaying("Shared preferences are damaged; originals were not changed."));
  EXPECT_EQ(slurp(prefs()), "{ damaged");
  // The session ended anyway.
  stdfs::remove(prefs());
  // The session was moved into the failed capture and ended with it, so the instance is free. The
  // damaged file must be removed first, or apply would answer with a warning.
  auto next = apply();
  take_session(next);
}

TEST_F(SharedSettingsTest, MissingOptionsAtCaptureWritesNothing) {
  set_prefs({{"gamma", "0.5"}});
  auto outcome = apply();
  auto session = take_session(outcome);
  stdfs::remove(options());
  auto before = slurp(prefs());
  // A missing options file is a success, not a failure: without it there is nothing the player
  // could have changed.
  ASSERT_THAT(capture_shared_settings(std::move(session)), HoldsValue());
  EXPECT_EQ(slurp(prefs()), before);
}

TEST_F(SharedSettingsTest, RealOptionsFileRoundTripsThroughAnotherInstance) {
  KELVO_REQUIRE_REALDATA();
  // Seed from a real 1.20.1 file, then launch a second, empty 1.20.1
  // instance: it receives exactly the shared keys of the first.
  std::ifstream in(kelvo::testing::realdata_path() / "options" / "options-1.20.1-fabric.txt",
                   std::ios::binary);
  std::string real(std::istreambuf_iterator<char>(in), {});
  put(options(), real);
  {
    auto outcome = apply();
    take_session(outcome);
  }
  // Comparing the whole text also covers line ends and keys that are not shared.
  EXPECT_EQ(slurp(options()), real) << "seeding does not rewrite the instance";

  auto second = instance("second");
  stdfs::create_directories(second);
  auto outcome = apply("1.20.1", second);
  auto session = take_session(outcome);
  // The two files are compared by their shared values, since the new instance has only the shared
  // lines, in key order.
  EXPECT_EQ(parse_shared_values(slurp(second / "options.txt")), parse_shared_values(real));
  EXPECT_EQ(session.applied_values(), parse_shared_values(real));
}

TEST_F(SharedSettingsTest, ParallelLaunchesOfDifferentInstancesAllSynchronise) {
  set_prefs({{"gamma", "0.5"}});
  constexpr int kInstances = 6;
  std::vector<std::thread> threads;
  // The slots exist before the threads start and each thread writes only its own, so no lock is
  // needed. The texts are checked after the join, which keeps the assertions on the main thread.
  std::vector<std::string> warnings(kInstances);
  for (int i = 0; i < kInstances; ++i) {
    auto folder = instance(fmt::format("p{}", i));
    stdfs::create_directories(folder);
    // The index and the folder are captured by value because both change or end with the loop step
    // while the thread may still be running.
    threads.emplace_back([this, i, folder, &warnings] {
      auto outcome = apply_shared_settings(data(), folder, "1.20.1", true);
      if (!std::holds_alternative<SharedSettingsSession>(outcome)) {
        warnings[i] = warning_of(outcome);
        return;
      }
      // The values run from 4 to 9, all within the accepted range, and gamma stays as applied, so
      // each thread has a renderDistance of its own to capture.
      put(folder / "options.txt", fmt::format("gamma:0.5\nrenderDistance:{}\n", 4 + i));
      auto r = capture_shared_settings(std::move(std::get<SharedSettingsSession>(outcome)));
      if (!r.has_value()) warnings[i] = r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& w : warnings) EXPECT_EQ(w, "");
  // Which thread stores its renderDistance last depends on timing, so only its presence can be
  // checked, not its value.
  EXPECT_TRUE(prefs_values().contains("renderDistance"));
}

}  // namespace
}  // namespace kelvo::instances
