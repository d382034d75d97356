// Digests against published vectors, streamed in awkward pieces; random
// values and the base64 codecs.

#include "core/hash.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace kelvo::hash {
namespace {

// One row ties an algorithm and an input to the lower-case hex digest expected for it. Each row is
// checked twice, through the one-shot hex_digest and through a Hasher fed in pieces, so both paths
// are held to the same constant.
struct Vector {
  Algorithm algorithm;
  std::string input;
  std::string hex;
};

// Parentheses pick the count-and-character constructor; braces would be read as a list of
// characters. It must stay above kVectors, which copies it while globals are initialised in order
// of definition.
const std::string kMillionA(1000000, 'a');
// 56 bytes, or 448 bits: with the 0x80 marker and the 8-byte length, SHA-256 needs 65 bytes, so
// the padding spills into a second block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

const Vector kVectors[] = {
    {Algorithm::sha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {Algorithm::sha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {Algorithm::sha1, kMillionA, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {Algorithm::sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {Algorithm::sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Algorithm::sha256, k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {Algorithm::sha256, kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {Algorithm::sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {Algorithm::sha512, kMillionA,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

TEST(Digest, KnownVectorsWholeAndStreamed) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(fmt::format("{} of {} bytes", algorithm_name(v.algorithm), v.input.size()));
    EXPECT_EQ(hex_digest(v.algorithm, v.input), v.hex);
    EXPECT_EQ(v.hex.size(), hex_length(v.algorithm));
    // Pieces that straddle the 64- and 128-byte blocks in every way.
    for (std::size_t piece : {1u, 3u, 63u, 64u, 65u, 127u, 4099u}) {
      // Every piece size needs a fresh Hasher, because final_hex ends the stream.
      Hasher h(v.algorithm);
      // substr clips the last piece: a million bytes in pieces of 4099 make 243 full updates and
      // one of 3943. An empty input skips the loop, so final_hex also runs with no update before
      // it.
      for (std::size_t at = 0; at < v.input.size(); at += piece)
        h.update(std::string_view(v.input).substr(at, piece));
      EXPECT_EQ(h.final_hex(), v.hex) << "piece " << piece;
    }
  }
}

TEST(Digest, ByteSpanUpdateFinalOnceAndMove) {
  Hasher h(Algorithm::sha1);
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  h.update(std::span<const std::uint8_t>(bytes));
  // The bytes were fed before the move, so the right digest below proves that the running state
  // travels with the object.
  Hasher moved = std::move(h);
  EXPECT_EQ(moved.final_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A second call returns the same digest; later updates cannot change it.
  moved.update("more");
  EXPECT_EQ(moved.final_hex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(moved.algorithm(), Algorithm::sha1);
}

TEST(Digest, FileDigestStreamsAndRefusesNonFiles) {
  kelvo::testing::TempDir dir;
  auto f = dir.write("big.bin", kMillionA);
  auto d = file_hex_digest(Algorithm::sha256, f);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_FALSE(file_hex_digest(Algorithm::sha1, dir / "missing").has_value());
  EXPECT_FALSE(file_hex_digest(Algorithm::sha1, dir.path()).has_value());
  // Nobody opens the other end of this FIFO, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(file_hex_digest(Algorithm::sha1, dir / "fifo").has_value());  // and does not block
}

TEST(Digest, FileDigestsEqualTheInMemoryDigestAroundEveryReadBoundary) {
  // Sizes on each side of the digest blocks and of every read size a file
  // digest could use (32 KiB to 1 MiB), and a few reads long.
  std::vector<std::size_t> sizes = {0, 1, 63, 64, 65, 127, 128, 129};
  // For a read of 32 KiB this adds 32767, 32768, 32769, 65601 and 98303 bytes.
  for (std::size_t read : {32u << 10, 64u << 10, 128u << 10, 256u << 10, 512u << 10, 1u << 20})
    for (std::size_t size : {read - 1, read, read + 1, 2 * read + 65, 3 * read - 1}) sizes.push_back(size);
  // The longest size is 3 MiB less one byte, so the substr below is never clipped by this buffer.
  std::string bytes(3u << 20, '\0');
  // A xorshift generator with a fixed seed gives the same bytes on every run. The seed must not be
  // zero, which would stay zero forever; varied bytes make a lost or swapped read change the
  // digest.
  std::uint32_t x = 2463534242u;
  for (char& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  kelvo::testing::TempDir dir;
  for (std::size_t size : sizes) {
    const std::string_view content = std::string_view(bytes).substr(0, size);
    const auto f = dir.write("f" + std::to_string(size), std::string(content));
    for (Algorithm a : {Algorithm::sha1, Algorithm::sha256, Algorithm::sha512}) {
      SCOPED_TRACE(fmt::format("{} of {} bytes", algorithm_name(a), size));
      auto d = file_hex_digest(a, f);
      ASSERT_TRUE(d.has_value());
      // The in-memory digest can serve as the reference because the known vectors pin it
      // separately.
      EXPECT_EQ(*d, hex_digest(a, content));
    }
  }
}

TEST(Digest, HexChecks) {
  EXPECT_TRUE(is_hex_digest(Algorithm::sha1, "A9993E364706816ABA3E25717850C26C9CD0D89D"));
  // 39 digits, one short of a SHA-1 digest.
  EXPECT_FALSE(is_hex_digest(Algorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89"));
  EXPECT_FALSE(is_hex_digest(Algorithm::sha1, "g9993e364706816aba3e25717850c26c9cd0d89d"));
  // Well-formed hex, but 40 digits where SHA-256 needs 64.
  EXPECT_FALSE(is_hex_digest(Algorithm::sha256, "a9993e364706816aba3e25717850c26c9cd0d89d"));
  const std::uint8_t b[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(to_lower_hex(b), "00abff");
}

TEST(Random, BytesUuidAndTokens) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  EXPECT_EQ(random_bytes(33).size(), 33u);
  // Two equal draws of 16 random bytes have a chance of 1 in 2^128, so a match means the source
  // repeats itself.
  EXPECT_NE(random_bytes(16), random_bytes(16));

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid_v4();
    // An assertion, since the fixed indexes below would be out of range in a shorter string.
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4') << u;
    // The variant field sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    for (char c : u) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);

  auto t = random_token();
  // 256 bits at 6 bits a character take 42.67 characters, rounded up to 43.
  EXPECT_EQ(t.size(), 43u);  // 32 bytes, unpadded base64url
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(base64url_decode(t)->size(), 32u);
}

TEST(Base64, KnownValues) {
  struct Case {
    std::string raw, std_, url;
  };
  // The last row reaches both characters that differ between the alphabets: its 24 bits split into
  // 62, 63, 63, 62, giving +//+ or -__-.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"\xfb\xff\xfe", "+//+", "-__-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.raw), c.std_);
    EXPECT_EQ(base64url_encode(c.raw), c.url);
    EXPECT_EQ(*base64_decode(c.std_), c.raw);
    EXPECT_EQ(*base64url_decode(c.url), c.raw);
    // The URL decoder takes padded input as well as bare.
    EXPECT_EQ(*base64url_decode(base64url_encode(c.raw, true)), c.raw);
  }
  EXPECT_EQ(base64url_encode("f", true), "Zg==");
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Steps of 7 cycle through the remainders modulo 3: 0 needs no padding, 7 needs two signs and 14
  // needs one.
  for (std::size_t n = 0; n <= all.size(); n += 7) {
    auto s = all.substr(0, n);
    EXPECT_EQ(base64_decode(base64_encode(s)), s) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(s)), s) << n;
    auto r = random_bytes(n);
    EXPECT_EQ(base64url_decode(base64url_encode(r)), r) << n;
  }
}

TEST(Base64, RefusesMalformed) {
  // These cover short, surplus and misplaced padding, a lone character that holds only 6 bits, a
  // trailing newline, and characters of the URL alphabet.
  const char* bad_std[] = {"Zg=", "Z", "Zm9v=", "Zg===", "Zm9v\n", "Zm-v", "Zm_v", "Z=g=", "===="};
  for (const char* b : bad_std) EXPECT_EQ(base64_decode(b), std::nullopt) << b;
  // Padding may be absent or complete, but not partial: "Zg" and "Zg==" decode, "Zg=" does not.
  const char* bad_url[] = {"Zm+v", "Zm/v", "Z", "Zg="};
  for (const char* b : bad_url) EXPECT_EQ(base64url_decode(b), std::nullopt) << b;
}

TEST(ConstantTime, Equal) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokeN"));
  EXPECT_FALSE(constant_time_equal("token", "token2"));
  // The explicit lengths keep the bytes after the NUL. Built from plain literals, both views would
  // stop at "a" and compare equal.
  EXPECT_FALSE(constant_time_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

}  // namespace
}  // namespace kelvo::hash
