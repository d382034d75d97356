/*
 * Reinstalls or removes the launcher's managed copy of the mod runtime. Both functions find that
 * copy through the same game id and version, and removal also compares its bridge files with those
 * in the game folder by SHA-256 to tell which ones to delete there.
 */
#include "sprocket/runtime.hpp"

#include "btd6/managed_runtime.hpp"
#include "platform/file_checks.hpp"
#include "sprocket/installation.hpp"

namespace kelvo::sprocket {

namespace stdfs = std::filesystem;

namespace {

// Looks at the entry itself, so a link with a missing target still counts as present and gets
// removed.
bool exists_entry(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

// A regular file itself, not a link to one: a link in the game folder is
// never the launcher's copy.
bool is_plain_file(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_regular_file(stdfs::symlink_status(p, ec));
}

}  // namespace

Status repair_sprocket_runtime(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto runtime_dir, btd6::managed_runtime_dir(app, kRuntimeGameId, kRuntimeVersion));
  std::error_code ec;
  if (exists_entry(runtime_dir)) {
    stdfs::remove_all(runtime_dir, ec);
    if (ec) return fail("Could not reset the Kelvo mod runtime: " + error_text(ec));
  }
  // The old folder is gone by now, so there is no earlier copy left to be found and kept.
  KELVO_TRY(btd6::ensure_managed_runtime(app, kRuntimeGameId, kRuntimeVersion));
  return ok();
}

Status remove_sprocket_runtime(const AppHandle& app) {
  const auto installation = locate_sprocket_installation(app);
  std::error_code ec;
  if (installation.game_dir) {
    KELVO_ASSIGN_OR_RETURN(auto runtime_dir, btd6::managed_runtime_dir(app, kRuntimeGameId, kRuntimeVersion));
    // Must run before the runtime folder is deleted: its files are the reference, and without them
    // every bridge would be skipped and left in the game folder.
    for (std::string_view bridge : btd6::kBridgeFiles) {
      const stdfs::path game_file = *installation.game_dir / std::string(bridge);
      const stdfs::path runtime_file = runtime_dir / std::string(bridge);
      if (!is_plain_file(game_file) || !is_plain_file(runtime_file)) continue;
      KELVO_ASSIGN_OR_RETURN(auto game_digest, platform::hash_file_sha256(game_file));
      KELVO_ASSIGN_OR_RETURN(auto runtime_digest, platform::hash_file_sha256(runtime_file));
      if (game_digest != runtime_digest) continue;  // the player's own file stays
      stdfs::remove(game_file, ec);
      if (ec) return fail("Could not remove the Kelvo mod bridge: " + error_text(ec));
    }
  }
  // Reached without a located game too, so the launcher's copy can still be removed after Sprocket
  // is uninstalled.
  KELVO_ASSIGN_OR_RETURN(auto runtime_dir, btd6::managed_runtime_dir(app, kRuntimeGameId, kRuntimeVersion));
  if (exists_entry(runtime_dir)) {
    stdfs::remove_all(runtime_dir, ec);
    if (ec) return fail("Could not remove the Kelvo mod runtime: " + error_text(ec));
  }
  return ok();
}

}  // namespace kelvo::sprocket
