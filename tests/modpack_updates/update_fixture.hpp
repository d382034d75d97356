#pragma once
// What the update tests share: an instance "installed from a pack" (its
// content files, instance record and content metadata written directly, in
// the formats the launcher writes), pack archives of the launcher's own
// format 1 (everything under `overrides/`), an import that installs such an
// archive into the staging folder the way the pack import does, and file
// helpers that read a profile's tracked files byte for byte.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "modpack_updates/commands.hpp"
#include "modpack_updates/update_file_ops.hpp"
#include "modpacks/install/install.hpp"
#include "modpacks/install/pack_archive.hpp"
#include "modpacks/pack_manifest.hpp"
#include "modpacks/pack_summary.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::modpack_updates::update_testing {

namespace stdfs = std::filesystem;

using Files = std::map<std::string, std::string>;

// A Fabric mod jar declaring `id` (its content differs with `version`).
// The same pair gives the same bytes for the whole run (a jar carries the
// time it was made).
inline std::string mod(std::string_view id, std::string_view version = "1.0") {
  static std::map<std::string, std::string> made;
  const std::string key = std::string(id) + "@" + std::string(version);
  if (auto it = made.find(key); it != made.end()) return it->second;
  return made[key] = ::kelvo::testing::jar_bytes({{"fabric.mod.json", ::kelvo::testing::fabric_mod(id, version)}});
}

struct PackContents {
  std::string name = "Cog";
  std::string version = "2.0";
  std::string gameVersion = "1.20.1";
  std::string loader = "Fabric";
  std::optional<std::string> loaderVersion = "0.15.11";
  Files files;  // the instance files the pack installs, `.kelvo-content.json` included
};

// A format-1 archive of the pack at `path`.
inline stdfs::path write_pack(const stdfs::path& path, const PackContents& contents) {
  modpacks::KelvoPackManifest manifest;
  manifest.formatVersion = 1;
  manifest.name = contents.name;
  manifest.version = contents.version;
  manifest.gameVersion = contents.gameVersion;
  manifest.loader = contents.loader;
  manifest.loaderVersion = contents.loaderVersion;
  ::kelvo::testing::ZipBuilder zip;
  zip.add("kelvo-pack.json", modpacks::write_kelvo_pack_manifest_pretty(manifest));
  for (const auto& [name, content] : contents.files) zip.add("overrides/" + name, content);
  zip.write(path);
  return path;
}

// Installs a format-1 archive as the pack import does: the overrides, then
// the instance record. `reported` replaces the summary's loader, for an
// import that reports something other than its manifest.
inline UpdatePackImporter overrides_importer(std::optional<std::string> reported_loader = std::nullopt) {
  return [reported_loader](AppHandle& app, std::string_view folder_name, const stdfs::path& archive,
                           std::string_view) -> Result<modpacks::InstalledModpackSummary> {
    auto data = app.resolve_launcher_data_folder();
    if (!data.has_value()) return fail("The launcher data folder is unavailable.");
    const auto target = *data / "instances" / std::string(folder_name);
    if (stdfs::exists(target)) return fail("An instance with this folder name already exists.");
    stdfs::create_directories(target);
    KELVO_ASSIGN_OR_RETURN(auto zip, modpacks::PackArchive::open(archive));
    KELVO_ASSIGN_OR_RETURN(auto text, zip.read_entry_text("kelvo-pack.json"));
    KELVO_ASSIGN_OR_RETURN(auto manifest, modpacks::read_kelvo_pack_manifest(text));
    modpacks::PackSizeTotal total;
    KELVO_ASSIGN_OR_RETURN(auto extracted, zip.extract_prefix(target, "overrides", total));
    KELVO_TRY(modpacks::record_own_pack_content(zip, target));
    modpacks::InstalledModpackSummary summary{manifest.name,   manifest.version,       manifest.gameVersion,
                                              manifest.loader, manifest.loaderVersion, extracted.files};
    if (reported_loader) summary.loader = *reported_loader;
    KELVO_TRY(modpacks::write_pack_instance_record(target, summary, modpacks::kKelvoPackLabel));
    return summary;
  };
}

// One content metadata item as the launcher writes it.
inline json::Json content_item(std::string_view section, std::string_view file, std::string_view name,
                               std::string_view version = "1.0") {
  return json::Json{{"section", section},        {"fileName", file},     {"name", name},
                    {"version", version},        {"source", "Modrinth"}, {"projectId", std::string(name) + "-id"},
                    {"releaseId", "r-" + std::string(version)}, {"iconUrl", nullptr}, {"hidden", false}};
}

inline std::string content_document(const std::vector<json::Json>& items) {
  json::Json doc{{"version", 1}, {"items", json::Json::array()}};
  for (const auto& item : items) doc["items"].push_back(item);
  return json::to_pretty(doc);
}

// Every regular file below `root` (worlds, backups and all) by relative path.
inline Files read_tree(const stdfs::path& root, std::string_view skip_prefix = ".kelvo-update-backups") {
  Files out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    const auto relative = stdfs::relative(it->path(), root).generic_string();
    if (!skip_prefix.empty() && relative.starts_with(skip_prefix)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[relative] = ::kelvo::testing::slurp(it->path());
  }
  return out;
}

inline void write_files(const stdfs::path& root, const Files& files) {
  for (const auto& [path, content] : files) ::kelvo::testing::put(root / path, content);
}

// A file system that fails (or tampers with) chosen operations.
class ScriptedFileSystem : public UpdateFileSystem {
 public:
  enum class Op { create_folder, create_folders, copy, move, flush, exchange, create_file };
  struct Rule {
    Op op;
    std::string path_part;  // found in the operation's target (`to`); a final '$' anchors it at the end
    int skip = 0;           // matching calls let through first
    std::function<void()> before;  // runs in place of failing when set, then the call goes on
    bool corrupt = false;          // a copy that writes other bytes
    bool used = false;             // each rule acts once
  };

  void add(Rule rule) { rules_.push_back(std::move(rule)); }
  // Called before every operation with its log line.
  std::function<void(const std::string&)> observe;
  std::vector<std::string>& log() { return log_; }

  Status create_folder(const stdfs::path& folder) override {
    return run(Op::create_folder, folder, [&] { return UpdateFileSystem::create_folder(folder); });
  }
  Status create_folders(const stdfs::path& folder) override {
    return run(Op::create_folders, folder, [&] { return UpdateFileSystem::create_folders(folder); });
  }
  Status copy_file(const stdfs::path& from, const stdfs::path& to) override {
    return run(Op::copy, to, [&] { return UpdateFileSystem::copy_file(from, to); }, &to);
  }
  Status move(const stdfs::path& from, const stdfs::path& to) override {
    return run(Op::move, to, [&] { return UpdateFileSystem::move(from, to); });
  }
  Status flush(const stdfs::path& path) override {
    return run(Op::flush, path, [&] { return UpdateFileSystem::flush(path); });
  }
  Status exchange(const stdfs::path& from, const stdfs::path& to) override {
    return run(Op::exchange, to, [&] { return UpdateFileSystem::exchange(from, to); });
  }
  Status create_file(const stdfs::path& file) override {
    return run(Op::create_file, file, [&] { return UpdateFileSystem::create_file(file); });
  }

 private:
  static bool matches(const std::string& target, const std::string& part) {
    if (part.ends_with('$')) return target.ends_with(part.substr(0, part.size() - 1));
    return target.find(part) != std::string::npos;
  }
  template <class F>
  Status run(Op op, const stdfs::path& target, F real, const stdfs::path* copy_target = nullptr) {
    static constexpr const char* kNames[] = {"create_folder", "create_folders", "copy",       "move",
                                             "flush",         "exchange",       "create_file"};
    log_.push_back(std::string(kNames[static_cast<int>(op)]) + " " + target.generic_string());
    if (observe) observe(log_.back());
    for (auto& rule : rules_) {
      if (rule.used || rule.op != op || !matches(target.generic_string(), rule.path_part)) continue;
      if (rule.skip > 0) {
        --rule.skip;
        continue;
      }
      rule.used = true;
      if (rule.before) {
        rule.before();
        break;
      }
      if (rule.corrupt && copy_target != nullptr) {
        auto done = real();
        ::kelvo::testing::put(*copy_target, "tampered bytes");
        return done;
      }
      return fail("scripted failure");
    }
    return real();
  }
  std::vector<Rule> rules_;
  std::vector<std::string> log_;
};

// An application world with one instance "installed from a pack" and the
// test import registered.
class UpdateTest : public ::kelvo::testing::AppWorldTest {
 protected:
  UpdateTest() {
    seams_ = world().manage(std::make_shared<UpdateSeams>());
    seams_->importer = overrides_importer();
  }

  UpdateSeams& seams() { return *seams_; }

  // Writes the instance `id` with `files` and an instance record of pack
  // version 1.0; answers its canonical folder.
  stdfs::path make_profile(std::string_view id, const Files& files, std::string_view loader = "Fabric") {
    const auto root = instance(id);
    stdfs::create_directories(root);
    write_files(root, files);
    if (!files.contains("kelvo-instance.json")) {
      ::kelvo::testing::put(root / "kelvo-instance.json",
                            json::to_pretty(json::Json{{"name", "Cog"},
                                                       {"version", "1.0"},
                                                       {"gameVersion", "1.20.1"},
                                                       {"loader", loader},
                                                       {"loaderVersion", "0.15.0"},
                                                       {"provider", "Kelvo"}}));
    }
    return stdfs::canonical(root);
  }

  stdfs::path pack(const PackContents& contents, std::string_view name = "update.zip") {
    return write_pack(root() / "packs" / std::string(name), contents);
  }

  Result<json::Json> prepare(std::string_view id, const stdfs::path& archive, std::string_view version = "1.20.1",
                             std::string_view loader = "Fabric") {
    return invoke("prepare_modpack_update", {{"instanceId", id},
                                             {"gameVersion", version},
                                             {"loader", loader},
                                             {"sourcePath", archive.string()},
                                             {"downloadId", "preview-1"}});
  }
  Result<json::Json> apply(std::string_view id, std::string_view plan_id, bool keep = false) {
    return invoke("apply_modpack_update",
                  {{"instanceId", id}, {"planId", plan_id}, {"keepExtraMods", keep}, {"downloadId", "apply-1"}});
  }
  Result<json::Json> undo(std::string_view id, std::string_view backup_id) {
    return invoke("undo_modpack_update", {{"instanceId", id}, {"backupId", backup_id}});
  }
  Result<json::Json> cancel(std::string_view id, std::string_view plan_id) {
    return invoke("cancel_modpack_update", {{"instanceId", id}, {"planId", plan_id}});
  }

  stdfs::path staging_of(std::string_view plan_id) const {
    return data() / "instances" / ("update-download-" + std::string(plan_id));
  }
  stdfs::path backups(std::string_view id) const { return instance(id) / ".kelvo-update-backups"; }

 private:
  std::shared_ptr<UpdateSeams> seams_;
};

// The changes of a plan answer as "action path" lines (with " extra" for
// extra removals), in order.
inline std::vector<std::string> change_lines(const json::Json& plan) {
  std::vector<std::string> out;
  for (const auto& change : plan.at("changes")) {
    std::string line = change.at("action").get<std::string>() + " " + change.at("path").get<std::string>();
    if (change.at("extra").get<bool>()) line += " extra";
    out.push_back(line);
  }
  return out;
}

}  // namespace kelvo::modpack_updates::update_testing
