#pragma once
// Presence rules shared by the readers of the published game metadata
// (Mojang, Fabric). Every listed key is either required, optional (missing or
// null leave the field absent) or empty when missing (missing gives the empty
// text, list or map; null is refused). Keys a record does not list are
// skipped by the strict reader. A fault anywhere refuses the whole document;
// the message is for logs, and each caller shows its own fixed sentence.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::gamefiles::detail {

// True when `key` is present in the record's object with the value null.
bool is_present_null(const json::Record& record, std::string_view key);

// A refusal for logs: "<pointer>/<key>: <reason>".
Error refusal(const json::Record& record, std::string_view key, std::string_view reason);

// Required members: missing or null refuses the document.
Result<json::Value> required(const json::Record& record, std::string_view key);
Result<std::string> required_text(const json::Record& record, std::string_view key);
Result<std::uint64_t> required_u64(const json::Record& record, std::string_view key);
Result<std::uint32_t> required_u32(const json::Record& record, std::string_view key);
Result<bool> required_bool(const json::Record& record, std::string_view key);
Result<json::Record> required_record(const json::Record& record, std::string_view key);

// Optional members: missing or null leave the field absent.
Result<std::optional<std::string>> optional_text(const json::Record& record, std::string_view key);
Result<std::optional<std::uint64_t>> optional_u64(const json::Record& record, std::string_view key);
Result<std::optional<bool>> optional_bool(const json::Record& record, std::string_view key);
Result<std::optional<json::Record>> optional_record(const json::Record& record,
                                                    std::string_view key);

// Empty when missing: missing gives empty, null refuses.
Result<std::string> text_or_empty(const json::Record& record, std::string_view key);
Result<std::vector<json::Value>> list_or_empty(const json::Record& record, std::string_view key);
Result<std::vector<std::pair<std::string, json::Value>>> map_or_empty(const json::Record& record,
                                                                      std::string_view key);

// Reads every element of a list with `read_one` (Result<T>(const json::Value&)).
template <class T, class Fn>
Result<std::vector<T>> read_each(const std::vector<json::Value>& values, Fn&& read_one) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto item = read_one(v);
    if (!item.has_value()) return fail(std::move(item).error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Reads every value of a free-form map; a name repeated in the JSON keeps
// the value that comes last (the strict reader already gives the last one).
template <class T, class Fn>
Result<std::map<std::string, T>> read_map(
    const std::vector<std::pair<std::string, json::Value>>& entries, Fn&& read_one) {
  std::map<std::string, T> out;
  for (const auto& [name, value] : entries) {
    auto item = read_one(value);
    if (!item.has_value()) return fail(std::move(item).error());
    out.insert_or_assign(name, std::move(*item));
  }
  return out;
}

// A nested record read from a Value (must be a JSON object).
template <class T, class Fn>
auto record_of(Fn&& read_record) {
  return [read_record](const json::Value& v) -> Result<T> {
    auto rec = v.as_record();
    if (!rec.has_value()) return fail(std::move(rec).error());
    return read_record(*rec);
  };
}

// Parses a whole document: one JSON value with only whitespace around it,
// nested less than 128 levels deep.
Result<json::Document> parse_document(std::string_view bytes,
                                      std::size_t max_bytes = json::kDefaultMaxBytes);

// Turns a reader's refusal into the caller's fixed sentence; the reader's
// description stays in the context for logs.
Error refused_as(std::string_view sentence, const Error& reader_error);

}  // namespace kelvo::gamefiles::detail
