#pragma once
// Streaming digests (OpenSSL EVP), lower-case hex, and random values.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::hash {

enum class Algorithm { sha1, sha256, sha512 };
std::string_view algorithm_name(Algorithm a);  // "sha1", "sha256", "sha512"
std::size_t hex_length(Algorithm a);           // 40, 64, 128

class Hasher {
 public:
  explicit Hasher(Algorithm a);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  void update(std::string_view bytes);
  void update(std::span<const std::uint8_t> bytes);
  std::string final_hex();  // may be called once
  Algorithm algorithm() const { return algorithm_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Algorithm algorithm_;
};

std::string hex_digest(Algorithm a, std::string_view bytes);
inline std::string sha1_hex(std::string_view b) { return hex_digest(Algorithm::sha1, b); }
inline std::string sha256_hex(std::string_view b) { return hex_digest(Algorithm::sha256, b); }
inline std::string sha512_hex(std::string_view b) { return hex_digest(Algorithm::sha512, b); }
// Digest of a regular file, streamed.
Result<std::string> file_hex_digest(Algorithm a, const std::filesystem::path& path);
// True for `hex_length(a)` hex digits (either case).
bool is_hex_digest(Algorithm a, std::string_view text);
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// Cryptographically random bytes (OpenSSL RAND_bytes).
std::string random_bytes(std::size_t n);
// Version-4 UUID, lower case with hyphens.
std::string uuid_v4();
// `n` random bytes as unpadded base64url.
std::string random_token(std::size_t n = 32);

std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool pad = false);
std::optional<std::string> base64_decode(std::string_view text);     // standard alphabet, padding optional
std::optional<std::string> base64url_decode(std::string_view text);  // url alphabet, padding optional

// Constant-time comparison for tokens.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace kelvo::hash
