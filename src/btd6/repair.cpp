/*
 * Rebuilds the private runtime from nothing and then reinstalls the Mod Helper, stopping at the
 * first step that fails.
 */
#include "btd6/repair.hpp"

#include "btd6/installation.hpp"
#include "btd6/managed_runtime.hpp"
#include "btd6/mod_helper.hpp"
#include "core/fs.hpp"

namespace kelvo::btd6 {

namespace stdfs = std::filesystem;

Status repair_btd6_runtime(const AppHandle& app) {
  const auto installation = find_btd6_installation();
  if (!installation.game_dir) return fail("Install Bloons TD 6 through Steam first.");
  KELVO_ASSIGN_OR_RETURN(auto runtime_dir, managed_runtime_dir(app, kRuntimeGameId, kRuntimeVersion));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is found too, and remove_all then
  // deletes the link rather than its target.
  if (stdfs::exists(stdfs::symlink_status(runtime_dir, ec))) {
    stdfs::remove_all(runtime_dir, ec);
    if (ec)
      return fail("The private BTD6 runtime could not be reset: " + fs::stringify_error(ec).value_or(ec.message()));
  }
  // Must follow the removal and precede the Mod Helper, which is installed only once the runtime
  // is in place.
  KELVO_TRY(ensure_managed_runtime(app, kRuntimeGameId, kRuntimeVersion));
  return install_btd6_mod_helper(app, *installation.game_dir);
}

}  // namespace kelvo::btd6
