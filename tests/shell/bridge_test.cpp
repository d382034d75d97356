// One page's bridge session: back-end commands through the dispatcher,
// shell commands through the permission table, event listeners, per-call
// channels and the end of the session.
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "shell/bridge.hpp"
#include "shell/protocol.hpp"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

// Records what the session sends to the page.
class Page {
 public:
  // The returned function keeps a pointer to this `Page`, so the page must outlive the session
  // that holds it. The lock is needed because async commands run on other threads than the test
  // that reads the messages.
  BridgeSession::Sender sender() {
    return [this](std::string m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(json::Json::parse(m));
      cv_.notify_all();
    };
  }
  // Waits (bounded, so a broken session fails instead of hanging) for a
  // message that satisfies `pred`.
  template <class Pred>
  std::optional<json::Json> wait_for(Pred pred) {
    // `pred` runs with `mutex_` held, so it must not call back into `Page`. Each wake-up scans the
    // whole history, which means a message that arrived before the call is found at once and may
    // be found again later. The match is copied out, so it stays valid when `messages_` grows; on
    // timeout the result is empty.
    std::unique_lock lock(mutex_);
    std::optional<json::Json> found;
    cv_.wait_for(lock, 20s, [&] {
      for (const auto& m : messages_)
        if (pred(m)) {
          found = m;
          return true;
        }
      return false;
    });
    return found;
  }
  std::optional<json::Json> reply(std::uint64_t id) {
    // Event messages carry a listener id in the same field, so the id alone could match an event
    // instead of the reply.
    return wait_for([id](const json::Json& m) { return m["kind"] == "reply" && m["id"] == id; });
  }
  // Returns a copy, so a test can loop over it without the lock while further messages arrive.
  std::vector<json::Json> all() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<json::Json> messages_;
};

// Takes the place of the real window: it records what reaches it and gives fixed answers. Tests
// read its fields after the matching reply has arrived.
class StubHost : public ShellHost {
 public:
  Result<json::Json> window_command(std::string_view command) override {
    // Recorded before the command is judged, so an empty `calls` proves that no window command got
    // this far, not even one the stub would fail.
    calls.emplace_back(command);
    if (command == "is_maximized") return json::Json(false);
    if (command == "minimize") return json::Json(nullptr);
    return fail("not here");
  }
  void file_dialog(DialogKind kind, DialogOptions options,
                   std::function<void(Result<DialogAnswer>)> done) override {
    last_kind = kind;
    last_options = options;
    // Kind and options are stored first, because `done` leads to the reply after which the test
    // reads them. It is called before this function returns, so no dialog stays pending.
    done(dialog_answer);
  }
  std::vector<std::string> calls;
  std::optional<DialogKind> last_kind;
  DialogOptions last_options;
  json::Json dialog_answer = nullptr;
};

// Builds the message a page sends for one call. The test picks `id` and later passes it to
// `Page::reply`; ids must differ within a test, or `reply` would return the earlier answer.
std::string invoke(std::uint64_t id, const std::string& cmd, const json::Json& args = json::Json::object()) {
  return json::Json{{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump();
}

class BridgeTest : public ::testing::Test {
 protected:
  // Each part is built before the one that uses it: command table, dispatcher, context, deep
  // links, session. The session receives plain pointers to the dispatcher and `host`, so `session`
  // is declared last and its reference is released before they are destroyed.
  BridgeTest() {
    auto t = std::make_shared<CommandTable>();
    t->add_sync("echo", {}, [](Call& c) -> Result<json::Json> { return c.raw_args(); });
    t->add_sync("needs_name", {{"name", ArgKind::string}}, [](Call& c) -> Result<json::Json> {
      KELVO_ASSIGN_OR_RETURN(auto name, c.string("name"));
      return json::Json(name);
    });
    t->add_sync("coded", {}, [](Call&) -> Result<json::Json> {
      return fail_code("invalid_grant", "The sign-in has expired.");
    });
    // The thread id is captured while the fixture is built, which happens on the test's thread.
    // The answer `worker` therefore shows that the handler ran on another one.
    t->add_async("where", {}, [main = std::this_thread::get_id()](Call&) -> Result<json::Json> {
      return json::Json(std::this_thread::get_id() == main ? "caller" : "worker");
    });
    // Sends steps 0 to 4 and then returns, so the channel test can check both the numbering and
    // what follows the last message.
    t->add_async("stream", {{"onEvent", ArgKind::channel}}, [](Call& c) -> Result<json::Json> {
      KELVO_ASSIGN_OR_RETURN(auto ch, c.channel("onEvent"));
      for (int i = 0; i < 5; ++i) KELVO_TRY(ch->send(json::Json{{"step", i}}));
      return json::Json("done");
    });
    dispatcher = std::make_unique<app::Dispatcher>(handle, t);
    context = build_app_context(AssetTable());
    deep_links = std::make_shared<DeepLinks>(std::vector<std::string>{"kelvo"});
    session = BridgeSession::create(BridgeConfig{dispatcher.get(), context, deep_links, &host}, page.sender());
  }
  ~BridgeTest() override {
    // The session is closed while the page and the dispatcher still exist, and before the handle
    // shuts down, so work that finishes late has no page to send to.
    session->close();
    handle.shutdown();
  }
  // The default caller has the flag set that a foreign origin lacks. Tests pass their own `Caller`
  // to change the label or that flag.
  void send(const std::string& text, Caller caller = Caller{"main", "main", true}) {
    session->handle(text, caller);
  }

  AppHandle handle;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<DeepLinks> deep_links;
  StubHost host;
  Page page;
  std::shared_ptr<BridgeSession> session;
};

TEST_F(BridgeTest, BackEndCommandsAnswerResultsAndErrorValuesUnchanged) {
  send(invoke(1, "echo", {{"instanceId", "abc"}}));
  send(invoke(2, "needs_name"));
  send(invoke(3, "coded"));
  send(invoke(4, "no_such_command"));
  send(invoke(5, "where"));
  // Replies are looked up by id, so it does not matter that the one from the worker thread may
  // arrive out of order.
  auto r1 = page.reply(1), r2 = page.reply(2), r3 = page.reply(3), r4 = page.reply(4), r5 = page.reply(5);
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ((*r1)["ok"], true);
  EXPECT_EQ((*r1)["value"]["instanceId"], "abc");
  EXPECT_EQ((*r2)["ok"], false);
  // A missing argument is reported as plain text naming both the argument and the command, while
  // `fail_code` yields an object with `code` and `message`. The page has to handle both shapes.
  ASSERT_TRUE((*r2)["value"].is_string());
  EXPECT_NE((*r2)["value"].get<std::string>().find("name"), std::string::npos);
  EXPECT_NE((*r2)["value"].get<std::string>().find("needs_name"), std::string::npos);
  EXPECT_EQ((*r3)["value"], (json::Json{{"code", "invalid_grant"}, {"message", "The sign-in has expired."}}));
  EXPECT_EQ((*r4)["value"], app::unhandled_command_message("no_such_command"));
  EXPECT_EQ((*r5)["value"], "worker");
}

TEST_F(BridgeTest, BackEndCommandsAreNotCheckedAgainstThePermissionTable) {
  // Even a caller refused every shell command reaches the dispatcher.
  send(invoke(1, "echo"), Caller{"other", "other", false});
  auto r = page.reply(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
}

TEST_F(BridgeTest, ShellCommandsOutsideTheGrantsAreRefusedWithoutRunning) {
  send(invoke(1, "plugin:window|set_size", {{"width", 10}}));
  send(invoke(2, "plugin:window|hide"));
  send(invoke(3, "plugin:dialog|message", {{"message", "hi"}}));
  // The next test shows that the default caller may minimize, so here only the origin flag causes
  // the refusal.
  send(invoke(4, "plugin:window|minimize"), Caller{"main", "main", false});  // foreign origin
  for (std::uint64_t id : {1, 2, 3, 4}) {
    auto r = page.reply(id);
    ASSERT_TRUE(r) << id;
    EXPECT_EQ((*r)["ok"], false);
  }
  EXPECT_EQ((*page.reply(1))["value"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ((*page.reply(3))["value"], "Command plugin:dialog|message not allowed by ACL");
  // Checked after all four replies have arrived, so no request is still on its way to the host.
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(host.last_kind.has_value());
}

TEST_F(BridgeTest, GrantedShellCommandsReachTheShell) {
  send(invoke(1, "plugin:window|minimize"));
  send(invoke(2, "plugin:app|version"));
  send(invoke(3, "plugin:deep-link|get_current"));
  // Request 3 expects null and request 4 the link, so the test relies on request 3 having read the
  // value before this line runs.
  deep_links->set_current("kelvo://join/abc");
  send(invoke(4, "plugin:deep-link|get_current"));
  send(invoke(5, "plugin:menu|new"));  // granted, but this shell has no menus
  EXPECT_EQ((*page.reply(1))["ok"], true);
  // The host receives the bare command name; the `plugin:window|` prefix has been removed on the
  // way.
  EXPECT_EQ(host.calls, std::vector<std::string>{"minimize"});
  EXPECT_EQ((*page.reply(2))["value"], "0.9.0");
  EXPECT_TRUE((*page.reply(3))["value"].is_null());
  // The current link is a single string but is answered as an array of one; with no link set the
  // answer is null, not an empty array.
  EXPECT_EQ((*page.reply(4))["value"], json::Json::array({"kelvo://join/abc"}));
  EXPECT_EQ((*page.reply(5))["ok"], false);
}

TEST_F(BridgeTest, DialogsTakeTheirOptionsAndAnswerThePathOrNull) {
  host.dialog_answer = "/home/u/pack.zip";
  send(invoke(1, "plugin:dialog|open",
              {{"options", {{"multiple", false}, {"directory", false}, {"title", "Pick a pack"},
                            {"filters", {{{"name", "Modpacks"}, {"extensions", {"zip", "mrpack"}}}}}}}}));
  auto r = page.reply(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["value"], "/home/u/pack.zip");
  ASSERT_TRUE(host.last_kind.has_value());
  EXPECT_EQ(*host.last_kind, DialogKind::open);
  EXPECT_EQ(host.last_options.title, "Pick a pack");
  ASSERT_EQ(host.last_options.filters.size(), 1u);
  EXPECT_EQ(host.last_options.filters[0].extensions, (std::vector<std::string>{"zip", "mrpack"}));

  host.dialog_answer = nullptr;
  send(invoke(2, "plugin:dialog|save", {{"options", {{"defaultPath", "world.zip"}}}}));
  EXPECT_TRUE((*page.reply(2))["value"].is_null());
  EXPECT_EQ(host.last_options.default_path, "world.zip");

  // The earlier dialogs left a kind here. Clearing it lets the last check show that neither bad
  // request opened a dialog.
  host.last_kind.reset();
  // `multiple` has the wrong type here. The next request has the right type for `directory`, but a
  // save dialog does not accept a folder choice.
  send(invoke(3, "plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}));
  send(invoke(4, "plugin:dialog|save", {{"options", {{"directory", true}}}}));
  EXPECT_EQ((*page.reply(3))["ok"], false);
  EXPECT_EQ((*page.reply(4))["ok"], false);
  EXPECT_FALSE(host.last_kind.has_value());
}

TEST_F(BridgeTest, EventsReachOnlyTheirListenersWithTheListenerIdAndPayload) {
  // Both listeners ask for the same event and must get ids of their own, since the id is what
  // tells their messages apart and what ends just one of them.
  send(invoke(1, "plugin:event|listen", {{"event", "download-progress"}}));
  send(invoke(2, "plugin:event|listen", {{"event", "download-progress"}}));
  auto a = page.reply(1), b = page.reply(2);
  ASSERT_TRUE(a && b);
  auto first = (*a)["value"].get<std::uint64_t>(), second = (*b)["value"].get<std::uint64_t>();
  EXPECT_NE(first, second);

  // Nobody listens for this event, yet emitting it succeeds while the session is open. It must not
  // show up in the page's messages.
  ASSERT_TRUE(handle.emit_event("launch-status", json::Json{{"state", "running"}}).has_value());
  ASSERT_TRUE(handle.emit_event("download-progress", json::Json{{"id", "content-1"}, {"done", 2}}).has_value());
  auto to_first = page.wait_for([&](const json::Json& m) { return m["kind"] == "event" && m["id"] == first; });
  auto to_second = page.wait_for([&](const json::Json& m) { return m["kind"] == "event" && m["id"] == second; });
  ASSERT_TRUE(to_first && to_second);
  EXPECT_EQ((*to_first)["event"], "download-progress");
  EXPECT_EQ((*to_first)["payload"], (json::Json{{"id", "content-1"}, {"done", 2}}));

  send(invoke(3, "plugin:event|unlisten", {{"event", "download-progress"}, {"eventId", first}}));
  ASSERT_TRUE(page.reply(3));
  // Only the listener with the given id is gone: the count falls from 2 to 1, and the second one
  // still hears the same event.
  EXPECT_EQ(session->listener_count(), 1u);
  ASSERT_TRUE(handle.emit_event("download-progress", json::Json{{"done", 3}}).has_value());
  // Waits until the remaining listener has its copy. Counting earlier could pass merely because
  // nothing had been delivered yet.
  page.wait_for([&](const json::Json& m) { return m["kind"] == "event" && m["payload"]["done"] == 3; });
  int to_first_count = 0, launch = 0;
  for (const auto& m : page.all()) {
    if (m["kind"] == "event" && m["id"] == first) ++to_first_count;
    if (m["kind"] == "event" && m["event"] == "launch-status") ++launch;
  }
  // The one message is the event with `done` 2. A count of 2 would mean the removed listener also
  // got `done` 3.
  EXPECT_EQ(to_first_count, 1);
  EXPECT_EQ(launch, 0);
}

TEST_F(BridgeTest, ChannelMessagesAreNumberedInOrderAndEndOnce) {
  // The page chooses the channel number and passes it inside an object under `__kelvoChannel`.
  // Every message of that channel must carry the same 42.
  send(invoke(1, "stream", {{"onEvent", {{"__kelvoChannel", 42}}}}));
  auto r = page.reply(1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["value"], "done");
  // The reply and the end of the channel are separate messages, so the end is awaited before the
  // history is scanned.
  auto end = page.wait_for([](const json::Json& m) { return m["kind"] == "channel" && m.contains("end"); });
  ASSERT_TRUE(end);
  std::vector<std::uint64_t> indices;
  int ends = 0;
  for (const auto& m : page.all()) {
    if (m["kind"] != "channel") continue;
    EXPECT_EQ(m["channel"], 42);
    if (m.contains("end")) {
      ++ends;
      // The end takes the next number in the sequence: after messages 0 to 4 it is 5, which also
      // tells how many came before it.
      EXPECT_EQ(m["index"], 5);
      continue;
    }
    indices.push_back(m["index"].get<std::uint64_t>());
    // The index has already been added, so the expected step is the size less one: after the first
    // message the size is 1 and the step 0.
    EXPECT_EQ(m["message"]["step"], indices.size() - 1);
  }
  EXPECT_EQ(indices, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(ends, 1);

  // A channel id that is not a number makes the call fail with an ordinary reply.
  send(invoke(2, "stream", {{"onEvent", {{"__kelvoChannel", "x"}}}}));
  EXPECT_EQ((*page.reply(2))["ok"], false);
}

TEST_F(BridgeTest, MalformedMessagesAreAnsweredWhenTheyCarryAnId) {
  // `args` must be an object, so this array is refused, but the id is readable and the error can
  // be addressed to call 8. The next text has no id, so there is no call to answer.
  send(R"({"kind":"invoke","id":8,"cmd":"echo","args":[1]})");
  send("garbage");
  auto r = page.reply(8);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], false);
  // The single message is the reply to call 8, so the unreadable text produced none.
  EXPECT_EQ(page.all().size(), 1u);
}

TEST_F(BridgeTest, AClosedSessionSendsNothingAndEmitsFailForIt) {
  send(invoke(1, "plugin:event|listen", {{"event", "e"}}));
  ASSERT_TRUE(page.reply(1));
  // The fixture's destructor closes the session again, so `close` has to tolerate a second call.
  session->close();
  // Counted after closing, so the comparison below covers only what the later command and event
  // might send.
  auto before = page.all().size();
  send(invoke(2, "echo"));
  EXPECT_FALSE(handle.emit_event("e", json::Json(1)).has_value());  // no page left to reach
  EXPECT_EQ(page.all().size(), before);
}

}  // namespace
}  // namespace kelvo::shell
