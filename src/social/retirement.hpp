#pragma once
// Retiring what the old social sharing left on this computer: instances
// installed from shared modpacks and worlds imported from other players go to
// the desktop's trash (where the user can still restore them), after their
// place under the instances folder was checked; the shared-worlds cache is
// deleted. Each target fails or succeeds on its own.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kelvo::social {

struct RetirementWorldTarget {
  std::string instance_id;
  std::string world_name;
};

struct RetirementResult {
  std::vector<std::string> retired_modpack_ids;
  std::vector<RetirementWorldTarget> retired_worlds;
  std::vector<std::string> errors;
};

Status check_retirement_instance_id(std::string_view id);
Result<std::filesystem::path> resolve_retirement_world_dir(const std::filesystem::path& instances_root,
                                                           const RetirementWorldTarget& target);
// Moves the target to the trash when it exists and lies below the root.
Status check_retirement_target(const std::filesystem::path& target, const std::filesystem::path& instances_root);

RetirementResult retire_shared_social_content(const std::filesystem::path& data_folder,
                                              const std::vector<std::string>& modpack_instance_ids,
                                              const std::vector<RetirementWorldTarget>& imported_worlds);

}  // namespace kelvo::social
