/*
 * Gives the sign-in steps one way to build a JSON request, send it, sort its failures and parse
 * its answer. call_service hands back refusals as ordinary responses, so a step must check the
 * status itself, turn a bad one into an error with status_failure, and call parse_answer for the
 * rest. The step text is passed along so that each error detail names the call.
 */
#include "auth/service.hpp"

#include <fmt/format.h>

#include "core/url.hpp"

namespace kelvo::auth {

namespace {
// Sign-in answers are small; a cap keeps a confused service from filling memory.
constexpr std::uint64_t kMaxAnswerBytes = 1024u * 1024u;
}  // namespace

std::vector<std::string> host_of(std::string_view endpoint_url) {
  auto u = url::parse(endpoint_url);
  // An address that does not parse gives an empty list and no error of its own.
  if (!u.has_value()) return {};
  return {u->host};
}

Result<http::Response> call_service(const http::Client& client, http::Request request,
                                    std::string_view step) {
  request.accept_any_status = true;
  request.redirects.max_hops = 0;
  // Only lowers the limit: a request asking for 2 MiB gets 1 MiB, one asking for 64 KiB keeps it.
  if (request.max_body_bytes > kMaxAnswerBytes) request.max_body_bytes = kMaxAnswerBytes;
  auto r = client.send(request);
  if (r.has_value()) return std::move(*r);
  const auto& e = r.error();
  auto detail = fmt::format("{}: {}", step, e.describe());
  if (e.kind == http::Failure::unreachable) return auth_fail(AuthErrorKind::service_unavailable, detail);
  // Matches status_failure, so a 503 or 429 is reported as a passing outage whichever way it
  // arrives.
  if (e.kind == http::Failure::bad_status && (e.status >= 500 || e.status == 429))
    return auth_fail(AuthErrorKind::service_unavailable, detail);
  return auth_fail(AuthErrorKind::invalid_answer, detail);
}

Error status_failure(const http::Response& response, AuthErrorKind refused, std::string_view step) {
  auto detail = fmt::format("{} answered HTTP {}", step, response.status);
  // Tested before the fall-through, or a rate limit would look like a refused sign-in: 429 gives
  // service_unavailable, 302 invalid_answer and 401 the caller's `refused`.
  if (response.status >= 500 || response.status == 429)
    return AuthError{AuthErrorKind::service_unavailable, detail}.to_error();
  if (response.status >= 300 && response.status < 400)
    return AuthError{AuthErrorKind::invalid_answer, detail}.to_error();
  return AuthError{refused, detail}.to_error();
}

Result<json::Document> parse_answer(const http::Response& response, std::string_view step) {
  auto doc = json::parse(response.body);
  if (!doc.has_value())
    // The parser's own text may quote the body, which can hold a token.
    return auth_fail(AuthErrorKind::invalid_answer, fmt::format("{} answered no JSON", step));
  return doc;
}

http::Request json_post(std::string url, const json::Json& body, std::vector<std::string> trusted) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = json::to_compact(body);
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.trusted_hosts = std::move(trusted);
  return req;
}

}  // namespace kelvo::auth
