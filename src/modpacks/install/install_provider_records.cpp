/*
 * Turns the JSON answers of the Modrinth and CurseForge lookups into plain records and writes the
 * JSON bodies of CurseForge's batch requests. Each public reader parses the body, finds the array
 * (the root itself for Modrinth, the "data" member for CurseForge) and runs a reader for one
 * element over it. Errors pass straight up from the field that caused them, so a caller gets
 * either the full list or an error, never part of a list. No state is kept between calls.
 */
#include "modpacks/install/install_provider_records.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.hpp"

namespace kelvo::modpacks {

namespace {

Result<json::Document> parse_answer(std::string_view body) {
  return json::parse(body, {.max_bytes = kPackAnswerCap});
}

// An optional member holding a record of one required text member.
Result<std::optional<std::string>> nested_text(const json::Record& rec, std::string_view key,
                                               std::string_view member) {
  // A missing "logo" is a success with no value, while a "logo" of {} is an error, because the
  // inner text is required once the record exists.
  auto value = rec.opt(key);
  if (!value) return std::optional<std::string>();
  KELVO_ASSIGN_OR_RETURN(const json::Record inner, value->as_record_of({member}));
  KELVO_ASSIGN_OR_RETURN(std::string text, inner.req_string(member));
  return std::optional<std::string>(std::move(text));
}

Result<ModrinthProjectSummary> read_modrinth_project(const json::Value& value) {
  // The names listed here decide what can be read below. A new field needs its name in this list
  // as well as its own read, since unlisted members are skipped. The other record readers follow
  // the same rule.
  KELVO_ASSIGN_OR_RETURN(const json::Record rec, value.as_record_of({"id", "title", "icon_url"}));
  ModrinthProjectSummary out;
  KELVO_ASSIGN_OR_RETURN(out.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(out.title, rec.req_string("title"));
  KELVO_ASSIGN_OR_RETURN(out.icon_url, rec.opt_string("icon_url"));
  return out;
}

Result<CurseForgeProjectSummary> read_curseforge_project(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(const json::Record rec, value.as_record_of({"id", "name", "logo", "links"}));
  CurseForgeProjectSummary out;
  KELVO_ASSIGN_OR_RETURN(out.id, rec.req_u64("id"));
  KELVO_ASSIGN_OR_RETURN(out.name, rec.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(out.logo_thumbnail, nested_text(rec, "logo", "thumbnailUrl"));
  KELVO_ASSIGN_OR_RETURN(out.website_url, nested_text(rec, "links", "websiteUrl"));
  return out;
}

Result<CurseForgeFileHash> read_file_hash(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(const json::Record rec, value.as_record_of({"value", "algo"}));
  CurseForgeFileHash out;
  KELVO_ASSIGN_OR_RETURN(out.value, rec.req_string("value"));
  // Read as 8 bits, so an algo of 300 is an error that fails the whole answer instead of wrapping
  // round to 44.
  KELVO_ASSIGN_OR_RETURN(out.algo, rec.req_u8("algo"));
  return out;
}

Result<CurseForgeDownloadFile> read_curseforge_file(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(const json::Record rec,
                         value.as_record_of({"id", "fileName", "downloadUrl", "fileLength", "hashes"}));
  CurseForgeDownloadFile out;
  KELVO_ASSIGN_OR_RETURN(out.id, rec.req_u64("id"));
  KELVO_ASSIGN_OR_RETURN(out.fileName, rec.req_string("fileName"));
  // Has to stay optional: CurseForge gives no address for some files, and requiring one would make
  // a single such file fail the whole batch.
  KELVO_ASSIGN_OR_RETURN(out.downloadUrl, rec.opt_string("downloadUrl"));
  KELVO_ASSIGN_OR_RETURN(out.fileLength, rec.req_u64("fileLength"));
  // A file without "hashes" reads as one with an empty list, and sha1() then returns nothing. The
  // decision about a file without a checksum is thus left to the caller.
  KELVO_ASSIGN_OR_RETURN(const auto hashes, rec.array_or("hashes", {}));
  KELVO_ASSIGN_OR_RETURN(out.hashes, json::read_each<CurseForgeFileHash>(hashes, read_file_hash));
  return out;
}

// {"data":[…]} with each element read by `read_one`.
template <class T, class Fn>
Result<std::vector<T>> read_data_list(std::string_view body, Fn&& read_one) {
  // Shared by both CurseForge readers, which differ only in the element type and its reader. An
  // empty "data" array is a success with an empty vector.
  KELVO_ASSIGN_OR_RETURN(const json::Document doc, parse_answer(body));
  KELVO_ASSIGN_OR_RETURN(const json::Record rec, doc.root().as_record_of({"data"}));
  KELVO_ASSIGN_OR_RETURN(const auto data, rec.req_array("data"));
  return json::read_each<T>(data, read_one);
}

std::string write_ids(std::string_view key, std::span<const std::uint64_t> ids) {
  // Doubled braces print as single ones, the first {} takes the key and the second the joined ids.
  // An empty span gives {"modIds":[]}. The key is inserted without JSON escaping, so it has to be
  // a plain word like the two passed below.
  return fmt::format(R"({{"{}":[{}]}})", key, fmt::join(ids, ","));
}

}  // namespace

// An algo 1 entry of another length is passed over and the search goes on, so a 39-character value
// followed by a 40-character one returns the second. Only the length is tested here, not whether
// the characters are hex digits.
std::optional<std::string> CurseForgeDownloadFile::sha1() const {
  for (const auto& h : hashes)
    if (h.algo == 1 && h.value.size() == 40) return h.value;
  return std::nullopt;
}

// Does not go through read_data_list because Modrinth's answer is a bare array with no "data"
// record around it.
Result<std::vector<ModrinthProjectSummary>> read_modrinth_project_summaries(std::string_view body) {
  KELVO_ASSIGN_OR_RETURN(const json::Document doc, parse_answer(body));
  KELVO_ASSIGN_OR_RETURN(const auto list, doc.root().as_array());
  return json::read_each<ModrinthProjectSummary>(list, read_modrinth_project);
}

Result<std::vector<CurseForgeProjectSummary>> read_curseforge_mods_response(std::string_view body) {
  return read_data_list<CurseForgeProjectSummary>(body, read_curseforge_project);
}

Result<std::vector<CurseForgeDownloadFile>> read_curseforge_files_response(std::string_view body) {
  return read_data_list<CurseForgeDownloadFile>(body, read_curseforge_file);
}

std::string write_curseforge_mods_request(std::span<const std::uint64_t> mod_ids) {
  return write_ids("modIds", mod_ids);
}

std::string write_curseforge_files_request(std::span<const std::uint64_t> file_ids) {
  return write_ids("fileIds", file_ids);
}

}  // namespace kelvo::modpacks
