/*
 * Builds small but consistent copies of Mojang's version, asset, library and Java runtime
 * downloads and routes them on a loopback server. Publishing works from the leaves up: files are
 * served first, their SHA-1 and size go into the document that names them, and that document is
 * hashed in turn, since its own address contains its hash. The version manifest and the runtime
 * index sit at fixed paths and are rebuilt in full after each addition. What was published is
 * kept, so that a test can compare it with what a launcher wrote, and file_requests() filters the
 * server's log down to downloads other than version metadata.
 */
#include "support/fake_mojang.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {

// Flags and placeholders alternate, so each flag keeps its value when publish_version appends
// extra arguments one by one. --username and --version are left out because every published
// document already has them.
std::vector<std::string> real_game_arguments() {
  return {"--gameDir",     "${game_directory}",    "--assetsDir", "${assets_root}",
          "--assetIndex",  "${assets_index_name}", "--uuid",      "${auth_uuid}",
          "--accessToken", "${auth_access_token}", "--clientId",  "${clientid}",
          "--xuid",        "${auth_xuid}",         "--userType",  "${user_type}",
          "--versionType", "${version_type}"};
}

namespace {

using nlohmann::json;

std::string https_url(std::string_view host, std::string_view path) {
  return fmt::format("https://{}{}", host, path);
}

// "https://host/path" → {host, path}.
std::pair<std::string, std::string> split_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.substr(0, scheme.size()) != scheme) throw std::invalid_argument("not an https URL");
  url.remove_prefix(scheme.size());
  const auto slash = url.find('/');
  if (slash == std::string_view::npos) return {std::string(url), "/"};
  return {std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

// Hash and size are both taken from the bytes given, so pass the same bytes that are served at
// url.
json artifact_json(const std::string& path, const std::string& bytes, const std::string& url) {
  return json{{"path", path},
              {"sha1", FakeMojang::sha1(bytes)},
              {"size", bytes.size()},
              {"url", url}};
}

}  // namespace

FakeMojang::FakeMojang(FakeHttps& server) : server_(server) {
  // The manifest is served from the start, so its path answers before any version is published.
  metadata_paths_.emplace_back(kVersionManifestPath);
  publish_manifest();
}

std::string FakeMojang::sha1(std::string_view bytes) { return hash::sha1_hex(bytes); }

void FakeMojang::serve(std::string_view url, Answer answer) {
  auto [host, path] = split_url(url);
  server_.route(host, path, std::move(answer));
}

void FakeMojang::serve_bytes(std::string_view url, std::string bytes) {
  Answer a;
  a.status = 200;
  a.body = std::move(bytes);
  a.header("Content-Type", "application/octet-stream");
  serve(url, std::move(a));
}

// Has to run after every change to manifest_versions_, because the server holds a finished text
// and not a view of the list.
void FakeMojang::publish_manifest() {
  json doc{{"latest", {{"release", ""}, {"snapshot", ""}}}, {"versions", manifest_versions_}};
  for (const auto& v : manifest_versions_) {
    // New versions are inserted at the front, so the first release met is the one added last; the
    // check for "" keeps later matches from replacing it. With only snapshots listed, the release
    // stays "", and the latest snapshot is always "".
    if (v["type"] == "release" && doc["latest"]["release"] == "") doc["latest"]["release"] = v["id"];
  }
  server_.route(std::string(kMojangMetaHost), std::string(kVersionManifestPath),
                Answer::json(doc.dump()));
}

// Adds a manifest entry without serving its document. The hash is that of the id, just to form a
// plausible address, and the path is not recorded as metadata, so a request for it shows up in
// file_requests().
void FakeMojang::list_only(std::string id, std::string type) {
  manifest_versions_.insert(
      manifest_versions_.begin(),
      json{{"id", id},
           {"type", type},
           {"url", https_url(kMojangMetaHost, "/v1/packages/" + sha1(id) + "/" + id + ".json")},
           {"time", "2024-01-01T00:00:00+00:00"},
           {"releaseTime", "2024-01-01T00:00:00+00:00"},
           {"sha1", sha1(id)},
           {"complianceLevel", 1}});
  publish_manifest();
}

const FakeVersion& FakeMojang::publish_version(const FakeVersionSpec& spec) {
  FakeVersion v;
  v.id = spec.id;

  // Assets: distinct objects, then entries that repeat earlier hashes.
  json objects = json::object();
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < spec.asset_count; ++i) {
    std::string bytes = fmt::format("asset object {} of {}", i, spec.id);
    const std::string h = sha1(bytes);
    objects[fmt::format("minecraft/sounds/object_{:05}.ogg", i)] = {{"hash", h},
                                                                   {"size", bytes.size()}};
    serve_bytes(https_url(kMojangAssetHost, "/" + h.substr(0, 2) + "/" + h), bytes);
    // The bytes are moved only now, after their size was read and a copy was served.
    v.objects.emplace(h, std::move(bytes));
    hashes.push_back(h);
  }
  // Copies cycle through the distinct hashes: with 2 objects and 3 duplicates they reuse hashes 0,
  // 1 and 0, giving 5 index entries but 2 files to download. Without any objects there is nothing
  // to repeat, and the test for empty also avoids a modulo by zero.
  for (std::size_t k = 0; k < spec.duplicate_assets && !hashes.empty(); ++k) {
    const std::string& h = hashes[k % hashes.size()];
    objects[fmt::format("minecraft/lang/copy_{:03}.json", k)] = {{"hash", h},
                                                                {"size", v.objects.at(h).size()}};
  }
  v.asset_entries = objects.size();
  v.asset_index_id = spec.id + "-assets";
  v.asset_index = json{{"objects", objects}}.dump();
  // The index is on the metadata host, but its path is not added to metadata_paths_, so
  // file_requests() counts it as a file.
  const std::string index_url = https_url(
      kMojangMetaHost, "/v1/packages/" + sha1(v.asset_index) + "/" + v.asset_index_id + ".json");
  serve_bytes(index_url, v.asset_index);

  // Client jar.
  v.client = spec.client_jar.empty() ? fmt::format("client jar of {}", spec.id) : spec.client_jar;
  const std::string client_url =
      https_url(kMojangDataHost, "/v1/objects/" + sha1(v.client) + "/client.jar");
  serve_bytes(client_url, v.client);

  // Libraries.
  json libraries = json::array();
  // Serves a library and returns its download record. Files for Windows are served too but not
  // entered in linux_libraries, so fetching one by mistake succeeds and is visible in the request
  // log.
  auto library_file = [&](const std::string& path, std::string bytes, bool on_linux) {
    const std::string url = https_url(kMojangLibraryHost, "/" + path);
    serve_bytes(url, bytes);
    // The record must be made before the bytes are moved on the next line, or it would describe an
    // empty file.
    json a = artifact_json(path, bytes, url);
    if (on_linux) v.linux_libraries[path] = std::move(bytes);
    return a;
  };
  libraries.push_back(
      {{"name", "com.example:core:1.0"},
       {"downloads",
        {{"artifact", library_file("com/example/core/1.0/core-1.0.jar", "core library", true)}}}});
  // This entry and the next are the newer form of natives: ordinary artifacts chosen by their
  // rules alone. An allow rule for one system excludes all others, so Linux takes this one and
  // skips the next.
  libraries.push_back(
      {{"name", "org.lwjgl:lwjgl:3.3.1:natives-linux"},
       {"downloads",
        {{"artifact", library_file("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-linux.jar",
                                   "lwjgl linux natives jar", true)}}},
       {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "linux"}}}}})}});
  libraries.push_back(
      {{"name", "org.lwjgl:lwjgl:3.3.1:natives-windows"},
       {"downloads",
        {{"artifact", library_file("org/lwjgl/lwjgl/3.3.1/lwjgl-3.3.1-natives-windows.jar",
                                   "lwjgl windows natives jar", false)}}},
       {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}})}});

  // An old-style library whose natives are unpacked into the natives folder.
  v.native_files = {{"libplatform.so", "linux shared object"},
                    {"sub/libextra.so", "second shared object"}};
  ZipBuilder linux_natives;
  for (const auto& [name, content] : v.native_files) linux_natives.add(name, content);
  // In the archive but not in native_files, because the library's extract rule excludes
  // "META-INF/"; unpacking has to leave it out.
  linux_natives.add("META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n");
  v.native_archive_path = "org/example/platform/2.0/platform-2.0-natives-linux.jar";
  std::string windows_natives = ZipBuilder().add("platform64.dll", "windows dll").build();
  // The natives map leads from the system to a classifier key. On 64-bit Windows ${arch} becomes
  // 64, which gives "natives-windows-64" below. On Linux both the plain artifact and the natives
  // archive are needed, so both are in linux_libraries.
  libraries.push_back(
      {{"name", "org.example:platform:2.0"},
       {"natives", {{"linux", "natives-linux"}, {"windows", "natives-windows-${arch}"}}},
       {"extract", {{"exclude", json::array({"META-INF/"})}}},
       {"downloads",
        {{"artifact",
          library_file("org/example/platform/2.0/platform-2.0.jar", "platform jar", true)},
         {"classifiers",
          {{"natives-linux", library_file(v.native_archive_path, linux_natives.build(), true)},
           {"natives-windows-64",
            library_file("org/example/platform/2.0/platform-2.0-natives-windows-64.jar",
                         windows_natives, false)}}}}}});
  // Windows only, on a host no game file may come from.
  libraries.push_back(
      {{"name", "com.example:windows-only:1.0"},
       {"downloads",
        {{"artifact", {{"path", "com/example/windows-only/1.0/windows-only-1.0.jar"},
                       {"url", "https://downloads.example.com/windows-only-1.0.jar"},
                       {"sha1", sha1("x")},
                       {"size", 1}}}}},
       {"rules", json::array({{{"action", "allow"}, {"os", {{"name", "windows"}}}}})}});
  // No download record: its place is derived from the coordinate.
  {
    // The dots of the group become folders: com.example:derived:1.0 gives
    // com/example/derived/1.0/derived-1.0.jar. The document holds neither hash nor size for this
    // file.
    const std::string path = "com/example/derived/1.0/derived-1.0.jar";
    serve_bytes(https_url(kMojangLibraryHost, "/" + path), "derived library");
    v.linux_libraries[path] = "derived library";
    libraries.push_back({{"name", "com.example:derived:1.0"}});
  }

  // Both argument lists mix plain strings with objects that apply only when their rules match:
  // --demo needs the demo feature and the heap dump option needs Windows, so a normal Linux launch
  // has neither.
  json doc{{"arguments",
            {{"game", json::array({"--username", "${auth_player_name}", "--version",
                                   "${version_name}",
                                   {{"rules", json::array({{{"action", "allow"},
                                                            {"features", {{"is_demo_user", true}}}}})},
                                    {"value", "--demo"}}})},
             {"jvm", json::array({{{"rules", json::array({{{"action", "allow"},
                                                           {"os", {{"name", "windows"}}}}})},
                                   {"value", "-XX:HeapDumpPath=x"}},
                                  "-Djava.library.path=${natives_directory}", "-cp",
                                  "${classpath}"})}}},
           {"assetIndex",
            {{"id", v.asset_index_id},
             {"sha1", sha1(v.asset_index)},
             {"size", v.asset_index.size()},
             {"totalSize", 0},
             {"url", index_url}}},
           {"assets", v.asset_index_id},
           {"complianceLevel", 1},
           {"downloads",
            {{"client", {{"sha1", sha1(v.client)}, {"size", v.client.size()}, {"url", client_url}}}}},
           {"id", spec.id},
           {"javaVersion", {{"component", "java-runtime-gamma"}, {"majorVersion", spec.java_major}}},
           {"libraries", libraries},
           {"mainClass", "net.minecraft.client.main.Main"},
           {"minimumLauncherVersion", 21},
           {"releaseTime", "2023-06-12T13:25:51+00:00"},
           {"time", "2023-06-12T13:25:51+00:00"},
           {"type", spec.type}};
  if (spec.with_logging) {
    v.logging_id = "client-1.12.xml";
    v.logging = "<Configuration status=\"WARN\"></Configuration>\n";
    const std::string url =
        https_url(kMojangDataHost, "/v1/objects/" + sha1(v.logging) + "/" + v.logging_id);
    serve_bytes(url, v.logging);
    doc["logging"] = {{"client",
                       {{"argument", "-Dlog4j.configurationFile=${path}"},
                        {"file",
                         {{"id", v.logging_id},
                          {"sha1", sha1(v.logging)},
                          {"size", v.logging.size()},
                          {"url", url}}},
                        {"type", "log4j2-xml"}}}};
  }
  // Without a server jar the document has no server download, and v.server and v.server_url stay
  // untouched.
  if (!spec.server_jar.empty()) {
    v.server = spec.server_jar;
    v.server_url = https_url(kMojangDataHost, "/v1/objects/" + sha1(v.server) + "/server.jar");
    serve_bytes(v.server_url, v.server);
    doc["downloads"]["server"] = {{"sha1", sha1(v.server)}, {"size", v.server.size()}, {"url", v.server_url}};
  }
  if (!spec.with_java_version) doc.erase("javaVersion");
  for (const auto& a : spec.extra_game_arguments) doc["arguments"]["game"].push_back(a);
  // The text is fixed here. Any change to doc must come before this line, since the address and
  // the manifest entry both carry the hash of exactly these bytes.
  v.json = doc.dump();
  const std::string json_path = "/v1/packages/" + sha1(v.json) + "/" + spec.id + ".json";
  v.json_url = https_url(kMojangMetaHost, json_path);
  serve_bytes(v.json_url, v.json);
  // Marks the document as metadata, so that file_requests() leaves it out.
  metadata_paths_.push_back(json_path);

  manifest_versions_.insert(manifest_versions_.begin(),
                            json{{"id", spec.id},
                                 {"type", spec.type},
                                 {"url", v.json_url},
                                 {"time", "2023-06-12T13:25:51+00:00"},
                                 {"releaseTime", "2023-06-12T13:25:51+00:00"},
                                 {"sha1", sha1(v.json)},
                                 {"complianceLevel", 1}});
  publish_manifest();
  // Publishing an id again overwrites the stored version, and with it what an earlier returned
  // reference shows, while the manifest gains a further entry in front.
  return versions_[spec.id] = std::move(v);
}

// A runtime whose bin/java is a shell script that prints version lines on standard error, where a
// real java -version prints them. It ignores its arguments, so it can answer a version probe but
// cannot run a game.
FakeRuntimeSpec FakeMojang::standard_runtime(std::uint32_t reported_major, std::string component) {
  FakeRuntimeSpec spec;
  spec.component = std::move(component);
  // Java 8 reports itself in the old "1.8.0_x" form, so a reader has to take the major version
  // from the second number there; 17 gives "17.0.8".
  const std::string version =
      reported_major == 8 ? "1.8.0_392" : fmt::format("{}.0.8", reported_major);
  spec.directories = {"bin", "lib", "legal", "legal/java.base", "legal/java.desktop"};
  spec.files = {
      {"bin/java",
       fmt::format("#!/bin/sh\necho 'openjdk version \"{}\" 2023-07-18' >&2\n"
                   "echo 'OpenJDK Runtime Environment' >&2\n",
                   version),
       true},
      {"lib/libjli.so", "not really a shared object", false},
      {"legal/java.base/LICENSE", "licence text", false},
  };
  // The target is relative to the link's own folder: from legal/java.desktop it leads to
  // legal/java.base/LICENSE, which is among the files above.
  spec.links = {{"legal/java.desktop/LICENSE", "../java.base/LICENSE"}};
  return spec;
}

void FakeMojang::publish_runtime(const FakeRuntimeSpec& spec) {
  json files = json::object();
  for (const auto& d : spec.directories) files[d] = {{"type", "directory"}};
  for (const auto& f : spec.files) {
    const std::string h = sha1(f.content);
    // Takes the part after the last slash: "bin/java" gives "java". Without a slash, rfind returns
    // npos, and adding 1 wraps to 0, so the whole name is used.
    const std::string url = https_url(kMojangDataHost, "/v1/objects/" + h + "/" +
                                                           f.path.substr(f.path.rfind('/') + 1));
    serve_bytes(url, f.content);
    // Only the raw form is served. The lzma record has a made-up hash and size, and no route is
    // added for its address.
    files[f.path] = {{"type", "file"},
                     {"executable", f.executable},
                     {"downloads",
                      {{"lzma", {{"sha1", sha1("lzma")}, {"size", 4}, {"url", url + ".lzma"}}},
                       {"raw", {{"sha1", h}, {"size", f.content.size()}, {"url", url}}}}}};
  }
  for (const auto& l : spec.links) files[l.path] = {{"type", "link"}, {"target", l.target}};
  // Applied last, so an extra entry replaces a directory, file or link with the same path.
  for (const auto& [key, value] : spec.extra_entries.items()) files[key] = value;

  const std::string manifest = json{{"files", files}}.dump();
  const std::string url =
      https_url(kMojangMetaHost, "/v1/packages/" + sha1(manifest) + "/manifest.json");
  serve_bytes(url, manifest);
  runtime_manifests_[spec.platform + "/" + spec.component] = manifest;
  // A second runtime for the same platform and component replaces the first in the index. The
  // version name here is fixed; what bin/java reports comes from spec.files.
  runtimes_[spec.platform][spec.component] = {
      {"availability", {{"group", 1}, {"progress", 100}}},
      {"manifest", {{"sha1", sha1(manifest)}, {"size", manifest.size()}, {"url", url}}},
      {"version", {{"name", "17.0.8"}, {"released", "2023-07-18T00:00:00+00:00"}}}};
  publish_index();
}

const std::string& FakeMojang::runtime_manifest(const std::string& platform,
                                                const std::string& component) const {
  // Throws std::out_of_range when this platform and component were not published.
  return runtime_manifests_.at(platform + "/" + component);
}

// Rebuilds the index from all runtimes so far. Each component maps to an array, here with a single
// entry, and "gamecore" is present without components, so a reader meets an empty platform too.
void FakeMojang::publish_index() {
  json index = json::object();
  index["gamecore"] = json::object();
  for (const auto& [platform, components] : runtimes_) {
    json p = json::object();
    for (const auto& [component, entry] : components) p[component] = json::array({entry});
    index[platform] = p;
  }
  server_.route(std::string(kMojangMetaHost), std::string(kJavaRuntimeIndexPath),
                Answer::json(index.dump()));
}

std::vector<RecordedRequest> FakeMojang::file_requests() const {
  std::vector<RecordedRequest> out;
  for (auto& r : server_.requests()) {
    // Host and path must both match. The recorded paths are those of the version manifest and the
    // published version documents; the runtime index and runtime manifests are not added, so
    // requests for them stay in the result.
    const bool metadata =
        r.host == kMojangMetaHost &&
        std::find(metadata_paths_.begin(), metadata_paths_.end(), r.path) != metadata_paths_.end();
    if (!metadata) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kelvo::testing
