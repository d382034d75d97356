#pragma once
// The deployment choices remembered per saved server and instance, so the
// next preview of the pair can propose them again: whether mods on the
// server are replaced, whether configuration files go along, and per
// reviewed file (by the SHA-256 of its content) whether it was chosen.
//
// One file per pair in "server-selections" of the launcher data folder,
// named by the SHA-256 of "<server id>\0<instance id>", replaced atomically.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::servers {

struct Selection {
  bool replace_mods = false;
  bool include_configs = false;
  std::map<std::string, bool> decisions;  // file SHA-256 → chosen
};

// All three keys required (each once), unknown keys skipped, booleans only.
Result<Selection> read_selection(const json::Value& v);
// Compact, keys in order, decisions in ascending key order.
std::string write_selection(const Selection& s);

// The pair's file; makes the folder. "Launcher storage is unavailable.",
// "Server selection storage is unavailable.".
Result<std::filesystem::path> server_selection_path(AppHandle& app, std::string_view server_id,
                                                    std::string_view instance_id);
// Nothing when the pair was never saved.
Result<std::optional<Selection>> load_server_selection(AppHandle& app, std::string_view server_id,
                                                       std::string_view instance_id);
Status save_server_selection(AppHandle& app, std::string_view server_id, std::string_view instance_id,
                             const Selection& selection);

}  // namespace kelvo::servers
