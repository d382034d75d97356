/*
 * Decides what the presence loop does next, without doing any I/O itself. A pass event goes
 * through begin_pass, which either ends the pass or asks for one action; the caller performs it
 * and feeds the outcome back into loop_step until the action is none. LoopMemory carries the
 * connection flag, the last acknowledged activity and the attempt times from step to step, and is
 * changed in place.
 */
#include "discord_presence/loop_step.hpp"

#include "discord_presence/ipc.hpp"

namespace kelvo::discord_presence {

namespace {

PresenceStatus status_of(std::string_view state, std::string_view message) {
  return PresenceStatus{std::string(state), std::string(message)};
}

LoopOutput report(std::string_view state, std::string_view message) {
  return LoopOutput{LoopAction::none, status_of(state, message)};
}

LoopOutput act(LoopAction action) { return LoopOutput{action, std::nullopt}; }

LoopOutput begin_pass(LoopMemory& m, const std::optional<json::Json>& wanted, bool configured, TimePoint now,
                      const PresenceTimings& t) {
  if (!wanted.has_value()) {
    // Tested before the id and the spacing, so switching presence off is not held back by a recent
    // update. The connected flag stays set until the cleared event comes back.
    if (m.connected) return act(LoopAction::clear);
    m.last_sent.reset();
    return report(kStateDisabled, kMessageDisabled);
  }
  if (!configured) return report(kStateNotConfigured, kMessageNotConfigured);
  if (now - m.last_update_attempt < t.update_spacing) return {};
  if (!m.connected) {
    if (now - m.last_connect_attempt < t.connect_spacing) return {};
    // Stamped before the outcome is known, so failed and abandoned searches count towards the
    // spacing too.
    m.last_connect_attempt = now;
    return act(LoopAction::connect);
  }
  // With the defaults, an unchanged activity acknowledged at 0 s is skipped by the passes up to 55
  // s and sent again by the one at 60 s.
  if (m.last_sent.has_value() && *m.last_sent == *wanted && now - m.last_update_attempt < t.refresh) return {};
  return act(LoopAction::update);
}

}  // namespace

PresenceTimings PresenceTimings::scaled_down(unsigned divisor) const {
  if (divisor <= 1) return *this;
  PresenceTimings out = *this;
  for (Duration* d : {&out.tick, &out.update_spacing, &out.connect_spacing, &out.refresh, &out.update_limit,
                      &out.handshake_limit, &out.first_connect_backdate, &out.first_update_backdate})
    *d /= divisor;
  return out;
}

bool Ticker::take(TimePoint now) {
  if (now < next_) return false;
  // With a next tick at 10 s, a period of 5 s and now at 23 s, two further ticks were missed and
  // the next one becomes 10 + 5 * 3 = 25 s. The period must be above zero, as it is the divisor.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
  return true;
}

LoopMemory first_loop_memory(TimePoint now, const PresenceTimings& timings) {
  LoopMemory m;
  m.last_connect_attempt = now - timings.first_connect_backdate;
  m.last_update_attempt = now - timings.first_update_backdate;
  return m;
}

LoopOutput loop_step(LoopMemory& m, const LoopInput& input, const std::optional<json::Json>& wanted,
                     bool configured, TimePoint now, const PresenceTimings& t) {
  switch (input.event) {
    case LoopEvent::pass:
      return begin_pass(m, wanted, configured, now, t);
    case LoopEvent::cleared:
      // How the clearing update ended does not matter, nor does it count as
      // an update for the spacing.
      m.connected = false;
      m.last_sent.reset();
      return report(kStateDisabled, kMessageDisabled);
    case LoopEvent::connected:
      m.connected = true;
      m.last_sent.reset();
      if (!wanted.has_value()) return act(LoopAction::clear);
      return act(LoopAction::update);
    case LoopEvent::connect_failed:
      return report(kStateWaiting, input.message.empty() ? std::string_view(kOpenDiscord) : input.message);
    case LoopEvent::connect_abandoned:
      return {};
    case LoopEvent::acknowledged:
      m.last_update_attempt = now;
      m.last_sent = wanted;
      return report(kStateConnected, kMessageConnected);
    case LoopEvent::update_failed:
      m.last_update_attempt = now;
      m.connected = false;
      m.last_sent.reset();
      return report(kStateReconnecting, kMessageReconnecting);
    case LoopEvent::update_abandoned:
      // The update time is left alone, so an abandoned update does not delay the next pass, though
      // reconnecting still waits for the connection spacing.
      m.connected = false;
      m.last_sent.reset();
      return {};
  }
  return {};
}

}  // namespace kelvo::discord_presence
