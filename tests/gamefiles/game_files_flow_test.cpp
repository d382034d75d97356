// A whole vanilla version brought onto the disk from the fake Mojang
// services with the pieces of this folder, the way a version install
// combines them: metadata, client, libraries, natives, assets, logging
// configuration and a Java runtime; then a second install of the same
// version, which must send nothing but metadata requests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "gamefiles/assets.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/java_runtime.hpp"
#include "gamefiles/libraries.hpp"
#include "gamefiles/natives.hpp"
#include "gamefiles/rules.hpp"
#include "gamefiles/version_manifest.hpp"
#include "gamefiles/version_metadata.hpp"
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

// The results of one install that the tests compare with the published version. install_vanilla
// fills it step by step and returns it only at the end, so a failed step yields an error and no
// partly filled value.
struct Installed {
  std::vector<stdfs::path> classpath;
  stdfs::path natives;
  stdfs::path java;
  // Stays empty when the metadata has no client logging section.
  std::string logging_argument;
};

// Runs the install steps in order and stops at the first one that fails. What earlier steps wrote
// stays on the disk and later steps send no requests; the two refusal tests below rely on this.
// Each step needs something from the one before: the manifest gives the URL and hash of the
// version document, and that document names everything else.
Result<Installed> install_vanilla(const GameDownloadClient& client, const stdfs::path& data,
                                  const std::string& game_version, events::EventSink& events) {
  const auto& endpoints = endpoints::current();
  const stdfs::path root = data / "minecraft";
  KELVO_ASSIGN_OR_RETURN(auto manifest_bytes,
                         fetch_game_download(client, endpoints.version_manifest, kMetadataCap));
  auto manifest = read_version_manifest(manifest_bytes);
  if (!manifest.has_value()) return fail("Minecraft returned invalid metadata.");
  const VersionReference* ref = find_version(*manifest, game_version);
  if (ref == nullptr) return fail("Minecraft version " + game_version + " was not found.");

  KELVO_ASSIGN_OR_RETURN(auto json, fetch_game_download(client, ref->url, kMetadataCap));
  // The version document reaches neither the disk nor the parser until its bytes match the SHA-1
  // that the manifest lists for it.
  if (!matches_expected_sha1(json, ref->sha1, std::nullopt)) {
    return fail("Minecraft version metadata failed its integrity check.");
  }
  const stdfs::path version_dir = root / "versions" / game_version;
  stdfs::create_directories(version_dir);
  // Written before the client jar is requested, which is why a refused client still leaves
  // 1.20.1.json in the version folder.
  KELVO_TRY(fs::write_atomic(version_dir / (game_version + ".json"), json));
  auto metadata = read_version_metadata(json);
  if (!metadata.has_value()) return fail("Minecraft version metadata is invalid.");

  Installed out;
  const stdfs::path client_jar = version_dir / (game_version + ".jar");
  KELVO_TRY(download_verified_game_file(
      client, {metadata->downloads->client.url, client_jar, metadata->downloads->client.sha1,
               metadata->downloads->client.size}));

  std::vector<stdfs::path> archives;
  // Libraries whose rules exclude this system drop out here, before a download is planned, so
  // their hosts are not contacted at all.
  for (const auto& lib : filter_allowed_libraries(metadata->libraries)) {
    KELVO_ASSIGN_OR_RETURN(auto artifact, library_artifact(lib));
    KELVO_ASSIGN_OR_RETURN(auto job, plan_library_download(artifact, root / "libraries"));
    KELVO_TRY(download_verified_game_file(client, job));
    out.classpath.push_back(job.path);
    // One library can carry both an ordinary jar and a natives archive. The jar has already joined
    // the classpath; the archive is only noted for unpacking, so it must not be pushed onto the
    // classpath too.
    if (auto native = native_artifact(lib)) {
      KELVO_ASSIGN_OR_RETURN(auto native_job, plan_library_download(*native, root / "libraries"));
      KELVO_TRY(download_verified_game_file(client, native_job));
      archives.push_back(native_job.path);
    }
  }
  // Added after the loop so that the client comes last, behind all the libraries; the first test
  // checks this position.
  out.classpath.push_back(client_jar);

  KELVO_TRY(install_game_assets(client, *metadata->asset_index, root / "assets", events,
                                "launch-test"));

  out.natives = root / "natives" / game_version;
  {
    // The refill takes the lock as an argument, so the lock must be acquired first. The inner
    // braces end its lifetime right after the refill, before the logging and Java downloads begin.
    auto lock = NativesLock::acquire(out.natives);
    KELVO_TRY(refill_natives_folder(lock, archives));
  }

  if (metadata->logging && metadata->logging->client) {
    const auto& file = metadata->logging->client->file;
    const stdfs::path config = root / "log-configs" / file.id;
    KELVO_TRY(download_verified_game_file(client, {file.url, config, file.sha1, file.size}));
    out.logging_argument = metadata->logging->client->argument;
    // The placeholder ${path} is seven characters long, hence the 7. An argument of
    // -Dlog4j.configurationFile=${path} becomes the same option followed by the full path of the
    // configuration just downloaded.
    out.logging_argument.replace(out.logging_argument.find("${path}"), 7, config.string());
  }

  // Metadata that names no Java version is treated as asking for Java 8.
  const std::uint32_t major = metadata->java_version ? metadata->java_version->major_version : 8;
  JavaRuntimeInstallOptions options;
  options.probe_timeout = std::chrono::milliseconds(5000);
  KELVO_ASSIGN_OR_RETURN(out.java, install_mojang_java_runtime(client, data, events,
                                                               "launch-test", major, options));
  return out;
}

// Members are built in the order they are declared and destroyed in reverse. The server comes
// first because the seam and the fake services are made from it, and the client is created once
// the seam is in place.
class GameFilesFlow : public ::testing::Test {
 protected:
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeMojang mojang{server};
  GameDownloadClient client = make_game_download_client();
  TempDir data;
  ::kelvo::testing::EventLog events;
};

TEST_F(GameFilesFlow, VersionInstallsAndVerifiesThenReinstallsWithMetadataOnly) {
  // The returned record holds the exact bytes that the fake services hand out, so the checks below
  // compare files on disk with their source and not with copies kept in the test.
  const auto& v = mojang.publish_version({});
  mojang.publish_runtime(FakeMojang::standard_runtime(17));

  auto first = install_vanilla(client, data.path(), "1.20.1", events);
  ASSERT_THAT(first, HoldsValue());
  const stdfs::path root = data / "minecraft";
  EXPECT_EQ(data.read(root / "versions/1.20.1/1.20.1.jar"), v.client);
  EXPECT_EQ(data.read(root / "versions/1.20.1/1.20.1.json"), v.json);
  for (const auto& [path, bytes] : v.linux_libraries) {
    EXPECT_EQ(data.read(root / "libraries" / path), bytes) << path;
  }
  // The Windows-only library (on an untrusted host) and the Windows natives
  // were never asked for.
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.path.find("windows"), std::string::npos) << r.host << r.path;
    EXPECT_NE(r.host, "downloads.example.com");
  }
  for (const auto& [name, content] : v.native_files) {
    EXPECT_EQ(data.read(first->natives / name), content) << name;
  }
  for (const auto& [hash, bytes] : v.objects) {
    // Assets are stored by hash, in a folder named after the first two characters: an object with
    // hash ab12... lies at assets/objects/ab/ab12...
    EXPECT_EQ(data.read(root / "assets/objects" / hash.substr(0, 2) / hash), bytes);
  }
  EXPECT_EQ(data.read(root / "log-configs" / v.logging_id), v.logging);
  EXPECT_EQ(first->logging_argument,
            "-Dlog4j.configurationFile=" + (root / "log-configs" / v.logging_id).string());
  EXPECT_EQ(first->java, root / "runtime/java-runtime-gamma/bin/java");
  EXPECT_EQ(first->classpath.back(), root / "versions/1.20.1/1.20.1.jar");
  EXPECT_EQ(first->classpath.size(), 5u);  // four libraries and the client; not the natives archive

  // Forgets the requests of the first install, so the counts below belong to the second one alone.
  server.clear_requests();
  // A file that no archive contains. It has to be gone after the second install, which shows that
  // the natives folder is emptied and filled again from archives already on the disk, without a
  // new download.
  data.write(first->natives / "stale-from-elsewhere.so", "x");
  auto second = install_vanilla(client, data.path(), "1.20.1", events);
  ASSERT_THAT(second, HoldsValue());
  EXPECT_TRUE(mojang.file_requests().empty());
  EXPECT_EQ(server.requests().size(), 2u);  // the manifest and the version document
  EXPECT_FALSE(stdfs::exists(first->natives / "stale-from-elsewhere.so"));
  EXPECT_TRUE(stdfs::exists(first->natives / "libplatform.so"));
}

TEST_F(GameFilesFlow, CorruptClientIsRefusedAndNothingHalfWrittenStays) {
  const auto& v = mojang.publish_version({});
  mojang.publish_runtime(FakeMojang::standard_runtime(17));
  auto meta = read_version_metadata(v.json);
  // Replaces the answer after publishing, so the metadata still carries the hash and size of the
  // real client and the new bytes cannot match them.
  mojang.serve(meta->downloads->client.url, Answer::text("a client that was tampered with"));
  EXPECT_THAT(install_vanilla(client, data.path(), "1.20.1", events),
              FailsWith("A downloaded Minecraft file failed its integrity check."));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(data / "minecraft/versions/1.20.1")) {
    names.push_back(e.path().filename());
  }
  // The exact list matters: neither the jar nor a temporary file under another name may remain
  // beside the version document.
  EXPECT_THAT(names, ::testing::ElementsAre("1.20.1.json"));
}

TEST_F(GameFilesFlow, OversizedLibraryIsRefused) {
  const auto& v = mojang.publish_version({});
  // No runtime is published in this test because the install stops at the libraries, well before
  // it would ask for one.
  const std::string path = v.linux_libraries.begin()->first;
  Answer huge = Answer::text("x");
  // The announced length is one byte above the cap while the body is a single byte, so the
  // announcement and the real content disagree.
  huge.declared_length = kGameFileCap + 1;
  mojang.serve("https://libraries.minecraft.net/" + path, huge);
  auto result = install_vanilla(client, data.path(), "1.20.1", events);
  // Its size is known from the metadata, so the overlong answer fails its check.
  EXPECT_THAT(result, FailsWith("A downloaded Minecraft file failed its integrity check."));
  EXPECT_FALSE(stdfs::exists(data / "minecraft/libraries" / path));
}

}  // namespace
}  // namespace kelvo::gamefiles
