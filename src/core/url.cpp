/*
 * Turns address text into Url records and checks them, and encodes and decodes percent escapes.
 * parse, parse_as_browser and resolve all end in from_view, so each record has passed the same
 * checks on host and port and has its scheme and host in lower case. parse_as_browser only
 * rewrites the text before handing it to parse. The host checks compare those lower-case fields,
 * so they expect a Url built here rather than filled in by hand. Failures come back as sentences,
 * and where they quote the address it goes through shown.
 */
#include "core/url.hpp"

#include <algorithm>

#include <boost/url.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace kelvo::url {

namespace {

namespace bu = boost::urls;

// Addresses can carry tokens in their query; show only a bounded, printable
// prefix in sentences.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 200)) out += (c < 0x21 || c >= 0x7F) ? '?' : static_cast<char>(c);
  if (s.size() > 200) out += "...";
  return out;
}

bool has_space_or_control(std::string_view s) {
  // Taken as unsigned, bytes from 0x80 up pass here; as signed char they would be negative and
  // count as controls.
  return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// Turns a parsed absolute URL into our record: scheme and host lower case,
// fragment dropped (it is never sent), everything else as given.
Result<Url> from_view(bu::url_view view, std::string_view original) {
  try {
    // Works on its own copy, so the changes below leave the caller's text alone and the record can
    // outlive it.
    bu::url u(view);
    u.normalize_scheme();
    std::optional<std::string> fragment;
    if (u.has_fragment()) fragment = std::string(u.encoded_fragment());
    u.remove_fragment();
    if (!u.has_authority() || u.encoded_host().empty())
      return fail(fmt::format("The address \"{}\" has no host.", shown(original)));
    // A percent-encoded host name can hide what the check compares against.
    if (u.host_type() == bu::host_type::name && u.encoded_host().contains('%'))
      return fail(fmt::format("The address \"{}\" has an encoded host name, which is refused.", shown(original)));
    Url out;
    out.scheme = text::ascii_lower(u.scheme());
    if (u.host_type() == bu::host_type::name) {
      out.host = text::ascii_lower(u.encoded_host());
      // Writes the lower-case name back, so that text, which is what gets requested, carries the
      // very host the checks compare.
      u.set_encoded_host(out.host);
    } else {
      out.host = text::ascii_lower(u.encoded_host_address());
    }
    if (u.has_port()) {
      auto p = u.port();
      if (!p.empty()) {
        // The length test comes first, so stoul sees at most five digits and cannot overflow:
        // 65535 passes, 65536 is refused.
        if (p.size() > 5 || std::stoul(std::string(p)) > 65535)
          return fail(fmt::format("The address \"{}\" has a port out of range.", shown(original)));
        out.port = static_cast<std::uint16_t>(std::stoul(std::string(p)));
      }
    }
    out.has_userinfo = u.has_userinfo();
    out.path = std::string(u.encoded_path());
    out.query = u.has_query() ? std::string(u.encoded_query()) : std::string();
    out.text = std::string(u.buffer());
    out.fragment = std::move(fragment);
    return out;
  } catch (const std::exception&) {
    return fail(fmt::format("The address \"{}\" is not a valid URL.", shown(original)));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

void encode_into(std::string& out, std::string_view s, bool space_as_plus) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Unsigned so that c >> 4 is an index from 0 to 15 also for bytes from 0x80 up: the bytes C3 A9
  // become %C3%A9.
  for (unsigned char c : s) {
    if (is_unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
}

std::string join_params(const Params& params, bool space_as_plus) {
  std::string out;
  for (const auto& [k, v] : params) {
    // Even a pair of empty strings leaves '=' in out, so out is empty before the first pair only.
    if (!out.empty()) out += '&';
    encode_into(out, k, space_as_plus);
    out += '=';
    encode_into(out, v, space_as_plus);
  }
  return out;
}

// Whether a byte of the path, query or fragment stands as it is. A browser
// encodes spaces, controls, quotes, angle brackets, back quotes, braces and
// bytes beyond ASCII (and ' in a query); the few more that the strict
// grammar has no place for (| ^ [ ] \ after the host, # in a fragment) are
// encoded too, which names the same resource.
bool stands_as_is(unsigned char c, bool in_query) {
  if (is_unreserved(c)) return true;
  switch (c) {
    case '!': case '$': case '&': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
    case ':': case '@': case '/':
      return true;
    case '\'':
      return !in_query;
    case '?':
      return true;  // only reached inside a query or fragment
    default:
      return false;
  }
}

// The address with what a browser would encode encoded, so that the strict
// parser reads the same address a browser would open.
std::string browser_encoded(std::string_view text) {
  auto is_outer = [](unsigned char c) { return c <= 0x20; };
  while (!text.empty() && is_outer(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_outer(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') clean += c;

  // Scheme and host are left to the strict parser as they are.
  std::size_t at = 0;
  if (const auto sep = clean.find("://"); sep != std::string::npos) {
    // The backslash also ends the host, as the loop below reads it as '/'. Without "://", `at`
    // stays 0 and the whole text is treated as a path.
    at = clean.find_first_of("/\\?#", sep + 3);
    if (at == std::string::npos) at = clean.size();
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out = clean.substr(0, at);
  enum class Part { path, query, fragment } part = Part::path;
  // The part moves forward only, from path to query to fragment, so a '?' in a fragment or a
  // second one in a query stands as it is, while a second '#' becomes %23. For example, /x y?q='z'
  // becomes /x%20y?q=%27z%27.
  for (std::size_t i = at; i < clean.size(); ++i) {
    const auto c = static_cast<unsigned char>(clean[i]);
    if (part == Part::path && c == '\\') {
      out += '/';
      continue;
    }
    if (part == Part::path && c == '?') {
      part = Part::query;
      out += '?';
      continue;
    }
    if (part != Part::fragment && c == '#') {
      part = Part::fragment;
      out += '#';
      continue;
    }
    // Only the '%' of an escape is let through here; its two digits follow as ordinary characters.
    // So %41 stays, while %zz becomes %25zz and a final lone '%' becomes %25.
    const bool escape = c == '%' && i + 2 < clean.size() && hex_value(clean[i + 1]) >= 0 && hex_value(clean[i + 2]) >= 0;
    if (escape || (c != '%' && stands_as_is(c, part == Part::query))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

}  // namespace

Result<Url> parse_as_browser(std::string_view text) { return parse(browser_encoded(text)); }

std::string text_with_fragment(const Url& u) { return u.fragment ? u.text + "#" + *u.fragment : u.text; }

Result<Url> parse(std::string_view text) {
  if (text.empty()) return fail("The address is empty.");
  if (has_space_or_control(text))
    return fail(fmt::format("The address \"{}\" contains white space or control characters.", shown(text)));
  auto r = bu::parse_absolute_uri(bu::string_view(text.data(), text.size()));
  if (!r.has_value()) {
    // An absolute URI grammar has no fragment; accept one and drop it.
    auto ref = bu::parse_uri(bu::string_view(text.data(), text.size()));
    if (!ref.has_value()) return fail(fmt::format("The address \"{}\" is not a valid absolute URL.", shown(text)));
    return from_view(*ref, text);
  }
  return from_view(*r, text);
}

Result<Url> resolve(const Url& base, std::string_view location) {
  if (location.empty()) return fail("The redirect has an empty location.");
  if (has_space_or_control(location))
    return fail(fmt::format("The redirect location \"{}\" contains white space or control characters.",
                            shown(location)));
  // A base whose text does not parse fails here too. A relative location takes its missing parts
  // from base: c against a path of /a/b gives /a/c. The fragment comes from location alone.
  auto b = bu::parse_uri(bu::string_view(base.text.data(), base.text.size()));
  auto ref = bu::parse_uri_reference(bu::string_view(location.data(), location.size()));
  if (!b.has_value() || !ref.has_value())
    return fail(fmt::format("The redirect location \"{}\" is not a valid URL.", shown(location)));
  try {
    bu::url dest;
    auto rr = bu::resolve(*b, *ref, dest);
    if (!rr.has_value())
      return fail(fmt::format("The redirect location \"{}\" could not be resolved.", shown(location)));
    return from_view(dest, location);
  } catch (const std::exception&) {
    return fail(fmt::format("The redirect location \"{}\" could not be resolved.", shown(location)));
  }
}

bool is_trusted_https(const Url& u, std::span<const std::string> hosts) {
  if (u.scheme != "https" || u.has_userinfo || u.host.empty()) return false;
  // 0 is how Url records an absent port, which for https means 443.
  if (u.port != 0 && u.port != 443) return false;
  return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return text::ascii_lower(h) == u.host; });
}

bool is_https_below(const Url& u, std::span<const std::string> domains) {
  if (u.scheme != "https" || u.has_userinfo || u.host.empty()) return false;
  if (u.port != 0 && u.port != 443) return false;
  return std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
    // The leading dot makes the match start at a label boundary: for b.c, the host a.b.c matches
    // and xb.c does not.
    const std::string suffix = "." + text::ascii_lower(d);
    // An empty entry would leave just "." as the suffix, so it is skipped; the strict size test
    // keeps out a host that is the suffix alone.
    return d.size() > 0 && u.host.size() > suffix.size() && u.host.ends_with(suffix);
  });
}

Result<Url> parse_trusted_https(std::string_view text, std::span<const std::string> hosts) {
  KELVO_ASSIGN_OR_RETURN(auto u, parse(text));
  if (is_trusted_https(u, hosts)) return u;
  // These tests repeat the conditions of is_trusted_https to pick the sentence, so a condition
  // added there needs one here, or the host gets the blame. This sentence leaves out the address,
  // whose text would contain the password.
  if (u.has_userinfo) return fail("The address carries a user name or password, which is refused.");
  if (u.scheme != "https") return fail(fmt::format("The address \"{}\" is not https.", shown(u.text)));
  if (u.port != 0 && u.port != 443)
    return fail(fmt::format("The address \"{}\" uses port {}, which is not trusted.", shown(u.text), u.port));
  return fail(fmt::format("The address \"{}\" is not on a trusted host.", shown(u.text)));
}

std::string percent_encode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  encode_into(out, s, false);
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Decoded bytes are not read again, so %2541 gives %41. A '+' is left alone, and the
        // result may hold NUL or ill-formed UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The pair "a b" and "1&2" gives a+b=1%262 here and a%20b=1%262 from query_encode.
std::string form_encode(const Params& params) { return join_params(params, true); }
std::string query_encode(const Params& params) { return join_params(params, false); }

}  // namespace kelvo::url
