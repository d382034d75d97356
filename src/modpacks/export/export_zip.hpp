#pragma once
// Writing ZIP archives with libzip in the program, for the pack exports.
//
// Files are not copied anywhere first: an entry names a file below a root
// folder, and its bytes are read straight from there while the archive is
// written. The file is opened then without following a link on the way
// below the root or at the file itself, and without blocking (a FIFO planted
// under a listed name never stalls the export); it must still be the regular
// file the walk listed (same device, inode and size) and must not have grown
// or shrunk, else the archive fails instead of carrying something else.
//
// The archive is written to a name that must not exist yet (reserved
// exclusively when the writer is made); a writer dropped before `finish`
// discards what it wrote and removes the reserved file.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::modpacks {

enum class ZipCompression { store, deflate };

// One regular file as a walk listed it: `relative` ('/'-separated, never
// empty, no "..") below `root`, which may itself be reached through links.
struct ListedFile {
  std::filesystem::path root;
  std::string relative;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
};

class ZipWriter {
 public:
  // Reserves `path` (O_EXCL: an existing file of that name is never
  // touched) and opens an archive over it. The error is for logs.
  static Result<ZipWriter> create(const std::filesystem::path& path);

  ZipWriter(ZipWriter&&) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ~ZipWriter();

  // An entry holding `bytes`. `dos_time` gives the entry's DOS date and
  // time (high 16 bits the date) in place of the current time.
  Status add_bytes(std::string_view name, std::string bytes, ZipCompression compression,
                   std::optional<std::uint32_t> dos_time = std::nullopt);
  // A folder entry ("name/").
  Status add_folder(std::string_view name);
  // An entry whose bytes are read from `file` when the archive is finished.
  Status add_file(std::string_view name, const ListedFile& file, ZipCompression compression);

  std::uint64_t entries() const;
  // After a failed `finish`: the listed file that could not be read as
  // listed and why, or empty when the archive itself failed.
  const std::string& failed_source() const;

  // Writes the archive out (libzip writes a temporary beside it and renames
  // it onto the reserved name) and flushes it to the disk. The error
  // carries libzip's text for logs.
  Status finish();

  struct State;

 private:
  explicit ZipWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The DOS date and time of 1980-01-01 00:00:00, the earliest a ZIP entry
// can carry: entries stamped with it make archives that depend on their
// content only.
inline constexpr std::uint32_t kZipEpochDosTime = (((0u << 9) | (1u << 5) | 1u) << 16) | 0u;

// True for names whose content is already compressed (.jar, .zip, any
// case), which are stored rather than deflated again.
bool is_compressed_file_name(std::string_view name);

}  // namespace kelvo::modpacks
