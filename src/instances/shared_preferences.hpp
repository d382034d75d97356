#pragma once
// The Minecraft preferences shared across instances: the file
// `minecraft-preferences-v1.json` in the launcher data folder, the catalogue
// of the 75 shared option keys with the values each accepts, reading
// `options.txt` text into shared values, the numeric key codes of game
// versions before 1.13, and the guarded reader and atomic writer used for both
// settings files.
//
// Sample preferences file:
//   {
//     "schema": 1,
//     "values": {
//       "guiScale": "3",
//       "key_key.jump": "key.keyboard.space",
//       "renderDistance": "12"
//     }
//   }

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::instances {

inline constexpr std::string_view kSharedPreferencesFile = "minecraft-preferences-v1.json";
inline constexpr std::uint64_t kMaxSettingsFileBytes = 524'288;  // 512 KiB, inclusive
inline constexpr std::size_t kMaxSharedValues = 128;
inline constexpr std::size_t kMaxSharedValueBytes = 128;

// Option key to value, in ascending byte order of the keys.
using SharedValues = std::map<std::string, std::string>;

// The record of the preferences file.
struct Shared {
  std::uint8_t schema = 1;
  SharedValues values;
  bool operator==(const Shared&) const = default;
};

// Strict reading: "Shared preferences are damaged; originals were not
// changed." for anything that is not the record, "… have an unsupported
// format; …" for another schema, more than 128 values or a refused value.
Result<Shared> read_shared(std::string_view text);
// Two-space indent, `schema` then `values` in key order, no final newline.
Result<std::string> write_shared(const Shared& shared);

// One `options.txt` line split at its first colon; lines without a colon
// carry no option.
struct OptionLine {
  std::string_view text;                  // the line without its LF / CR LF
  std::optional<std::string_view> key;    // set for an option line
  std::string_view value;
};
// Splits at each LF (a CR right before it belongs to the ending); a last line
// without LF counts, an empty text after the last LF does not.
std::vector<OptionLine> split_option_lines(std::string_view text);

// True for the 29 shared key bindings ("key_key.jump", "key_key.hotbar.1", …).
bool is_shared_key_binding(std::string_view key);
// True when `key` is shared and `value` passes the common rules and the key's
// rule (key bindings in the named form only).
bool is_valid_shared_value(std::string_view key, std::string_view value);

// The legacy code of a key name written without "key." ("keyboard.space" →
// 57), and the reverse.
std::optional<std::int32_t> legacy_key_code(std::string_view name);
std::optional<std::string_view> legacy_key_name(std::int32_t code);

// The shared values of an `options.txt` text, key bindings always named; the
// last acceptable line of a key wins.
SharedValues parse_shared_values(std::string_view option_text);
// The acceptable values to write into one instance; for a target without key
// names, key bindings become legacy codes (dropped when they have none).
SharedValues shared_values_for_target(const SharedValues& values, bool uses_key_names);

// Nothing for a missing file, else its text. Refuses links, non-files and
// files over 512 KiB ("Shared settings skipped: a settings file is linked,
// unreadable or too large."), unreadable or non-UTF-8 text ("Shared settings
// skipped: a settings file could not be read.") and a file that grew past the
// cap while read ("Shared settings file is too large.").
Result<std::optional<std::string>> read_settings_file(const std::filesystem::path& path);
// Checks the present target with `read_settings_file`, then replaces it
// atomically; "Shared settings could not be saved. Your backup remains
// available." when writing fails. No temporary is left behind.
Status write_settings_file(const std::filesystem::path& path, std::string_view text);

// The preferences of a launcher data folder; schema 1 without values when the
// file does not exist.
Result<Shared> load_shared_preferences(const std::filesystem::path& launcher_data);
Status save_shared_preferences(const std::filesystem::path& launcher_data, const Shared& shared);

}  // namespace kelvo::instances
