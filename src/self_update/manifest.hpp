#pragma once
// The signed update manifest `kelvo-update.json` and its verification.
//
// A release carries one manifest: seven text members, of which `signature`
// is the Ed25519 signature of the other six joined by line feeds in a fixed
// order. Whatever reads a manifest (the check, and the download, which is
// handed the manifest back by the window) verifies it with
// `verify_update_manifest` before acting on any member.
//
//   {"version":"0.9.1","name":"Kelvo Launcher 0.9.1","description":"Faster starts.",
//    "publishedAt":"2026-12-20T10:00:00Z",
//    "url":"https://github.com/kelvo-launcher/kelvo-launcher/releases/download/app-v0.9.1/kelvo-launcher-0.9.1.run",
//    "sha256":"9f86d0…","signature":"q1x…=="}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/semver.hpp"
#include "self_update/settings.hpp"

namespace kelvo::self_update {

struct LauncherUpdateManifest {
  std::string version;
  std::string name;
  std::string description;
  std::string publishedAt;
  std::string url;
  std::string sha256;
  std::string signature;
};

// All seven members required and texts; a repeated member is refused;
// unknown members are ignored.
Result<LauncherUpdateManifest> read_manifest(const json::Record& record);
Result<LauncherUpdateManifest> read_manifest_value(const json::Value& value);
// The seven members in the order above, exactly as held.
json::Json write_manifest(const LauncherUpdateManifest& manifest);

// The bytes the signature covers: version, name, description, publishedAt,
// url and sha256, joined by one line feed, as they stand.
std::string signed_message(const LauncherUpdateManifest& manifest);

// Standard Base64 (RFC 4648 alphabet with "+" and "/") in canonical form
// only: a length that is a multiple of four, "=" padding exactly where the
// length calls for it, unused bits zero, nothing else (no white space).
std::optional<std::string> decode_base64_strict(std::string_view text);

// True when the Ed25519 `signature` (64 bytes) over `message` verifies with
// the 32-byte `public_key`; false for keys or signatures of other lengths.
bool verify_ed25519(std::string_view public_key, std::string_view message, std::string_view signature);

// `text` with every leading lower-case "v" removed, parsed as a strict
// semantic version whose major number is at most 99.
std::optional<core::SemVer> parse_update_version(std::string_view text);

// True when `url` is an https address on the release web host, with no user
// name or other port, whose path lies under the repository's release
// downloads. A path with a dot segment ("." or "..", also percent-encoded)
// is refused outright, so the prefix compared is the path that is fetched.
bool is_trusted_download_url(std::string_view url, const UpdateSettings& settings);

// The checks of a manifest, first failure decides: the built-in key, the
// signature's form, the signature, the version, the checksum, the address.
Status verify_update_manifest(const LauncherUpdateManifest& manifest, const UpdateSettings& settings);

// The version with everything but ASCII letters, digits and "." removed,
// then leading and trailing dots removed: 1.2.3-beta.1+7 gives 1.2.3beta.17.
std::string cleaned_version(std::string_view version);

}  // namespace kelvo::self_update
