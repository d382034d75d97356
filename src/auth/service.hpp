#pragma once
// How every step of the sign-in chain talks to its service: one request
// without redirects to a trusted host, the answer read whatever its status,
// and the transport failures classified into the sign-in kinds.

#include <string>
#include <string_view>
#include <vector>

#include "auth/errors.hpp"
#include "core/http.hpp"
#include "core/json.hpp"

namespace kelvo::auth {

// The host of an endpoint address, for the trusted-host list.
std::vector<std::string> host_of(std::string_view endpoint_url);

// Sends `request` (accepting any status). Unreachable → service_unavailable;
// any other transport failure → invalid_answer. `step` names the call in the
// error's detail ("the Xbox Live user authentication").
Result<http::Response> call_service(const http::Client& client, http::Request request,
                                    std::string_view step);

// For a non-2xx status: 5xx and 429 → service_unavailable, a redirect →
// invalid_answer, every other status → `refused`.
Error status_failure(const http::Response& response, AuthErrorKind refused, std::string_view step);

// Parses a 2xx body strictly; failure → invalid_answer.
Result<json::Document> parse_answer(const http::Response& response, std::string_view step);

// A JSON POST request (Content-Type and Accept application/json).
http::Request json_post(std::string url, const json::Json& body, std::vector<std::string> trusted);

}  // namespace kelvo::auth
