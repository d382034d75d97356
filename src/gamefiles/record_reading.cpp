/*
 * Reads single fields out of a JSON record under three presence rules: required, optional, or
 * empty when missing. The required getters share one presence check that words the refusal, the
 * optional ones turn an absent value into an empty optional, and the empty-when-missing ones
 * refuse an explicit null before looking the key up. Once a value is found, a wrong type is
 * reported by the value's own conversion. No state is kept between calls.
 */
#include "gamefiles/record_reading.hpp"

#include <fmt/format.h>

namespace kelvo::gamefiles::detail {

// False covers two cases, a missing key and a key with a real value, so it cannot serve as a
// presence test.
bool is_present_null(const json::Record& record, std::string_view key) {
  const json::Json& raw = record.raw();
  if (!raw.is_object()) return false;
  auto it = raw.find(std::string(key));
  return it != raw.end() && it->is_null();
}

Error refusal(const json::Record& record, std::string_view key, std::string_view reason) {
  // With the record at `/libraries/0`, key `url` and reason `missing`, the text is
  // `/libraries/0/url: missing`.
  return Error(fmt::format("{}/{}: {}", record.pointer(), key, reason));
}

Result<json::Value> required(const json::Record& record, std::string_view key) {
  // Tested before req so that the refusal can tell a null from a missing key; both fail.
  if (!record.has(key)) {
    return fail(refusal(record, key, is_present_null(record, key) ? "null" : "missing"));
  }
  return record.req(key);
}

Result<std::string> required_text(const json::Record& record, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(auto v, required(record, key));
  return v.as_string();
}

Result<std::uint64_t> required_u64(const json::Record& record, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(auto v, required(record, key));
  return v.as_u64();
}

Result<std::uint32_t> required_u32(const json::Record& record, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(auto v, required(record, key));
  return v.as_u32();
}

Result<bool> required_bool(const json::Record& record, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(auto v, required(record, key));
  return v.as_bool();
}

Result<json::Record> required_record(const json::Record& record, std::string_view key) {
  KELVO_ASSIGN_OR_RETURN(auto v, required(record, key));
  return v.as_record();
}

Result<std::optional<std::string>> optional_text(const json::Record& record,
                                                 std::string_view key) {
  // Three outcomes follow: a failure, a success holding nothing, and a success holding text.
  // Callers check the Result first and the optional second; a number under this key is a failure,
  // not an absence.
  auto v = record.opt(key);
  if (!v) return std::optional<std::string>{};
  KELVO_ASSIGN_OR_RETURN(auto text, v->as_string());
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::uint64_t>> optional_u64(const json::Record& record,
                                                  std::string_view key) {
  auto v = record.opt(key);
  if (!v) return std::optional<std::uint64_t>{};
  KELVO_ASSIGN_OR_RETURN(auto n, v->as_u64());
  return std::optional<std::uint64_t>(n);
}

Result<std::optional<bool>> optional_bool(const json::Record& record, std::string_view key) {
  auto v = record.opt(key);
  if (!v) return std::optional<bool>{};
  KELVO_ASSIGN_OR_RETURN(auto b, v->as_bool());
  return std::optional<bool>(b);
}

Result<std::optional<json::Record>> optional_record(const json::Record& record,
                                                    std::string_view key) {
  auto v = record.opt(key);
  if (!v) return std::optional<json::Record>{};
  KELVO_ASSIGN_OR_RETURN(auto rec, v->as_record());
  return std::optional<json::Record>(std::move(rec));
}

Result<std::string> text_or_empty(const json::Record& record, std::string_view key) {
  // Has to come before opt, which by the presence rules gives nothing for null as well as for a
  // missing key; without this line a null would pass as empty text.
  if (is_present_null(record, key)) return fail(refusal(record, key, "null"));
  auto v = record.opt(key);
  if (!v) return std::string{};
  return v->as_string();
}

Result<std::vector<json::Value>> list_or_empty(const json::Record& record, std::string_view key) {
  if (is_present_null(record, key)) return fail(refusal(record, key, "null"));
  auto v = record.opt(key);
  if (!v) return std::vector<json::Value>{};
  return v->as_array();
}

Result<std::vector<std::pair<std::string, json::Value>>> map_or_empty(const json::Record& record,
                                                                      std::string_view key) {
  if (is_present_null(record, key)) return fail(refusal(record, key, "null"));
  auto v = record.opt(key);
  // A missing key gives no pairs, the same as `{}`. The result is a vector of pairs, so finding
  // one key means a search or building a map.
  if (!v) return std::vector<std::pair<std::string, json::Value>>{};
  return v->as_map();
}

Result<json::Document> parse_document(std::string_view bytes, std::size_t max_bytes) {
  json::Limits limits;
  limits.max_bytes = max_bytes;
  // Documents nested 128 levels deep or more are refused; 127 pass.
  limits.max_depth = 127;
  return json::parse(bytes, limits);
}

// Inside `detail` an unqualified call finds this function ahead of the one with the same name in
// kelvo::gamefiles.
Error refused_as(std::string_view sentence, const Error& reader_error) {
  Error e{std::string(sentence)};
  e.add_context(reader_error.describe());
  return e;
}

}  // namespace kelvo::gamefiles::detail
