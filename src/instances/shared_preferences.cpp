/*
 * Carries game options between instances through one shared JSON file. Option text is split into
 * lines and reduced to the listed keys with acceptable values; the result can be saved, loaded and
 * turned back into values for a target that uses either key names or older numeric key codes.
 * is_valid_shared_value is the common gate: parsing and conversion skip what it refuses, while
 * loading the shared file rejects the whole file for one bad entry. Key bindings are held as names
 * such as "key.mouse.left", and codes appear just at the two conversion points. File access goes
 * through read_settings_file, also before a write.
 */
#include "instances/shared_preferences.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// One value format per enumerator, checked in passes_rule. A new enumerator needs a case there, or
// its values are refused.
enum class Rule { boolean, unit, signed_unit, gui_scale, zero_to_two, render_distance, max_fps,
                  main_hand, lang, key_name };

struct KeyRule {
  std::string_view key;
  Rule rule;
};

// Kept apart from the plain options because these values are translated between names and codes.
// The array size must match the list: a spare slot would be an empty view and make the empty key
// count as a binding.
constexpr std::array<std::string_view, 29> kKeyBindings{
    "key_key.attack",   "key_key.use",          "key_key.forward",     "key_key.back",
    "key_key.left",     "key_key.right",        "key_key.jump",        "key_key.sneak",
    "key_key.sprint",   "key_key.drop",         "key_key.inventory",   "key_key.chat",
    "key_key.playerlist", "key_key.pickItem",   "key_key.command",     "key_key.screenshot",
    "key_key.togglePerspective", "key_key.smoothCamera", "key_key.fullscreen",
    "key_key.swapOffhand", "key_key.hotbar.1",  "key_key.hotbar.2",    "key_key.hotbar.3",
    "key_key.hotbar.4", "key_key.hotbar.5",     "key_key.hotbar.6",    "key_key.hotbar.7",
    "key_key.hotbar.8", "key_key.hotbar.9",
};

// Together with the bindings this is the full list of keys that are shared; an option found in
// neither is ignored when parsing and refused when loading. Here too the size must equal the
// number of entries.
constexpr std::array<KeyRule, 46> kPlainOptions{{
    {"autoJump", Rule::boolean},
    {"useVsync", Rule::boolean},
    {"bobView", Rule::boolean},
    {"chatLinks", Rule::boolean},
    {"chatLinksPrompt", Rule::boolean},
    {"chatColors", Rule::boolean},
    {"fullscreen", Rule::boolean},
    {"touchscreen", Rule::boolean},
    {"invertYMouse", Rule::boolean},
    {"showSubtitles", Rule::boolean},
    {"entityShadows", Rule::boolean},
    {"rawMouseInput", Rule::boolean},
    {"forceUnicodeFont", Rule::boolean},
    {"heldItemTooltips", Rule::boolean},
    {"hideMatchedNames", Rule::boolean},
    {"hideServerAddress", Rule::boolean},
    {"advancedItemTooltips", Rule::boolean},
    {"gamma", Rule::unit},
    {"chatScale", Rule::unit},
    {"chatWidth", Rule::unit},
    {"chatOpacity", Rule::unit},
    {"chatHeightFocused", Rule::unit},
    {"chatHeightUnfocused", Rule::unit},
    {"fovEffectScale", Rule::unit},
    {"screenEffectScale", Rule::unit},
    {"darknessEffectScale", Rule::unit},
    {"mouseSensitivity", Rule::unit},
    {"soundCategory_master", Rule::unit},
    {"soundCategory_music", Rule::unit},
    {"soundCategory_record", Rule::unit},
    {"soundCategory_weather", Rule::unit},
    {"soundCategory_block", Rule::unit},
    {"soundCategory_hostile", Rule::unit},
    {"soundCategory_neutral", Rule::unit},
    {"soundCategory_player", Rule::unit},
    {"soundCategory_ambient", Rule::unit},
    {"soundCategory_voice", Rule::unit},
    {"fov", Rule::signed_unit},
    {"guiScale", Rule::gui_scale},
    {"particles", Rule::zero_to_two},
    {"chatVisibility", Rule::zero_to_two},
    {"attackIndicator", Rule::zero_to_two},
    {"renderDistance", Rule::render_distance},
    {"maxFps", Rule::max_fps},
    {"mainHand", Rule::main_hand},
    {"lang", Rule::lang},
}};

// A key name without its leading "key." and the number that older option files use for it.
// parse_shared_values adds the prefix and shared_values_for_target cuts it off.
struct LegacyKey {
  std::string_view name;
  std::int32_t code;
};

// Searched in both directions, so names and codes must both stay unique: with a duplicate, the
// first entry would win and a value might not survive the way to a code and back.
constexpr std::array<LegacyKey, 85> kLegacyKeyCodes{{
    {"unknown", 0},
    {"mouse.left", -100}, {"mouse.right", -99}, {"mouse.middle", -98},
    {"keyboard.escape", 1},
    {"keyboard.1", 2}, {"keyboard.2", 3}, {"keyboard.3", 4}, {"keyboard.4", 5},
    {"keyboard.5", 6}, {"keyboard.6", 7}, {"keyboard.7", 8}, {"keyboard.8", 9},
    {"keyboard.9", 10}, {"keyboard.0", 11},
    {"keyboard.minus", 12}, {"keyboard.equal", 13}, {"keyboard.backspace", 14},
    {"keyboard.tab", 15},
    {"keyboard.q", 16}, {"keyboard.w", 17}, {"keyboard.e", 18}, {"keyboard.r", 19},
    {"keyboard.t", 20}, {"keyboard.y", 21}, {"keyboard.u", 22}, {"keyboard.i", 23},
    {"keyboard.o", 24}, {"keyboard.p", 25},
    {"keyboard.left.bracket", 26}, {"keyboard.right.bracket", 27}, {"keyboard.enter", 28},
    {"keyboard.left.control", 29},
    {"keyboard.a", 30}, {"keyboard.s", 31}, {"keyboard.d", 32}, {"keyboard.f", 33},
    {"keyboard.g", 34}, {"keyboard.h", 35}, {"keyboard.j", 36}, {"keyboard.k", 37},
    {"keyboard.l", 38},
    {"keyboard.semicolon", 39}, {"keyboard.apostrophe", 40}, {"keyboard.grave.accent", 41},
    {"keyboard.left.shift", 42}, {"keyboard.backslash", 43},
    {"keyboard.z", 44}, {"keyboard.x", 45}, {"keyboard.c", 46}, {"keyboard.v", 47},
    {"keyboard.b", 48}, {"keyboard.n", 49}, {"keyboard.m", 50},
    {"keyboard.comma", 51}, {"keyboard.period", 52}, {"keyboard.slash", 53},
    {"keyboard.right.shift", 54},
    {"keyboard.left.alt", 56}, {"keyboard.space", 57}, {"keyboard.caps.lock", 58},
    {"keyboard.f1", 59}, {"keyboard.f2", 60}, {"keyboard.f3", 61}, {"keyboard.f4", 62},
    {"keyboard.f5", 63}, {"keyboard.f6", 64}, {"keyboard.f7", 65}, {"keyboard.f8", 66},
    {"keyboard.f9", 67}, {"keyboard.f10", 68},
    {"keyboard.f11", 87}, {"keyboard.f12", 88},
    {"keyboard.right.control", 157}, {"keyboard.right.alt", 184},
    {"keyboard.home", 199}, {"keyboard.up", 200}, {"keyboard.page.up", 201},
    {"keyboard.left", 203}, {"keyboard.right", 205}, {"keyboard.end", 207},
    {"keyboard.down", 208}, {"keyboard.page.down", 209}, {"keyboard.insert", 210},
    {"keyboard.delete", 211},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// No control character: nothing below U+0020 and nothing from U+007F to
// U+009F (C2 80..C2 9F in UTF-8).
bool passes_common_rules(std::string_view value) {
  // The UTF-8 check must come before the loop: in valid UTF-8 the byte C2 can be nothing but the
  // first of a two-byte character, which the test below relies on.
  if (value.size() > kMaxSharedValueBytes || !text::is_valid_utf8(value)) return false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto b = static_cast<unsigned char>(value[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // C2 85 is U+0085 and is refused; C2 A0 is U+00A0 and passes.
    if (b == 0xC2 && i + 1 < value.size()) {
      auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// A finite number in ordinary decimal notation: sign, digits with an optional
// fraction (at least one digit in all), optional exponent.
std::optional<double> parse_decimal(std::string_view s) {
  // The shape is scanned by hand first because from_chars would also take "inf" and "nan" and
  // would stop quietly at trailing text. "1.", ".5" and "+1e-1" have an accepted shape; ".", "1e"
  // and "0.5 " do not.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  // Remembered for the range error below, where it tells a number too small from one too large.
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);  // from_chars takes no '+'
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars gives the same error for both ends of the range. "1e-999" therefore becomes 0 and
  // "1e999" is refused.
  if (ec == std::errc::result_out_of_range) {
    if (!negative_exponent) return std::nullopt;  // overflows to infinity
    return 0.0;                                   // underflows to zero
  }
  if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

// An optional plus sign and decimal digits that fit in 32 unsigned bits.
std::optional<std::uint32_t> parse_whole(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // A minus sign is not a digit, so even "-0" is refused. Leading zeros are accepted.
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits alone can still be too large: 4294967295 fits, 4294967296 gives a range error.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// An optional sign and decimal digits that fit in 32 signed bits.
std::optional<std::int32_t> parse_signed(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  // Gathered in 64 bits and checked after each digit, so the sum cannot overflow however long the
  // text is. "-100" grows through 1, 10 and 100 and is negated at the end.
  std::int64_t magnitude = 0;
  for (char c : s) {
    magnitude = magnitude * 10 + (c - '0');
    // The bound is one above the largest positive value, because -2147483648 is valid; the check
    // after the sign is applied refuses +2147483648.
    if (magnitude > 2147483648LL) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// Both ends are included, and a value that did not parse is outside every range.
bool in_range(std::optional<double> v, double lo, double hi) { return v && *v >= lo && *v <= hi; }
bool in_range(std::optional<std::uint32_t> v, std::uint32_t lo, std::uint32_t hi) {
  return v && *v >= lo && *v <= hi;
}

// Checks the form, not whether the key is in the legacy table. "key.keyboard.f13" passes here, but
// is left out later when a target needs a code.
bool is_named_key(std::string_view value) {
  if (value == "key.unknown") return true;
  if (!value.starts_with("key.keyboard.") && !value.starts_with("key.mouse.")) return false;
  return std::all_of(value.begin(), value.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || is_digit(c) || c == '.';
  });
}

// The text is judged and never rewritten, so an accepted "+4" is stored as "+4". Whole-number
// rules refuse "1.0", which the decimal rules accept.
bool passes_rule(Rule rule, std::string_view v) {
  switch (rule) {
    case Rule::boolean: return v == "true" || v == "false";
    case Rule::unit: return in_range(parse_decimal(v), 0.0, 1.0);
    case Rule::signed_unit: return in_range(parse_decimal(v), -1.0, 1.0);
    case Rule::gui_scale: return in_range(parse_whole(v), 0u, 4u);
    case Rule::zero_to_two: return in_range(parse_whole(v), 0u, 2u);
    case Rule::render_distance: return in_range(parse_whole(v), 2u, 32u);
    case Rule::max_fps: return in_range(parse_whole(v), 10u, 260u);
    case Rule::main_hand: return v == "left" || v == "right";
    case Rule::lang:
      // "en_us" and "en_US" pass; "en-US" fails for its hyphen and "en" for its length.
      return v.size() >= 4 && v.size() <= 16 && std::all_of(v.begin(), v.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
             });
    case Rule::key_name: return is_named_key(v);
  }
  return false;
}

// No rule means that the key is not shared at all, which is_valid_shared_value treats like a bad
// value.
std::optional<Rule> rule_of(std::string_view key) {
  if (is_shared_key_binding(key)) return Rule::key_name;
  for (const auto& k : kPlainOptions)
    if (k.key == key) return k.rule;
  return std::nullopt;
}

// Built once on first use, so that the structural failures in read_shared answer with the same
// sentence.
const Error& damaged() {
  static const Error e("Shared preferences are damaged; originals were not changed.");
  return e;
}

}  // namespace

bool is_shared_key_binding(std::string_view key) {
  return std::find(kKeyBindings.begin(), kKeyBindings.end(), key) != kKeyBindings.end();
}

bool is_valid_shared_value(std::string_view key, std::string_view value) {
  auto rule = rule_of(key);
  // The rule is tested first because it is dereferenced last; an unknown key stops here whatever
  // its value is.
  return rule && passes_common_rules(value) && passes_rule(*rule, value);
}

// Expects the name without "key.": "mouse.left" gives -100, while "key.mouse.left" gives nothing.
std::optional<std::int32_t> legacy_key_code(std::string_view name) {
  for (const auto& k : kLegacyKeyCodes)
    if (k.name == name) return k.code;
  return std::nullopt;
}

std::optional<std::string_view> legacy_key_name(std::int32_t code) {
  for (const auto& k : kLegacyKeyCodes)
    if (k.code == code) return k.name;
  return std::nullopt;
}

// The lines are views into `text`, which must outlive them. Lines without a colon are kept with no
// key, so a caller sees each line in its order.
std::vector<OptionLine> split_option_lines(std::string_view text) {
  std::vector<OptionLine> lines;
  std::size_t start = 0;
  // A line break at the very end starts no further line: "a:1\n" gives one line, "a:1\n\n" gives
  // two, the second empty.
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    std::string_view line = lf == std::string_view::npos ? text.substr(start)
                                                          : text.substr(start, lf - start);
    // The carriage return is dropped just as part of a CRLF pair; one at the end of the text
    // without a line feed stays in the line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    OptionLine l{line, std::nullopt, {}};
    // The split is at the first colon, so "a:b:c" has the key "a" and the value "b:c".
    if (auto colon = line.find(':'); colon != std::string_view::npos) {
      l.key = line.substr(0, colon);
      l.value = line.substr(colon + 1);
    }
    lines.push_back(l);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

SharedValues parse_shared_values(std::string_view option_text) {
  SharedValues out;
  for (const auto& line : split_option_lines(option_text)) {
    if (!line.key) continue;
    std::string key(*line.key);
    std::string value(line.value);
    // A binding that does not begin with "key." is taken as a numeric code. "key_key.attack:-100"
    // is looked up as "mouse.left" and becomes "key.mouse.left"; text that is no number, or a code
    // outside the table, drops the line.
    if (is_shared_key_binding(key) && !(value.size() >= 4 && value.starts_with("key."))) {
      auto code = parse_signed(value);
      if (!code) continue;
      auto name = legacy_key_name(*code);
      if (!name) continue;
      value = "key." + std::string(*name);
    }
    if (!is_valid_shared_value(key, value)) continue;
    // A later valid line replaces an earlier one with the same key. An invalid later line was
    // skipped above, so the earlier value stays.
    out[std::move(key)] = std::move(value);
  }
  return out;
}

SharedValues shared_values_for_target(const SharedValues& values, bool uses_key_names) {
  SharedValues out;
  for (const auto& [key, value] : values) {
    // Checked again because the map may have been filled by something other than the parser.
    if (!is_valid_shared_value(key, value)) continue;
    if (uses_key_names || !is_shared_key_binding(key)) {
      out.emplace(key, value);
      continue;
    }
    if (!value.starts_with("key.")) continue;
    // Cuts the four characters of "key.", so "key.mouse.left" is looked up as "mouse.left" and
    // written as "-100". The prefix test above keeps the cut within the string.
    auto code = legacy_key_code(std::string_view(value).substr(4));
    // A key with no legacy code is left out of the result; no substitute is written for it.
    if (!code) continue;
    out.emplace(key, std::to_string(*code));
  }
  return out;
}

Result<Shared> read_shared(std::string_view text) {
  // One byte above the file cap, so a file of exactly the permitted size is not turned away by the
  // parser's own limit.
  auto doc = json::parse(text, {.max_bytes = kMaxSettingsFileBytes + 1});
  if (!doc.has_value()) return fail(damaged());
  auto rec = doc->root().as_record();
  if (!rec.has_value()) return fail(damaged());
  // A schema that is missing or does not fit in eight bits counts as damage; one that can be read
  // but is not 1 is reported below as an unsupported format.
  auto schema = rec->req_u8("schema");
  if (!schema.has_value()) return fail(damaged());
  auto values = rec->req("values");
  if (!values.has_value() || !values->is_object()) return fail(damaged());
  auto members = values->as_map();
  if (!members.has_value()) return fail(damaged());
  Shared shared;
  shared.schema = *schema;
  for (const auto& [key, value] : *members) {
    auto text_value = value.as_string();
    if (!text_value.has_value()) return fail(damaged());
    shared.values[key] = std::move(*text_value);
  }
  // Comes after the structure checks, so a file with another schema and a non-string value is
  // reported as damaged, not as unsupported.
  if (shared.schema != 1 || shared.values.size() > kMaxSharedValues)
    return fail("Shared preferences have an unsupported format; originals were not changed.");
  // One unknown key or bad value refuses the file as a whole, so a caller never works with part of
  // the stored preferences.
  for (const auto& [key, value] : shared.values)
    if (!is_valid_shared_value(key, value))
      return fail("Shared preferences have an unsupported format; originals were not changed.");
  return shared;
}

Result<std::string> write_shared(const Shared& shared) {
  json::Json values = json::Json::object();
  for (const auto& [key, value] : shared.values) {
    if (!text::is_valid_utf8(key) || !text::is_valid_utf8(value))
      return fail("Shared preferences could not be encoded.");
    values[key] = value;
  }
  json::Json j = json::Json::object();
  j["schema"] = shared.schema;
  j["values"] = std::move(values);
  // Line breaks at the end are trimmed below, so the text stops at the closing brace.
  std::string text = json::to_pretty(j);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A missing file is an empty optional and no error, so callers can tell "nothing saved yet" from a
// file that must not be used.
Result<std::optional<std::string>> read_settings_file(const stdfs::path& path) {
  auto refused = [] {
    return fail("Shared settings skipped: a settings file is linked, unreadable or too large.");
  };
  auto unreadable = [] { return fail("Shared settings skipped: a settings file could not be read."); };
  std::error_code ec;
  // Does not follow links, so a linked settings file is seen as a link and refused, even when its
  // target is an ordinary file.
  auto status = stdfs::symlink_status(path, ec);
  // Tested before `ec`, because a missing file also sets the error code and would otherwise be
  // refused.
  if (status.type() == stdfs::file_type::not_found) return std::optional<std::string>{};
  if (ec || !stdfs::is_regular_file(status)) return refused();
  auto size = stdfs::file_size(path, ec);
  if (ec || size > kMaxSettingsFileBytes) return refused();

  // The cap is applied again while reading, since the file may have grown or been replaced after
  // the size check.
  auto text = fs::read_capped(path, kMaxSettingsFileBytes);
  if (!text.has_value()) {
    switch (text.error().kind) {
      case fs::ReadFailure::too_large: return fail("Shared settings file is too large.");
      case fs::ReadFailure::not_regular: return refused();
      default: return unreadable();
    }
  }
  if (!text::is_valid_utf8(*text)) return unreadable();
  return std::optional<std::string>(std::move(*text));
}

Status write_settings_file(const stdfs::path& path, std::string_view text) {
  // The content is dropped; the read is there for its checks. A target that is linked, too large
  // or not valid UTF-8 stops the write and is left as it is, while a missing one may be created.
  KELVO_TRY(read_settings_file(path));
  if (!fs::write_atomic(path, text).has_value())
    return fail("Shared settings could not be saved. Your backup remains available.");
  return ok();
}

Result<Shared> load_shared_preferences(const stdfs::path& launcher_data) {
  KELVO_ASSIGN_OR_RETURN(auto text, read_settings_file(launcher_data / kSharedPreferencesFile));
  // No file yet means default preferences; a file that exists but cannot be accepted is an error,
  // so the two are not confused.
  if (!text) return Shared{};
  return read_shared(*text);
}

Status save_shared_preferences(const stdfs::path& launcher_data, const Shared& shared) {
  // Encoding comes first, so a value that cannot be encoded fails before the existing file is
  // touched.
  KELVO_ASSIGN_OR_RETURN(auto text, write_shared(shared));
  return write_settings_file(launcher_data / kSharedPreferencesFile, text);
}

}  // namespace kelvo::instances
