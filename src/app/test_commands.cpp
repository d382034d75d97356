/*
 * Gives end-to-end tests two commands: one sends a chosen event, the other keeps a thread busy for
 * a while. Both go through the AppHandle, and both read the environment switch on every call,
 * before looking at their arguments. The commands are therefore registered in every test build but
 * answer with an error while the switch is off.
 */
#include "app/test_commands.hpp"

#ifdef KELVO_BUILD_TESTS

#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>

#include <fmt/format.h>

namespace kelvo::app {

bool is_plausible_event_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == ':' ||
                   c == '/' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

namespace {

bool test_events_enabled() {
  const char* value = std::getenv(kTestEventsEnv);
  // Only the exact text "1" turns the switch on, so "true" or "01" leave it off. The null test
  // comes first because a string_view must not be built from a null pointer.
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace

Status emit_test_event(AppHandle& app, std::string_view name, const json::Json& payload) {
  if (!test_events_enabled())
    return fail(fmt::format("Test events are off; start the launcher with {}=1 to use them.",
                            kTestEventsEnv));
  if (!is_plausible_event_name(name))
    return fail(fmt::format("\"{}\" is not a launcher event name.", name));
  return app.emit_event(name, payload);
}

Status hold_test_task(AppHandle& app, std::uint64_t milliseconds) {
  if (!test_events_enabled())
    return fail(fmt::format("Test tasks are off; start the launcher with {}=1 to use them.",
                            kTestEventsEnv));
  // The limit is inclusive: 60000 is accepted, 60001 refused before any thread starts.
  if (milliseconds > 60'000) return fail("A test task lasts at most a minute.");
  // The sleep runs on its own thread, so success means the hold has begun, not that it is over.
  if (!app.spawn_thread([milliseconds] {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
      }))
    return fail("The application is shutting down.");
  return ok();
}

void register_test_commands(CommandTable& table) {
  table.add_sync("hold_test_task", {{"milliseconds", ArgKind::number}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto ms, call.u64("milliseconds"));
    KELVO_TRY(hold_test_task(call.app(), ms));
    return answer_null();
  });
  table.add_sync("emit_test_event", {{"name", ArgKind::string}, {"payload", ArgKind::any}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto name, call.string("name"));
    KELVO_ASSIGN_OR_RETURN(auto payload, call.any("payload"));
    KELVO_TRY(emit_test_event(call.app(), name, payload));
    return answer_null();
  });
}

}  // namespace kelvo::app

#endif  // KELVO_BUILD_TESTS
