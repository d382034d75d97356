/*
 * Exposes the diagnostics checks as three async commands that read their arguments from a Call and
 * answer with JSON. Each handler turns the instance id into a contained folder before it looks at
 * any files, so an id that does not resolve ends the call there. The two mod scans then go through
 * run_blocking_and_wait, while the saved crash help is loaded in the handler itself.
 */
#include "diagnostics/commands.hpp"

#include <memory>

#include <fmt/format.h>

#include "diagnostics/compatibility.hpp"
#include "diagnostics/crash_help.hpp"
#include "diagnostics/virus_scan.hpp"
#include "instances/instance_dirs.hpp"
#include "platform/system.hpp"

namespace kelvo::diagnostics {

namespace {

Result<json::Json> check_instance_compatibility(Call& call) {
  KELVO_ASSIGN_OR_RETURN(std::string instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(std::string game_version, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(std::string loader, call.string("loader"));
  // Sizes are in bytes and the limits are inclusive: 80 and 30 still pass, 81 or 31 is refused
  // before the folder is resolved. Empty values pass.
  if (game_version.size() > 80 || loader.size() > 30) return fail("Invalid instance version.");
  KELVO_ASSIGN_OR_RETURN(auto instance_dir, instances::resolve_contained_instance_dir(call.app(), instance_id));
  // The lambda captures copies, so the job does not refer to this handler's locals.
  auto scanned = run_blocking_and_wait(call.app(), [instance_dir, game_version, loader] {
    return scan_mod_folder(instance_dir, game_version, loader);
  });
  // Two layers can fail: an empty outer result means the task delivered nothing, the inner one
  // carries the scan's own error.
  if (!scanned) return fail("The compatibility check was interrupted.");
  if (!scanned->has_value()) return fail(scanned->error());
  return write_compatibility_report(**scanned);
}

Result<json::Json> get_minecraft_crash_help(Call& call) {
  KELVO_ASSIGN_OR_RETURN(std::string instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto instance_dir, instances::resolve_contained_instance_dir(call.app(), instance_id));
  KELVO_ASSIGN_OR_RETURN(auto card, load_saved_crash_help(instance_dir));
  return serialize_crash_help(card);
}

Result<json::Json> scan_instance_mods(Call& call) {
  KELVO_ASSIGN_OR_RETURN(std::string instance_id, call.string("instanceId"));
  // The contained resolver: the scan reads only a real instance folder and
  // creates nothing, not even missing content folders.
  KELVO_ASSIGN_OR_RETURN(auto instance_dir, instances::resolve_contained_instance_dir(call.app(), instance_id));
  const auto registered = call.state<platform::ScanSettings>();
  // Registered settings take precedence over the environment; the copy keeps the job independent
  // of the registered object.
  const platform::ScanSettings settings = registered ? *registered : platform::scan_settings_from_environment();
  auto scanned = run_blocking_and_wait(call.app(), [instance_dir, settings] {
    return scan_instance_mod_folder(instance_dir, settings);
  });
  if (!scanned) {
    return fail(fmt::format("The {} scan task stopped unexpectedly.", platform::host().scanner_name));
  }
  if (!scanned->has_value()) return fail(scanned->error());
  return serialize_mod_scan_result(**scanned);
}

}  // namespace

void register_commands(CommandTable& table) {
  // The argument names must match the keys the handlers pass to call.string.
  table.add_async("check_instance_compatibility",
                  {{"instanceId", ArgKind::string}, {"gameVersion", ArgKind::string}, {"loader", ArgKind::string}},
                  check_instance_compatibility);
  table.add_async("get_minecraft_crash_help", {{"instanceId", ArgKind::string}}, get_minecraft_crash_help);
  table.add_async("scan_instance_mods", {{"instanceId", ArgKind::string}}, scan_instance_mods);
}

}  // namespace kelvo::diagnostics
