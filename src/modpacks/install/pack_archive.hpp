#pragma once
// Reading pack archives (.zip and .mrpack) with libzip in the program. A job
// opens its archive once and keeps it open for every read: the probes of
// the pack kind, the manifest and the override folders.
//
// Extraction is for archives from anywhere: an entry name reads '\' as '/'
// (packs made on Windows use it) and its ".." are resolved lexically; one
// that lands outside the destination, or an absolute, drive-letter, ':' or
// NUL-holding name, stops the extraction with "The archive contains an
// unsafe path.", and so does a name that would overwrite the archive being
// read. Every entry becomes a regular file, whatever the archive says it is
// (a link or a device entry is written as a file holding its bytes), and no
// link in the destination is ever followed. The size limits are checked on
// the sizes the archive declares before an entry is written and again on
// the bytes it really inflates to: an entry that inflates to more or less
// than it declares is refused as damaged.
//
// Failures of the archive itself read "The modpack archive could not be
// processed: " and what went wrong, as the pack jobs report them.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "modpacks/pack_limits.hpp"

namespace kelvo::modpacks {

// The name of the archive file a pack job keeps in its staging folder; an
// override may never write it.
inline constexpr std::string_view kPackArchiveFile = ".kelvo-modpack-download";

class PackArchive {
 public:
  // Opens the archive read-only. An archive that cannot be read, or that
  // holds two entries of one name (two readers could take different
  // manifests from it), fails with the processed sentence.
  static Result<PackArchive> open(const std::filesystem::path& path);

  PackArchive(PackArchive&&) noexcept;
  PackArchive& operator=(PackArchive&&) noexcept;
  ~PackArchive();

  const std::filesystem::path& path() const;

  // The entry of exactly this name (case-sensitive, '/' separated) as text:
  // UTF-8 with a byte-order mark honoured (UTF-16 and UTF-32 ones too),
  // ill-formed bytes replaced. Failures, inside the processed sentence:
  // "Required entry '<name>' is missing.", "The manifest is unexpectedly
  // large." (over 16 MiB declared or inflated).
  Result<std::string> read_entry_text(std::string_view name);

  // True when an entry of exactly this name exists and opens for reading
  // (an encrypted entry does not), so a reader can pass over it.
  bool entry_opens(std::string_view name);

  struct Extracted {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };

  // Writes every file entry below the archive folder `prefix` ("overrides";
  // '\' read as '/', slashes at either end ignored) into `destination`,
  // passing over the launcher's bookkeeping (is_launcher_bookkeeping_path),
  // replacing files already there, in the archive's order; the folder entry
  // itself and folder entries below it create nothing by themselves. The
  // folder's own files may hold 12 GiB ("The extracted files exceed 12
  // GB.", inside the processed sentence), and with `total` they may not pass
  // the install's 12 GiB (its sentences); both are checked before each entry
  // is written. The bytes written are added to `total`. What was written
  // before a failure stays for the job to discard.
  Result<Extracted> extract_prefix(const std::filesystem::path& destination, std::string_view prefix,
                                   PackSizeTotal& total);

  struct State;

 private:
  explicit PackArchive(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// True for a path (as resolve_entry_path gives it) that names the launcher's
// own bookkeeping in an instance: at its top level `kelvo-instance.json` or
// any name beginning ".kelvo-" (the content list, backups, the icon, the
// job's own archive and plan), and anywhere a launcher temporary, lock or
// staging name. A pack's overrides never write these; the job writes them.
bool is_launcher_bookkeeping_path(std::string_view resolved);

// One entry name as the extraction reads it below its folder: '\' as '/',
// "." and empty pieces dropped, ".." taking the piece before it away. None
// when the name is absolute, holds a ':' or NUL, climbs above the folder or
// names the folder itself.
std::optional<std::string> resolve_entry_path(std::string_view relative);

}  // namespace kelvo::modpacks
