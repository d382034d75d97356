#pragma once
// ZIP archives for tests.
//
// `ZipBuilder` makes well-formed archives with libzip, in memory or as a
// file, from name → content entries (stored or deflated, with optional Unix
// modes, folders and symbolic links).
//
// `RawZipWriter` writes the bytes by hand so a test can build what a sound
// tool never would: names like "../evil" or "/abs", two entries of one name,
// wrong sizes or CRCs, a deflated entry that inflates to far more than it
// declares, a cut-off central directory, a lying entry count.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

enum class ZipMethod { stored, deflate };

// The modification time of every entry a ZipBuilder writes (2010-01-01
// 00:00:00 UTC), so one set of entries always gives the same bytes.
inline constexpr std::int64_t kZipBuilderEntryTime = 1262304000;

class ZipBuilder {
 public:
  // A regular file, mode 0644.
  ZipBuilder& add(std::string name, std::string content, ZipMethod method = ZipMethod::deflate);
  // A file with a Unix mode (e.g. 0755).
  ZipBuilder& add_with_mode(std::string name, std::string content, std::uint32_t mode,
                            ZipMethod method = ZipMethod::deflate);
  // A folder entry; a trailing '/' is added when missing.
  ZipBuilder& add_directory(std::string name);
  // A symbolic link entry (Unix mode S_IFLNK, the target as content).
  ZipBuilder& add_symlink(std::string name, std::string target);

  // The archive's bytes. Throws std::runtime_error when libzip fails.
  std::string build() const;
  // Writes the archive to `path` (parents created).
  void write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::string content;
    ZipMethod method = ZipMethod::deflate;
    std::optional<std::uint32_t> mode;  // full st_mode, type bits included
    bool directory = false;
  };
  std::vector<Entry> entries_;
};

class RawZipWriter {
 public:
  struct Entry {
    std::string name;
    std::string data;                           // stored as is (method 0)
    std::optional<std::uint32_t> crc32;         // default: the true CRC
    std::optional<std::uint32_t> declared_size; // both sizes; default: data size
    std::optional<std::uint32_t> unix_mode;     // full st_mode in the external attributes
    // Deflated (method 8): `data` is compressed by the writer, the
    // compressed size is true and `declared_size` is only the size it
    // claims to inflate to.
    bool deflate = false;
  };

  RawZipWriter& add(Entry entry);
  RawZipWriter& add(std::string name, std::string data);
  // Entry count written in the end record in place of the true one.
  RawZipWriter& claim_entry_count(std::uint16_t count);
  // Cut this many bytes off the end (into the central directory / end record).
  RawZipWriter& truncate_tail(std::size_t bytes);

  std::string build() const;
  void write(const std::filesystem::path& path) const;

 private:
  std::vector<Entry> entries_;
  std::optional<std::uint16_t> claimed_count_;
  std::size_t truncate_ = 0;
};

}  // namespace kelvo::testing
