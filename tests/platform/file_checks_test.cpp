// The file digests and the DLL test beside the virus scan.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/hash.hpp"
#include "platform/file_checks.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::put;

TEST(FileDigest, StreamsAFileLargerThanOnePieceAndDigestsAnEmptyOne) {
  testing::TempDir dir;
  std::string big(200000, 'k');
  // Index 131071 is the last byte of the first 128 KiB. A reader that loses or reorders bytes
  // around such a boundary would produce another digest.
  big[131071] = 'x';
  auto file = put(dir / "big.bin", big);
  EXPECT_EQ(hash_file_sha256(file).value(), hash::sha256_hex(big));
  EXPECT_EQ(hash_file_sha256(put(dir / "empty", "")).value(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_bytes("abc").size(), 32u);
  // sha256_bytes gives 32 raw bytes, not hex text. The span only points at them, so it has to be
  // used within this same statement, while the temporary still exists.
  EXPECT_EQ(hash::to_lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(sha256_bytes("abc").data()), 32)),
            hash::sha256_hex("abc"));
}

TEST(FileDigest, NamesTheFileThatCannotBeRead) {
  testing::TempDir dir;
  auto missing = dir / "missing.dll";
  auto r = hash_file_sha256(missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Could not read " + missing.string() + ": No such file or directory");
  // A folder exists but has no bytes to read, so it fails with a different sentence from a missing
  // file. Only the start is compared; the reason after it is left open.
  auto folder = hash_file_sha256(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message.starts_with("Could not hash " + dir.path().string() + ": "))
      << folder.error().message;
}

TEST(DllCheck, ChecksExistenceSizeReadabilityAndSignatureInThatOrder) {
  testing::TempDir dir;
  // Each file passes the checks before the one it should fail. "M" has an acceptable size but is
  // too short for the two-byte signature, so it fails at reading, while "hello" is long enough and
  // fails on the signature. "MZ" alone passes, so nothing after the signature is required.
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
    std::string error;                   // empty: passes
  } cases[] = {
      {"missing.dll", std::nullopt, "The selected mod no longer exists."},
      {"empty.dll", "", "The selected DLL has an invalid size."},
      {"m.dll", "M", "The selected DLL could not be read."},
      {"text.dll", "hello", "The selected file is not a valid Windows DLL."},
      {"good.dll", "MZ", ""},
  };
  for (const auto& c : cases) {
    auto path = dir / c.name;
    if (c.content) put(path, *c.content);
    auto r = check_dll_file(path);
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.name;
    else EXPECT_EQ(r.has_value() ? "" : r.error().message, c.error) << c.name;
  }
  // A folder gets past the existence check and is stopped by the size check.
  stdfs::create_directories(dir / "folder.dll");
  EXPECT_EQ(check_dll_file(dir / "folder.dll").error().message, "The selected DLL has an invalid size.");
}

TEST(DllCheck, TheSizeLimitIsInclusive) {
  testing::TempDir dir;
  auto path = put(dir / "limit.dll", "MZ");
  // Growing the file keeps MZ at the front and fills the rest with zeros, so only the size can
  // decide the result.
  stdfs::resize_file(path, kMaxDllBytes);  // sparse
  EXPECT_TRUE(check_dll_file(path).has_value());
  stdfs::resize_file(path, kMaxDllBytes + 1);
  EXPECT_EQ(check_dll_file(path).error().message, "The selected DLL has an invalid size.");
}

TEST(UnixTime, CountsWholeSecondsAndClampsEarlierTimesToZero) {
  using namespace std::chrono;
  // The 999 milliseconds are dropped, not rounded up to the next second.
  EXPECT_EQ(system_time_to_unix(system_clock::time_point(seconds(1767225600) + milliseconds(999))), 1767225600u);
  // The result is unsigned, so a time before 1970 would wrap to a huge number without the clamp.
  EXPECT_EQ(system_time_to_unix(system_clock::time_point(-seconds(5))), 0u);
  EXPECT_GT(unix_time_now(), 1700000000u);
}

}  // namespace
}  // namespace kelvo::platform
