/*
 * Computes SHA-1, SHA-256 and SHA-512 digests as lower-case hex, converts to and from base64, and
 * produces random bytes, tokens and UUIDs, on top of OpenSSL. File content flows in pieces through
 * a Hasher, whose final step shares its hex conversion with the one-shot digest. Random values all
 * come from one filler, which falls back from OpenSSL to the kernel. Unreadable files and
 * malformed base64 are reported to the caller, while a digest that cannot be set up or a lack of
 * randomness aborts the process.
 */
#include "core/hash.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace kelvo::hash {

namespace {

const EVP_MD* md_of(Algorithm a) {
  switch (a) {
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha512: return EVP_sha512();
  }
  // A value outside the enum falls back to SHA-256, as it does in algorithm_name and hex_length,
  // so the three stay in agreement.
  return EVP_sha256();
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and emits them as four 6-bit indexes: "Man" is 0x4D616E, giving
// 19, 22, 5, 46, or "TWFu". One or two bytes left over are padded with zero bits to two or three
// characters, so "M" gives "TQ==" and "Ma" gives "TWE=", or "TQ" and "TWE" without padding.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b[i] << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, const char* alphabet) {
  // Maps each byte value to its 6-bit index, with -1 for characters outside the alphabet. The
  // unsigned char casts keep bytes above 127 from becoming negative indexes.
  std::array<int, 256> table;
  table.fill(-1);
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  // Padding is optional, but when present it must complete the last group.
  std::size_t padding = 0;
  while (!text.empty() && text.back() == '=') {
    text.remove_suffix(1);
    ++padding;
  }
  if (padding > 2) return std::nullopt;
  // A lone last character carries only 6 bits, too few for a byte. Remainders of 2 and 3
  // characters are valid and yield one and two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  // "TQ" and "TQ==" both pass, but "TQ=" (2 + 1) and "TWFu=" (4 + 1) are refused.
  if (padding > 0 && (text.size() + padding) % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out stay in the accumulator and eventually shift off its top, which is
    // harmless for an unsigned type: at most 12 bits are pending here, and the mask below picks
    // out one byte.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

void fill_random(unsigned char* out, std::size_t n) {
  if (n == 0) return;
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what has arrived.
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No source of randomness: continuing would hand out guessable tokens.
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::string_view algorithm_name(Algorithm a) {
  switch (a) {
    case Algorithm::sha1: return "sha1";
    case Algorithm::sha256: return "sha256";
    case Algorithm::sha512: return "sha512";
  }
  return "sha256";
}

// Two hex digits per digest byte: SHA-1's 20 bytes give 40. is_hex_digest relies on these lengths,
// so a new algorithm needs a case here as well as in md_of.
std::size_t hex_length(Algorithm a) {
  switch (a) {
    case Algorithm::sha1: return 40;
    case Algorithm::sha256: return 64;
    case Algorithm::sha512: return 128;
  }
  return 64;
}

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Once set, the digest is finished: update ignores further input and final_hex returns this
  // stored text.
  std::optional<std::string> result;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher(Algorithm a) : impl_(std::make_unique<Impl>()), algorithm_(a) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, md_of(a), nullptr) != 1) std::abort();
}
// The destructor and moves are defaulted here because Impl is a complete type only in this file.
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view bytes) {
  if (impl_->result || bytes.empty()) return;
  EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size());
}

void Hasher::update(std::span<const std::uint8_t> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string Hasher::final_hex() {
  if (!impl_->result) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, md.data(), &len);
    // Stored because an OpenSSL context cannot be finalised twice without a new init; repeated
    // calls return the same text.
    impl_->result = to_lower_hex(std::span<const std::uint8_t>(md.data(), len));
  }
  return *impl_->result;
}

std::string hex_digest(Algorithm a, std::string_view bytes) {
  // Sized for the largest digest OpenSSL supports; only the first len bytes are converted.
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, md_of(a), nullptr) != 1) std::abort();
  return to_lower_hex(std::span<const std::uint8_t>(md.data(), len));
}

Result<std::string> file_hex_digest(Algorithm a, const std::filesystem::path& path) {
  // Non-blocking open so a pipe in place of the file is refused, not waited on.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    return fail(fmt::format("Could not read \"{}\": {}.", path.string(),
                            std::error_code(e, std::generic_category()).message()));
  }
  // The type is checked on the open descriptor rather than the path, so the file checked is the
  // very one read, even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("Could not read \"{}\": it is not a regular file.", path.string()));
  }
  // One read buffer per thread, left uninitialised: filling a fresh buffer
  // for every file cost more than hashing the small files of a game version.
  // 64 KiB, so the piece just copied from the page cache is still in the
  // core's own cache when the digest reads it: on CPUs with a small L2 a
  // reused 256 KiB or 1 MiB buffer made SHA-256 of a cached file about 1.45x
  // slower than a plain read loop, and on the others 64 KiB costs the same.
  constexpr std::size_t kReadBuffer = 64 * 1024;
  thread_local const std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  Hasher h(a);
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), kReadBuffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return fail(fmt::format("Could not read \"{}\": {}.", path.string(),
                              std::error_code(e, std::generic_category()).message()));
    }
    // End of file. An empty file gets here at once and yields the digest of empty input.
    if (n == 0) break;
    h.update(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.final_hex();
}

// Accepts both letter cases, whereas the digests made here are lower-case, so text that passes may
// still need lower-casing before a plain comparison.
bool is_hex_digest(Algorithm a, std::string_view text) {
  if (text.size() != hex_length(a)) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  fill_random(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

std::string uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10: 0xAB becomes 0x4B and 0xFF becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  auto hex = to_lower_hex(std::span<const std::uint8_t>(b.data(), b.size()));
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20, 12));
}

// The argument counts random bytes, not characters: 16 bytes give a 22-character token, without
// padding.
std::string random_token(std::size_t n) { return base64url_encode(random_bytes(n), false); }

std::string base64_encode(std::string_view bytes) { return encode(bytes, kBase64, true); }
std::string base64url_encode(std::string_view bytes, bool pad) { return encode(bytes, kBase64Url, pad); }
std::optional<std::string> base64_decode(std::string_view text) { return decode(text, kBase64); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, kBase64Url); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret; the content is.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // Unlike memcmp, the time taken does not depend on where the first difference lies, so it
  // reveals nothing about how much of a guess matched.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kelvo::hash
