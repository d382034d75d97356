/*
 * Registers the Sprocket commands by name and turns what the Sprocket functions return into the
 * JSON answer for the window. A typical handler reads its arguments first, then hands a lambda
 * with copies of them to `on_pool`, which runs it as a pool job under the game's operation lock
 * and waits for the answer. Results pass through `status_answer`, `list_answer` or `to_json`, and
 * errors travel back in the same Result. A bad argument therefore ends the command before a job
 * starts or the lock is taken.
 */
#include "sprocket/commands.hpp"

#include "btd6/commands.hpp"
#include "btd6/managed_runtime.hpp"
#include "core/keyed_lock.hpp"
#include "sprocket/backups.hpp"
#include "sprocket/blueprints.hpp"
#include "sprocket/installation.hpp"
#include "sprocket/launch.hpp"
#include "sprocket/mods.hpp"
#include "sprocket/runtime.hpp"
#include "sprocket/values.hpp"
#include "sprocket/weapons.hpp"

namespace kelvo::sprocket {
namespace {

// Success carries no data, so it becomes JSON null; an error is handed on unchanged.
Result<json::Json> status_answer(const Status& s) {
  if (!s.has_value()) return std::unexpected(s.error());
  return answer_null();
}

// Keeps the order of the items and gives an empty array, not null, for no items. The item type
// selects the `to_json` overload, so a new kind of list needs its own.
template <class T>
Result<json::Json> list_answer(const std::vector<T>& items) {
  json::Json out = json::Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// For functions that can fail: the error leaves before an array is started. Dereferencing gives a
// plain vector, which selects the overload above, so this does not call itself.
template <class T>
Result<json::Json> list_answer(const Result<std::vector<T>>& items) {
  if (!items.has_value()) return std::unexpected(items.error());
  return list_answer(*items);
}

// Runs `body` on the blocking pool, holding the Sprocket lock when `locked`.
template <class Fn>
Result<json::Json> on_pool(Call& call, Fn body, bool locked = true) {
  AppHandle& app = call.app();
  // The job refers to `app` but owns copies of `body` and `locked`. Its call operator is const, so
  // a mutable lambda passed as `body` would not compile.
  auto answer = run_blocking_and_wait(app, [&app, body, locked]() -> Result<json::Json> {
    if (!locked) return body(app);
    // Taken inside the job and held until `body` has returned, so the conversion to JSON done in
    // `body` is covered too.
    const KeyedLock lock = btd6::game_operation_lock(kRuntimeGameId);
    return body(app);
  });
  // An empty outer result means the job gave no answer at all. An error from `body` sits inside
  // the answer and is returned as it is below.
  if (!answer) return fail("The Sprocket operation stopped before it finished.");
  return std::move(*answer);
}

// Turns the argument into typed updates: the loose value is written out as text, parsed again,
// taken as an array and read entry by entry. A failure from the parsing onwards is reported under
// the argument's name, and no partial list is returned.
Result<std::vector<SprocketValueUpdate>> read_updates(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto raw, call.any("updates", false));
  // Read again through the strict reader: each entry a record of the two members.
  auto doc = json::parse(json::to_compact(raw));
  if (!doc.has_value()) return fail(call.argument_error("updates", doc.error().message));
  auto entries = doc->root().as_array();
  if (!entries.has_value()) return fail(call.argument_error("updates", entries.error().message));
  auto updates = json::read_each<SprocketValueUpdate>(*entries, [](const json::Value& v) -> Result<SprocketValueUpdate> {
    // The shape is checked first, so `read_value_update` only sees entries that passed as records.
    auto record = v.as_record_of({"pointer", "value"});
    if (!record.has_value()) return std::unexpected(record.error());
    return read_value_update(*record);
  });
  if (!updates.has_value()) return fail(call.argument_error("updates", updates.error().message));
  return updates;
}

}  // namespace

std::vector<fs::StagingPlace> staging_places() { return btd6::staging_places(); }

// An argument's name and kind stand in the declaration and again in the call that reads it, so
// change both together.
void register_commands(CommandTable& table) {
  table.add_async("detect_sprocket_installation", {}, [](Call& call) {
    // Detection takes the lock too, so it waits for a repair or removal in progress instead of
    // reporting a runtime that is half replaced.
    return on_pool(call, [](AppHandle& app) -> Result<json::Json> { return to_json(detect_sprocket_installation(app)); });
  });

  table.add_async("list_sprocket_mods", {}, [](Call& call) {
    return on_pool(call, [](AppHandle& app) { return list_answer(list_sprocket_mods(app)); });
  });
  table.add_async("import_sprocket_mod", {{"sourcePath", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto source, call.string("sourcePath"));
    return on_pool(call, [source](AppHandle& app) { return status_answer(import_sprocket_mod(app, source)); });
  });
  table.add_async("set_sprocket_mod_enabled", {{"fileName", ArgKind::string}, {"enabled", ArgKind::boolean}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto name, call.string("fileName"));
                    KELVO_ASSIGN_OR_RETURN(auto enabled, call.boolean("enabled"));
                    return on_pool(call, [name, enabled](AppHandle& app) {
                      return status_answer(set_sprocket_mod_enabled(app, name, enabled));
                    });
                  });
  table.add_async("remove_sprocket_mod", {{"fileName", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto name, call.string("fileName"));
    return on_pool(call, [name](AppHandle& app) { return status_answer(remove_sprocket_mod(app, name)); });
  });
  table.add_async("open_sprocket_path", {{"section", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto section, call.string("section"));
    return on_pool(call, [section](AppHandle& app) { return status_answer(open_sprocket_path(app, section)); });
  });
  // Needs neither the app nor an argument, so it is answered directly, without the pool or the
  // lock.
  table.add_sync("open_sprocket_store", {}, [](Call&) { return status_answer(open_sprocket_store()); });

  table.add_async("launch_sprocket", {{"safeMode", ArgKind::boolean}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto safe_mode, call.boolean("safeMode"));
    // Runs without the lock here because `launch_sprocket` takes the same one itself while it
    // prepares a modded start.
    return on_pool(
        call,
        [safe_mode](AppHandle& app) -> Result<json::Json> {
          // Returns once the game has started and its watcher thread is running, so the answer
          // does not wait for the game to end.
          KELVO_ASSIGN_OR_RETURN(auto result, launch_sprocket(app, safe_mode));
          return to_json(result);
        },
        /*locked=*/false);
  });
  table.add_async("repair_sprocket_runtime", {}, [](Call& call) {
    return on_pool(call, [](AppHandle& app) { return status_answer(repair_sprocket_runtime(app)); });
  });
  table.add_async("remove_sprocket_runtime", {}, [](Call& call) {
    return on_pool(call, [](AppHandle& app) { return status_answer(remove_sprocket_runtime(app)); });
  });

  table.add_async("create_sprocket_backup", {}, [](Call& call) {
    // The return type is spelled out because the early return of an error and the final JSON value
    // have different types, which a lambda cannot deduce together.
    return on_pool(call, [](AppHandle& app) -> Result<json::Json> {
      KELVO_ASSIGN_OR_RETURN(auto backup, create_sprocket_backup(app));
      return to_json(backup);
    });
  });
  table.add_async("list_sprocket_backups", {}, [](Call& call) {
    return on_pool(call, [](AppHandle& app) { return list_answer(list_sprocket_backups(app)); });
  });
  table.add_async("restore_sprocket_backup", {{"backupId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("backupId"));
    return on_pool(call, [id](AppHandle& app) { return status_answer(restore_sprocket_backup(app, id)); });
  });

  table.add_async("list_sprocket_profiles", {}, [](Call& call) {
    return on_pool(call, [](AppHandle& app) { return list_answer(list_sprocket_profiles(app)); });
  });
  table.add_async("export_sprocket_blueprint", {{"profileId", ArgKind::string}, {"destinationPath", ArgKind::string}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto id, call.string("profileId"));
                    KELVO_ASSIGN_OR_RETURN(auto destination, call.string("destinationPath"));
                    // The export takes the id as a view, which stays valid because the lambda
                    // keeps its own copy of the string for the whole call.
                    return on_pool(call, [id, destination](AppHandle& app) {
                      return status_answer(export_sprocket_blueprint(app, id, destination));
                    });
                  });
  table.add_async("import_sprocket_blueprint", {{"sourcePath", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto source, call.string("sourcePath"));
    return on_pool(call, [source](AppHandle& app) -> Result<json::Json> {
      // The answer describes the imported file, so the window learns its new id without listing
      // the blueprints again.
      KELVO_ASSIGN_OR_RETURN(auto blueprint, import_sprocket_blueprint(app, source));
      return to_json(blueprint);
    });
  });
  table.add_async("inspect_sprocket_blueprint", {{"profileId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("profileId"));
    return on_pool(call, [id](AppHandle& app) { return list_answer(inspect_sprocket_blueprint(app, id)); });
  });
  table.add_async("update_sprocket_blueprint_values",
                  {{"profileId", ArgKind::string}, {"updates", ArgKind::array}}, [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto id, call.string("profileId"));
                    // Read before the job starts, so a malformed list leaves the blueprint
                    // untouched. The whole list then goes over in one call, under one hold of the
                    // lock.
                    KELVO_ASSIGN_OR_RETURN(auto updates, read_updates(call));
                    return on_pool(call, [id, updates](AppHandle& app) {
                      return status_answer(update_sprocket_blueprint_values(app, id, updates));
                    });
                  });
  table.add_async("inspect_sprocket_weapons", {{"profileId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("profileId"));
    // Reading holds the lock as well, so it cannot overlap an edit made through
    // `update_sprocket_blueprint_values`.
    return on_pool(call, [id](AppHandle& app) { return list_answer(inspect_sprocket_weapons(app, id)); });
  });
}

}  // namespace kelvo::sprocket
