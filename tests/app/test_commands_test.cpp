/*
 * Checks the emit_test_event command, which puts a caller's payload into the event log under a
 * caller's name. Each command test sets the environment switch, sends JSON arguments through the
 * command table and then looks at both the reply and the log, so a refusal must also leave no
 * event behind. The name rule is also tested directly, without an application world.
 */
#include "app/test_commands.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/app_world.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::app {
namespace {

// Sets or clears the switch for one test; what was there comes back after.
class TestEventsSwitch : public testing::ScopedEnv {
 public:
  // A null pointer removes the variable, while "" sets it to an empty value; the refusal test
  // relies on these being different cases.
  explicit TestEventsSwitch(const char* value) {
    if (value) set(kTestEventsEnv, value);
    else unset(kTestEventsEnv);
  }
};

using EmitTestEventTest = testing::AppWorldTest;

TEST_F(EmitTestEventTest, SendsThePayloadAsTheNamedEventWhenSwitchedOn) {
  TestEventsSwitch on("1");
  json::Json args = json::Json::parse(
      R"({"name":"download-progress","payload":{"id":"launch-a","progress":40,"detail":"Assets","speed":null}})");
  auto reply = commands().reply("emit_test_event", args);
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto seen = events().entries();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "download-progress");
  // Comparing parsed values keeps spacing in the logged text from mattering.
  EXPECT_EQ(json::Json::parse(seen[0].text), args["payload"]);
}

TEST_F(EmitTestEventTest, RefusedUnlessTheRunSwitchedItOn) {
  // The cast gives all the elements one type; a bare nullptr beside string literals would not let
  // the list's type be deduced.
  for (const char* value : {static_cast<const char*>(nullptr), "0", "true", ""}) {
    TestEventsSwitch sw(value);
    auto reply = commands().reply(
        "emit_test_event", json::Json::parse(R"({"name":"download-progress","payload":{}})"));
    EXPECT_FALSE(reply.ok) << (value ? value : "(unset)");
    EXPECT_NE(reply.value.get<std::string>().find("KELVO_TEST_EVENTS=1"), std::string::npos);
  }
  EXPECT_TRUE(events().empty());
}

TEST_F(EmitTestEventTest, RefusesNamesAndArgumentsThatAreNotEvents) {
  TestEventsSwitch on("1");
  // In the raw string, \n is a JSON escape, so the parser turns it into a real newline within the
  // name.
  for (const char* args : {R"({"name":"","payload":1})", R"({"name":"Download Progress","payload":1})",
                           R"({"name":"a\nb","payload":1})", R"({"name":7,"payload":1})",
                           R"({"payload":1})", R"({"name":"download-progress"})"}) {
    auto reply = commands().reply("emit_test_event", json::Json::parse(args));
    EXPECT_FALSE(reply.ok) << args;
  }
  EXPECT_TRUE(events().empty());
}

TEST(EventNameTest, AcceptsTheLaunchersEventNames) {
  for (const char* name : {"download-progress", "launch-status", "deep-link://new-url", "kelvo-client-request"})
    EXPECT_TRUE(is_plausible_event_name(name)) << name;
  // 65 characters is too long even though each one is an ordinary lowercase letter.
  EXPECT_FALSE(is_plausible_event_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace kelvo::app
