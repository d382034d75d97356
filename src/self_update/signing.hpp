#pragma once
// Signing update manifests, for the release process (the signing tool) and
// the tests, which sign with a key they make. The launcher itself only
// verifies.

#include <filesystem>
#include <string>

#include "core/error.hpp"
#include "self_update/manifest.hpp"

namespace kelvo::self_update {

// An Ed25519 key pair as raw 32-byte halves.
struct SigningKey {
  std::string private_key;
  std::string public_key;
  std::string public_key_base64() const;
};

// A fresh key pair from the system's random source.
Result<SigningKey> generate_signing_key();
// Reads an Ed25519 private key from a PEM file (PKCS #8, as
// `openssl genpkey -algorithm ed25519` writes it).
Result<SigningKey> read_signing_key(const std::filesystem::path& pem_file);
// The PEM text of the private key, for handing a test key to a program.
Result<std::string> private_key_pem(const SigningKey& key);

// Sets `manifest.signature` to the Base64 signature of its signed message.
Status sign_manifest(LauncherUpdateManifest& manifest, const SigningKey& key);

}  // namespace kelvo::self_update
