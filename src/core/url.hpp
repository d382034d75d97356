#pragma once
// The one URL parser (Boost.URL), used both for the trusted-host check and
// for the request itself so the two can never disagree.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kelvo::url {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case, no brackets
  std::uint16_t port = 0;  // 0 when absent
  std::string path;    // encoded, as given
  std::string query;   // encoded, without '?'
  std::string text;    // the normalised whole, what is requested
  bool has_userinfo = false;
  // Encoded, without '#'; never part of `text` (a fragment is not sent),
  // kept for addresses that are opened in a browser.
  std::optional<std::string> fragment{};
};

// Parses an absolute URL. Refuses relative references, empty hosts, NUL and
// white space.
Result<Url> parse(std::string_view text);

// Parses an address as a browser takes it from its address bar: spaces and
// controls around it dropped, tabs and line breaks inside removed, a
// backslash before the query read as '/', and what a browser
// percent-encodes encoded (spaces, quotes, angle brackets, back quotes and
// braces, a '%' that starts no escape, bytes beyond ASCII), each part by its
// own set; the fragment is kept. Scheme and host follow `parse`'s rules
// unchanged: an encoded or non-ASCII host is still refused.
Result<Url> parse_as_browser(std::string_view text);

// The address with its fragment, as a browser is given it to open.
std::string text_with_fragment(const Url& u);

// Resolves a redirect `location` against `base`.
Result<Url> resolve(const Url& base, std::string_view location);

// True when the URL is https, has no user info, no explicit port other than
// 443, and its host equals one of `hosts` exactly (case-insensitive).
bool is_trusted_https(const Url& u, std::span<const std::string> hosts);
// The same rules for hosts below `domains`: the host ends with a dot and one
// of them (any depth of labels); a bare domain is not below itself.
bool is_https_below(const Url& u, std::span<const std::string> domains);
Result<Url> parse_trusted_https(std::string_view text, std::span<const std::string> hosts);

using Params = std::vector<std::pair<std::string, std::string>>;
// RFC 3986 unreserved characters kept, everything else %XX (upper case).
std::string percent_encode(std::string_view s);
std::string percent_decode(std::string_view s);
// application/x-www-form-urlencoded: space as '+', the rest as percent_encode.
std::string form_encode(const Params& params);
// A query string: name=value pairs with percent_encode, joined by '&'.
std::string query_encode(const Params& params);

}  // namespace kelvo::url
