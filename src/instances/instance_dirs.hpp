#pragma once
// Instance ids and their folders. Every instance is a folder named after its
// id inside `instances` of the launcher data folder. The light resolver only
// checks the id and builds the path; the contained one also requires the
// folder to exist and to be a direct child of `instances` once every link is
// resolved. Every instance command passes the checked resolver, which applies
// the contained rule to a folder that exists (and may create it first).

#include <filesystem>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo::instances {

// The managed client profile's instance id.
inline constexpr std::string_view kManagedProfileId = "kelvo-1-20-1";
inline constexpr std::string_view kInstancesFolder = "instances";
inline constexpr std::size_t kMaxContainedIdBytes = 120;

// True for a non-empty id made only of ASCII letters, digits, `_` and `-`
// that is not a Windows device name (con, nul, com1, …), which no Windows
// copy of the launcher could create as a folder.
bool is_valid_instance_id(std::string_view id);

// The same rule with its sentence: "The instance folder name is invalid.".
Status validate_instance_folder_name(std::string_view id);

// launcher data folder/instances/id, after the id check. Creates nothing and
// does not canonicalise; the folder need not exist.
Result<std::filesystem::path> resolve_instance_dir(const AppHandle& app, std::string_view id);

// The canonical folder of an existing instance whose id is 1 to 120 bytes of
// the id set and whose canonical folder is a direct child of the canonical
// `instances` folder (so a linked instance folder is refused).
Result<std::filesystem::path> resolve_contained_instance_dir(const AppHandle& app,
                                                             std::string_view id);

// The gate of the instance commands. The folder-name rule first ("The
// instance folder name is invalid."); then, with `create`, the folder is made
// when missing (with `instances`, which may itself be a link to another
// disk). A folder that exists passes the contained resolver's checks and
// sentences (a link leading out of `instances` is refused) and is answered
// in its canonical form; a missing one (without `create`) is answered as the
// plain path, so the command reports what it misses in its own words.
Result<std::filesystem::path> resolve_checked_instance_dir(const AppHandle& app,
                                                           std::string_view id, bool create);

}  // namespace kelvo::instances
