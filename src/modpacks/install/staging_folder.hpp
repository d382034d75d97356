#pragma once
// The folder a pack job builds an instance in: directly in `instances`,
// named by a dot, the instance id, "-installing-", "-importing-" or
// "-exporting-" and a new UUID, so it stays hidden beside the instance it
// becomes and two jobs never share one. It is held (an advisory lock) while
// its job lives; a job that fails removes it, a job that succeeds renames it
// to the instance's name, never over or into a folder already there. What a
// killed job left is swept at the next start.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace kelvo::modpacks {

enum class StagingKind { installing, importing, exporting };

class StagingFolder {
 public:
  // Makes the one folder (never reusing an existing one) in `instances`,
  // which must exist. Failure: "The temporary modpack folder could not be
  // created."
  static Result<StagingFolder> create(const std::filesystem::path& instances, std::string_view instance_id,
                                      StagingKind kind);

  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Removes the folder with everything in it unless it was committed; a
  // failure of that removal is dropped.
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }

  // Moves the folder to `target` (a sibling) when nothing has that name; on
  // failure answers `failure_sentence` and the folder stays to be removed.
  Status commit(const std::filesystem::path& target, std::string_view failure_sentence);

 private:
  StagingFolder(std::filesystem::path path, fs::UniqueFd held) : path_(std::move(path)), held_(std::move(held)) {}
  std::filesystem::path path_;
  fs::UniqueFd held_;
  bool committed_ = false;
};

// True for a name of the form the staging folders have.
bool is_staging_folder_name(std::string_view name);

// Staging folders no job holds are left by a crash. A fresh one is locked a
// moment after it is made, so none younger than this is taken.
inline constexpr std::chrono::seconds kStagingSweepMinAge = std::chrono::minutes(10);

// Removes the staging folders in `instances` that no job holds and that were
// last changed more than `min_age` ago. Answers how many went.
std::size_t sweep_stale_staging_folders(const std::filesystem::path& instances, std::chrono::seconds min_age);

}  // namespace kelvo::modpacks
