/*
 * Gives a pack job a hidden working folder beside the instances, which is either renamed into
 * place or deleted. `create` makes the folder and keeps a held descriptor on it, `commit` renames
 * it to its target, and the destructor removes it if no commit succeeded. The sweep finds
 * leftovers by the name pattern that `create` writes and passes the decision on to
 * `fs::sweep_unheld`.
 */
#include "modpacks/install/staging_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/hash.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

// Used both to build names and to recognise them, so changing a word here also stops the sweep
// from finding folders made with the old one.
std::string_view kind_word(StagingKind kind) {
  switch (kind) {
    case StagingKind::installing: return "-installing-";
    case StagingKind::importing: return "-importing-";
    case StagingKind::exporting: return "-exporting-";
  }
  return "-installing-";
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool is_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? s[i] != '-' : !is_lower_hex(s[i])) return false;
  }
  return true;
}

}  // namespace

Result<StagingFolder> StagingFolder::create(const stdfs::path& instances, std::string_view instance_id,
                                            StagingKind kind) {
  const std::string name = "." + std::string(instance_id) + std::string(kind_word(kind)) + hash::uuid_v4();
  const stdfs::path path = instances / name;
  fs::UniqueFd parent(::open(instances.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || ::mkdirat(parent.get(), name.c_str(), 0755) != 0)
    return fail("The temporary modpack folder could not be created.");
  fs::UniqueFd held(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // If the hold fails, the folder is still empty and can be removed directly, as no object exists
  // yet to clean it up.
  if (!held.valid() || !fs::hold_temporary(held.get()).has_value()) {
    ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    return fail("The temporary modpack folder could not be created.");
  }
  return StagingFolder(path, std::move(held));
}

// The source is marked committed, so its destructor does not delete the folder that now belongs to
// the new object.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)), held_(std::move(other.held_)), committed_(std::exchange(other.committed_, true)) {}

StagingFolder::~StagingFolder() {
  if (committed_ || path_.empty()) return;
  std::error_code ec;
  // remove_all removes links inside as links and never follows them.
  stdfs::remove_all(path_, ec);
}

Status StagingFolder::commit(const stdfs::path& target, std::string_view failure_sentence) {
  auto moved = fs::rename_no_replace(path_, target);
  // On failure `committed_` stays false, so the destructor still removes the folder.
  if (!moved.has_value()) {
    Error e{std::string(failure_sentence)};
    e.add_context(moved.error().describe());
    return std::unexpected(std::move(e));
  }
  committed_ = true;
  path_ = target;
  held_.reset();
  return ok();
}

bool is_staging_folder_name(std::string_view name) {
  if (!name.starts_with('.') || name.size() < 1 + 1 + 12 + 36) return false;
  const std::string_view uuid = name.substr(name.size() - 36);
  if (!is_uuid(uuid)) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - 36);
  for (StagingKind kind : {StagingKind::installing, StagingKind::importing, StagingKind::exporting}) {
    const std::string_view word = kind_word(kind);
    // Strictly longer, so that some instance id must stand between the dot and the word.
    if (rest.size() > word.size() && rest.ends_with(word)) return true;
  }
  return false;
}

std::size_t sweep_stale_staging_folders(const stdfs::path& instances, std::chrono::seconds min_age) {
  return fs::sweep_unheld(instances, is_staging_folder_name, min_age);
}

}  // namespace kelvo::modpacks
