/*
 * Makes, reads, writes and uses Ed25519 keys through OpenSSL. Keys travel between the functions as
 * raw bytes in SigningKey; from_pkey and to_pkey convert at the edges, so OpenSSL objects live
 * only inside one call and are freed by their smart pointers on every return.
 */
#include "self_update/signing.hpp"

#include <cstdio>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/hash.hpp"

namespace kelvo::self_update {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Only borrows pkey; the caller still owns and frees it. The null test comes first because the
// type cannot be asked of a null key.
Result<SigningKey> from_pkey(EVP_PKEY* pkey) {
  if (pkey == nullptr || EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519)
    return fail("The key is not an Ed25519 private key.");
  SigningKey out;
  out.private_key.resize(32);
  out.public_key.resize(32);
  // Both go in as the buffer sizes and come back as the bytes written, which is why they are
  // tested again after the calls.
  std::size_t n = 32, m = 32;
  if (EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(out.private_key.data()), &n) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey, reinterpret_cast<unsigned char*>(out.public_key.data()), &m) != 1 ||
      n != 32 || m != 32)
    return fail("The Ed25519 key could not be read.");
  return out;
}

// The result is null when OpenSSL refuses the bytes, for instance when there are not 32 of them,
// so callers test it before use.
PKey to_pkey(const SigningKey& key) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(key.private_key.data()),
                                           key.private_key.size()),
              &EVP_PKEY_free);
}

}  // namespace

std::string SigningKey::public_key_base64() const { return hash::base64_encode(public_key); }

Result<SigningKey> generate_signing_key() {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
    return fail("An Ed25519 key could not be made.");
  // Takes ownership of the raw pointer at once, so the key is freed even when from_pkey fails.
  PKey pkey(raw, &EVP_PKEY_free);
  return from_pkey(pkey.get());
}

Result<SigningKey> read_signing_key(const std::filesystem::path& pem_file) {
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(pem_file.c_str(), "rb"), &std::fclose);
  if (!file) return fail("The signing key file " + pem_file.string() + " could not be opened.");
  // With no password callback given, OpenSSL falls back on its own, which asks for a passphrase if
  // the file is encrypted.
  PKey pkey(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!pkey) return fail("The signing key file " + pem_file.string() + " holds no readable private key.");
  return from_pkey(pkey.get());
}

Result<std::string> private_key_pem(const SigningKey& key) {
  auto pkey = to_pkey(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  // The null cipher means the private key is written unencrypted.
  if (!pkey || !bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("The key could not be written as PEM.");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // data points into memory the BIO owns, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(size));
}

Status sign_manifest(LauncherUpdateManifest& manifest, const SigningKey& key) {
  auto pkey = to_pkey(key);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The signature member is not part of the message, so signing again replaces the old one
  // cleanly. The other six must be final by now: a later change to one breaks the signature.
  const std::string message = signed_message(manifest);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != 64)
    return fail("The manifest could not be signed.");
  // Reached only after signing succeeded; on failure the manifest keeps the signature it had.
  manifest.signature = hash::base64_encode(std::string_view(reinterpret_cast<const char*>(signature), length));
  return ok();
}

}  // namespace kelvo::self_update
