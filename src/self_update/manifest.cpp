/*
 * Turns a JSON manifest into a struct and decides whether it may be acted on. The checks meet in
 * verify_update_manifest, which decodes the key and the signature, rebuilds the signed bytes with
 * signed_message and tests the Ed25519 signature before it looks at the version, checksum or
 * address. Nothing here keeps state between calls. Reading a manifest says nothing about who wrote
 * it, so its members count for nothing until that check has passed.
 */
#include "self_update/manifest.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <openssl/evp.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelvo::self_update {

namespace {

// Gives 0 to 63, or -1 for a character outside the alphabet. "=" also gives -1, so the decoder has
// to handle padding before it calls this.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A path segment that names the folder itself or its parent once decoded:
// ".", "..", "%2e", ".%2E" and the like.
bool is_dot_segment(std::string_view segment) {
  // The longest spelling of ".." is "%2e%2e", six characters, so anything longer is ruled out
  // without decoding. Empty segments, as before a leading slash, are not dot segments.
  if (segment.empty() || segment.size() > 6) return false;
  std::string decoded = url::percent_decode(segment);
  return decoded == "." || decoded == "..";
}

}  // namespace

// The first missing or unfit member ends the read with its error, so a caller gets a full manifest
// or none. The contents of the texts are not judged here.
Result<LauncherUpdateManifest> read_manifest(const json::Record& r) {
  LauncherUpdateManifest m;
  KELVO_ASSIGN_OR_RETURN(m.version, r.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(m.name, r.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(m.description, r.req_string("description"));
  KELVO_ASSIGN_OR_RETURN(m.publishedAt, r.req_string("publishedAt"));
  KELVO_ASSIGN_OR_RETURN(m.url, r.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(m.sha256, r.req_string("sha256"));
  KELVO_ASSIGN_OR_RETURN(m.signature, r.req_string("signature"));
  return m;
}

Result<LauncherUpdateManifest> read_manifest_value(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto record, value.as_record());
  return read_manifest(record);
}

json::Json write_manifest(const LauncherUpdateManifest& m) {
  json::Json j = json::Json::object();
  j["version"] = m.version;
  j["name"] = m.name;
  j["description"] = m.description;
  j["publishedAt"] = m.publishedAt;
  j["url"] = m.url;
  j["sha256"] = m.sha256;
  j["signature"] = m.signature;
  return j;
}

// sign_manifest and verify_update_manifest both build their bytes here. A change to the order, the
// separator or the set of members makes every signature made before it fail.
std::string signed_message(const LauncherUpdateManifest& m) {
  std::string out;
  // The 5 is for the line feeds between six parts; there is none after the last.
  out.reserve(m.version.size() + m.name.size() + m.description.size() + m.publishedAt.size() + m.url.size() +
              m.sha256.size() + 5);
  bool first = true;
  for (const std::string* part : {&m.version, &m.name, &m.description, &m.publishedAt, &m.url, &m.sha256}) {
    if (!first) out += '\n';
    first = false;
    out += *part;
  }
  return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  // Past this line the text has at least four characters, so looking at the second last one below
  // stays inside it.
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // "QUI=" has a padding of 1 and "QQ==" of 2.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Only in the last quantum, only as its last one or two characters.
        if (!last || k < 4 - padding) return std::nullopt;
        // A zero adds nothing to the 24-bit group, which keeps the shifts below the same for
        // padded groups.
        v[k] = 0;
        continue;
      }
      if (last && k >= 4 - padding) return std::nullopt;
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make three bytes. "QUI=" gives 16, 20, 8 and 0, so n is 0x414200: the
    // bytes are "A" and "B", and the third is dropped because padding is 1.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>((n >> 16) & 0xFF);
    if (!last || padding < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (!last || padding < 1) out += static_cast<char>(n & 0xFF);
    // Canonical: the bits the padding leaves unused are zero.
    if (last && padding == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    // "QUJ=" would decode to the same "AB" as "QUI=", but J is 9 and its low two bits are 01, so
    // it is refused. Each byte string thus has one accepted spelling.
    if (last && padding == 1 && (v[2] & 0x03) != 0) return std::nullopt;
  }
  return out;
}

bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 hashes the message itself, so no digest is named and the whole message goes through in
  // the single call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL answers 1 only for a match; 0 and negative values both mean failure, so the result
  // must be compared with 1 and not taken as a truth value.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<core::SemVer> parse_update_version(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  auto v = core::parse_semver(text);
  // 99.0.0 passes and 100.0.0 does not; a caller sees the same nullopt as for text that does not
  // parse.
  if (!v.has_value() || v->major > 99) return std::nullopt;
  return v;
}

bool is_trusted_download_url(std::string_view address, const UpdateSettings& settings) {
  auto parsed = url::parse(address);
  if (!parsed.has_value()) return false;
  if (parsed->scheme != "https" || parsed->has_userinfo) return false;
  // 443 is the default port of https, so an address that spells it out names the same place.
  if (parsed->port != 0 && parsed->port != 443) return false;
  // The whole host must match, so a subdomain of web_host is refused.
  if (parsed->host != settings.web_host) return false;
  // A dot segment would be resolved away by whoever fetches the address, so
  // the prefix could be met by a path that leaves the release downloads.
  for (std::string_view segment : text::split(parsed->path, "/"))
    if (is_dot_segment(segment)) return false;
  return parsed->path.starts_with(settings.download_prefix());
}

Status verify_update_manifest(const LauncherUpdateManifest& m, const UpdateSettings& settings) {
  auto key = decode_base64_strict(settings.public_key_base64);
  // The key comes from the build, not the manifest, so a bad one gets its own message before the
  // manifest is blamed.
  if (!key.has_value()) return fail("The embedded update key is invalid.");
  auto signature = decode_base64_strict(m.signature);
  if (!signature.has_value()) return fail("The update signature is invalid.");
  // Decoded lengths are tested inside verify_ed25519, so well-formed Base64 of the wrong size ends
  // here and not at the check above.
  if (!verify_ed25519(*key, signed_message(m), *signature))
    return fail("This update was not signed by Kelvo Launcher.");
  if (!parse_update_version(m.version).has_value()) return fail("The update version is invalid.");
  // 64 hex digits spell the 32 bytes of a SHA-256. Both letter cases pass, so a comparison with a
  // computed checksum has to allow for either.
  if (m.sha256.size() != 64 || !std::all_of(m.sha256.begin(), m.sha256.end(), is_hex_digit))
    return fail("The update checksum is invalid.");
  // The next check would refuse an unreadable address too; parsing it first gives that case its
  // own message.
  if (!url::parse(m.url).has_value()) return fail("The update URL is invalid.");
  if (!is_trusted_download_url(m.url, settings)) return fail("The update download source is not trusted.");
  return ok();
}

std::string cleaned_version(std::string_view version) {
  std::string out;
  for (char c : version)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.') out += c;
  const auto first = out.find_first_not_of('.');
  // Nothing but dots, or nothing at all, is left: the answer is an empty string, which callers
  // must expect.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of('.');
  // Both positions are inclusive, hence the 1: ".1.2." has first 1 and last 3, giving the three
  // characters "1.2". Dots inside stay as they are.
  return out.substr(first, last - first + 1);
}

}  // namespace kelvo::self_update
