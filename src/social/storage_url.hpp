#pragma once
// What every social request shares: the check of a social backend address
// (https on a host under the hosted domain), the HTTP status as messages
// write it, and the sentence for a storage refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/url.hpp"

namespace kelvo::social {

// The two buckets a chat attachment may live in, in the order they are tried.
inline constexpr std::string_view kChatBucket = "chat-attachments";
inline constexpr std::string_view kCodeBucket = "modpack-codes";

// "404 Not Found"; "299 <unknown status code>" for a code without a phrase.
std::string status_text(long status);

// True when `host` (any case) ends with "." and the hosted domain, with a
// label in front.
bool is_approved_host(std::string_view host);

// `text` without control characters (U+0000–U+001F, U+007F–U+009F), cut to
// its first `max_chars` characters; ill-formed UTF-8 is replaced first.
std::string clean_service_text(std::string_view text, std::size_t max_chars = 220);

// A signed storage address for `operation` ("upload/sign" or "sign") under
// one of the two buckets, or the sentence that refuses it.
Result<url::Url> check_social_storage_url(std::string_view address, std::string_view operation);

// Refuses a storage address (already checked by check_social_storage_url)
// that is not on the project of `configured_backend` (the setting
// `socialBackendUrl`): another project under the hosted domain is not ours.
// No setting refuses every address.
Status check_configured_project(const url::Url& address, const std::optional<std::string>& configured_backend);

// True when the address's query holds a pair named exactly "token"
// (form-decoded names).
bool has_token_parameter(const url::Url& address);

// "Storage returned HTTP 413 Payload Too Large: <text>." style sentence.
std::string describe_social_storage_error(long status, std::string_view body);

}  // namespace kelvo::social
