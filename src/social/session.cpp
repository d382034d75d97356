/*
 * Signs up for an anonymous session with one POST and keeps a session's text in an encrypted file.
 * Sign-up runs from the address check through the request to the two tokens, which go back to the
 * caller and are not written to disk here. Saving checks the payload before it encrypts and
 * loading repeats that check after it decrypts, so both sides keep the same rules. The functions
 * share no state: the caller passes the file path in, and resolve_social_session_path gives the
 * one for its protocol.
 */
#include "social/session.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/protect.hpp"
#include "social/storage_url.hpp"

namespace kelvo::social {

namespace stdfs = std::filesystem;

namespace {

// The two tokens of a sign-up answer or a stored payload; other members are
// ignored, a repeated member makes it unreadable.
std::optional<SocialAuthTokens> read_tokens(std::string_view text) {
  auto doc = json::parse(text, json::Limits{.max_bytes = 1024 * 1024});
  if (!doc.has_value()) return std::nullopt;
  auto rec = doc->root().as_record();
  // With two members of the same name it would be unclear which token counts, so the whole text is
  // refused instead of picking one.
  if (!rec.has_value() || !doc->root().repeated_names().empty()) return std::nullopt;
  // Blank values are not tested here: callers do that with blank(), which lets them tell an
  // invalid session from an incomplete one.
  auto access = rec->req_string("access_token");
  auto refresh = rec->req_string("refresh_token");
  if (!access.has_value() || !refresh.has_value()) return std::nullopt;
  return SocialAuthTokens{*access, *refresh};
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

Result<std::string> check_social_service_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.has_value()) return fail("The Social service URL is invalid.");
  if (parsed->scheme != "https") return fail("Kelvo Social requires secure HTTPS.");
  if (parsed->host.empty() || !is_approved_host(parsed->host))
    return fail("The Social destination is not an approved Supabase host.");
  // Scheme, host and port stay; user information is refused by the client.
  std::string out = "https://" + parsed->host;
  // Port 0 adds nothing, which leaves https on its default port.
  if (parsed->port != 0) out += ":" + std::to_string(parsed->port);
  return out + "/auth/v1/signup";
}

std::string describe_social_auth_error(long status, std::string_view body) {
  std::string message;
  auto doc = json::parse(body);
  if (doc.has_value() && doc->root().is_object()) {
    auto members = doc->root().as_map();
    if (members.has_value()) {
      // The keys are the outer loop, so their order decides and not the order in the body:
      // {"error":"x","msg":"Bad"} with status 422 gives "Kelvo Social authentication failed: Bad
      // (HTTP 422 Unprocessable Entity)."
      for (std::string_view key : {"msg", "message", "error_description", "error", "code"}) {
        bool found = false;
        // The first member of that name that is a string.
        for (const auto& [name, value] : *members) {
          if (name != key || !value.is_string()) continue;
          if (auto s = value.as_string(); s.has_value()) {
            message = *s;
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
  }
  // The text comes from the service, so control characters are dropped and its length is capped
  // before it goes into a message. A body that is not a JSON object leaves it empty, and the
  // sentence then carries the status alone.
  const std::string cleaned = clean_service_text(message);
  if (!cleaned.empty())
    return "Kelvo Social authentication failed: " + cleaned + " (HTTP " + status_text(status) + ").";
  return "Kelvo Social authentication returned HTTP " + status_text(status) + ".";
}

Result<SocialAuthTokens> create_social_auth_session(const http::Client& client, std::string_view supabase_url,
                                                    std::string_view api_key) {
  // Trimmed because the key goes into two headers, where a pasted space or line break would not
  // belong.
  const std::string key(text::trim(api_key));
  if (key.empty()) return fail("The Supabase publishable key is missing.");
  KELVO_ASSIGN_OR_RETURN(auto address, check_social_service_url(supabase_url));
  // The address is parsed again to get its host, so the trusted host is taken from the very text
  // that is requested.
  auto target = url::parse(address);
  if (!target.has_value()) return fail("The Social service URL is invalid.");

  http::Request req;
  req.method = "POST";
  req.url = address;
  req.trusted_hosts = {target->host};
  req.headers = {{"apikey", key}, {"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
  json::Json body = json::Json::object();
  body["data"] = json::Json::object();
  body["gotrue_meta_security"] = json::Json{{"captcha_token", nullptr}};
  req.body = json::to_compact(body);
  // Refusals must come back as responses, since the code below reads their status and body to
  // choose a sentence.
  req.accept_any_status = true;
  req.max_body_bytes = 1024 * 1024;
  auto res = client.send(req);
  if (!res.has_value()) {
    const auto kind = res.error().kind;
    if (kind == http::Failure::unreachable || kind == http::Failure::untrusted)
      return fail("Kelvo Social could not reach the sign-in service.");
    return fail("Kelvo Social returned an unreadable response.");
  }
  const long status = res->status;
  if (status >= 200 && status <= 299) {
    auto tokens = read_tokens(res->body);
    if (!tokens) return fail("Kelvo Social returned an invalid session.");
    if (blank(tokens->access_token) || blank(tokens->refresh_token))
      return fail("Kelvo Social returned an incomplete session.");
    return *tokens;
  }
  // Tested before the general sentence. The body is repaired to valid UTF-8 and lowercased first,
  // so "Anonymous sign-ins are disabled" matches whatever its case.
  if (status == 400 && text::ascii_lower(text::lossy_utf8(res->body)).find("anonymous") != std::string::npos)
    return fail("Anonymous Social sign-in is disabled in Supabase.");
  if (status == 429) return fail("Kelvo Social sign-in rate limit reached.");
  return fail(describe_social_auth_error(status, res->body));
}

// A missing protocol compares unequal to 2, so it gets ".social-session.bin" as well.
Result<stdfs::path> resolve_social_session_path(std::optional<std::uint32_t> protocol) {
  auto folder = platform::launcher_roaming_folder();
  if (!folder.has_value()) return fail("Windows secure Social storage is unavailable.");
  return *folder / (protocol == 2u ? ".social-session-v2.bin" : ".social-session.bin");
}

// The size is tested before parsing: 65536 bytes pass and 65537 are refused.
Status check_social_session_payload(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxSessionPayloadBytes) return fail("The Social session payload is invalid.");
  auto tokens = read_tokens(payload);
  if (!tokens) return fail("The Social session payload is invalid.");
  if (blank(tokens->access_token) || blank(tokens->refresh_token))
    return fail("The Social session payload is incomplete.");
  return ok();
}

Result<std::optional<std::string>> load_social_session_file(const stdfs::path& path) {
  // The protected payload is a little larger than the payload itself.
  auto bytes = fs::read_capped(path, kMaxSessionPayloadBytes + 4096);
  if (!bytes.has_value()) {
    // A missing file is a success with an empty optional, so the caller can tell "nothing saved"
    // from a session that exists but cannot be used.
    if (bytes.error().kind == fs::ReadFailure::missing) return std::optional<std::string>();
    return fail("The saved Social session could not be read.");
  }
  auto plain = platform::unprotect_with_dpapi(*bytes);
  if (!plain.has_value()) return fail("The saved Social session could not be decrypted.");
  if (!text::is_valid_utf8(*plain)) return fail("The saved Social session is invalid.");
  // Decrypting proves nothing about the contents, so the payload must pass the same check as on
  // saving.
  KELVO_TRY(check_social_session_payload(*plain));
  return std::optional<std::string>(std::move(*plain));
}

// The checks and the encryption come before the write, so a refused payload leaves the stored
// session as it was.
Status save_social_session_file(const stdfs::path& path, std::string_view payload) {
  KELVO_TRY(check_social_session_payload(payload));
  auto protected_bytes = platform::protect_with_dpapi(payload);
  if (!protected_bytes.has_value()) return fail("The Social session could not be encrypted.");
  if (!path.has_parent_path() || path.parent_path().empty()) return fail("The Social session path is invalid.");
  if (!platform::ensure_private_folder(path.parent_path()).has_value())
    return fail("The Social session folder could not be created.");
  // The synced temporary is renamed over the old file and the folder synced:
  // the old session stays readable until the new one is in place, so a
  // failure never leaves the user without their only credential.
  if (!fs::write_atomic(path, *protected_bytes, stdfs::perms::owner_read | stdfs::perms::owner_write).has_value())
    return fail("The Social session could not be saved.");
  return ok();
}

// Removing a file that is already gone succeeds, so clearing twice is harmless.
Status remove_social_session_file(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail("The saved Social session could not be removed.");
  // Syncing the folder makes the removal itself last through a crash; its outcome does not change
  // the answer.
  if (path.has_parent_path()) fs::sync_folder(path.parent_path());
  return ok();
}

}  // namespace kelvo::social
