/*
 * Builds GET requests for the provider APIs and finds the CurseForge key. Nothing is sent here:
 * provider_get returns a request for the caller to send, and it adds no key, so a caller that
 * needs one resolves it and checks it with is_sendable_header_value.
 */
#include "modpacks/provider_api.hpp"

#include <cstdlib>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/launcher_settings.hpp"
#include "core/text.hpp"

namespace kelvo::modpacks {

namespace {

std::optional<std::string> usable_key(std::string_view text) {
  // Trimming only tests for blankness; the text is returned with its outer spaces.
  if (!text::is_valid_utf8(text) || text::trim(text).empty()) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::string api_host(std::string_view base) {
  auto parsed = url::parse(base);
  return parsed.has_value() ? parsed->host : std::string();
}

http::Request provider_get(std::string_view base, std::string_view path, const url::Params& query,
                           std::chrono::seconds total) {
  http::Request r;
  r.url = std::string(base) + std::string(path);
  if (!query.empty()) r.url += "?" + url::form_encode(query);
  if (auto host = api_host(base); !host.empty()) r.trusted_hosts.push_back(std::move(host));
  r.max_body_bytes = kMaxProviderAnswerBytes;
  r.total_timeout = total;
  r.connect_timeout = total;
  r.stall_timeout = total;
  r.accept_any_status = true;
  return r;
}

bool is_sendable_header_value(std::string_view value) {
  // The bytes are read as unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the < 0x20 test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::optional<std::string> resolve_curseforge_api_key(const std::filesystem::path& data_folder) {
  // getenv needs a terminated string, which a string_view does not promise.
  const std::string variable(kCurseForgeKeyVariable);
  if (const char* env = std::getenv(variable.c_str()); env != nullptr)
    if (auto key = usable_key(env)) return key;
  auto text = settings::settings_file_text(data_folder, kCurseForgeKeySetting);
  return text.has_value() ? usable_key(*text) : std::nullopt;
}

}  // namespace kelvo::modpacks
