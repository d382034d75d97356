/*
 * Reads and writes the JSON record of an instance. Reading has three outcomes: a version, nothing
 * when the record pins none for the asked game and loader, and an error when the file is unusable.
 * Writing builds the text in serialize_instance_record and replaces the file atomically, so a
 * reader does not meet a half-written record.
 */
#include "instances/instance_record.hpp"

#include <algorithm>
#include <cstdint>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// Bounds both the file read and the JSON parser, so a file that passes the first is not refused
// for its size by the second.
constexpr std::uint64_t kRecordCap = 16u * 1024u * 1024u;

bool is_loader_version_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

Result<std::optional<std::string>> read_instance_loader_version(const stdfs::path& record,
                                                                std::string_view game_version,
                                                                std::string_view loader) {
  std::error_code ec;
  (void)stdfs::status(record, ec);
  // status follows links, so a link to nowhere counts as no record, like a missing file.
  if (ec) return std::optional<std::string>{};

  auto bytes = fs::read_capped(record, kRecordCap);
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("The profile metadata is too large.");
    return fail("The profile metadata could not be read.");
  }
  json::Limits limits;
  limits.max_bytes = kRecordCap;
  auto doc = json::parse(*bytes, limits);
  if (!doc.has_value()) return fail("The profile metadata is invalid.");
  const json::Value root = doc->root();
  // Valid JSON of another kind, such as an array, pins nothing; text that does not parse is an
  // error above.
  if (!root.is_object()) return std::optional<std::string>{};
  auto record_value = root.as_record();
  if (!record_value.has_value()) return fail("The profile metadata is invalid.");

  // Loose members: one of another type means the record pins nothing.
  const auto record_game = record_value->loose_string("gameVersion");
  const auto record_loader = record_value->loose_string("loader");
  // Game and loader are compared before the version is looked at, so a malformed version in a
  // record for another loader is no error. A record with "1.20.1" and "Forge" answers a request
  // for "1.20.1" and "forge", but not one for "1.20".
  if (!record_game || *record_game != game_version) return std::optional<std::string>{};
  if (!record_loader || !text::ascii_iequals(*record_loader, loader)) return std::optional<std::string>{};
  const auto version = record_value->loose_string("loaderVersion");
  if (!version) return std::optional<std::string>{};
  // "47.3.0" passes; "47.3.0+1" and "47.3.0-Beta" fail, for the plus sign and the capital letter.
  if (version->empty() || version->size() > 100 ||
      !std::all_of(version->begin(), version->end(), is_loader_version_char))
    return fail("The profile has an invalid loader version.");
  return version;
}

std::string serialize_instance_record(const InstanceRecord& record) {
  json::Json out = json::Json::object();
  out["name"] = record.name;
  out["version"] = record.version;
  out["gameVersion"] = record.gameVersion;
  out["loader"] = record.loader;
  if (record.loaderVersion) out["loaderVersion"] = *record.loaderVersion;
  out["provider"] = record.provider;
  return json::to_pretty(out);
}

Status write_instance_record(const stdfs::path& folder, const InstanceRecord& record) {
  auto written = fs::write_atomic(folder / kInstanceRecordFile, serialize_instance_record(record));
  if (!written.has_value()) {
    Error e("The instance metadata could not be saved.");
    // The user's sentence stays the message, and the cause from the file layer travels along as
    // context.
    e.add_context(written.error().describe());
    return std::unexpected(std::move(e));
  }
  return ok();
}

}  // namespace kelvo::instances
