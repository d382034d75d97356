#pragma once
// The one strict JSON reader and the ordered writer.
//
// The size cap is checked before any byte is parsed, the depth cap while
// parsing, a leading byte-order mark and trailing text are refused, and
// objects with a repeated member name are remembered. The parsed document is
// a compact tape of its own (one array of words and one of texts, no node
// allocated on its own); reading goes through `Value` and `Record`:
//  - a `Record` is a JSON object read as a record: a repeated member name is an
//    error, required members must exist, and every member has an exact JSON
//    type (an unsigned integer has no sign, fraction or exponent);
//  - `Value::as_map` reads a free-form map, where a repeated name keeps the
//    last value;
//  - `Value::as_record_or_array` also accepts a JSON array whose elements are
//    the record's fields in order, for records a peer may send either way.
// Errors name the JSON pointer of the offending member; callers turn them into
// their own sentence.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace kelvo::json {

// The one DOM type: insertion-ordered, so writing keeps specified member order.
using Json = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxBytes = 16u * 1024u * 1024u;
inline constexpr std::size_t kDefaultMaxDepth = 128;

struct Limits {
  std::size_t max_bytes = kDefaultMaxBytes;
  std::size_t max_depth = kDefaultMaxDepth;
};

class Record;
class Value;

// A parsed document. Cheap to copy (shared, immutable).
class Document {
 public:
  Value root() const;
  // The whole document as an nlohmann tree, built on first use. For handing a
  // parsed document to code that takes `Json`; read through `root()` instead.
  const Json& json() const;

  struct Impl;
  explicit Document(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<const Impl> impl_;
  friend class Value;
};

// Parses `text` strictly within `limits`.
Result<Document> parse(std::string_view text, Limits limits = {});
// The same for a string, whose spare capacity can spare the parser a copy
// of the text (it reads a few bytes past the end).
Result<Document> parse_string(const std::string& text, Limits limits = {});
template <class S>
  requires std::same_as<S, std::string>
Result<Document> parse(const S& text, Limits limits = {}) {
  return parse_string(text, limits);
}
// Reads a regular file (links refused) of at most limits.max_bytes and parses it.
Result<Document> parse_file(const std::filesystem::path& path, Limits limits = {});

// One node of a Document, with its JSON pointer for messages. Holds the
// document alive.
class Value {
 public:
  // Implementation detail: built by Document, Value and Record.
  Value(std::shared_ptr<const Document::Impl> doc, std::uint32_t node) : doc_(std::move(doc)), node_(node) {}

  // This node inside the document's nlohmann tree (built on first use). Old
  // code only: read through the methods below.
  const Json& raw() const;
  // A copy of this value as an nlohmann tree (a repeated name keeps the last
  // value), for handing it to code that takes `Json`.
  Json to_json() const;
  // The JSON pointer of this value ("" for the root), for messages.
  std::string pointer() const;
  bool is_null() const;
  bool is_string() const;
  bool is_object() const;
  bool is_array() const;

  Result<std::string> as_string() const;
  Result<bool> as_bool() const;
  Result<std::uint64_t> as_u64() const;                 // no sign, fraction, exponent
  Result<std::uint32_t> as_u32() const;                 // and in range
  Result<std::uint16_t> as_u16() const;
  Result<std::uint8_t> as_u8() const;
  Result<std::int64_t> as_i64() const;                  // integer literal only
  Result<double> as_number() const;                     // any JSON number
  Result<Record> as_record() const;                     // object, duplicates refused
  // An object read as a record of the members `fields`: only a repeat of
  // one of them is refused; other members may repeat (a provider's answer
  // carries members no reader lists).
  Result<Record> as_record_of(std::initializer_list<std::string_view> fields) const;
  // The member names an object repeats (empty for a non-object).
  std::vector<std::string> repeated_names() const;
  Result<Record> as_record_or_array(std::span<const std::string_view> fields) const;
  Result<std::vector<Value>> as_array() const;
  Result<std::vector<std::string>> as_string_array() const;
  // Free-form map: member order kept, a repeated name keeps the last value.
  Result<std::vector<std::pair<std::string, Value>>> as_map() const;
  // The member `key` of an object as a map reads it (a repeated name gives
  // the last value); nothing when absent or when this is not an object.
  std::optional<Value> member(std::string_view key) const;

 private:
  std::shared_ptr<const Document::Impl> doc_;
  std::uint32_t node_;
  friend class Record;
};

// The members of a free-form map in document order.
using Members = std::vector<std::pair<std::string, Value>>;

// A JSON object (or array in field order) read as a record.
//
// The presence rules: every member a reader lists is read one of these ways,
// and a member it does not list is ignored.
//  - required, `req_*`: missing is an error; null is refused as the wrong type;
//  - optional, `opt_*`: missing or null leave the field absent; any other
//    value must have the type;
//  - defaulted, `*_or`: missing gives the fallback (the empty text, list or
//    map for "empty when missing"); present, null included, must have the
//    type, so null is refused;
//  - loose, `loose_string`: text when the member is a string, nothing for
//    anything else, for records where an odd member means "not this one"
//    rather than "broken".
class Record {
 public:
  std::string pointer() const;
  bool has(std::string_view key) const;       // present and not null
  bool contains(std::string_view key) const;  // present, null included
  // The names of the members present, in document order (for the array
  // form, the fields its elements fill).
  std::vector<std::string> member_names() const;
  // Old code only, as Value::raw().
  const Json& raw() const;

  Result<Value> req(std::string_view key) const;          // missing → error
  std::optional<Value> opt(std::string_view key) const;   // absent or null → nullopt

  Result<std::string> req_string(std::string_view key) const;
  Result<std::optional<std::string>> opt_string(std::string_view key) const;
  Result<bool> req_bool(std::string_view key) const;
  Result<std::optional<bool>> opt_bool(std::string_view key) const;
  Result<std::uint64_t> req_u64(std::string_view key) const;
  Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
  Result<std::uint32_t> req_u32(std::string_view key) const;
  Result<std::optional<std::uint32_t>> opt_u32(std::string_view key) const;
  Result<std::uint16_t> req_u16(std::string_view key) const;
  Result<std::optional<std::uint16_t>> opt_u16(std::string_view key) const;
  Result<std::uint8_t> req_u8(std::string_view key) const;
  Result<std::optional<std::uint8_t>> opt_u8(std::string_view key) const;
  Result<std::int64_t> req_i64(std::string_view key) const;
  Result<std::optional<std::int64_t>> opt_i64(std::string_view key) const;
  Result<double> req_number(std::string_view key) const;
  Result<std::optional<double>> opt_number(std::string_view key) const;
  Result<Record> req_record(std::string_view key) const;
  Result<std::optional<Record>> opt_record(std::string_view key) const;
  Result<std::vector<Value>> req_array(std::string_view key) const;
  Result<std::optional<std::vector<Value>>> opt_array(std::string_view key) const;
  Result<std::vector<std::string>> req_string_array(std::string_view key) const;
  Result<std::optional<std::vector<std::string>>> opt_string_array(std::string_view key) const;
  Result<Members> req_map(std::string_view key) const;
  Result<std::optional<Members>> opt_map(std::string_view key) const;

  Result<std::string> string_or(std::string_view key, std::string fallback) const;
  Result<bool> bool_or(std::string_view key, bool fallback) const;
  Result<std::uint64_t> u64_or(std::string_view key, std::uint64_t fallback) const;
  Result<std::uint32_t> u32_or(std::string_view key, std::uint32_t fallback) const;
  Result<std::uint16_t> u16_or(std::string_view key, std::uint16_t fallback) const;
  Result<std::uint8_t> u8_or(std::string_view key, std::uint8_t fallback) const;
  Result<std::int64_t> i64_or(std::string_view key, std::int64_t fallback) const;
  Result<double> number_or(std::string_view key, double fallback) const;
  Result<std::vector<Value>> array_or(std::string_view key, std::vector<Value> fallback) const;
  Result<std::vector<std::string>> string_array_or(std::string_view key,
                                                   std::vector<std::string> fallback) const;
  Result<Members> map_or(std::string_view key, Members fallback) const;

  std::optional<std::string> loose_string(std::string_view key) const;

  // Implementation detail: built by Value.
  Record(std::shared_ptr<const Document::Impl> doc, std::uint32_t object, std::vector<std::string> array_fields = {});

 private:
  std::uint32_t find(std::string_view key) const;  // 0 when absent
  std::string member_pointer(std::string_view key) const;
  std::shared_ptr<const Document::Impl> doc_;
  std::uint32_t object_;
  std::vector<std::string> array_fields_;  // non-empty when read from an array
};

// Reads every element of a list with `read_one` (Result<T>(const Value&)),
// stopping at the first refusal.
template <class T, class Fn>
Result<std::vector<T>> read_each(const std::vector<Value>& values, Fn&& read_one) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto item = read_one(v);
    if (!item.has_value()) return fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads every value of a free-form map with `read_one`; a name repeated in
// the JSON keeps the value that comes last (`as_map` already gives the last).
template <class T, class Fn>
Result<std::map<std::string, T>> read_map(const Members& entries, Fn&& read_one) {
  std::map<std::string, T> out;
  for (const auto& [name, value] : entries) {
    auto item = read_one(value);
    if (!item.has_value()) return fail(std::move(item).error());
    out.insert_or_assign(name, std::move(*item));
  }
  return out;
}

// Adapts a reader of records (Result<T>(const Record&)) to a reader of
// values that must be JSON objects, for `read_each` and `read_map`.
template <class T, class Fn>
auto record_of(Fn&& read_record) {
  return [read_record](const Value& v) -> Result<T> {
    auto rec = v.as_record();
    if (!rec.has_value()) return fail(std::move(rec).error());
    return read_record(*rec);
  };
}

// An optional text as JSON: its string when present, null when absent (the
// writing side of `Record::opt_string`).
inline Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Writers. Pretty uses two spaces. Both keep member order and never throw on
// invalid UTF-8 (it is replaced).
std::string to_compact(const Json& value);
std::string to_pretty(const Json& value);

}  // namespace kelvo::json
