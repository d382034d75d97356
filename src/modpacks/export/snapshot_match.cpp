/*
 * Compares one provider record with one pin, using small readers that turn a missing member or a
 * wrong type into an empty optional. The Modrinth side returns the ids and address to pin, while
 * the CurseForge side only confirms ids the pin already carries. Both work on parsed JSON alone,
 * so callers can try many records in turn.
 */
#include "modpacks/export/snapshot_match.hpp"

#include <algorithm>

#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "modpacks/pack_downloads.hpp"

namespace kelvo::modpacks {

namespace {

std::optional<std::string> string_member(const json::Value& v, std::string_view key) {
  const auto m = v.member(key);
  if (!m.has_value() || !m->is_string()) return std::nullopt;
  auto s = m->as_string();
  if (!s.has_value()) return std::nullopt;
  return std::move(*s);
}

std::optional<std::uint64_t> unsigned_member(const json::Value& v, std::string_view key) {
  const auto m = v.member(key);
  if (!m.has_value()) return std::nullopt;
  auto n = m->as_u64();
  if (!n.has_value()) return std::nullopt;
  return *n;
}

// The ranges are spelled out so that the locale has no say, and separators such as '/' or '.'
// cannot get into an id that is later stored in the pin.
bool is_identifier(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool same_digest(const std::optional<std::string>& got, std::string_view want) {
  return got.has_value() && text::ascii_iequals(*got, want);
}

}  // namespace

// Serves both the comparison with a record and the building of the lookup request, so "+42" and
// "0042" mean 42 in both places.
std::optional<std::uint64_t> curseforge_pin_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return text::parse_ascii_u64(text);
}

std::optional<PinnedModrinthFile> parse_pinned_modrinth_version(const SnapshotFile& pin, const json::Value& version) {
  if (!version.is_object()) return std::nullopt;
  auto id = string_member(version, "id");
  auto project = string_member(version, "project_id");
  if (!id.has_value() || !project.has_value()) return std::nullopt;
  if (!is_identifier(*id) || !is_identifier(*project)) return std::nullopt;
  const auto files = version.member("files");
  if (!files.has_value() || !files->is_array()) return std::nullopt;
  auto list = files->as_array();
  if (!list.has_value()) return std::nullopt;
  for (const auto& file : *list) {
    if (!file.is_object()) continue;
    // Both sides are optionals: a record without a readable size is empty and therefore never
    // equals the pin's size, not even a size of 0.
    if (unsigned_member(file, "size") != std::optional<std::uint64_t>(pin.size)) continue;
    const auto hashes = file.member("hashes");
    if (!hashes.has_value() || !hashes->is_object()) continue;
    if (!same_digest(string_member(*hashes, "sha512"), pin.sha512)) continue;
    if (!same_digest(string_member(*hashes, "sha1"), pin.sha1)) continue;
    // Only the first file with the pin's size and digests counts.
    auto address = string_member(file, "url");
    if (!address.has_value()) return std::nullopt;
    auto parsed = validate_modpack_download_url(*address);
    // A matching file with an unusable address or a foreign host ends the search; later files of
    // the version are not tried in its place.
    if (!parsed.has_value() || parsed->host != endpoints::current().modrinth_cdn_host) return std::nullopt;
    return PinnedModrinthFile{std::move(*project), std::move(*id), std::move(*address)};
  }
  return std::nullopt;
}

bool parse_pinned_curseforge_file(const SnapshotFile& pin, const json::Value& file) {
  if (!file.is_object()) return false;
  if (unsigned_member(file, "id") != curseforge_pin_id(pin.releaseId)) return false;
  if (unsigned_member(file, "modId") != curseforge_pin_id(pin.projectId)) return false;
  if (unsigned_member(file, "fileLength") != std::optional<std::uint64_t>(pin.size)) return false;
  const auto hashes = file.member("hashes");
  if (!hashes.has_value() || !hashes->is_array()) return false;
  auto list = hashes->as_array();
  if (!list.has_value()) return false;
  // The position of the hash does not matter: in a list holding algo 2 and then algo 1, the first
  // entry is passed over and the second decides. The pin's SHA-512 plays no part here.
  return std::any_of(list->begin(), list->end(), [&](const json::Value& entry) {
    return entry.is_object() && unsigned_member(entry, "algo") == std::optional<std::uint64_t>(1) &&
           same_digest(string_member(entry, "value"), pin.sha1);
  });
}

}  // namespace kelvo::modpacks
