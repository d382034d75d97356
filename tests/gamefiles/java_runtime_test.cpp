// The Mojang Java runtime install against the fake Mojang services, with
// Linux manifests that hold links and executable flags.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "gamefiles/java_runtime.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_mojang.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeMojang;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::TempDir;
using ::testing::ElementsAre;

// Each supported major version has a component name, which is also the folder the runtime is
// installed in. A version without one, such as 11, gives nullopt, and the install turns that into
// its own failure before it sends a request.
TEST(JavaRuntimeComponent, ByMajorVersion) {
  EXPECT_EQ(java_runtime_component(8), "jre-legacy");
  EXPECT_EQ(java_runtime_component(16), "java-runtime-alpha");
  EXPECT_EQ(java_runtime_component(17), "java-runtime-gamma");
  EXPECT_EQ(java_runtime_component(21), "java-runtime-delta");
  EXPECT_EQ(java_runtime_component(25), "java-runtime-epsilon");
  EXPECT_EQ(java_runtime_component(11), std::nullopt);
}

// No runtime folder is passed in, so the answer depends on the two texts alone. The target counts
// from the folder that holds the link: legal/java.desktop/LICENSE sits two folders deep, so
// "../../bin/java" lands in bin, while a third ".." would climb out. A ".." is accepted only at
// the start: "x/../y" from a/b would end at a/y, inside, and is still refused. Empty targets,
// absolute ones, drive letters and backslashes are refused too.
TEST(RuntimeLinkStaysInside, Table) {
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  } cases[] = {
      {"legal/java.desktop/LICENSE", "../java.base/LICENSE", true},
      {"legal/java.desktop/LICENSE", "../../bin/java", true},
      {"lib/libjli.so", "server/libjvm.so", true},
      {"lib/libjli.so", "./server/libjvm.so", true},
      {"legal/java.desktop/LICENSE", "../../../etc/passwd", false},
      {"top", "../outside", false},
      {"top", "/etc/passwd", false},
      {"a/b", "..", false},         // the folder itself, nothing named
      {"a/b", "x/../../..", false},  // climbs after a name
      {"a/b", "x/../y", false},
      {"a/b", "", false},
      {"a/b", "C:/x", false},
      {"a/b", "..\\..\\x", false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the expectation below reads the same for the whole
    // table.
    SCOPED_TRACE(std::string(c.link) + " -> " + c.target);
    EXPECT_EQ(runtime_link_stays_inside(c.link, c.target), c.inside);
  }
}

// Installs from the fake services into a temporary folder and records the events. Members are
// built in the order they are declared: the seam is in place before the client is made, and the
// server, declared first, outlives the guard and the fake that use it.
class RuntimeInstall : public ::testing::Test {
 protected:
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeMojang mojang{server};
  GameDownloadClient client = make_game_download_client(endpoints::Endpoints{});
  TempDir data;
  ::kelvo::testing::EventLog events;
  // The index address is handed over here, apart from the client's endpoints. A test that wants a
  // broken index serves its answer at this same address.
  JavaRuntimeInstallOptions options{std::string(FakeHttps::url(
                                        ::kelvo::testing::kMojangMetaHost,
                                        ::kelvo::testing::kJavaRuntimeIndexPath)),
                                    std::chrono::milliseconds(5000)};

  // The Linux descriptor is fixed, so the tests expect the "linux" key of the index and bin/java
  // whatever machine runs them. The Windows test calls the install function directly for that
  // reason.
  Result<stdfs::path> install(std::uint32_t major) {
    return install_mojang_java_runtime(client, data.path(), events, "launch-abc", major, options,
                                       platform::linux_descriptor());
  }
  // The default is the component of Java 17, the version that most of these tests install.
  stdfs::path runtime(const char* component = "java-runtime-gamma") {
    return data / "minecraft" / "runtime" / component;
  }
  // Gives the percentage and text of the progress events in the order they were sent, and checks
  // on the way that each carries the launch id that install() passes. It uses EXPECT because
  // googletest allows ASSERT only in functions that return void.
  std::vector<std::pair<int, std::string>> progress() {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& p : events.payloads("download-progress")) {
      EXPECT_EQ(p["id"], "launch-abc");
      out.emplace_back(p["progress"].get<int>(), p["detail"].get<std::string>());
    }
    return out;
  }
};

// The first call fills an empty folder and the second must accept what it finds there, so both
// halves have to stay in one test.
TEST_F(RuntimeInstall, InstallsLinksAndExecutableBitsThenReusesWithoutNetwork) {
  mojang.publish_runtime(FakeMojang::standard_runtime(17));
  auto java = install(17);
  ASSERT_THAT(java, HoldsValue());
  EXPECT_EQ(*java, runtime() / "bin/java");

  // The executable flag of the manifest must reach other users as well as the owner. The library
  // has no such flag and must not gain the bit.
  const auto perms = stdfs::status(runtime() / "bin/java").permissions();
  EXPECT_NE(perms & stdfs::perms::owner_exec, stdfs::perms::none);
  EXPECT_NE(perms & stdfs::perms::others_exec, stdfs::perms::none);
  EXPECT_EQ(stdfs::status(runtime() / "lib/libjli.so").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::none);
  // The link keeps its relative target as published, so it still resolves if the whole runtime
  // folder is moved. Reading through it shows that the file it points to was installed too.
  ASSERT_TRUE(stdfs::is_symlink(runtime() / "legal/java.desktop/LICENSE"));
  EXPECT_EQ(stdfs::read_symlink(runtime() / "legal/java.desktop/LICENSE"), "../java.base/LICENSE");
  EXPECT_EQ(data.read(runtime() / "legal/java.desktop/LICENSE"), "licence text");

  // The total of 3 counts regular files only; folders and the link are left out.
  EXPECT_THAT(progress(), ElementsAre(std::pair{88, std::string("Downloading Mojang Java 17 runtime")},
                                      std::pair{97, std::string("Installing Java 17: 3 of 3 files")}));
  // The lzma variants are never fetched.
  for (const auto& r : server.requests()) EXPECT_EQ(r.path.find(".lzma"), std::string::npos);

  // Both records are emptied so that the checks below see the second call alone.
  server.clear_requests();
  events.clear();
  auto again = install(17);
  ASSERT_THAT(again, HoldsValue());
  // Not even the index is asked for: an installed runtime that passes its check is enough, so a
  // launch can go on offline.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(progress().empty());
}

TEST_F(RuntimeInstall, LinkThatLeavesTheRuntimeFolderIsRefused) {
  auto spec = FakeMojang::standard_runtime(17);
  // The link lies two folders deep and its target climbs six, so it ends well above the runtime
  // folder.
  spec.links.push_back({"legal/java.desktop/ESCAPE", "../../../../../../etc/passwd"});
  mojang.publish_runtime(spec);
  EXPECT_THAT(install(17), FailsWith("The Mojang Java runtime contains a link that leaves its folder."));
  // symlink_status looks at the link itself. A plain exists() follows it and would report a
  // dangling link as absent, hiding one that had been created.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(runtime() / "legal/java.desktop/ESCAPE")));
  // Refused while the manifest is walked: nothing was downloaded.
  EXPECT_FALSE(stdfs::exists(runtime() / "bin/java"));
}

TEST_F(RuntimeInstall, NothingIsWrittenThroughALeftoverLink) {
  mojang.publish_runtime(FakeMojang::standard_runtime(17));
  TempDir outside;
  stdfs::create_directories(runtime());
  // With lib pointing elsewhere, a plain write to lib/libjli.so would land in the other folder.
  // The install must notice the link in the middle of the path and fail before it writes there.
  stdfs::create_directory_symlink(outside.path(), runtime() / "lib");
  EXPECT_THAT(install(17), FailsWith("A game file path is unsafe."));
  EXPECT_FALSE(stdfs::exists(outside / "libjli.so"));
}

TEST_F(RuntimeInstall, RuntimeWithAnotherVersionIsRepairedFileByFile) {
  auto old = FakeMojang::standard_runtime(16);
  // Publishes the Java 16 files under the component name of Java 17, so the downloads match their
  // checksums and only the version check can object.
  old.component = "java-runtime-gamma";
  mojang.publish_runtime(old);
  ASSERT_FALSE(install(17).has_value());  // verification fails: it reports 16
  // The failed install leaves its files behind, and the next one builds on them. An unchanged time
  // at the end proves that the library was not written again.
  const auto lib_time = stdfs::last_write_time(runtime() / "lib/libjli.so");

  mojang.publish_runtime(FakeMojang::standard_runtime(17));
  server.clear_requests();
  ASSERT_THAT(install(17), HoldsValue());
  // Only the changed bin/java is fetched; the others were present and valid.
  std::vector<std::string> fetched;
  // The index and manifest come from the meta host, so filtering on the data host leaves the
  // runtime files.
  for (const auto& r : mojang.file_requests()) {
    if (r.host == ::kelvo::testing::kMojangDataHost) fetched.push_back(r.path);
  }
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_NE(fetched[0].find("/java"), std::string::npos);
  EXPECT_EQ(stdfs::last_write_time(runtime() / "lib/libjli.so"), lib_time);
}

TEST_F(RuntimeInstall, FailuresOfTheIndexAndManifest) {
  // Java 11 has no component, so the call ends before any event or request.
  EXPECT_THAT(install(11), FailsWith("Minecraft requires Java 11, but Mojang does not provide that runtime."));
  EXPECT_TRUE(events.entries().empty());
  EXPECT_EQ(server.request_count(), 0u);

  // No runtime published for this platform.
  auto windows_only = FakeMojang::standard_runtime(17);
  windows_only.platform = "windows-x64";
  mojang.publish_runtime(windows_only);
  EXPECT_THAT(install(17), FailsWith("Mojang does not provide Java 17 for this PC."));

  mojang.publish_runtime(FakeMojang::standard_runtime(17));
  const std::string index_url = options.runtime_index_url;
  // Served after publishing, so it replaces the good index. The component is present but holds an
  // object where a list of releases belongs, which counts as bad metadata and not as a missing
  // runtime.
  mojang.serve(index_url, Answer::json(R"({"linux":{"java-runtime-gamma":{}}})"));
  EXPECT_THAT(install(17), FailsWith("Minecraft returned invalid metadata."));
}

TEST_F(RuntimeInstall, ManifestIsCheckedAgainstTheIndex) {
  mojang.publish_runtime(FakeMojang::standard_runtime(17));
  const std::string manifest = mojang.runtime_manifest("linux", "java-runtime-gamma");
  const std::string url = FakeHttps::url(::kelvo::testing::kMojangMetaHost,
                                         "/v1/packages/" + FakeMojang::sha1(manifest) +
                                             "/manifest.json");
  // One trailing space leaves the JSON valid with the same meaning, so only the comparison with
  // the index can reject it. The address still carries the SHA-1 of the unchanged text.
  mojang.serve(url, Answer::json(manifest + " "));
  EXPECT_THAT(install(17), FailsWith("The Mojang Java runtime manifest failed its integrity check."));
  // The manifest is checked before the runtime folder is created.
  EXPECT_FALSE(stdfs::exists(runtime()));
}

TEST_F(RuntimeInstall, UnsupportedAndIncompleteEntries) {
  // Each part starts from a fresh standard runtime and adds one bad entry, so the sentence can
  // come only from that entry.
  auto odd = FakeMojang::standard_runtime(17);
  odd.extra_entries["bin/fifo"] = {{"type", "pipe"}};
  mojang.publish_runtime(odd);
  EXPECT_THAT(install(17), FailsWith("The Mojang Java runtime contains an unsupported entry."));

  auto no_download = FakeMojang::standard_runtime(17);
  no_download.extra_entries["lib/none.so"] = {{"type", "file"}};
  mojang.publish_runtime(no_download);
  EXPECT_THAT(install(17), FailsWith("A Java runtime file has no download."));

  auto unsafe = FakeMojang::standard_runtime(17);
  // Taken from the component folder, this name would create minecraft/runtime/escape, the path
  // checked below.
  unsafe.extra_entries["../escape"] = {{"type", "directory"}};
  mojang.publish_runtime(unsafe);
  EXPECT_THAT(install(17), FailsWith("A game file path is unsafe."));
  EXPECT_FALSE(stdfs::exists(data / "minecraft" / "runtime" / "escape"));
}

TEST_F(RuntimeInstall, DamagedFileFailsAndLeavesNothingHalfWritten) {
  auto spec = FakeMojang::standard_runtime(17);
  mojang.publish_runtime(spec);
  const std::string content = spec.files[1].content;  // lib/libjli.so
  // Replaces one object after publishing, so the manifest still promises the checksum of the real
  // library.
  mojang.serve(FakeHttps::url(::kelvo::testing::kMojangDataHost,
                              "/v1/objects/" + FakeMojang::sha1(content) + "/libjli.so"),
               Answer::text("something else entirely"));
  EXPECT_THAT(install(17), FailsWith("A downloaded Minecraft file failed its integrity check."));
  std::vector<std::string> lib;
  // Lists the whole folder so that a temporary file under another name would be caught too. The
  // iterator throws if lib is missing, so the folder itself must have been created.
  for (const auto& e : stdfs::directory_iterator(runtime() / "lib")) lib.push_back(e.path().filename());
  EXPECT_TRUE(lib.empty());
}

TEST_F(RuntimeInstall, ProgressEveryTwentyFilesAndTheLast) {
  auto spec = FakeMojang::standard_runtime(17);
  for (int i = 0; i < 42; ++i) {
    // Each file gets its own text, and so its own SHA-1 and its own object address.
    spec.files.push_back({"lib/extra" + std::to_string(i) + ".so", "extra " + std::to_string(i)});
  }
  mojang.publish_runtime(spec);  // 45 files
  ASSERT_THAT(install(17), HoldsValue());
  // Reports come at 20 and 40 files and at the last, though 45 is no multiple of 20. The
  // percentages fit 88 plus nine times the finished share: 20 of 45 adds 4 and gives 92, 40 of 45
  // adds 8 and gives 96, and all 45 give 97.
  EXPECT_THAT(progress(),
              ElementsAre(std::pair{88, std::string("Downloading Mojang Java 17 runtime")},
                          std::pair{92, std::string("Installing Java 17: 20 of 45 files")},
                          std::pair{96, std::string("Installing Java 17: 40 of 45 files")},
                          std::pair{97, std::string("Installing Java 17: 45 of 45 files")}));
}

TEST_F(RuntimeInstall, WindowsDescriptorUsesItsPlatformKeyAndJavaw) {
  ::kelvo::testing::FakeRuntimeSpec spec;
  spec.platform = "windows-x64";
  spec.directories = {"bin"};
  // javaw.exe prints nothing; the probe asks its console sibling.
  spec.files = {{"bin/javaw.exe", "#!/bin/sh\nexit 0\n", true},
                {"bin/java.exe", "#!/bin/sh\necho 'openjdk version \"17.0.8\"' >&2\n", true}};
  mojang.publish_runtime(spec);
  mojang.publish_runtime(FakeMojang::standard_runtime(21));  // the linux one, not taken
  auto java = install_mojang_java_runtime(client, data.path(), events, "launch-abc", 17, options,
                                          platform::windows_descriptor());
  ASSERT_THAT(java, HoldsValue());
  // The windowed program is returned even though its console sibling answered the probe.
  EXPECT_EQ(*java, runtime() / "bin/javaw.exe");
  EXPECT_FALSE(stdfs::exists(runtime() / "lib"));
}

// Java 8 is installed in a folder named after its own component, so the expected path has to name
// it.
TEST_F(RuntimeInstall, LegacyRuntimeForJava8) {
  mojang.publish_runtime(FakeMojang::standard_runtime(8, "jre-legacy"));
  auto java = install(8);
  ASSERT_THAT(java, HoldsValue());
  EXPECT_EQ(*java, runtime("jre-legacy") / "bin/java");
}

}  // namespace
}  // namespace kelvo::gamefiles
