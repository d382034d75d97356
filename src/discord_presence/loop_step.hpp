#pragma once
// The presence loop's decisions as a pure step, apart from any I/O: given
// what the loop remembers, what just happened and the monotonic time, what
// to do next and which status to report. The service (service.hpp) runs the
// actions on the Discord connection and feeds their outcomes back; tests run
// the same steps on a virtual clock.
//
// The rules, with the default durations:
//  - presence off: clear a shown activity (the clearing update) and close,
//    status "disabled";
//  - no Discord application id: never connect, status "not_configured";
//  - nothing goes out within 5 s of the end of the last update;
//  - connection attempts start at least 20 s apart; a successful handshake
//    is followed at once by the activity;
//  - an activity equal to the one Discord last acknowledged is re-sent once
//    60 s have passed since the last update;
//  - an update is acknowledged ("connected"), fails or runs out of its 3 s
//    ("reconnecting", the connection closed), or is abandoned because the
//    state changed meanwhile (closed, nothing reported, next pass).

#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "discord_presence/state.hpp"

namespace kelvo::discord_presence {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

struct PresenceTimings {
  Duration tick = std::chrono::seconds(5);             // the loop looks at least this often
  Duration update_spacing = std::chrono::seconds(5);   // end of an update to the next I/O
  Duration connect_spacing = std::chrono::seconds(20); // start to start of connection attempts
  Duration refresh = std::chrono::seconds(60);         // re-send of an unchanged activity
  Duration update_limit = std::chrono::seconds(3);     // one activity update, clearing too
  Duration handshake_limit = std::chrono::seconds(3);  // one handshake while connecting
  // How far the first pass's "last attempts" lie back, so it may connect and
  // send at once.
  Duration first_connect_backdate = std::chrono::seconds(30);
  Duration first_update_backdate = std::chrono::seconds(10);

  // Every duration divided by `divisor` (at least 1), for tests of the
  // running service.
  PresenceTimings scaled_down(unsigned divisor) const;
};

// A periodic tick whose first tick is due at once; ticks missed while the
// loop was busy are skipped, not made up.
class Ticker {
 public:
  Ticker(TimePoint first, Duration period) : next_(first), period_(period) {}
  TimePoint next() const { return next_; }
  // True when a tick is due at `now`; the next one is then the first tick
  // time after `now`.
  bool take(TimePoint now);

 private:
  TimePoint next_;
  Duration period_;
};

// What the loop remembers between passes (nobody else reads it).
struct LoopMemory {
  bool connected = false;
  std::optional<json::Json> last_sent;  // what Discord acknowledged on this connection
  TimePoint last_connect_attempt;       // start of the last attempt
  TimePoint last_update_attempt;        // end of the last update that ran to an outcome
};
LoopMemory first_loop_memory(TimePoint now, const PresenceTimings& timings);

enum class LoopAction {
  none,     // the pass is over
  clear,    // send the clearing update (no race, its own time limit), then close
  connect,  // search for Discord, racing the change signal
  update,   // send the wanted activity, racing the change signal
};

enum class LoopEvent {
  pass,               // a pass begins (after a tick or a change)
  cleared,            // the clearing update ended, however it ended; closed
  connected,          // the search found Discord
  connect_failed,     // the search failed (`message` is its sentence)
  connect_abandoned,  // the change signal came first
  acknowledged,       // Discord acknowledged the update
  update_failed,      // the update failed or ran out of time; closed
  update_abandoned,   // the change signal came first; closed
};

struct LoopInput {
  LoopEvent event = LoopEvent::pass;
  std::string message;
};

struct LoopOutput {
  LoopAction action = LoopAction::none;
  std::optional<PresenceStatus> status;  // to report, when set
};

// One step. `wanted` is the activity built at the start of this pass
// (nothing while presence is off); `configured` tells whether the build has
// a Discord application id.
LoopOutput loop_step(LoopMemory& memory, const LoopInput& input, const std::optional<json::Json>& wanted,
                     bool configured, TimePoint now, const PresenceTimings& timings);

}  // namespace kelvo::discord_presence
