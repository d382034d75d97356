/*
 * Runs the presence loop on its own thread and wires it to the application. Each pass waits for a
 * tick or a change, builds the wanted activity under the state lock, and then alternates between
 * loop_step, which decides, and perform, which does the I/O and returns the outcome. The
 * connection belongs to run alone; other threads reach the loop through the shared handle, its
 * change signal and the stop flag. Start-up registers the handle and the launch listener before
 * the thread begins, and shut-down removes the listener before stopping the loop.
 */
#include "discord_presence/service.hpp"

#include <cstdlib>
#include <utility>

#include "core/launcher_settings.hpp"
#include "discord_presence/ipc.hpp"
#include "launch/game_process.hpp"
#include "platform/local_ipc.hpp"
#include "platform/system.hpp"

namespace kelvo::discord_presence {

bool is_application_id(std::string_view id) {
  // The length is tested first, because front() must not be called on an empty view.
  if (id.size() < 17 || id.size() > 20 || id.front() == '0') return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::string> configured_application_id(const std::filesystem::path& data_folder) {
  auto text = settings::configured_text(kApplicationIdVariable, data_folder, kApplicationIdSetting);
  // A malformed id counts as none, so the loop reports "not_configured" instead of trying to
  // connect with it.
  if (!text.has_value() || !is_application_id(*text)) return std::nullopt;
  return text;
}

PresenceOptions configured_presence_options(const std::filesystem::path& data_folder) {
  PresenceOptions options;
  options.application_id = configured_application_id(data_folder);
  options.endpoints = [](unsigned index) { return platform::local_ipc::discord_ipc_endpoints(index); };
#ifdef KELVO_BUILD_TESTS
  // The browser tests run the service against a fake Discord without
  // waiting for its real spacing.
  if (const char* v = std::getenv("KELVO_TEST_PRESENCE_TIME_DIVISOR"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long divisor = std::strtoul(v, &end, 10);
    // The whole text must be a number from 1 to 1000; "10x", "0" and "2000" leave the default
    // durations in place.
    if (end != nullptr && *end == '\0' && divisor >= 1 && divisor <= 1000)
      options.timings = options.timings.scaled_down(static_cast<unsigned>(divisor));
  }
#endif
  return options;
}

// ---- The loop ------------------------------------------------------------------

PresenceService::PresenceService(std::shared_ptr<PresenceHandle> handle, PresenceOptions options)
    : handle_(std::move(handle)), options_(std::move(options)) {}

void PresenceService::stop() {
  // The flag is set before the signal advances, so a loop woken by the advance already sees it.
  // The advance also rings the doorbell, which reaches a wait on Discord.
  stopping_.store(true);
  handle_->signal().advance();
}

void PresenceService::run() {
  const PresenceTimings& t = options_.timings;
  ChangeSignal& signal = handle_->signal();
  const std::uint32_t pid = platform::current_process_id();
  const bool configured = options_.application_id.has_value();

  TimePoint now = Clock::now();
  LoopMemory memory = first_loop_memory(now, t);
  // The first tick is due at once, so the first pass does not wait a full period.
  Ticker ticker(now, t.tick);
  std::uint64_t seen = 0;
  std::optional<DiscordConnection> connection;

  // A wait on Discord that the change signal (or the stop) may abandon.
  const auto racing = [&](Duration limit) {
    WaitLimit w;
    w.deadline = Clock::now() + limit;
    w.doorbell = &signal.doorbell();
    // `seen` is captured by reference, so the comparison is with the version noted at the start of
    // the current pass, and a single later advance is enough to interrupt.
    w.interrupted = [&] { return stopping() || signal.version() != seen; };
    return w;
  };
  // The clearing update races only the stop.
  const auto not_racing = [&](Duration limit) {
    WaitLimit w;
    w.deadline = Clock::now() + limit;
    w.doorbell = &signal.doorbell();
    w.interrupted = [&] { return stopping(); };
    return w;
  };

  const auto perform = [&](LoopAction action, const std::optional<json::Json>& wanted) -> LoopInput {
    switch (action) {
      case LoopAction::clear: {
        // The result is dropped because the connection is closed next either way, and loop_step
        // treats each ending of the clearing alike.
        if (connection.has_value())
          (void)send_discord_activity(*connection, json::Json(nullptr), pid, not_racing(t.update_limit));
        connection.reset();
        return {LoopEvent::cleared, {}};
      }
      case LoopAction::connect: {
        ConnectOptions c;
        // begin_pass asks for a connection only when an id is configured, so the empty fallback is
        // never searched with.
        c.application_id = options_.application_id.value_or(std::string());
        c.handshake_limit = t.handshake_limit;
        c.endpoints = options_.endpoints;
        c.doorbell = &signal.doorbell();
        c.interrupted = [&] { return stopping() || signal.version() != seen; };
        auto found = connect_discord_ipc(c);
        if (found.has_value()) {
          connection.emplace(std::move(*found));
          return {LoopEvent::connected, {}};
        }
        if (found.error().abandoned()) return {LoopEvent::connect_abandoned, {}};
        return {LoopEvent::connect_failed, found.error().message};
      }
      case LoopAction::update: {
        if (!connection.has_value() || !wanted.has_value()) return {LoopEvent::update_failed, {}};
        auto sent = send_discord_activity(*connection, *wanted, pid, racing(t.update_limit));
        if (sent.has_value()) return {LoopEvent::acknowledged, {}};
        // A connection left half-way through an update is never used again.
        connection.reset();
        // An interruption means that the state changed or the loop is stopping, so it is not
        // reported as a lost connection. Failures of other kinds become update_failed, which sets
        // the "reconnecting" status.
        if (sent.error().kind == IpcFailure::Kind::interrupted) return {LoopEvent::update_abandoned, {}};
        return {LoopEvent::update_failed, {}};
      }
      case LoopAction::none:
        break;
    }
    return {LoopEvent::pass, {}};
  };

  while (!stopping()) {
    // 1. Until the ticker ticks or the state changes.
    for (;;) {
      if (stopping()) return;
      if (ticker.take(Clock::now())) break;
      // When the deadline passes without a change, the version is still `seen` and the next turn
      // takes the tick. A change leaves the inner loop without using up the tick, so the tick
      // times do not shift.
      if (signal.wait_beyond(seen, ticker.next()) > seen) break;
    }
    if (stopping()) return;
    // Must come before the state is read. Writers store first and advance afterwards, so a change
    // that lands between these two steps costs at most an extra pass; in the opposite order it
    // could be marked as seen without being in the activity.
    seen = signal.version();

    // 2. The wanted activity, under the lock.
    std::optional<json::Json> wanted;
    // False means the lock is poisoned: the pass is skipped with nothing sent or reported, and the
    // loop goes back to waiting.
    if (!handle_->with_state([&](PresenceState& state) { wanted = build_discord_activity(state, options_.site); }))
      continue;

    // 3.–7. The pass's steps, each action's outcome fed back.
    LoopOutput out = loop_step(memory, {LoopEvent::pass, {}}, wanted, configured, Clock::now(), t);
    // A first successful pass runs connect, connected, update, acknowledged, then none. The same
    // `wanted` serves all its steps, so what is remembered as acknowledged is what was sent.
    for (;;) {
      if (out.status.has_value()) handle_->set_presence_status(out.status->state, out.status->message);
      if (out.action == LoopAction::none || stopping()) break;
      const LoopInput outcome = perform(out.action, wanted);
      out = loop_step(memory, outcome, wanted, configured, Clock::now(), t);
    }
  }
}

// ---- Start and stop ------------------------------------------------------------

void start_discord_presence(AppHandle& app, PresenceOptions options) {
  auto handle = std::make_shared<PresenceHandle>(unix_seconds_now());
  app.states().manage(handle);
  auto service = std::make_shared<PresenceService>(handle, std::move(options));
  // The listener shares ownership of the handle but holds the application by reference, so the
  // application must outlive the registration.
  service->launch_listener = app.events().listen(
      std::string(launch::kLaunchStatusEvent), [handle, &app](const std::string& payload) {
        track_launch_status(*handle, payload, [&app] { return app.resolve_launcher_data_folder(); });
      });
  app.states().manage(service);
  // The thread holds its own reference, so the service lives until run returns, even after the
  // application has let go of it.
  app.spawn_thread([service] { service->run(); });
}

void stop_discord_presence(AppHandle& app) {
  auto service = app.state<PresenceService>();
  if (service == nullptr) return;
  app.events().unlisten(service->launch_listener);
  // Only asks the loop to end; it does not wait for the thread to finish.
  service->stop();
}

}  // namespace kelvo::discord_presence
