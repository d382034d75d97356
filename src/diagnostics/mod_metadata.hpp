#pragma once
// The mod metadata reader: opens one mod archive (a JAR read as ZIP) and lists
// the mods it declares — Fabric `fabric.mod.json`, Forge `META-INF/mods.toml`,
// NeoForge `META-INF/neoforge.mods.toml` — following bundled archives
// (Fabric `jars`, `META-INF/jarjar/metadata.json`) down to five levels.
// `quilt.mod.json` alone is refused: its rules are not checked here.
//
// Everything is read into memory under a per-entry cap and charged to a byte
// budget the caller owns and shares across a whole scan; nothing is written or
// extracted. Texts taken from metadata are cut to 200 scalar values.
//
// Opening an archive costs work and memory in proportion to its central
// directory, whatever the entries hold, so the entries an archive declares are
// counted before the ZIP reader sees them: past `kMaxArchiveEntries` the
// archive is refused, and a scan's budget pays `kArchiveEntryCharge` bytes
// for each.
//
// Where an archive holds one name twice, the entry read is the last of that
// name in the central directory, as the Java runtime (and so the loaders)
// reads it.
//
// A META-INF/mods.toml mod that requires "neoforge" is a NeoForge mod: NeoForge
// for Minecraft 1.20.2–1.20.4 still reads that file name.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

struct zip;

namespace kelvo::diagnostics {

inline constexpr std::uint64_t kMetadataEntryCap = 512u * 1024u;        // one metadata file
inline constexpr std::uint64_t kNestedArchiveCap = 32u * 1024u * 1024u;  // one bundled JAR
inline constexpr std::uint64_t kScanBudgetBytes = 128u * 1024u * 1024u;  // one scan, all files
inline constexpr unsigned kMaxNestingDepth = 5;
inline constexpr std::size_t kMaxRecordsBeforeArchive = 4000;
inline constexpr std::size_t kMaxMetadataText = 200;  // scalar values
inline constexpr std::uint64_t kMaxArchiveEntries = 100'000;  // one archive's central directory
inline constexpr std::uint64_t kArchiveEntryCharge = 32;      // budget bytes per declared entry

// One declared relation to another mod.
struct ModDependency {
  std::string modId;
  // Alternatives in the loader's notation; any one suffices. Empty: the
  // requirement was not in a readable form.
  std::vector<std::string> versionRanges;
  // True: the other mod must not be present in a matching version.
  bool incompatible = false;

  bool operator==(const ModDependency&) const = default;
};

// One mod declared by an archive.
struct ModMetadata {
  std::string fileName;  // the scanned file's name (also for nested records)
  std::string modId;
  std::string version;   // may be empty
  std::vector<std::string> provides;  // further ids this mod stands in for
  std::string loader;    // "fabric", "forge" or "neoforge"
  std::vector<ModDependency> dependencies;
  bool serverOnly = false;  // Fabric environment exactly "server"
  bool nested = false;      // read from a bundled archive at any depth

  bool operator==(const ModMetadata&) const = default;
};

// An open ZIP archive, read from a file descriptor or from memory.
class ZipArchive {
 public:
  // Takes ownership of `fd` in every case. "This JAR is not a readable ZIP
  // archive." when it is not a ZIP (an empty file included); "Metadata
  // exceeds the safe scan limit." when it declares more than
  // kMaxArchiveEntries entries, or when `budget` cannot pay for them (it is
  // charged kArchiveEntryCharge per entry). Without a budget nothing is
  // charged, but the entry cap holds all the same.
  static Result<ZipArchive> from_fd(int fd, std::uint64_t* budget = nullptr);
  // Opens a regular file (links are not followed; a FIFO or device is refused
  // without blocking).
  static Result<ZipArchive> open_file(const std::string& path, std::uint64_t* budget = nullptr);
  // Keeps `bytes` alive for the archive's lifetime.
  static Result<ZipArchive> from_memory(std::string bytes, std::uint64_t* budget = nullptr);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  zip* handle() const { return zip_; }
  // The index of the entry named exactly `name` (the last one where the name
  // repeats), or nullopt.
  std::optional<std::uint64_t> locate(std::string_view name) const;

 private:
  ZipArchive() = default;
  // Notes the names that occur more than once, with their last index.
  void index_repeated_names();

  zip* zip_ = nullptr;
  std::unique_ptr<std::string> bytes_;
  std::map<std::string, std::uint64_t, std::less<>> last_of_repeated_;
};

// Reads one entry by its exact name, at most `cap` bytes, charging `budget`.
// nullopt: no such entry. Errors: "The mod archive is damaged.",
// "Metadata exceeds the safe scan limit.", "The mod metadata could not be read.".
Result<std::optional<std::string>> read_capped_entry(const ZipArchive& archive, std::string_view name,
                                                     std::uint64_t cap, std::uint64_t& budget);

// Appends the mods `archive` declares to `records` (depth 0 for the scanned
// file, +1 per bundled level). Answers true when the archive's own Fabric or
// Forge/NeoForge metadata gave at least one record; bundled records do not
// count. On an error the records appended so far stay and the budget stays
// charged.
Result<bool> read_mod_metadata(const ZipArchive& archive, std::string_view file_name, unsigned depth,
                               std::uint64_t& budget, std::vector<ModMetadata>& records);

}  // namespace kelvo::diagnostics
