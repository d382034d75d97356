/*
 * Maps a profile id to its folder and keeps that folder's manifest, which a preparation compares
 * with a new request to decide whether the profile can be reused. The id is validated before it is
 * joined to a path. Loading goes from a capped read through the JSON parse to a typed record, and
 * a failure at any of these steps gives nullopt instead of an error. In the prepare answer the
 * counts come from the manifest, while the runtime flag is tested on disk unless no package was
 * asked for.
 */
#include "thunderstore/profile_folder.hpp"

#include <system_error>

#include "core/fs.hpp"

namespace kelvo::thunderstore {

namespace stdfs = std::filesystem;

namespace {

// A manifest is a few hundred bytes per package; 250 packages at most.
constexpr std::uint64_t kMaxManifestBytes = 4u * 1024u * 1024u;

bool is_profile_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A missing file or a failed lookup gives a type other than regular, so the error code needs no
// check of its own.
bool is_regular_file_no_follow(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::symlink_status(path, ec).type() == stdfs::file_type::regular;
}

}  // namespace

bool is_valid_profile_id(std::string_view id) {
  // With '.', '/' and '\' outside the accepted bytes, an id such as ".." cannot lead out of the
  // profiles folder.
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!is_profile_id_byte(c)) return false;
  return true;
}

std::size_t remove_profile_staging(const stdfs::path& profile_dir) {
  return fs::remove_stale_temporaries(profile_dir);
}

stdfs::path profiles_folder(const stdfs::path& data_folder, const ThunderstoreGame& game) {
  return data_folder / std::string(game.data_folder) / "profiles";
}

Result<stdfs::path> profile_dir_in(const stdfs::path& data_folder, const ThunderstoreGame& game, std::string_view id) {
  if (!is_valid_profile_id(id)) return fail(std::string(kInvalidProfileId));
  return profiles_folder(data_folder, game) / std::string(id);
}

Result<stdfs::path> resolve_thunderstore_profile_dir(const AppHandle& app, const ThunderstoreGame& game,
                                                     std::string_view id) {
  // Tested before the data folder is resolved, so a bad id gets its own sentence even when that
  // folder cannot be found.
  if (!is_valid_profile_id(id)) return fail(std::string(kInvalidProfileId));
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  return profile_dir_in(data, game, id);
}

Result<ProfileManifest> read_profile_manifest(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto rec, value.as_record());
  ProfileManifest m;
  // The version is read but not compared here: a manifest with version 2 still loads, and the
  // preparation refuses to reuse it.
  KELVO_ASSIGN_OR_RETURN(m.formatVersion, rec.req_u8("formatVersion"));
  KELVO_ASSIGN_OR_RETURN(m.profileId, rec.req_string("profileId"));
  KELVO_ASSIGN_OR_RETURN(m.directPackageIds, rec.req_string_array("directPackageIds"));
  KELVO_ASSIGN_OR_RETURN(m.installedPackageIds, rec.req_string_array("installedPackageIds"));
  KELVO_ASSIGN_OR_RETURN(m.installedFiles, rec.req_u64("installedFiles"));
  return m;
}

json::Json write_profile_manifest(const ProfileManifest& m) {
  json::Json out = json::Json::object();
  out["formatVersion"] = m.formatVersion;
  out["profileId"] = m.profileId;
  out["directPackageIds"] = m.directPackageIds;
  out["installedPackageIds"] = m.installedPackageIds;
  out["installedFiles"] = m.installedFiles;
  return out;
}

std::optional<ProfileManifest> load_profile_manifest(const stdfs::path& profile_dir) {
  auto text = fs::read_capped(profile_dir / std::string(kProfileManifestName), kMaxManifestBytes);
  if (!text.has_value()) return std::nullopt;
  auto doc = json::parse(*text, json::Limits{kMaxManifestBytes, 16});
  if (!doc.has_value()) return std::nullopt;
  auto manifest = read_profile_manifest(doc->root());
  if (!manifest.has_value()) return std::nullopt;
  return std::move(*manifest);
}

Status store_profile_manifest(const stdfs::path& profile_dir, const ProfileManifest& manifest) {
  return fs::write_atomic(profile_dir / std::string(kProfileManifestName),
                          json::to_pretty(write_profile_manifest(manifest)));
}

bool profile_runtime_ready(const stdfs::path& profile_dir) {
  return is_regular_file_no_follow(profile_dir / "winhttp.dll") &&
         is_regular_file_no_follow(profile_dir / "BepInEx" / "core" / "BepInEx.Preloader.dll");
}

json::Json to_json(const ThunderstorePrepareResult& r) {
  json::Json out = json::Json::object();
  out["profileId"] = r.profileId;
  out["path"] = r.path;
  out["directPackages"] = r.directPackages;
  out["installedPackages"] = r.installedPackages;
  out["installedFiles"] = r.installedFiles;
  out["runtimeReady"] = r.runtimeReady;
  return out;
}

ThunderstorePrepareResult build_profile_result(std::string_view profile_id, const stdfs::path& profile_dir,
                                               const ProfileManifest& manifest) {
  ThunderstorePrepareResult r;
  r.profileId = std::string(profile_id);
  r.path = profile_dir.string();
  r.directPackages = manifest.directPackageIds.size();
  r.installedPackages = manifest.installedPackageIds.size();
  r.installedFiles = manifest.installedFiles;
  // Without direct packages there is no runtime to look for, so an empty profile counts as ready
  // and can be reused.
  r.runtimeReady = manifest.directPackageIds.empty() || profile_runtime_ready(profile_dir);
  return r;
}

json::Json to_json(const ThunderstoreLaunchResult& r) {
  json::Json out = json::Json::object();
  out["pid"] = r.pid;
  out["versionId"] = r.versionId;
  out["modded"] = r.modded;
  out["installedPackages"] = r.installedPackages;
  return out;
}

std::string sanitize_package_folder_name(std::string_view text) {
  std::string out;
  // Enough for the whole result, since each byte written uses up at least one byte of input.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One '_' per character: skip the continuation bytes of a well-formed
    // UTF-8 sequence; a stray byte counts alone.
    std::size_t len = 1;
    // The lead byte gives the sequence length: "é" (C3 A9) takes 2 bytes and becomes one '_'.
    // Bytes that cannot lead a sequence keep length 1.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (len > 1) {
      // A sequence cut off by the end of the text falls back to one byte, which also keeps the
      // loop below from reading past the end.
      if (i + len > text.size()) len = 1;
      for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
          // Only the lead byte is consumed then, and the rest is looked at afresh: E2 82 41 gives
          // "__A", so the valid 'A' is kept.
          len = 1;
          break;
        }
    }
    out.push_back('_');
    i += len;
  }
  return out;
}

}  // namespace kelvo::thunderstore
