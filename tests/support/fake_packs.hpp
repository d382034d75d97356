#pragma once
// Modpack archives for tests: a Modrinth pack whose files the catalogue fake
// publishes and serves (so an install fetches and verifies them for real),
// the launcher's own format-1 pack, and a pack archive served from a file
// host for `install_modpack`.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_catalogue.hpp"

namespace kelvo::testing {

struct FakePackMod {
  std::string project_id;
  std::string version_id;
  std::string path;                 // default: "mods/<version_id>.jar"
  std::optional<std::string> title; // published as the project's title when set
  std::optional<std::string> icon_url;
  std::optional<std::string> client_env;  // "env":{"client":…}; absent when none
  std::string bytes;                // default: the fake's Fabric jar
};

class ModrinthPackBuilder {
 public:
  explicit ModrinthPackBuilder(FakeCatalogue& catalogue) : catalogue_(catalogue) {}

  ModrinthPackBuilder& name(std::string name, std::string version_id);
  ModrinthPackBuilder& dependency(std::string key, std::string value);
  // Publishes the mod's release (and its project when it has a title) and
  // lists its file in the index with the served address, size and digests.
  ModrinthPackBuilder& mod(FakePackMod mod);
  // A file entry as given, served by nobody unless the test routes it.
  ModrinthPackBuilder& raw_file(nlohmann::json entry);
  // A file carried in the archive below "overrides/" or "client-overrides/".
  ModrinthPackBuilder& override_file(std::string path, std::string bytes, bool client_only = false);

  nlohmann::json index() const;
  // The .mrpack's bytes.
  std::string build() const;

 private:
  FakeCatalogue& catalogue_;
  std::string name_ = "Test Pack";
  std::string version_id_ = "1.0.0";
  nlohmann::ordered_json dependencies_ = {{"minecraft", "1.20.1"}, {"fabric-loader", "0.15.11"}};
  std::vector<nlohmann::json> files_;
  std::vector<std::pair<std::string, std::string>> overrides_;
};

// A format-1 own pack: kelvo-pack.json and `overrides` (path → bytes).
std::string own_pack(const nlohmann::json& manifest, const std::vector<std::pair<std::string, std::string>>& overrides);

// A CurseForge pack: manifest.json and the files below its overrides folder
// (path → bytes, the folder name prefixed here).
std::string curseforge_pack(const nlohmann::json& manifest,
                            const std::vector<std::pair<std::string, std::string>>& overrides,
                            const std::string& overrides_folder = "overrides");

// Serves `bytes` at https://cdn.modrinth.com/data/<project>/versions/<version>/<file>
// and answers that address.
std::string serve_pack_archive(FakeHttps& server, std::string bytes, const std::string& file = "pack.mrpack",
                               const std::string& project = "PACKPROJ", const std::string& version = "PACKVER");

}  // namespace kelvo::testing
