/*
 * Judges names, paths and provider ids by their text alone; the disk is not touched and no state
 * is kept. The path rules build on each other: is_shareable_content_path asks
 * is_safe_snapshot_path, which runs is_safe_file_name on the pieces, and then is_excluded_path.
 * is_plain_pack_path stands apart with looser rules, so a backslash or a piece such as ".config"
 * passes there but not in a snapshot path.
 */
#include "modpacks/pack_paths.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace kelvo::modpacks {

namespace {

bool is_reserved_stem(std::string_view name) {
  // Without a dot, find gives npos and substr keeps the whole name; "NUL.tar.gz" is cut to "nul".
  const std::string stem = text::ascii_lower(name.substr(0, name.find('.')));
  if (stem.empty()) return false;
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  // The size test comes first because stem[3] is read after it. "com1.txt" is refused, while
  // "com10" has five characters and passes.
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_curseforge_id(std::string_view id) {
  if (id.starts_with('+')) id.remove_prefix(1);
  const auto value = text::parse_ascii_u64(id);
  return value.has_value() && *value != 0;
}

}  // namespace

bool is_safe_file_name(std::string_view name) {
  if (name.empty() || name.size() > 240) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  // The loop has no step of its own: next_scalar moves pos. Whole scalars are compared because a
  // UTF-8 continuation byte can lie in 0x80 to 0x9F, as in U+00C0 (0xC3 0x80), without being a
  // control character.
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = text::next_scalar(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    switch (c) {
      case '/': case ':': case '\\': case '"': case '*': case '<': case '>': case '?': case '|':
        return false;
      default:
        break;
    }
  }
  return !is_reserved_stem(name);
}

bool is_safe_snapshot_path(std::string_view path) {
  if (path.empty() || path.size() > 500) return false;
  if (path.find(':') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // The leading-dot test also refuses "." and "..", so an accepted path has no piece that climbs
  // out of its folder.
  for (std::string_view piece : text::split(path, "/"))
    if (piece.empty() || piece.starts_with('.') || !is_safe_file_name(piece)) return false;
  return true;
}

bool is_excluded_path(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "id_rsa", "id_ed25519", "tokens.json", "accounts.json", "credentials.json", "kelvo-bridge.json",
      "kelvo-client.properties"};
  for (std::string_view raw : text::split(path, "/")) {
    // Folder pieces are tested like the last one, so "config/old.key/a.txt" is excluded too.
    const std::string piece = text::ascii_lower(raw);
    if (piece.starts_with('.')) return true;
    if (std::find(kNames.begin(), kNames.end(), piece) != kNames.end()) return true;
    if (piece.ends_with(".key") || piece.ends_with(".pem") || piece.ends_with(".part")) return true;
  }
  return false;
}

bool is_shareable_content_path(std::string_view path) {
  if (!is_safe_snapshot_path(path) || is_excluded_path(path)) return false;
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = path.substr(0, slash);
  std::string_view file = path.substr(slash + 1);
  if (file.find('/') != std::string_view::npos) return false;
  // "mods/A.JAR.disabled.disabled" is cut to "A.JAR" and passes. The suffix is matched in small
  // letters only, so "a.jar.DISABLED" keeps it and fails the .jar test.
  if (folder == "mods") {
    while (file.ends_with(".disabled")) file.remove_suffix(std::string_view(".disabled").size());
    return text::ascii_lower(file).ends_with(".jar");
  }
  return folder == "datapacks" || folder == "shaderpacks" || folder == "resourcepacks";
}

bool are_valid_provider_ids(std::string_view provider, std::string_view project_id,
                            std::string_view release_id) {
  if (provider == "Modrinth") {
    auto valid = [](std::string_view id) {
      // all_of is true for an empty range, so the empty id needs its own test.
      return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), is_ascii_alnum);
    };
    return valid(project_id) && valid(release_id);
  }
  if (provider == "CurseForge") return is_curseforge_id(project_id) && is_curseforge_id(release_id);
  return false;
}

bool is_plain_pack_path(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos)
    return false;
  // Backslashes are folded on a copy before the tests below, so "a\..\b" shows its ".." piece and
  // a leading "\\server" counts as a root.
  std::string normalised(path);
  for (char& c : normalised)
    if (c == '\\') c = '/';
  if (normalised.starts_with('/')) return false;
  const auto pieces = text::split(normalised, "/");
  if (pieces.front() == ".") return false;
  return std::none_of(pieces.begin(), pieces.end(), [](std::string_view p) { return p == ".."; });
}

}  // namespace kelvo::modpacks
