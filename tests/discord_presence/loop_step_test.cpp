// The presence loop's decisions on a virtual monotonic clock: a small
// simulation runs the real steps with a ticker, changes at chosen times and
// a modelled Discord whose operations take virtual time.

#include "discord_presence/loop_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "discord_presence/activity.hpp"
#include "discord_presence/ipc.hpp"

namespace kelvo::discord_presence {
namespace {

using namespace std::chrono_literals;

const ActivitySite kSite{"https://kelvo.example/kelvo-icon.png", "https://kelvo.example/download"};

// What the modelled Discord does.
enum class Peer { up, down, silent };
enum class Answer { acknowledge, never, fail };

struct Sent {
  Duration at;
  std::optional<json::Json> activity;  // nothing: the clearing update
  std::string outcome;                 // "acknowledged", "failed", "timed out", "abandoned", "cleared"
};

class VirtualLoop {
 public:
  explicit VirtualLoop(bool configured = true) : configured_(configured) {}

  // At `at`, `change` edits the state and advances the change signal.
  void at(Duration when, std::function<void(PresenceState&)> change) {
    changes_.push_back({start_ + when, std::move(change)});
    std::stable_sort(changes_.begin(), changes_.end(), [](auto& a, auto& b) { return a.when < b.when; });
  }
  void peer_at(Duration when, Peer peer) {
    at(when, [this, peer](PresenceState&) { peer_ = peer; });
    // A Discord coming or going is not a change the launcher sees.
    changes_.back().signals = false;
    std::stable_sort(changes_.begin(), changes_.end(), [](auto& a, auto& b) { return a.when < b.when; });
  }
  void answers(std::vector<Answer> a) { answers_.assign(a.begin(), a.end()); }

  // Runs every pass due up to `until` after the start.
  void run_until(Duration until) {
    const TimePoint end = start_ + until;
    for (;;) {
      const TimePoint next_change = changes_.empty() ? TimePoint::max() : changes_.front().when;
      TimePoint wake = std::min(ticker_.next(), version_ > seen_ ? now_ : next_change);
      if (wake > end) {
        now_ = end;
        return;
      }
      now_ = std::max(now_, wake);
      apply_due();
      const bool ticked = ticker_.take(now_);
      if (!ticked && version_ == seen_) continue;
      seen_ = version_;
      pass();
    }
  }

  std::vector<Sent> sent;
  std::vector<std::pair<Duration, std::string>> statuses;  // state words as written
  std::vector<Duration> connects;                            // starts of connection attempts
  std::string status() const { return statuses.empty() ? "" : statuses.back().second; }
  PresenceState state;

 private:
  struct Change {
    TimePoint when;
    std::function<void(PresenceState&)> edit;
    bool signals = true;
  };

  Duration since_start() const { return now_ - start_; }

  void apply_due() {
    while (!changes_.empty() && changes_.front().when <= now_) {
      auto c = std::move(changes_.front());
      changes_.erase(changes_.begin());
      c.edit(state);
      if (c.signals) ++version_;
    }
  }

  // Waits up to `limit` for an operation that never answers: the time
  // limit, or the first change after it began.
  bool abandoned_within(Duration limit) {
    const TimePoint deadline = now_ + limit;
    if (version_ > seen_) return true;
    for (const auto& c : changes_)
      if (c.signals && c.when < deadline) {
        now_ = std::max(now_, c.when);
        apply_due();
        return true;
      }
    now_ = deadline;
    apply_due();
    return false;
  }

  LoopInput perform(LoopAction action, const std::optional<json::Json>& wanted) {
    switch (action) {
      case LoopAction::clear:
        now_ += 1ms;
        sent.push_back({since_start(), std::nullopt, "cleared"});
        return {LoopEvent::cleared, {}};
      case LoopAction::connect:
        connects.push_back(since_start());
        if (peer_ == Peer::up) {
          now_ += 1ms;
          return {LoopEvent::connected, {}};
        }
        if (peer_ == Peer::silent && abandoned_within(timings_.handshake_limit))
          return {LoopEvent::connect_abandoned, {}};
        return {LoopEvent::connect_failed, std::string(kOpenDiscord)};
      case LoopAction::update: {
        Answer a = Answer::acknowledge;
        if (peer_ != Peer::up) a = Answer::fail;
        else if (!answers_.empty()) {
          a = answers_.front();
          answers_.pop_front();
        }
        if (a == Answer::acknowledge) {
          now_ += 1ms;
          sent.push_back({since_start(), wanted, "acknowledged"});
          return {LoopEvent::acknowledged, {}};
        }
        if (a == Answer::fail) {
          now_ += 1ms;
          sent.push_back({since_start(), wanted, "failed"});
          return {LoopEvent::update_failed, {}};
        }
        if (abandoned_within(timings_.update_limit)) {
          sent.push_back({since_start(), wanted, "abandoned"});
          return {LoopEvent::update_abandoned, {}};
        }
        sent.push_back({since_start(), wanted, "timed out"});
        return {LoopEvent::update_failed, {}};
      }
      case LoopAction::none:
        break;
    }
    return {};
  }

  void pass() {
    const std::optional<json::Json> wanted = build_discord_activity(state, kSite);
    LoopOutput out = loop_step(memory_, {LoopEvent::pass, {}}, wanted, configured_, now_, timings_);
    for (;;) {
      if (out.status) statuses.emplace_back(since_start(), out.status->state);
      if (out.action == LoopAction::none) return;
      const LoopInput in = perform(out.action, wanted);
      out = loop_step(memory_, in, wanted, configured_, now_, timings_);
    }
  }

  bool configured_;
  PresenceTimings timings_;
  TimePoint start_ = TimePoint() + std::chrono::hours(1000);
  TimePoint now_ = start_;
  Ticker ticker_{start_, timings_.tick};
  LoopMemory memory_ = first_loop_memory(start_, timings_);
  std::vector<Change> changes_;
  std::uint64_t version_ = 0;
  std::uint64_t seen_ = 0;
  Peer peer_ = Peer::up;
  std::deque<Answer> answers_;
};

void turn_on(PresenceState& s) { s.settings.enabled = true; }
void turn_off(PresenceState& s) { s.settings.enabled = false; }
auto start_game(std::string id) {
  return [id](PresenceState& s) {
    ++s.sequence;
    s.runningGames[id] = RunningGame{std::nullopt, game_display_name(id), 1'700'000'000, s.sequence};
  };
}

std::string details(const Sent& s) { return s.activity ? (*s.activity)["details"].get<std::string>() : "(cleared)"; }

TEST(PresenceLoop, TheFirstPassFindsPresenceOffAndThePushConnectsAndSendsAtOnce) {
  VirtualLoop loop;
  loop.at(800ms, turn_on);
  loop.run_until(2s);
  ASSERT_EQ(loop.statuses.size(), 2u);
  EXPECT_EQ(loop.statuses[0], std::make_pair(Duration(0s), std::string("disabled")));
  EXPECT_EQ(loop.statuses[1].second, "connected");
  ASSERT_EQ(loop.sent.size(), 1u);
  EXPECT_EQ(loop.sent[0].at, 802ms);  // the connection 1 ms, the update 1 ms
  EXPECT_EQ(details(loop.sent[0]), "In the launcher");
  EXPECT_EQ((*loop.sent[0].activity)["state"], "Ready to play");
}

TEST(PresenceLoop, WithDiscordClosedItWaitsAndFindsItAtTheNextAttemptTwentySecondsLater) {
  VirtualLoop loop;
  loop.peer_at(0s, Peer::down);
  loop.at(1s, turn_on);
  loop.peer_at(7s, Peer::up);
  loop.run_until(30s);
  // Attempts at least 20 s apart: the next is the first tick 20 s after the
  // first (25 s), and finds Discord.
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(1s), Duration(25s)));
  EXPECT_EQ(loop.statuses[1], std::make_pair(Duration(1s), std::string("waiting_for_discord")));
  EXPECT_EQ(loop.status(), "connected");
  ASSERT_EQ(loop.sent.size(), 1u);
  EXPECT_EQ(loop.sent[0].at, 25s + 2ms);
}

TEST(PresenceLoop, AnUnchangedActivityIsSentAgainEveryMinuteWhichIsHowAQuitDiscordIsNoticed) {
  VirtualLoop loop;
  loop.at(0s, turn_on);
  loop.run_until(130s);
  std::vector<Duration> times;
  for (const auto& s : loop.sent) times.push_back(s.at);
  // Each time at the first tick 60 s after the last update.
  EXPECT_THAT(times, ::testing::ElementsAre(Duration(2ms), Duration(65s + 1ms), Duration(130s + 1ms)));
  EXPECT_EQ(loop.status(), "connected");

  VirtualLoop quits;
  quits.at(0s, turn_on);
  quits.peer_at(10s, Peer::down);
  quits.run_until(100s);
  ASSERT_GE(quits.sent.size(), 2u);
  EXPECT_EQ(quits.sent[1].outcome, "failed");
  EXPECT_EQ(quits.sent[1].at, 65s + 1ms);
  // "reconnecting" at the failed refresh, then each failed attempt (at
  // least 20 s apart, and 5 s after the update) says "waiting_for_discord".
  EXPECT_EQ(quits.statuses[1], std::make_pair(Duration(65s + 1ms), std::string("reconnecting")));
  EXPECT_EQ(quits.statuses[2], std::make_pair(Duration(75s), std::string("waiting_for_discord")));
  EXPECT_THAT(quits.connects, ::testing::ElementsAre(Duration(0s), Duration(75s), Duration(95s)));
}

TEST(PresenceLoop, AGameStartedTwoSecondsAfterAnUpdateGoesOutWithTheFirstTickFiveSecondsAfterIt) {
  VirtualLoop loop;
  loop.at(3s, turn_on);
  loop.at(5s, start_game("survival"));
  loop.run_until(12s);
  ASSERT_EQ(loop.sent.size(), 2u);
  EXPECT_EQ(loop.sent[0].at, 3s + 2ms);
  // Ticks fall at 0, 5, 10 s: 5 s is too soon after 3 s, 10 s is not.
  EXPECT_EQ(loop.sent[1].at, 10s + 1ms);
  EXPECT_EQ(details(loop.sent[1]), "Minecraft");
  EXPECT_EQ((*loop.sent[1].activity)["state"], "Playing with Kelvo");
}

TEST(PresenceLoop, TurningPresenceOffClearsTheActivityClosesAndSendsNothingMore) {
  VirtualLoop loop;
  loop.at(0s, turn_on);
  loop.at(20s, turn_off);
  loop.run_until(200s);
  ASSERT_EQ(loop.sent.size(), 2u);
  EXPECT_EQ(loop.sent[1].outcome, "cleared");
  EXPECT_EQ(loop.sent[1].at, 20s + 1ms);
  EXPECT_EQ(loop.status(), "disabled");
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(0s)));

  // On again: a new connection at once, the spacing of attempts allowing.
  loop.at(210s, turn_on);
  loop.run_until(215s);
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(0s), Duration(210s)));
  EXPECT_EQ(loop.status(), "connected");
}

TEST(PresenceLoop, AChangeDuringAnUnansweredUpdateAbandonsItAndTheNextAttemptKeepsItsSpacing) {
  VirtualLoop loop;
  loop.answers({Answer::never});
  loop.at(1s, turn_on);
  loop.at(2s, start_game("btd6"));
  loop.run_until(30s);
  ASSERT_GE(loop.sent.size(), 2u);
  EXPECT_EQ(loop.sent[0].outcome, "abandoned");
  EXPECT_EQ(loop.sent[0].at, 2s);
  // Nothing is reported for the abandoned update; the next connection waits
  // for 20 s after the attempt at 1 s (the tick at 25 s).
  EXPECT_EQ(loop.statuses.size(), 2u);
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(1s), Duration(25s)));
  EXPECT_EQ(details(loop.sent[1]), "Bloons TD 6");
  EXPECT_EQ(loop.status(), "connected");
}

TEST(PresenceLoop, AnUpdateThatIsNeverAcknowledgedEndsAfterThreeSecondsAsReconnecting) {
  VirtualLoop loop;
  loop.answers({Answer::never});
  loop.at(1s, turn_on);
  loop.run_until(10s);
  ASSERT_EQ(loop.sent.size(), 1u);
  EXPECT_EQ(loop.sent[0].outcome, "timed out");
  EXPECT_EQ(loop.statuses.back(), std::make_pair(Duration(4s + 1ms), std::string("reconnecting")));
  // The next attempt: 20 s after the last one.
  loop.run_until(25s);
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(1s), Duration(25s)));
  EXPECT_EQ(loop.status(), "connected");
}

TEST(PresenceLoop, AChangeAbandonsASilentConnectionAttemptWithoutAStatus) {
  VirtualLoop loop;
  loop.peer_at(0s, Peer::silent);
  loop.at(1s, turn_on);
  loop.at(2s, start_game("survival"));
  loop.run_until(4s);
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(1s)));
  EXPECT_EQ(loop.status(), "disabled");
  // The next attempt (25 s) waits out its handshake limit and fails.
  loop.run_until(30s);
  EXPECT_THAT(loop.connects, ::testing::ElementsAre(Duration(1s), Duration(25s)));
  EXPECT_EQ(loop.statuses.back(), std::make_pair(Duration(28s), std::string("waiting_for_discord")));
}

TEST(PresenceLoop, WithoutAnApplicationIdItNeverConnects) {
  VirtualLoop loop(/*configured=*/false);
  loop.at(1s, turn_on);
  loop.at(3s, start_game("survival"));
  loop.at(60s, turn_off);
  loop.run_until(100s);
  EXPECT_TRUE(loop.connects.empty());
  EXPECT_TRUE(loop.sent.empty());
  EXPECT_EQ(loop.statuses[1], std::make_pair(Duration(1s), std::string("not_configured")));
  EXPECT_EQ(loop.status(), "disabled");
}

TEST(Ticker, TicksAtOnceThenEveryPeriodSkippingMissedTicks) {
  const TimePoint t0 = TimePoint() + std::chrono::hours(1);
  Ticker ticker(t0, 5s);
  EXPECT_TRUE(ticker.take(t0));
  EXPECT_FALSE(ticker.take(t0 + 4999ms));
  EXPECT_TRUE(ticker.take(t0 + 5s));
  // Busy for 17 s: one tick, then the next on the old grid after now.
  EXPECT_TRUE(ticker.take(t0 + 22s));
  EXPECT_EQ(ticker.next(), t0 + 25s);
  EXPECT_FALSE(ticker.take(t0 + 24s));
}

TEST(PresenceTimings, ScaledDownDividesEveryDuration) {
  const auto t = PresenceTimings{}.scaled_down(50);
  EXPECT_EQ(t.tick, 100ms);
  EXPECT_EQ(t.connect_spacing, 400ms);
  EXPECT_EQ(t.refresh, 1200ms);
  EXPECT_EQ(t.update_limit, 60ms);
  EXPECT_EQ(t.first_connect_backdate, 600ms);
}

}  // namespace
}  // namespace kelvo::discord_presence
