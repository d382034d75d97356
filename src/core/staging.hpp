#pragma once
// The one kind of staging every feature uses: a folder or file named as a
// launcher temporary ("<stem>.kelvo-tmp-<16 hex digits>.held…", see
// core/fs.hpp) and held (an advisory lock) from before any sweep can act on
// it until its job ends. So a sweep can take an unheld one at once: its job
// is gone, whatever its age, while a job still running in another launcher
// process keeps its own.
//
// Each feature names the folders it stages in (its row in
// app/features.cpp); the start-up sweep goes through all of them.

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace kelvo::fs {

// The kind of every held staging entry; an extension may follow
// ("held.dll") where a tool wants to see one.
inline constexpr std::string_view kHeldKind = "held";

// True for a temporary's name whose kind says it was held from its birth.
bool is_held_staging_name(std::string_view name);

// A staging folder, removed with all it holds when it goes unless kept.
class HeldFolder {
 public:
  // Makes "<stem>.kelvo-tmp-<random>.held" in `parent` (made with its
  // missing parents, 0700 for the new folder) and holds it. A failure is the
  // system's sentence naming the folder.
  static Result<HeldFolder> create(const std::filesystem::path& parent, std::string_view stem);

  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&&) = delete;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  const std::filesystem::path& path() const { return path_; }

 private:
  HeldFolder(std::filesystem::path path, UniqueFd held) : path_(std::move(path)), held_(std::move(held)) {}
  std::filesystem::path path_;
  UniqueFd held_;
};

// A held staging file: a private copy of some file (a quarantined mod),
// removed when it goes.
class HeldFile {
 public:
  // Copies `source` (a regular file, never followed through a link) into
  // "<stem>.kelvo-tmp-<random>.<kind>" in `folder` (made when missing), held
  // from before the first byte. `kind` starts with kHeldKind. A failure
  // removes the partial copy and answers the system's sentence.
  static Result<HeldFile> copy_of(const std::filesystem::path& source, const std::filesystem::path& folder,
                                  std::string_view stem, std::string_view kind = kHeldKind);

  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&&) = delete;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  ~HeldFile();

  const std::filesystem::path& path() const { return path_; }
  // Moves the copy to `target` (replacing nothing); from then on it is no
  // longer removed, nor held.
  Status keep_as(const std::filesystem::path& target);

 private:
  HeldFile(std::filesystem::path path, UniqueFd held) : path_(std::move(path)), held_(std::move(held)) {}
  std::filesystem::path path_;
  UniqueFd held_;
};

// Replaces `target` with a copy of `source` so that `target` is at every
// moment either its old whole file or the new whole one: the copy goes to a
// held temporary beside the target, is flushed, then renamed over it (the
// folder flushed after). A missing target is simply made. The target is
// never followed through a link (a link there is replaced, its destination
// untouched). A failure removes the temporary and answers the system's text.
Status copy_file_over(const std::filesystem::path& source, const std::filesystem::path& target,
                      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                    std::filesystem::perms::owner_write |
                                                    std::filesystem::perms::group_read |
                                                    std::filesystem::perms::others_read);

// A game's own mod folder, outside the launcher's data, is swept where it is
// listed: the temporaries a killed copy into it left (copy_file_over's), once
// no job holds them and they are ten minutes old. Answers how many went.
std::size_t sweep_game_folder_leftovers(const std::filesystem::path& folder);

// True when `name` is `prefix`, a UUID in its 36-character lower-case
// hyphenated form, then `suffix`: the staging names of older launchers.
bool is_uuid_name(std::string_view name, std::string_view prefix, std::string_view suffix = {});

// One folder a feature stages in, relative to the launcher data folder, and
// how many levels of subfolders below it hold staging too.
struct StagingPlace {
  std::filesystem::path folder;
  unsigned depth = 0;
  // The names older launchers gave their staging directly in `folder`
  // (never held): swept like any unheld temporary, once older than the
  // sweep's minimum age. nullptr: none.
  bool (*legacy)(std::string_view name) = nullptr;
};

// In each place (below `data`), removes the launcher temporaries no job
// holds: held staging (is_held_staging_name) whatever its age, since its
// job would hold it; any other temporary (a write_atomic's, never held)
// only once it is older than `min_age`. Links are never followed; a place
// that is missing, absolute or leaves the data folder is skipped. Answers
// how many went.
std::size_t sweep_staging_places(const std::filesystem::path& data, std::span<const StagingPlace> places,
                                 std::chrono::seconds min_age);

}  // namespace kelvo::fs
