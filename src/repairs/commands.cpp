#include "repairs/commands.hpp"

#include "repairs/repair.hpp"

namespace kelvo::repairs {

void register_commands(CommandTable& table) { register_repair_commands(table); }

Status start(AppHandle& app) {
  // What a repair killed mid-way left beside the instances.
  if (auto data = app.resolve_launcher_data_folder(); data.has_value()) {
    sweep_repair_staging_folders(*data / "instances");
  }
  return ok();
}

}  // namespace kelvo::repairs
