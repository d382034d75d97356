#include "app/test_commands.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/dispatcher.hpp"

namespace kelvo::app {
namespace {

// Sets or clears the switch for one test and restores what was there.
class TestEventsSwitch {
 public:
  explicit TestEventsSwitch(const char* value) {
    if (const char* old = std::getenv(kTestEventsEnv)) saved_ = old;
    if (value) ::setenv(kTestEventsEnv, value, 1);
    else ::unsetenv(kTestEventsEnv);
  }
  ~TestEventsSwitch() {
    if (saved_) ::setenv(kTestEventsEnv, saved_->c_str(), 1);
    else ::unsetenv(kTestEventsEnv);
  }

 private:
  std::optional<std::string> saved_;
};

struct Seen {
  std::string name;
  std::string payload;
};

class EmitTestEventTest : public ::testing::Test {
 protected:
  EmitTestEventTest() {
    auto table = std::make_shared<CommandTable>();
    register_test_commands(*table);
    dispatcher = std::make_unique<Dispatcher>(app, table);
    app.events().add_transport([this](const std::string& name, const std::string& payload) -> Status {
      seen.push_back({name, payload});
      return ok();
    });
  }
  AppHandle app;
  std::unique_ptr<Dispatcher> dispatcher;
  std::vector<Seen> seen;
};

TEST_F(EmitTestEventTest, SendsThePayloadAsTheNamedEventWhenSwitchedOn) {
  TestEventsSwitch on("1");
  json::Json args = json::Json::parse(
      R"({"name":"download-progress","payload":{"id":"launch-a","progress":40,"detail":"Assets","speed":null}})");
  auto reply = dispatcher->dispatch_and_wait("emit_test_event", args);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "download-progress");
  EXPECT_EQ(json::Json::parse(seen[0].payload), args["payload"]);
}

TEST_F(EmitTestEventTest, RefusedUnlessTheRunSwitchedItOn) {
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", ""}) {
    TestEventsSwitch sw(value);
    auto reply = dispatcher->dispatch_and_wait(
        "emit_test_event", json::Json::parse(R"({"name":"download-progress","payload":{}})"));
    EXPECT_FALSE(reply.ok) << (value ? value : "(unset)");
    EXPECT_NE(reply.value.get<std::string>().find("KELVO_TEST_EVENTS=1"), std::string::npos);
  }
  EXPECT_TRUE(seen.empty());
}

TEST_F(EmitTestEventTest, RefusesNamesAndArgumentsThatAreNotEvents) {
  TestEventsSwitch on("1");
  for (const char* args : {R"({"name":"","payload":1})", R"({"name":"Download Progress","payload":1})",
                           R"({"name":"a\nb","payload":1})", R"({"name":7,"payload":1})",
                           R"({"payload":1})", R"({"name":"download-progress"})"}) {
    auto reply = dispatcher->dispatch_and_wait("emit_test_event", json::Json::parse(args));
    EXPECT_FALSE(reply.ok) << args;
  }
  EXPECT_TRUE(seen.empty());
}

TEST(EventNameTest, AcceptsTheLaunchersEventNames) {
  for (const char* name : {"download-progress", "launch-status", "deep-link://new-url", "kelvo-client-request"})
    EXPECT_TRUE(is_plausible_event_name(name)) << name;
  EXPECT_FALSE(is_plausible_event_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace kelvo::app
