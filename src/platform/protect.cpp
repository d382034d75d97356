#include "platform/protect.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "platform/folders.hpp"
#include "platform/keyring.hpp"

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMagic = "KDP1";
constexpr std::string_view kFamily = "KDP";  // the version is the fourth byte
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyFileName = ".kelvo-data-key";
// Left beside the data once its key lives in the desktop keyring. It holds no
// secret; it only says that a missing key file is no reason to make a new key.
constexpr std::string_view kKeyringNoteName = ".kelvo-data-key.keyring";
constexpr std::string_view kKeyringNote =
    "The data protection key of this folder is kept in the desktop keyring.\n";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Keeps key material off the heap's free lists once we are done with it.
struct Wiped {
  std::string bytes;
  Wiped() = default;
  explicit Wiped(std::string b) : bytes(std::move(b)) {}
  Wiped(Wiped&&) noexcept = default;
  Wiped& operator=(Wiped&&) noexcept = default;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

enum class KeyState { present, missing };

struct KeyRead {
  KeyState state;
  Wiped key;
};

// Reads the key file, insisting on a regular file of the exact size, owned by
// us, with no permission bits for group or others. Never follows a link.
Result<KeyRead> read_key(const stdfs::path& key_file) {
  int fd = ::open(key_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return KeyRead{KeyState::missing, {}};
    if (err == ELOOP)
      return fail(fmt::format("The data protection key {} is a symbolic link; it was not used.",
                              key_file.string()));
    return fail(fmt::format("The data protection key {} could not be opened: {}.", key_file.string(),
                            std::strerror(err)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0)
    return fail(fmt::format("The data protection key {} could not be read: {}.", key_file.string(),
                            std::strerror(errno)));
  if (!S_ISREG(st.st_mode))
    return fail(fmt::format("The data protection key {} is not a regular file.", key_file.string()));
  if (st.st_uid != ::geteuid())
    return fail(fmt::format("The data protection key {} belongs to another user; it was not used.",
                            key_file.string()));
  if ((st.st_mode & 077) != 0)
    return fail(fmt::format(
        "The data protection key {} can be read or changed by other users (its mode is {:04o}); it "
        "was not used. Restrict it to its owner (mode 0600).",
        key_file.string(), st.st_mode & 07777));
  if (st.st_size != static_cast<off_t>(kKeySize))
    return fail(fmt::format("The data protection key {} has {} bytes instead of {}; it is damaged.",
                            key_file.string(), static_cast<long long>(st.st_size), kKeySize));
  KeyRead out{KeyState::present, {}};
  out.key.bytes.resize(kKeySize);
  std::size_t got = 0;
  while (got < kKeySize) {
    ssize_t n = ::read(fd, out.key.bytes.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      return fail(fmt::format("The data protection key {} could not be read completely.",
                              key_file.string()));
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Creates the key when absent. The key is written whole to a private sibling
// and then moved into place without replacing: a crash never leaves a short
// key, and when two processes race the first key to land wins and the other
// process adopts it.
Result<Wiped> load_or_create_key(const stdfs::path& key_file) {
  KELVO_ASSIGN_OR_RETURN(auto first, read_key(key_file));
  if (first.state == KeyState::present) return std::move(first.key);

  if (key_file.has_parent_path()) KELVO_TRY(ensure_private_folder(key_file.parent_path()));
  Wiped fresh{kelvo::hash::random_bytes(kKeySize)};
  if (fresh.bytes.size() != kKeySize) return fail("The system could not provide random bytes for a new key.");
  auto staging = kelvo::fs::unique_sibling(key_file, "new");
  auto written =
      kelvo::fs::write_atomic(staging, fresh.bytes, stdfs::perms::owner_read | stdfs::perms::owner_write);
  if (!written.has_value()) {
    std::error_code ec;
    stdfs::remove(staging, ec);
    return fail(fmt::format("The data protection key {} could not be created: {}", key_file.string(),
                            written.error().message));
  }
  auto placed = kelvo::fs::rename_no_replace(staging, key_file);
  std::error_code ec;
  stdfs::remove(staging, ec);  // only still there when another key won the race
  if (placed.has_value()) return fresh;

  KELVO_ASSIGN_OR_RETURN(auto again, read_key(key_file));
  if (again.state == KeyState::present) return std::move(again.key);
  return fail(fmt::format("The data protection key {} could not be created: {}", key_file.string(),
                          placed.error().message));
}

Result<std::string> seal(const std::string& key, std::string_view plain, std::string_view entropy) {
  std::string nonce = kelvo::hash::random_bytes(kNonceSize);
  if (nonce.size() != kNonceSize) return fail("The system could not provide random bytes for encryption.");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto bad = [] { return fail("The data could not be encrypted."); };
  if (!ctx) return bad();
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return bad();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) return bad();
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1) return bad();
  int len = 0;
  if (!entropy.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                        static_cast<int>(entropy.size())) != 1)
    return bad();
  std::string out;
  out.reserve(kMagic.size() + kNonceSize + plain.size() + kTagSize);
  out.append(kMagic);
  out.append(nonce);
  std::size_t body = out.size();
  out.resize(body + plain.size() + 16);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + body);
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return bad();
  if (plain.empty()) len = 0;
  int tail = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &tail) != 1) return bad();
  out.resize(body + static_cast<std::size_t>(len + tail));
  unsigned char tag[kTagSize];
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) return bad();
  out.append(reinterpret_cast<const char*>(tag), kTagSize);
  return out;
}

Status check_header(std::string_view blob) {
  if (blob.size() >= kMagic.size() && blob.substr(0, kFamily.size()) == kFamily &&
      blob.substr(0, kMagic.size()) != kMagic)
    return fail("The protected data uses a format version this launcher cannot read.");
  if (blob.size() < kMagic.size() || blob.substr(0, kMagic.size()) != kMagic)
    return fail("The protected data is not in a known format.");
  if (blob.size() < kMagic.size() + kNonceSize + kTagSize)
    return fail("The protected data is truncated.");
  return ok();
}

Result<std::string> open_sealed(const std::string& key, std::string_view blob, std::string_view entropy) {
  auto nonce = blob.substr(kMagic.size(), kNonceSize);
  auto cipher = blob.substr(kMagic.size() + kNonceSize, blob.size() - kMagic.size() - kNonceSize - kTagSize);
  auto tag = blob.substr(blob.size() - kTagSize);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  auto bad = [] { return fail("The data could not be decrypted."); };
  if (!ctx) return bad();
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return bad();
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) return bad();
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return bad();
  int len = 0;
  if (!entropy.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(entropy.data()),
                        static_cast<int>(entropy.size())) != 1)
    return bad();
  std::string plain(cipher.size() + 16, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  len = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1)
    return bad();
  unsigned char tag_copy[kTagSize];
  std::memcpy(tag_copy, tag.data(), kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag_copy) != 1) return bad();
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(
        "The protected data could not be decrypted: it was altered, it was made for another purpose, "
        "or the data protection key changed since it was saved.");
  }
  plain.resize(static_cast<std::size_t>(len + tail));
  return plain;
}

keyring::Attributes keyring_attributes(const stdfs::path& folder) {
  return {{"purpose", "data-protection-key"}, {"folder", folder.string()}};
}

std::string to_hex(std::string_view bytes) {
  return kelvo::hash::to_lower_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<Wiped> key_from_keyring(const std::string& text) {
  Wiped hex{text};
  if (hex.bytes.size() != kKeySize * 2)
    return fail("The data protection key in the desktop keyring is damaged.");
  Wiped key;
  key.bytes.resize(kKeySize);
  for (std::size_t i = 0; i < kKeySize; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(hex.bytes[2 * i]), lo = nibble(hex.bytes[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail("The data protection key in the desktop keyring is damaged.");
    key.bytes[i] = static_cast<char>(hi * 16 + lo);
  }
  return key;
}

// Serialises moving or making the key between processes: an exclusive
// advisory lock on the data folder itself, released when closed.
class FolderLock {
 public:
  explicit FolderLock(const stdfs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

bool has_keyring_note(const stdfs::path& folder) {
  std::error_code ec;
  return stdfs::is_regular_file(folder / kKeyringNoteName, ec);
}

void write_keyring_note(const stdfs::path& folder) {
  if (has_keyring_note(folder)) return;
  // Best effort: without the note a later start without the keyring reports
  // the key file missing instead of naming the keyring.
  (void)kelvo::fs::write_atomic(folder / kKeyringNoteName, kKeyringNote,
                                stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// Puts `key` into the keyring and reads it back; true only when the keyring
// now holds exactly these bytes.
bool place_in_keyring(const stdfs::path& folder, const Wiped& key) {
  Wiped hex{to_hex(key.bytes)};
  auto stored = keyring::store(keyring_attributes(folder),
                               fmt::format("Kelvo Launcher data protection key ({})", folder.string()),
                               hex.bytes);
  if (stored.answer != keyring::Answer::done) return false;
  auto back = keyring::lookup(keyring_attributes(folder));
  Wiped back_secret{std::move(back.secret)};
  return back.answer == keyring::Answer::done && back_secret.bytes == hex.bytes;
}

// The keyring holds the key: a key file still beside the data with the same
// bytes is left over from an interrupted move and goes now; a different one
// is left alone.
Result<Wiped> settle_keyring_key(const stdfs::path& folder, std::string secret) {
  Wiped held{std::move(secret)};
  KELVO_ASSIGN_OR_RETURN(auto key, key_from_keyring(held.bytes));
  write_keyring_note(folder);
  auto file = read_key(folder / kKeyFileName);
  if (file.has_value() && file->state == KeyState::present && file->key.bytes == key.bytes) {
    std::error_code ec;
    stdfs::remove(folder / kKeyFileName, ec);
  }
  return key;
}

// No keyring answers: the key file alone, as on a system without one.
Result<Wiped> key_without_keyring(const stdfs::path& folder, const std::string& why, bool create) {
  const auto key_file = folder / kKeyFileName;
  KELVO_ASSIGN_OR_RETURN(auto file, read_key(key_file));
  if (file.state == KeyState::present) return std::move(file.key);
  if (has_keyring_note(folder))
    return fail(fmt::format(
        "The data protection key of {} is kept in the desktop keyring, which cannot be reached now ({}); "
        "the protected data cannot be read or saved until it answers.",
        folder.string(), why));
  if (!create)
    return fail(fmt::format("The data protection key {} is missing, so the protected data cannot be read.",
                            key_file.string()));
  return load_or_create_key(key_file);
}

// The key of the user's data folder: from the desktop keyring when one
// answers, moving an existing key file into it (the file goes only once the
// keyring gave the same bytes back); else from the key file beside the data.
Result<Wiped> user_key(bool create) {
  KELVO_ASSIGN_OR_RETURN(auto folder, launcher_data_folder());
  auto found = keyring::lookup(keyring_attributes(folder));
  if (found.answer == keyring::Answer::done) return settle_keyring_key(folder, std::move(found.secret));
  if (found.answer == keyring::Answer::unavailable) return key_without_keyring(folder, found.detail, create);

  std::error_code ec;
  if (!stdfs::is_directory(folder, ec)) {
    if (!create)
      return fail(fmt::format("The data protection key {} is missing, so the protected data cannot be read.",
                              (folder / kKeyFileName).string()));
    KELVO_TRY(ensure_private_folder(folder));
  }
  FolderLock lock(folder);
  // Another process may have moved or made the key while we waited.
  found = keyring::lookup(keyring_attributes(folder));
  if (found.answer == keyring::Answer::done) return settle_keyring_key(folder, std::move(found.secret));
  if (found.answer == keyring::Answer::unavailable) return key_without_keyring(folder, found.detail, create);

  const auto key_file = folder / kKeyFileName;
  KELVO_ASSIGN_OR_RETURN(auto file, read_key(key_file));
  if (file.state == KeyState::present) {
    if (place_in_keyring(folder, file.key)) {
      write_keyring_note(folder);
      stdfs::remove(key_file, ec);
    }
    return std::move(file.key);
  }
  if (has_keyring_note(folder) && !create)
    return fail("The data protection key is missing from the desktop keyring, so the protected data cannot be read.");
  if (!create)
    return fail(fmt::format("The data protection key {} is missing, so the protected data cannot be read.",
                            key_file.string()));
  Wiped fresh{kelvo::hash::random_bytes(kKeySize)};
  if (fresh.bytes.size() != kKeySize) return fail("The system could not provide random bytes for a new key.");
  if (place_in_keyring(folder, fresh)) {
    write_keyring_note(folder);
    return fresh;
  }
  // The keyring answered but would not keep the key (locked, refused): the
  // key file serves as it does without a keyring.
  return load_or_create_key(key_file);
}

}  // namespace

KeyPlace user_key_place() {
  auto folder = launcher_data_folder();
  if (folder.has_value()) {
    if (has_keyring_note(*folder)) return KeyPlace::keyring;
    std::error_code ec;
    if (stdfs::is_regular_file(*folder / kKeyFileName, ec)) return KeyPlace::key_file;
  }
  return keyring::service_running() ? KeyPlace::keyring : KeyPlace::key_file;
}

Result<std::string> protect_with_key_file(const stdfs::path& key_file, std::string_view plain,
                                          std::string_view entropy) {
  if (plain.size() > (1u << 30)) return fail("The data to protect is too large.");
  KELVO_ASSIGN_OR_RETURN(auto key, load_or_create_key(key_file));
  return seal(key.bytes, plain, entropy);
}

Result<std::string> unprotect_with_key_file(const stdfs::path& key_file, std::string_view blob,
                                            std::string_view entropy) {
  KELVO_TRY(check_header(blob));
  if (blob.size() > (1u << 30) + 64) return fail("The protected data is too large.");
  // Reading never creates a key: a new key could never open this blob, and
  // creating one would hide the loss of the old key.
  KELVO_ASSIGN_OR_RETURN(auto key, read_key(key_file));
  if (key.state == KeyState::missing)
    return fail(fmt::format(
        "The data protection key {} is missing, so the protected data cannot be read.",
        key_file.string()));
  return open_sealed(key.key.bytes, blob, entropy);
}

Result<stdfs::path> default_key_file() {
  KELVO_ASSIGN_OR_RETURN(auto folder, launcher_data_folder());
  return folder / kKeyFileName;
}

Result<std::string> protect_with_dpapi(std::string_view plain) {
  if (plain.size() > (1u << 30)) return fail("The data to protect is too large.");
  KELVO_ASSIGN_OR_RETURN(auto key, user_key(true));
  return seal(key.bytes, plain, kProtectionEntropy);
}

Result<std::string> unprotect_with_dpapi(std::string_view blob) {
  KELVO_TRY(check_header(blob));
  if (blob.size() > (1u << 30) + 64) return fail("The protected data is too large.");
  KELVO_ASSIGN_OR_RETURN(auto key, user_key(false));
  return open_sealed(key.bytes, blob, kProtectionEntropy);
}

}  // namespace kelvo::platform
