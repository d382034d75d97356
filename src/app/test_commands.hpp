#pragma once
// Commands that exist only in test builds, so end-to-end tests of the window
// can make the back end do what a long job would do (send its events) without
// running one. Nothing here is compiled into a build without tests.

#ifdef KELVO_BUILD_TESTS

#include <cstdint>
#include <string_view>

#include "core/command.hpp"
#include "core/json.hpp"

namespace kelvo::app {

// The environment switch a test run sets to let the page ask for events.
inline constexpr const char* kTestEventsEnv = "KELVO_TEST_EVENTS";

// True when `name` looks like one of the launcher's event names: 1..64
// characters of lower-case letters, digits and "-", ":", "/", ".", "_".
bool is_plausible_event_name(std::string_view name);

// `emit_test_event` {name, payload}: sends `payload` as the event `name`
// through the application's event bus, as a feature would. Refused unless
// KELVO_TEST_EVENTS=1 is set for the run, so a test build started by a user
// never lets the page forge events.
Status emit_test_event(AppHandle& app, std::string_view name, const json::Json& payload);

// `hold_test_task` {milliseconds}: keeps a tracked task running for that
// long (at most a minute), as the monitor of a running game would, so tests
// can see what the program does while work outlives its window. Refused
// unless KELVO_TEST_EVENTS=1.
Status hold_test_task(AppHandle& app, std::uint64_t milliseconds);

// Adds `emit_test_event` and `hold_test_task` to the table.
void register_test_commands(CommandTable& table);

}  // namespace kelvo::app

#endif  // KELVO_BUILD_TESTS
