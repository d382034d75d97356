#pragma once
// A feature's state that lives as long as the program (a server it runs, its
// console, the timings a test may change), kept in the application's state
// registry: the feature's start hook makes it, its commands find it, its stop
// hook ends what it runs.

#include <memory>
#include <mutex>

#include "core/command.hpp"
#include "core/error.hpp"

namespace kelvo {

// The state the start hook registered; a handle that never ran the hook (a
// test's) gets a new one on first use.
template <class State>
std::shared_ptr<State> feature_state(AppHandle& app) {
  static std::mutex mutex;  // one per State: two first uses make one state
  std::lock_guard lock(mutex);
  auto state = app.state<State>();
  if (!state) {
    state = std::make_shared<State>();
    app.states().manage(state);
  }
  return state;
}

// The start hook: a new state whose `tuning` `tune` may change first (test
// builds point timings and probes elsewhere), then registered.
template <class State>
Status start_feature_state(AppHandle& app, void (*tune)(decltype(State::tuning)&)) {
  auto state = std::make_shared<State>();
  tune(state->tuning);
  app.states().manage(state);
  return ok();
}

// The stop hook: `stop` on the registered state, when there is one.
template <class State>
void stop_feature_state(AppHandle& app, void (*stop)(State&)) {
  if (auto state = app.state<State>()) stop(*state);
}

}  // namespace kelvo
