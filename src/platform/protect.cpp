#include "platform/protect.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "platform/folders.hpp"

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kMagic = "KDP1";
constexpr std::string_view kFamily = "KDP";  // the version is the fourth byte
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::string_view kKeyFileName = ".kelvo-data-key";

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

}  // namespace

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
  KELVO_ASSIGN_OR_RETURN(auto key_file, default_key_file());
  return protect_with_key_file(key_file, plain, kProtectionEntropy);
}

Result<std::string> unprotect_with_dpapi(std::string_view blob) {
  KELVO_ASSIGN_OR_RETURN(auto key_file, default_key_file());
  return unprotect_with_key_file(key_file, blob, kProtectionEntropy);
}

}  // namespace kelvo::platform
