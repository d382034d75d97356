// The hand-off: which copies may update themselves, which installer paths
// are trusted, the script run by the real /bin/sh with stand-ins for the
// installer and the launcher, and the result the next start takes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/fs.hpp"
#include "platform/process.hpp"
#include "self_update/handoff.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::self_update {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::FailsSaying;

TEST(InstallKind, StoreInstallsAreLeftToTheirPackageManager) {
  // The facts are plain data, so each row describes a machine without needing one. In order they
  // are the environment variables, whether the Flatpak info file exists, the program's path, and a
  // flag that separates the installer's copy from a build tree.
  struct Row {
    const char* what;
    InstallFacts facts;
    InstallKind kind;
  };
  // The path can overrule the flag: under /usr/lib a copy with the flag set still belongs to the
  // distribution, while /usr/local is left to the installer. A variable that is set but empty
  // counts as absent, so the last row is neither Flatpak nor Snap.
  const std::vector<Row> rows = {
      {"our installer's copy", {{}, false, "/home/u/.local/opt/kelvo-launcher/kelvo-launcher", true},
       InstallKind::installer},
      {"a build tree", {{}, false, "/home/u/src/build/kelvo-launcher", false}, InstallKind::unmanaged},
      {"Flatpak by its variable", {{{"FLATPAK_ID", "dev.kelvo.launcher"}}, false, "/app/bin/kelvo-launcher", false},
       InstallKind::flatpak},
      {"Flatpak by its info file", {{}, true, "/app/bin/kelvo-launcher", false}, InstallKind::flatpak},
      {"Snap", {{{"SNAP", "/snap/kelvo/12"}}, false, "/snap/kelvo/12/kelvo-launcher", false}, InstallKind::snap},
      {"a distribution package", {{}, false, "/usr/lib/kelvo-launcher/kelvo-launcher", true},
       InstallKind::distribution},
      {"a copy in /usr/local", {{}, false, "/usr/local/lib/kelvo-launcher/kelvo-launcher", true},
       InstallKind::installer},
      {"empty variables", {{{"FLATPAK_ID", ""}, {"SNAP", ""}}, false, "/opt/k/kelvo-launcher", true},
       InstallKind::installer},
  };
  for (const auto& row : rows) EXPECT_EQ(install_kind(row.facts), row.kind) << row.what;
  EXPECT_TRUE(is_store_install(InstallKind::flatpak));
  EXPECT_TRUE(is_store_install(InstallKind::snap));
  EXPECT_TRUE(is_store_install(InstallKind::distribution));
  EXPECT_FALSE(is_store_install(InstallKind::installer));
  EXPECT_FALSE(is_store_install(InstallKind::unmanaged));
}

TEST(InstallLauncherUpdate, RefusesOtherCopiesAndUntrustedInstallerPaths) {
  testing::TempDir dir;
  const auto folder = dir / "updates";
  stdfs::create_directory(folder);
  const auto good = dir.write("updates/kelvo-launcher-update-1.0.0.run", "installer");
  dir.write("updates/kelvo-launcher-update-1.0.0.run.part", "partial");
  dir.write("updates/kelvo-launcher-update-1.0.0.run.kelvo-tmp-0123456789abcdef.part", "partial");
  dir.write("updates/other-1.0.0.run", "x");
  dir.write("elsewhere/kelvo-launcher-update-1.0.0.run", "x");
  // The link has an acceptable name and sits in the right folder, but its target lies elsewhere.
  // Only resolving the path reveals that, so a check on the name and the parent folder alone would
  // let it through.
  stdfs::create_symlink(dir / "elsewhere" / "kelvo-launcher-update-1.0.0.run",
                        folder / "kelvo-launcher-update-2.0.0.run");
  HandoffPaths paths{folder, dir / "opt" / "kelvo-launcher", {}};

  struct Row {
    const char* what;
    std::string installer;
    InstallKind kind;
    const char* sentence;
  };
  // The first four rows pass a good installer, so the kind of install alone causes the refusal.
  // The rest use the kind that may update itself and vary only the path. The missing file has an
  // acceptable name, which gives it a sentence of its own instead of the one about the path.
  const std::vector<Row> rows = {
      {"Flatpak", good.string(), InstallKind::flatpak, "Flatpak installs are updated by Flatpak."},
      {"Snap", good.string(), InstallKind::snap, "Snap installs are updated by Snap."},
      {"distribution", good.string(), InstallKind::distribution,
       "Installs from the distribution's packages are updated by its package manager."},
      {"unmanaged", good.string(), InstallKind::unmanaged,
       "Only a copy installed by the Kelvo Launcher installer can update itself."},
      {"missing", (folder / "kelvo-launcher-update-9.run").string(), InstallKind::installer,
       "The downloaded update no longer exists."},
      {"outside the folder", (dir / "elsewhere" / "kelvo-launcher-update-1.0.0.run").string(), InstallKind::installer,
       "The update installer path is not trusted."},
      {"another name", (folder / "other-1.0.0.run").string(), InstallKind::installer,
       "The update installer path is not trusted."},
      {"a partial file", (folder / "kelvo-launcher-update-1.0.0.run.part").string(), InstallKind::installer,
       "The update installer path is not trusted."},
      {"the downloader's temporary",
       (folder / "kelvo-launcher-update-1.0.0.run.kelvo-tmp-0123456789abcdef.part").string(), InstallKind::installer,
       "The update installer path is not trusted."},
      {"a link out of the folder", (folder / "kelvo-launcher-update-2.0.0.run").string(), InstallKind::installer,
       "The update installer path is not trusted."},
      {"the folder reached by ..", (folder / ".." / "elsewhere" / "kelvo-launcher-update-1.0.0.run").string(),
       InstallKind::installer, "The update installer path is not trusted."},
  };
  for (const auto& row : rows)
    EXPECT_THAT(install_launcher_update(row.installer, paths, row.kind), FailsSaying(row.sentence)) << row.what;

  // These two cases pass a good installer and an allowed kind, then take away one of the
  // hand-off's own paths at a time, so each sentence belongs to one missing path.
  HandoffPaths no_program{folder, {}, {}};
  EXPECT_THAT(install_launcher_update(good.string(), no_program, InstallKind::installer),
              FailsSaying("The launcher executable could not be located."));
  HandoffPaths no_folder{dir / "missing", dir / "opt" / "kelvo-launcher", {}};
  EXPECT_THAT(install_launcher_update(good.string(), no_folder, InstallKind::installer),
              FailsSaying("The update folder is unavailable."));
  // Nothing was started or written.
  EXPECT_FALSE(stdfs::exists(folder / "kelvo-launcher-update-helper.sh"));
}

TEST(RestartArguments, KeepTheModeAndPortButNoDeepLink) {
  EXPECT_EQ(restart_arguments({}), std::vector<std::string>{});
  EXPECT_EQ(restart_arguments({"kelvo://join/abc"}), std::vector<std::string>{});
  // The port's value is a separate argument and has to stay with its option. Dropping whatever
  // doesn't begin with dashes would lose 4000 along with the link.
  EXPECT_EQ(restart_arguments({"--headless", "--port", "4000", "kelvo://x"}),
            (std::vector<std::string>{"--headless", "--port", "4000"}));
  // The joined form --port=17 is a single argument and is kept as it is, and the order of the
  // arguments doesn't change.
  EXPECT_EQ(restart_arguments({"--port=17", "--headless"}), (std::vector<std::string>{"--port=17", "--headless"}));
}

// The script as the launcher starts it, run by /bin/sh in a folder whose name
// holds a quote, spaces and a command substitution; the installer and the
// launcher are small scripts that record how they were started.
TEST(HandoffScript, WaitsForTheLauncherThenInstallsReportsAndRestarts) {
  struct Row {
    const char* what;
    std::string installer_body;  // empty: no installer at all
    const char* result;
  };
  const std::vector<Row> rows = {
      {"a successful installer", "exit 0", "ok\nKelvo Launcher was updated successfully.\n"},
      {"a failing installer", "exit 3", "error\nThe update installer exited with code 3.\n"},
      {"a vanished installer", "", "error\nThe update installer could not be started.\n"},
  };
  for (const auto& row : rows) {
    // Each row gets a fresh directory, since a result or restarted file from the row before would
    // satisfy the checks below too early.
    testing::TempDir dir;
    // The quote would break a path pasted into the script within single quotes, the spaces would
    // split an unquoted one, and the substitution would create a file named pwned if the shell
    // ever evaluated it. The last expectation of the loop looks for that file.
    const auto folder = dir / "o'neil $(touch pwned) updates";
    const auto target = dir / "opt dir" / "kelvo-launcher";
    stdfs::create_directories(folder);
    stdfs::create_directories(target);
    const auto installer = folder / "kelvo-launcher-update-1.0.0.run";
    // With an empty body the file is never created, which gives the script a path that leads
    // nowhere. Otherwise the installer writes each argument on its own line and records its
    // TMPDIR, both as files in the folder that TMPDIR names.
    if (!row.installer_body.empty())
      dir.write(installer.lexically_relative(dir.path()),
                "printf '%s\\n' \"$@\" >\"$TMPDIR/installer-args\"\nprintf '%s' \"$TMPDIR\" >\"$TMPDIR/installer-tmpdir\"\n" +
                    row.installer_body + "\n");
    const auto launcher = target / "kelvo-launcher";
    // The arguments go to a temporary name that is renamed at the very end. The test waits for the
    // final name, so by the time it appears the file is complete and the address line has been
    // printed.
    dir.write(launcher.lexically_relative(dir.path()),
              "#!/bin/sh\nd=$(dirname -- \"$0\")\nprintf '%s\\n' \"$@\" >\"$d/restarted.tmp\"\n"
              "echo KELVO_HEADLESS_URL=http://127.0.0.1:4242/#t\nmv -- \"$d/restarted.tmp\" \"$d/restarted\"\n");
    // The launcher is started as a program of its own, so it needs the execute permission.
    stdfs::permissions(launcher, stdfs::perms::owner_all);
    const auto script = folder / "kelvo-launcher-update-helper.sh";
    ASSERT_TRUE(fs::write_atomic(script, handoff_script()).has_value());
    const auto result = folder / kResultFile;

    platform::ProcessOptions o;
    o.program = "/bin/sh";
    // The order is the script's interface: result file, installer, launcher, log, target folder,
    // then the mode. Whatever follows the mode is handed to the restarted launcher, here
    // --headless.
    o.args = {script.string(), result.string(), installer.string(), launcher.string(),
              (folder / kRestartLog).string(), target.string(), "restart", "--headless"};
    o.cwd = folder;
    // The pipe is how the script learns that the launcher is gone. The system closes a process's
    // end when it exits for whatever reason, and the reader then sees the end of input. The test
    // plays the launcher and holds that end itself.
    o.stdin_pipe = true;
    // Where the launcher's own standard output went (a terminal, a browser test).
    o.stdout_mode = platform::Output::file;
    // The file lies outside the update folder, so it can be read apart from the restart log, which
    // has to receive the same line.
    o.output_file = dir / "launcher-stdout";
    o.stderr_mode = platform::Output::discard;
    o.new_session = true;
    auto p = platform::Process::start(o);
    ASSERT_TRUE(p.has_value()) << p.error().message;
    // While the launcher holds the pipe open, nothing happens.
    EXPECT_FALSE((*p)->wait_for(300ms).has_value()) << row.what;
    // No result yet means that no outcome was reported while the launcher was still running. An
    // installer started too early could replace files in use.
    EXPECT_FALSE(stdfs::exists(result)) << row.what;
    (*p)->close_stdin();
    // The time limit turns a script that never ends into a failed assertion instead of a test run
    // that hangs.
    auto status = (*p)->wait_for(20s);
    ASSERT_TRUE(status.has_value()) << row.what;

    // The first line is the outcome word and the second the message, the form that
    // take_launcher_update_result reads at the next start. A failing installer's exit code appears
    // in the text.
    EXPECT_EQ(dir.read(result.lexically_relative(dir.path())), row.result) << row.what;
    if (!row.installer_body.empty()) {
      // Since each argument was printed on its own line, a target folder split at the space in its
      // name would show up as an extra line. The bare -- separates the first two options from
      // those that follow it.
      EXPECT_EQ(dir.read((folder / "installer-args").lexically_relative(dir.path())),
                "--quiet\n--nox11\n--\n--update\n--target\n" + target.string() + "\n")
          << row.what;
      // The installer unpacks and works wherever TMPDIR points, so the script has to set it to the
      // update folder, odd characters included.
      EXPECT_EQ(dir.read((folder / "installer-tmpdir").lexically_relative(dir.path())), folder.string()) << row.what;
    }
    const auto restarted = target / "restarted";
    // The restarted launcher is not the process waited for above, so its file can appear after the
    // script has ended. The loop allows 400 steps of 50 ms, 20 seconds in all, and stops as soon
    // as the file exists.
    for (int i = 0; i < 400 && !stdfs::exists(restarted); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(stdfs::exists(restarted)) << row.what;
    // Only the arguments after the mode arrive; the paths and the word restart stay with the
    // script. The restart happens in all three rows, so a failed update still brings the launcher
    // back.
    EXPECT_EQ(dir.read(restarted.lexically_relative(dir.path())), "--headless\n") << row.what;
    // The launcher started again prints its new address where the first one
    // printed its own, and into the log.
    for (int i = 0; i < 200 && dir.read("launcher-stdout").find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    // The exact comparison also shows that neither the script nor the installer writes to the
    // launcher's standard output.
    EXPECT_EQ(dir.read("launcher-stdout"), "KELVO_HEADLESS_URL=http://127.0.0.1:4242/#t\n") << row.what;
    // A substring is enough for the log, which may hold other output of the restarted launcher.
    EXPECT_THAT(dir.read((folder / kRestartLog).lexically_relative(dir.path())),
                ::testing::HasSubstr("KELVO_HEADLESS_URL=http://127.0.0.1:4242/#t\n"))
        << row.what;
    // The script removes itself, also after a failed installer, so none is left over for a later
    // update.
    EXPECT_FALSE(stdfs::exists(script)) << row.what;
    // Both places are searched because an evaluated substitution creates the file in whatever
    // directory the shell is in at that moment.
    EXPECT_FALSE(stdfs::exists(folder / "pwned") || stdfs::exists(dir / "pwned")) << row.what;
  }
}

// From a terminal the hand-off installs and reports, and starts nothing: the
// user starts the new version where a window may be possible.
TEST(HandoffScript, FromATerminalInstallsAndStartsNoLauncher) {
  testing::TempDir dir;
  const auto folder = dir / "updates";
  const auto target = dir / "opt" / "kelvo-launcher";
  stdfs::create_directories(folder);
  stdfs::create_directories(target);
  const auto installer = folder / "kelvo-launcher-update-1.0.0.run";
  dir.write(installer.lexically_relative(dir.path()), "exit 0\n");
  const auto launcher = target / "kelvo-launcher";
  // This launcher leaves a file as soon as it runs, so the absence of the file shows that it was
  // not started.
  dir.write(launcher.lexically_relative(dir.path()), "#!/bin/sh\ntouch \"$(dirname -- \"$0\")/restarted\"\n");
  stdfs::permissions(launcher, stdfs::perms::owner_all);
  const auto script = folder / "kelvo-launcher-update-helper.sh";
  ASSERT_TRUE(fs::write_atomic(script, handoff_script()).has_value());
  const auto result = folder / kResultFile;
  platform::ProcessOptions o;
  o.program = "/bin/sh";
  // The mode word stay-closed takes the place of restart, and no launcher arguments follow. The
  // launcher's path is still passed, because the positions have to stay the same in both modes.
  o.args = {script.string(), result.string(), installer.string(), launcher.string(),
            (folder / kRestartLog).string(), target.string(), "stay-closed"};
  o.cwd = folder;
  // The script waits for the end of its input in this mode too, so the test closes the pipe right
  // after the start.
  o.stdin_pipe = true;
  o.stdout_mode = platform::Output::discard;
  o.stderr_mode = platform::Output::discard;
  o.new_session = true;
  auto p = platform::Process::start(o);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  (*p)->close_stdin();
  ASSERT_TRUE((*p)->wait_for(20s).has_value());
  EXPECT_EQ(dir.read(result.lexically_relative(dir.path())), "ok\nKelvo Launcher was updated successfully.\n");
  // An absence can't be waited for, so half a second gives a launcher started by mistake the time
  // to leave its file.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(stdfs::exists(target / "restarted"));
  EXPECT_FALSE(stdfs::exists(script));
}

TEST(UpdateResult, IsReadOnceAndParsedLeniently) {
  struct Row {
    const char* what;
    std::string text;
    // An empty optional means that the text gives no usable result, which differs from a reported
    // failure with success set to false.
    std::optional<LauncherUpdateResult> result;
  };
  // The outcome word is trimmed but case-sensitive, so OK is refused. In the row over several
  // lines the message loses its outer blanks and keeps the inner line break. An outcome without a
  // message gets a default sentence. In the first row the hex escape ends at the letter o only
  // because o is no hex digit; before error it would swallow the e.
  const std::vector<Row> rows = {
      {"a byte-order mark and CR LF", "\xEF\xBB\xBFok\nKelvo Launcher was updated successfully.\r\n",
       LauncherUpdateResult{true, "Kelvo Launcher was updated successfully."}},
      {"ok alone", "ok", LauncherUpdateResult{true, "Kelvo Launcher was updated successfully."}},
      {"error alone", "error\n", LauncherUpdateResult{false, "The update installer could not complete the update."}},
      {"an error over lines", "  error \n line one\nline two \n",
       LauncherUpdateResult{false, "line one\nline two"}},
      {"OK in capitals", "OK\nfine", std::nullopt},
      {"something else", "maybe\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) {
    testing::TempDir dir;
    dir.write(kResultFile, row.text);
    auto got = take_launcher_update_result(dir.path());
    // This has to be an ASSERT: if only one side held a value, the comparisons below would read an
    // empty optional.
    ASSERT_EQ(got.has_value(), row.result.has_value()) << row.what;
    if (got) {
      EXPECT_EQ(got->success, row.result->success) << row.what;
      EXPECT_EQ(got->message, row.result->message) << row.what;
    }
    // Consumed whatever it said; a second call finds nothing.
    EXPECT_FALSE(stdfs::exists(dir / kResultFile)) << row.what;
    // Reading consumes the file, so a result is shown at one start and not again at the next, even
    // when its text could not be understood.
    EXPECT_FALSE(take_launcher_update_result(dir.path()).has_value()) << row.what;
  }
  // Text that is not UTF-8 is not used and not touched.
  testing::TempDir dir;
  // The bytes ff and fe never occur in UTF-8. The first line is a valid ok, so the refusal has to
  // come from examining the whole text and not just the outcome word.
  dir.write(kResultFile, "ok\n\xff\xfe");
  EXPECT_FALSE(take_launcher_update_result(dir.path()).has_value());
  // Here the file stays, in contrast to the unknown words above, which are removed after reading.
  EXPECT_TRUE(stdfs::exists(dir / kResultFile));
}

}  // namespace
}  // namespace kelvo::self_update
