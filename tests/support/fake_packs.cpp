/*
 * Assembles modpack archives in memory and can put one on the CDN host of the HTTPS fake. The
 * builder collects index entries and override files over chained calls, publishing each mod in the
 * catalogue as it is added; `build` then writes the index and the collected files into one zip.
 * The free functions do the same in one call for the other two pack formats, taking a finished
 * manifest.
 */
#include "support/fake_packs.hpp"

#include <fmt/format.h>

#include "core/hash.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {

using nlohmann::json;

ModrinthPackBuilder& ModrinthPackBuilder::name(std::string name, std::string version_id) {
  name_ = std::move(name);
  version_id_ = std::move(version_id);
  return *this;
}

ModrinthPackBuilder& ModrinthPackBuilder::dependency(std::string key, std::string value) {
  // Setting a key again replaces its value, so "minecraft" here overrides the builder's default
  // 1.20.1.
  dependencies_[std::move(key)] = std::move(value);
  return *this;
}

ModrinthPackBuilder& ModrinthPackBuilder::mod(FakePackMod mod) {
  FakeModrinthRelease release{.id = mod.version_id, .project_id = mod.project_id};
  if (!mod.bytes.empty()) release.file_bytes = mod.bytes;
  // Publishing comes first because the address and bytes are read back from the catalogue below.
  // The digests and size then match what it holds even when `mod.bytes` is empty and its default
  // file is used.
  catalogue_.publish(release);
  if (mod.title) catalogue_.publish_modrinth_project(mod.project_id, *mod.title, mod.icon_url);
  const std::string address = catalogue_.modrinth_file_url(mod.version_id);
  const std::string& bytes = catalogue_.file_bytes(address);
  json entry = {{"path", mod.path.empty() ? "mods/" + mod.version_id + ".jar" : mod.path},
                {"hashes", {{"sha1", hash::sha1_hex(bytes)}, {"sha512", hash::sha512_hex(bytes)}}},
                {"downloads", {address}},
                {"fileSize", bytes.size()}};
  // Without `client_env` the entry has no "env" at all; with it, the server side is fixed at
  // "required".
  if (mod.client_env) entry["env"] = {{"client", *mod.client_env}, {"server", "required"}};
  files_.push_back(std::move(entry));
  return *this;
}

ModrinthPackBuilder& ModrinthPackBuilder::raw_file(json entry) {
  files_.push_back(std::move(entry));
  return *this;
}

ModrinthPackBuilder& ModrinthPackBuilder::override_file(std::string path, std::string bytes, bool client_only) {
  // The prefix is stored with the path: "config/a.txt" with `client_only` becomes
  // "client-overrides/config/a.txt".
  overrides_.emplace_back((client_only ? "client-overrides/" : "overrides/") + path, std::move(bytes));
  return *this;
}

json ModrinthPackBuilder::index() const {
  return {{"formatVersion", 1}, {"game", "minecraft"},          {"versionId", version_id_},
          {"name", name_},      {"dependencies", dependencies_}, {"files", files_}};
}

std::string ModrinthPackBuilder::build() const {
  ZipBuilder zip;
  zip.add("modrinth.index.json", index().dump(2));
  for (const auto& [path, bytes] : overrides_) zip.add(path, bytes);
  return zip.build();
}

std::string own_pack(const json& manifest, const std::vector<std::pair<std::string, std::string>>& overrides) {
  ZipBuilder zip;
  zip.add("kelvo-pack.json", manifest.dump(2));
  for (const auto& [path, bytes] : overrides) zip.add("overrides/" + path, bytes);
  return zip.build();
}

std::string curseforge_pack(const json& manifest, const std::vector<std::pair<std::string, std::string>>& overrides,
                            const std::string& overrides_folder) {
  ZipBuilder zip;
  zip.add("manifest.json", manifest.dump(2));
  // The folder is given without a trailing slash. The manifest is written unchanged, so a caller
  // choosing another folder must name it there too.
  for (const auto& [path, bytes] : overrides) zip.add(overrides_folder + "/" + path, bytes);
  return zip.build();
}

std::string serve_pack_archive(FakeHttps& server, std::string bytes, const std::string& file,
                               const std::string& project, const std::string& version) {
  // With the defaults this is /data/PACKPROJ/versions/PACKVER/pack.mrpack.
  const std::string path = fmt::format("/data/{}/versions/{}/{}", project, version, file);
  server.route(std::string(kModrinthCdnHost), path, Answer{200, {{"Content-Type", "application/zip"}}, std::move(bytes)});
  return FakeHttps::url(kModrinthCdnHost, path);
}

}  // namespace kelvo::testing
