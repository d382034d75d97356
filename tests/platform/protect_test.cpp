/*
 * Checks sealing text with a key file: the blob's layout, the key file's rules, and the refusals
 * when either has been altered. Most tests seal through must_protect, which makes the key on first
 * use, then change the blob, the key or the entropy and read the sentence that error_of hands
 * back. The key file is the state shared between sealing and opening, so a blob opens only while
 * that same key is in place. The last test goes through the per-user functions, which choose the
 * key's location themselves.
 */
#include "platform/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

using kelvo::testing::TempDir;
using kelvo::testing::TempHome;

// A failure is recorded and an empty blob returned, so the calling test carries on and reports its
// own checks too.
std::string must_protect(const std::filesystem::path& key, std::string_view plain,
                         std::string_view entropy = kProtectionEntropy) {
  auto r = protect_with_key_file(key, plain, entropy);
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value() ? *r : std::string();
}

// An unexpected success gives an empty string, so a search for the expected words fails as well.
std::string error_of(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? std::string() : r.error().message;
}

TEST(Protect, RoundTripsAndWritesTheVersionedLayout) {
  TempDir dir;
  auto key = dir / "key";
  // Covers empty text, one byte, and a large text ending in a NUL, which would be lost if lengths
  // were taken from C strings.
  for (std::string plain : {std::string(), std::string("s"), std::string("{\"token\":\"secret\"}"),
                            std::string(100000, '\x01') + std::string(1, '\0')}) {
    auto blob = must_protect(key, plain);
    // The overhead is always 32 bytes: empty text gives a blob of 32, "s" one of 33.
    ASSERT_EQ(blob.size(), 4 + 12 + plain.size() + 16);
    EXPECT_EQ(blob.substr(0, 4), "KDP1");
    // An empty string is found in any blob, and a single byte may turn up by chance, so only
    // longer texts are searched for.
    if (plain.size() > 4) {
      EXPECT_EQ(blob.find(plain), std::string::npos);
    }
    auto back = unprotect_with_key_file(key, blob);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, plain);
  }
  // A fresh nonce every time.
  EXPECT_NE(must_protect(key, "same"), must_protect(key, "same"));
}

TEST(Protect, KeyFileIsOwnerOnlyAndExactlyThirtyTwoBytes) {
  TempDir dir;
  // The folder "sub" does not exist yet, so sealing has to create it as well.
  auto key = dir / "sub" / ".kelvo-data-key";
  must_protect(key, "x");
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the key's place would fail the regular-file
  // check.
  ASSERT_EQ(::lstat(key.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  // Nothing but the key is left beside it (no staging files).
  std::size_t entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir / "sub")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Protect, EveryChangedByteIsRefused) {
  TempDir dir;
  auto key = dir / "key";
  auto blob = must_protect(key, "account secret");
  // Walks all 46 bytes, the leading mark included, flipping the lowest bit of one at a time.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    auto tampered = blob;
    tampered[i] = static_cast<char>(tampered[i] ^ 0x01);
    auto r = unprotect_with_key_file(key, tampered);
    EXPECT_FALSE(r.has_value()) << "byte " << i;
    if (!r.has_value()) {
      EXPECT_FALSE(r.error().message.empty());
    }
  }
}

TEST(Protect, TruncatedUnknownAndForeignBlobsHaveClearSentences) {
  TempDir dir;
  auto key = dir / "key";
  auto blob = must_protect(key, "secret");
  struct Case {
    std::string blob;
    std::string says;
  };
  // The cases go from the outside in: the mark, the version, the length, then the decryption. 4 +
  // 12 + 15 is 31 bytes, one below the smallest possible blob, hence "truncated". Cutting one byte
  // from the full 38 leaves a plausible length, so only decryption can notice.
  for (const auto& c : {Case{"", "not in a known format"}, Case{"KDP", "not in a known format"},
                        Case{"{\"plain\":1}", "not in a known format"},
                        Case{"KDP2" + blob.substr(4), "format version"},
                        Case{blob.substr(0, 4 + 12 + 15), "truncated"},
                        Case{blob.substr(0, blob.size() - 1), "could not be decrypted"},
                        Case{blob + "x", "could not be decrypted"}}) {
    auto msg = error_of(unprotect_with_key_file(key, c.blob));
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
  }
}

TEST(Protect, WrongEntropyOrAnotherKeyIsRefused) {
  TempDir dir;
  auto blob = must_protect(dir / "key", "secret", "purpose-a");
  EXPECT_NE(error_of(unprotect_with_key_file(dir / "key", blob, "purpose-b")).find("could not be decrypted"),
            std::string::npos);
  EXPECT_TRUE(unprotect_with_key_file(dir / "key", blob, "purpose-a").has_value());

  must_protect(dir / "other-key", "y");
  // The rename puts a well-formed key over the first one, so nothing about the file itself looks
  // wrong and only opening the blob reveals the change.
  std::filesystem::rename(dir / "other-key", dir / "key");
  EXPECT_NE(error_of(unprotect_with_key_file(dir / "key", blob, "purpose-a")).find("key changed"),
            std::string::npos);
}

TEST(Protect, MissingKeyOnReadIsAnErrorAndNoKeyIsMade) {
  TempDir dir;
  auto key = dir / "key";
  auto blob = must_protect(key, "secret");
  std::filesystem::remove(key);
  // Reading must not make a key the way sealing does: a new one could never open this blob.
  auto msg = error_of(unprotect_with_key_file(key, blob));
  EXPECT_NE(msg.find("is missing"), std::string::npos) << msg;
  EXPECT_FALSE(std::filesystem::exists(key));
}

TEST(Protect, UnsafeKeyFilesAreRefusedNotReplaced) {
  TempDir dir;
  auto key = dir / "key";
  auto blob = must_protect(key, "secret");
  auto original = dir.read("key");

  ::chmod(key.c_str(), 0640);
  // Read permission for the group is enough for a refusal, both when opening and when sealing.
  EXPECT_NE(error_of(unprotect_with_key_file(key, blob)).find("other users"), std::string::npos);
  EXPECT_FALSE(protect_with_key_file(key, "x").has_value());
  ::chmod(key.c_str(), 0600);

  // One byte short but otherwise a proper key file, so its length is the only reason to refuse it.
  auto short_key = dir.write("short", original.substr(0, 31));
  ::chmod(short_key.c_str(), 0600);
  EXPECT_NE(error_of(unprotect_with_key_file(short_key, blob)).find("31 bytes"), std::string::npos);
  EXPECT_FALSE(protect_with_key_file(short_key, "x").has_value());
  EXPECT_EQ(dir.read("short"), original.substr(0, 31));

  // The link leads to a valid key, so the refusal is about the link itself.
  std::filesystem::create_symlink(key, dir / "link");
  EXPECT_NE(error_of(unprotect_with_key_file(dir / "link", blob)).find("symbolic link"), std::string::npos);
  EXPECT_FALSE(protect_with_key_file(dir / "link", "x").has_value());

  // None of the refused attempts may have rewritten the key, and with its mode restored it still
  // opens the first blob.
  EXPECT_EQ(dir.read("key"), original);
  EXPECT_TRUE(unprotect_with_key_file(key, blob).has_value());
}

TEST(Protect, RacingFirstProtectsEndWithOneKeyThatOpensEveryBlob) {
  // Each round starts in an empty folder, so the threads race to create the key every time.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    auto key = dir / "key";
    constexpr int kThreads = 8;
    // Sized before the threads start, and each thread writes only its own slots, so no lock is
    // needed.
    std::vector<std::string> blobs(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        auto r = protect_with_key_file(key, "secret " + std::to_string(i));
        if (r.has_value()) blobs[i] = *r;
        else errors[i] = r.error().message;
      });
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) {
      ASSERT_EQ(errors[i], "") << i;
      // A thread that sealed with a key which then lost the race would have a blob that fails
      // here.
      auto back = unprotect_with_key_file(key, blobs[i]);
      ASSERT_TRUE(back.has_value()) << "thread " << i << ": " << back.error().message;
      EXPECT_EQ(*back, "secret " + std::to_string(i));
    }
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u) << "only the key remains";
  }
}

TEST(Protect, UserStoreUsesTheKeyInTheLauncherDataFolder) {
  TempHome home;
  auto blob = protect_with_dpapi("secret");
  ASSERT_TRUE(blob.has_value()) << blob.error().message;
  auto key = home.launcher_data() / ".kelvo-data-key";
  EXPECT_TRUE(std::filesystem::is_regular_file(key));
  struct stat st{};
  ::stat(home.launcher_data().c_str(), &st);
  // The folder holding the key must be closed to other users too, not just the key file.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = unprotect_with_dpapi(*blob);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, "secret");
  // The fixed entropy is part of the seal.
  EXPECT_FALSE(unprotect_with_key_file(key, *blob, "other").has_value());
}

}  // namespace
}  // namespace kelvo::platform
