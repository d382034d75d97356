#include "gamefiles/file_stamps.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;

// The index file: the magic, a record count, the records, then the SHA-256
// (raw) of everything before it. Numbers are little-endian.
//   record: u16 name length, name (relative, '/'-separated), u64 size,
//           i64 mtime ns, i64 ctime ns, u64 inode, u64 device, 20-byte SHA-1
constexpr std::string_view kMagic = "KELVOVF1";
constexpr std::size_t kSha1Bytes = 20;
constexpr std::size_t kTrailerBytes = 32;
constexpr std::uint64_t kIndexCap = 64u * 1024u * 1024u;

std::int64_t ns_of(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileStamp stamp_from(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim), ns_of(st.st_ctim),
                   static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Reads fixed-size values from the index, failing once past its end.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  template <class T>
  bool get(T& value) {
    if (rest_.size() < sizeof(T)) return false;
    std::memcpy(&value, rest_.data(), sizeof(T));
    rest_.remove_prefix(sizeof(T));
    return true;
  }
  bool take(std::size_t n, std::string_view& out) {
    if (rest_.size() < n) return false;
    out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return true;
  }
  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Hex digits (even count, either case) as bytes.
std::optional<std::string> hex_to_raw(std::string_view hex) {
  if (hex.size() % 2 != 0 || !std::all_of(hex.begin(), hex.end(), text::is_hex_digit)) return std::nullopt;
  std::string raw(hex.size() / 2, '\0');
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < raw.size(); ++i)
    raw[i] = static_cast<char>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  return raw;
}

// Forty hex digits (either case) as the 20 bytes they spell.
bool sha1_of_hex(std::string_view hex, std::array<std::uint8_t, kSha1Bytes>& out) {
  if (!hash::is_hex_digest(hash::Algorithm::sha1, hex)) return false;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i < kSha1Bytes; ++i)
    out[i] = static_cast<std::uint8_t>((nibble(hex[2 * i]) << 4) | nibble(hex[2 * i + 1]));
  return true;
}

std::string raw_sha256(std::string_view bytes) { return *hex_to_raw(hash::sha256_hex(bytes)); }

// The index's bytes and its own modification time, read from one open file
// so the two belong together.
std::optional<std::pair<std::string, std::int64_t>> read_index(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::pair<std::string, std::int64_t>> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kIndexCap) {
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == bytes.size()) out.emplace(std::move(bytes), ns_of(st.st_mtim));
  }
  ::close(fd);
  return out;
}

}  // namespace

FileStamp stamp_of_stat(const struct ::stat& st) { return stamp_from(st); }

std::optional<FileStamp> stamp_of(const stdfs::path& path, bool follow_links) {
  struct stat st {};
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return stamp_from(st);
}

bool is_racy(const FileStamp& stamp, std::int64_t written_ns) {
  return std::max(stamp.mtime_ns, stamp.ctime_ns) >= written_ns;
}

VerifiedFiles::VerifiedFiles(stdfs::path root, stdfs::path index_file)
    : root_(std::move(root)), index_file_(std::move(index_file)) {
  load();
}

void VerifiedFiles::load() {
  auto index = read_index(index_file_);
  if (!index) return;
  auto& [bytes, written_ns] = *index;
  // Anything short, foreign or damaged is dropped whole and rebuilt.
  dirty_ = true;
  if (bytes.size() < kMagic.size() + sizeof(std::uint32_t) + kTrailerBytes) return;
  const std::string_view body(bytes.data(), bytes.size() - kTrailerBytes);
  if (!body.starts_with(kMagic)) return;
  if (raw_sha256(body) != std::string_view(bytes).substr(body.size())) return;
  Reader in(body.substr(kMagic.size()));
  std::uint32_t count = 0;
  if (!in.get(count)) return;
  // Every record takes at least its fixed part: a count the bytes cannot
  // hold is damage, not a size to make room for.
  constexpr std::size_t kFixedBytes = sizeof(std::uint16_t) + 5 * sizeof(std::uint64_t) + kSha1Bytes;
  if (count > body.size() / kFixedBytes) return;
  std::vector<Loaded> loaded;
  loaded.reserve(count);
  bool racy = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t length = 0;
    std::string_view name, sha1;
    Loaded r;
    Entry& e = r.entry;
    if (!in.get(length) || !in.take(length, name) || !in.get(e.stamp.size) || !in.get(e.stamp.mtime_ns) ||
        !in.get(e.stamp.ctime_ns) || !in.get(e.stamp.inode) || !in.get(e.stamp.device) ||
        !in.take(kSha1Bytes, sha1))
      return;
    r.name_at = static_cast<std::uint32_t>(name.data() - bytes.data());
    r.name_size = length;
    std::memcpy(e.sha1.data(), sha1.data(), kSha1Bytes);
    e.state = is_racy(e.stamp, written_ns) ? State::racy : State::trusted;
    racy = racy || e.state == State::racy;
    loaded.push_back(r);
  }
  if (!in.at_end()) return;

  // At most half the slots are taken, so every probe ends at a free one.
  std::size_t capacity = 16;
  while (capacity < 2 * static_cast<std::size_t>(count)) capacity *= 2;
  std::vector<std::uint32_t> slots(capacity, 0);
  auto retired = std::make_unique<std::atomic<bool>[]>(count);
  const std::size_t mask = capacity - 1;
  auto name_at = [&](std::size_t i) { return std::string_view(bytes).substr(loaded[i].name_at, loaded[i].name_size); };
  for (std::size_t i = 0; i < count; ++i) {
    const std::string_view name = name_at(i);
    for (std::size_t at = NameHash{}(name) & mask;; at = (at + 1) & mask) {
      std::uint32_t& slot = slots[at];
      if (slot == 0) {
        slot = static_cast<std::uint32_t>(i + 1);
        break;
      }
      if (name_at(slot - 1) == name) {
        // A name written twice: the later record holds, as a map's would.
        retired[slot - 1].store(true, std::memory_order_relaxed);
        slot = static_cast<std::uint32_t>(i + 1);
        break;
      }
    }
  }
  bytes_ = std::move(bytes);
  loaded_ = std::move(loaded);
  slots_ = std::move(slots);
  retired_ = std::move(retired);
  dirty_ = racy;
}

const VerifiedFiles::Loaded* VerifiedFiles::find_loaded(std::string_view name) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = NameHash{}(name) & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return nullptr;
    const Loaded& record = loaded_[slot - 1];
    if (name_of(record) == name)
      return retired_[slot - 1].load(std::memory_order_acquire) ? nullptr : &record;
  }
}

void VerifiedFiles::retire_loaded(std::string_view name) {
  if (const Loaded* record = find_loaded(name)) {
    retired_[static_cast<std::size_t>(record - loaded_.data())].store(true, std::memory_order_release);
    dirty_ = true;
  }
}

bool VerifiedFiles::trusted_match(std::string_view name, const FileStamp& stamp, const Sha1& sha1) const {
  const Loaded* record = find_loaded(name);
  return record != nullptr && record->entry.state == State::trusted && record->entry.stamp == stamp &&
         record->entry.sha1 == sha1;
}

std::optional<std::string_view> plain_part_below(const stdfs::path& root, const stdfs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  std::size_t at = r.size();
  if (r.empty() || p.size() <= at || p.compare(0, at, r) != 0) return std::nullopt;
  if (r.back() != '/') {
    if (p[at] != '/') return std::nullopt;
    ++at;
  }
  const std::string_view rest(p.data() + at, p.size() - at);
  // Every part must be a plain name: no empty part (a doubled, leading or
  // trailing slash), no "." and no "..".
  for (std::size_t start = 0; start <= rest.size();) {
    std::size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    start = end + 1;
  }
  // The root itself must be plain too, or the prefix would not say where
  // the path lies.
  if (r.find("/./") != std::string::npos || r.find("/../") != std::string::npos ||
      r.find("//") != std::string::npos || r.ends_with("/.") || r.ends_with("/.."))
    return std::nullopt;
  return rest;
}

std::optional<std::string> VerifiedFiles::record_name(const stdfs::path& path) const {
  std::string key;
  if (const auto plain = plain_part_below(root_, path)) {
    key.assign(*plain);
  } else {
    const stdfs::path relative = path.lexically_relative(root_);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    key = relative.generic_string();
  }
  if (key.size() > 0xFFFF) return std::nullopt;
  return key;
}

bool VerifiedFiles::check(const stdfs::path& path, std::optional<std::uint64_t> size,
                          std::string_view sha1) {
  return check(path, size, sha1, stamp_of(path));
}

bool VerifiedFiles::check(const stdfs::path& path, std::optional<std::uint64_t> size, std::string_view sha1,
                          const std::optional<FileStamp>& before) {
  if (!before || (size && before->size != *size)) return false;
  Sha1 expected;
  if (!sha1_of_hex(sha1, expected)) return false;
  const auto key = record_name(path);
  // A record taken in this run is never trusted before it is saved, and it
  // retires the one read for its name: only the records read need a look.
  if (key && trusted_match(*key, *before, expected)) return true;
  ++hashed_;
  const auto digest = hash::file_hex_digest(hash::Algorithm::sha1, path);
  Sha1 found;
  const bool matches = digest.has_value() && sha1_of_hex(*digest, found) && found == expected;
  if (!key) return matches;
  // The record is renewed only when nothing moved while the file was read.
  const auto after = matches ? stamp_of(path) : std::nullopt;
  std::lock_guard lock(mutex_);
  if (after && *after == *before) {
    taken_.insert_or_assign(*key, Entry{*after, expected, State::fresh});
    dirty_ = true;
  } else if (taken_.erase(*key) > 0) {
    dirty_ = true;
  }
  retire_loaded(*key);
  return matches;
}

bool VerifiedFiles::unchanged(std::string_view name, const FileStamp& stamp, std::string_view sha1) const {
  Sha1 expected;
  return sha1_of_hex(sha1, expected) && trusted_match(name, stamp, expected);
}

Status VerifiedFiles::save() {
  std::string out;
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return ok();
    std::vector<std::pair<std::string_view, const Entry*>> kept;
    kept.reserve(loaded_.size() + taken_.size());
    // A racy record that was not checked again is dropped: rewriting it now
    // would make it look older than it is.
    for (std::size_t i = 0; i < loaded_.size(); ++i) {
      const Loaded& record = loaded_[i];
      if (!retired_[i].load(std::memory_order_acquire) && record.entry.state != State::racy)
        kept.emplace_back(name_of(record), &record.entry);
    }
    for (const auto& [name, e] : taken_) kept.emplace_back(name, &e);
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(kMagic.size() + 8 + kept.size() * 120 + kTrailerBytes);
    out.append(kMagic);
    put(out, static_cast<std::uint32_t>(kept.size()));
    for (const auto& [name, e] : kept) {
      put(out, static_cast<std::uint16_t>(name.size()));
      out.append(name);
      put(out, e->stamp.size);
      put(out, e->stamp.mtime_ns);
      put(out, e->stamp.ctime_ns);
      put(out, e->stamp.inode);
      put(out, e->stamp.device);
      out.append(reinterpret_cast<const char*>(e->sha1.data()), e->sha1.size());
    }
    out.append(raw_sha256(out));
    dirty_ = false;
  }
  return fs::write_atomic(index_file_, out);
}

std::size_t VerifiedFiles::size() const {
  std::shared_lock lock(mutex_);
  std::size_t held = taken_.size();
  for (std::size_t i = 0; i < loaded_.size(); ++i) held += retired_[i].load(std::memory_order_relaxed) ? 0 : 1;
  return held;
}
std::size_t VerifiedFiles::hashed() const { return hashed_; }

}  // namespace kelvo::gamefiles
