/*
 * Decides whether a storage address may be used and words the service's refusals for messages.
 * check_social_storage_url resolves the path, then tests scheme, host and bucket, and its result
 * is the address to hand on. check_configured_project must come after it, because it compares only
 * host and port with the configured project. The host test, the status text and the text cleaning
 * also serve the session sign-up, and nothing but a constant table is kept between calls.
 */
#include "social/storage_url.hpp"

#include <algorithm>
#include <map>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/endpoints.hpp"
#include "core/text.hpp"

namespace kelvo::social {

std::string status_text(long status) {
  // Built once, on the first call, and only read afterwards, so concurrent lookups need no lock.
  static const std::map<long, std::string_view> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"}};
  auto it = phrases.find(status);
  return std::to_string(status) + " " + std::string(it == phrases.end() ? "<unknown status code>" : it->second);
}

bool is_approved_host(std::string_view host) {
  const std::string lower = text::ascii_lower(host);
  const std::string suffix = "." + text::ascii_lower(endpoints::current().social_hosted_domain);
  // The leading dot keeps the match on a label boundary and the size test demands something before
  // it. With the domain d.test, "a.d.test" passes, while "d.test", ".d.test" and "xd.test" do not.
  return lower.size() > suffix.size() && lower.ends_with(suffix);
}

std::string clean_service_text(std::string_view input, std::size_t max_chars) {
  const std::string valid = text::lossy_utf8(input);
  std::string out;
  std::size_t kept = 0;
  std::size_t pos = 0;
  // The limit counts characters, not bytes, so a multi-byte character is never cut in half.
  while (pos < valid.size() && kept < max_chars) {
    const char32_t c = text::next_scalar(valid, pos);
    // Skipped characters do not use up the limit and leave no space behind: "a\nbc" with a limit
    // of 2 gives "ab".
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    text::append_scalar(out, c);
    ++kept;
  }
  return out;
}

namespace {

// The address with its dot segments resolved (also percent-encoded ones), as
// WHATWG parsing and curl both send it, so the bucket check sees the path
// that is requested.
Result<url::Url> parse_resolved(std::string_view address) {
  auto first = url::parse(address);
  if (!first.has_value()) return first;
  try {
    auto view = boost::urls::parse_uri(first->text);
    if (!view) return fail("The storage URL is invalid.");
    boost::urls::url u(*view);
    // Without this step, ".../sign/chat-attachments/../other/x" would pass the prefix test
    // although it leads to ".../sign/other/x".
    u.normalize_path();
    // Parsed again so that the returned path is the resolved one, not the path of the first parse.
    return url::parse(u.buffer());
  } catch (const std::exception&) {
    return fail("The storage URL is invalid.");
  }
}

}  // namespace

// Returns the resolved address, which can differ from the text passed in; the checks hold for the
// returned one.
Result<url::Url> check_social_storage_url(std::string_view address, std::string_view operation) {
  auto parsed = parse_resolved(address);
  if (!parsed.has_value()) return fail("The storage URL is invalid.");
  if (parsed->scheme != "https") return fail("Chat attachments require secure HTTPS storage.");
  if (parsed->host.empty() || !is_approved_host(parsed->host))
    return fail("The storage destination is not an approved Supabase host.");
  for (std::string_view bucket : {kChatBucket, kCodeBucket}) {
    // The closing slash makes the bucket name match whole: "chat-attachments-old" does not pass as
    // "chat-attachments".
    const std::string prefix = "/storage/v1/object/" + std::string(operation) + "/" + std::string(bucket) + "/";
    if (parsed->path.starts_with(prefix)) return parsed;
  }
  return fail("The storage URL does not target approved Kelvo attachments.");
}

Status check_configured_project(const url::Url& address, const std::optional<std::string>& configured_backend) {
  if (!configured_backend || text::trim(*configured_backend).empty()) return fail("Kelvo Social is not configured.");
  auto project = url::parse(text::trim(*configured_backend));
  // A setting that is present but unusable gets the same answer as none at all.
  if (!project.has_value() || project->scheme != "https" || !is_approved_host(project->host))
    return fail("Kelvo Social is not configured.");
  if (project->host != address.host || project->port != address.port)
    return fail("The storage destination is not this installation's Kelvo Social project.");
  return ok();
}

bool has_token_parameter(const url::Url& address) {
  for (auto pair : text::split(address.query, "&")) {
    const auto eq = pair.find('=');
    // Without "=", find gives npos and the whole pair is the name, so a bare "token" counts too.
    std::string name(pair.substr(0, eq));
    // Plus signs become spaces before decoding, so an encoded "%2B" still ends up as a real plus.
    // "%74oken=x" matches and "mytoken=x" does not.
    std::replace(name.begin(), name.end(), '+', ' ');
    if (url::percent_decode(name) == "token") return true;
  }
  return false;
}

std::string describe_social_storage_error(long status, std::string_view body) {
  // Unlike the sign-up sentence, this one quotes the body as it is, without looking for a JSON
  // message, cut to the default 220 characters.
  const std::string kept = clean_service_text(body);
  if (kept.empty()) return "Storage returned HTTP " + status_text(status) + ".";
  return "Storage returned HTTP " + status_text(status) + ": " + kept;
}

}  // namespace kelvo::social
