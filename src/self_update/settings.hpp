#pragma once
// Where the launcher's releases come from and the key that signs them. The
// repository and the public key are build settings (CMake cache variables
// KELVO_UPDATE_REPOSITORY and KELVO_UPDATE_PUBLIC_KEY); the hosts are the
// code-hosting service's.

#include <string>
#include <vector>

namespace kelvo::self_update {

struct UpdateSettings {
  std::string owner;
  std::string repository;
  // The 32-byte Ed25519 public key in standard Base64 (44 characters).
  std::string public_key_base64;
  // The REST API's base, e.g. "https://api.github.com".
  std::string api_base;
  // The web host the manifest's download address must name.
  std::string web_host;
  // Hosts a release download may be redirected to (the web host first).
  std::vector<std::string> download_hosts;

  std::string latest_release_url() const;   // api_base + /repos/{owner}/{repo}/releases/latest
  std::string fixed_manifest_url() const;   // https://{web_host}/{owner}/{repo}/releases/latest/download/kelvo-update.json
  std::string download_prefix() const;      // /{owner}/{repo}/releases/download/
  std::vector<std::string> api_hosts() const;  // the API's host
};

// The build's settings. In builds with the test seams the environment
// variable KELVO_TEST_UPDATE_PUBLIC_KEY replaces the public key, so tests
// sign with a key they make; release builds read no such variable.
UpdateSettings build_settings();

}  // namespace kelvo::self_update
