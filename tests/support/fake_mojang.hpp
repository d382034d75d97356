#pragma once
// Mojang's game services on the loopback HTTPS fake, under their real host
// names: the version manifest, version metadata, client jars, libraries (with
// native archives), the logging configuration, asset indexes and objects, and
// the Java runtime index with its component manifests and files.
//
// Every document is built here with the hashes and sizes of what is served,
// so a client that checks them passes; tests then damage single answers
// (`serve`) to see the checks bite. The fake answers only what was
// published; everything else is the fake's 404.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_https.hpp"

namespace kelvo::testing {

inline constexpr std::string_view kMojangMetaHost = "piston-meta.mojang.com";
inline constexpr std::string_view kMojangDataHost = "piston-data.mojang.com";
inline constexpr std::string_view kMojangLibraryHost = "libraries.minecraft.net";
inline constexpr std::string_view kMojangAssetHost = "resources.download.minecraft.net";
inline constexpr std::string_view kVersionManifestPath = "/mc/game/version_manifest_v2.json";
inline constexpr std::string_view kJavaRuntimeIndexPath =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

struct FakeVersionSpec {
  std::string id = "1.20.1";
  std::string type = "release";
  std::size_t asset_count = 40;
  // Index entries that name an object already listed under another name.
  std::size_t duplicate_assets = 3;
  std::uint32_t java_major = 17;
  bool with_logging = true;
  // The client jar's bytes (a runnable stand-in game, say); empty: a short
  // placeholder text.
  std::string client_jar;
  // Appended to the version's game arguments (after "--username … --version …").
  std::vector<std::string> extra_game_arguments;
  // The dedicated server jar; empty: the version publishes none.
  std::string server_jar;
  // False: the metadata names no Java version.
  bool with_java_version = true;
};

// The game arguments a real 1.20 version adds after --username and --version,
// for `extra_game_arguments`.
std::vector<std::string> real_game_arguments();

// What a published version consists of, for the tests' checks.
struct FakeVersion {
  std::string id;
  std::string json;      // the version document as served
  std::string json_url;
  std::string client;    // client jar bytes
  std::string server;    // server jar bytes (empty when none is published)
  std::string server_url;
  std::string asset_index_id;
  std::string asset_index;  // index document as served
  std::size_t asset_entries = 0;
  std::map<std::string, std::string> objects;  // hash → bytes (distinct objects)
  // Library files that a Linux install downloads: path below libraries → bytes.
  std::map<std::string, std::string> linux_libraries;
  std::string native_archive_path;              // below libraries, the Linux natives archive
  std::map<std::string, std::string> native_files;  // what it unpacks to
  std::string logging_id;
  std::string logging;
};

struct FakeRuntimeFile {
  std::string path;
  std::string content;
  bool executable = false;
};
struct FakeRuntimeLink {
  std::string path;
  std::string target;
};
struct FakeRuntimeSpec {
  std::string platform = "linux";
  std::string component = "java-runtime-gamma";
  std::vector<std::string> directories;
  std::vector<FakeRuntimeFile> files;
  std::vector<FakeRuntimeLink> links;
  // Raw extra entries of the manifest's `files`, for odd kinds.
  nlohmann::json extra_entries = nlohmann::json::object();
};

class FakeMojang {
 public:
  explicit FakeMojang(FakeHttps& server);

  // Publishes a version and lists it in the manifest (newest first).
  const FakeVersion& publish_version(const FakeVersionSpec& spec);
  // Lists a manifest entry of any type without serving a document.
  void list_only(std::string id, std::string type);

  // A runtime whose bin/java is a shell script that reports `reported_major`
  // on standard error like a real Java, with a folder, a library, a licence
  // and a link to it.
  static FakeRuntimeSpec standard_runtime(std::uint32_t reported_major,
                                          std::string component = "java-runtime-gamma");
  // Publishes the component's manifest and files and rebuilds the index.
  void publish_runtime(const FakeRuntimeSpec& spec);
  // The manifest document last published for `component` on `platform`.
  const std::string& runtime_manifest(const std::string& platform,
                                      const std::string& component) const;

  // Replaces what one address answers (for damaged files and faults).
  void serve(std::string_view url, Answer answer);

  FakeHttps& server() { return server_; }

  // Requests other than for the version manifest and version documents.
  std::vector<RecordedRequest> file_requests() const;

  static std::string sha1(std::string_view bytes);

 private:
  void serve_bytes(std::string_view url, std::string bytes);
  void publish_manifest();
  void publish_index();

  FakeHttps& server_;
  nlohmann::json manifest_versions_ = nlohmann::json::array();
  std::map<std::string, FakeVersion> versions_;
  // platform → component → manifest reference
  std::map<std::string, std::map<std::string, nlohmann::json>> runtimes_;
  std::map<std::string, std::string> runtime_manifests_;  // "platform/component" → bytes
  std::vector<std::string> metadata_paths_;
};

}  // namespace kelvo::testing
