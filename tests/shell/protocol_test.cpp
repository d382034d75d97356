// The page bridge's wire format: the strict reader of page messages and the
// writers of replies, events and channel messages.
#include <gtest/gtest.h>

#include "shell/protocol.hpp"

namespace kelvo::shell {
namespace {

// Runs literal texts through the reader and parses what the writers produce. A read gives either a
// message with id, command and arguments or an error, and the error carries the id whenever a
// single valid one could be read, so that the page can be answered. The writers' output is
// compared as parsed JSON, which leaves member order and spacing free.
TEST(PageMessage, AWellFormedInvokeIsRead) {
  auto r = parse_page_message(R"({"kind":"invoke","id":7,"cmd":"get_system_memory_info","args":{"a":1}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->id, 7u);
  EXPECT_EQ(r->cmd, "get_system_memory_info");
  EXPECT_EQ(r->args.raw()["a"], 1);
  // Arguments left out are read as an empty object, while an explicit null is refused in the table
  // below.
  auto no_args = parse_page_message(R"({"kind":"invoke","id":1,"cmd":"x"})");
  ASSERT_TRUE(no_args.has_value());
  EXPECT_TRUE(no_args->args.is_object());
  EXPECT_TRUE(no_args->args.raw().empty());
}

TEST(PageMessage, MalformedMessagesAreRefusedAndAnsweredWhenTheIdIsKnown) {
  struct Case {
    const char* text;
    bool answerable;  // the failure names the id to answer
  };
  // The split depends on the id alone: once it is readable the failure is answerable, whatever
  // else is wrong. Two ids leave no single one to answer. The answerable rows all use 3, which the
  // loop relies on.
  const Case cases[] = {
      {"not json", false},
      {"[1,2]", false},
      {R"({"kind":"invoke","cmd":"x"})", false},                       // no id
      {R"({"kind":"invoke","id":-1,"cmd":"x"})", false},               // signed id
      {R"({"kind":"invoke","id":1.5,"cmd":"x"})", false},              // fractional id
      {R"({"kind":"invoke","id":9007199254740992,"cmd":"x"})", false}, // above 2^53-1
      {R"({"kind":"invoke","id":"1","cmd":"x"})", false},              // text id
      {R"({"kind":"invoke","id":1,"id":2,"cmd":"x"})", false},         // repeated member
      {R"({"kind":"invoke","id":3})", true},                           // no command
      {R"({"kind":"invoke","id":3,"cmd":""})", true},
      {R"({"kind":"invoke","id":3,"cmd":7})", true},
      {R"({"kind":"invoke","id":3,"cmd":"x","args":[]})", true},       // arguments not an object
      {R"({"kind":"invoke","id":3,"cmd":"x","args":null})", true},
      {R"({"kind":"invoke","id":3,"cmd":"x","extra":1})", true},       // unknown member
      {R"({"kind":"event","id":3,"cmd":"x"})", true},                  // unknown kind
      {R"({"id":3,"cmd":"x"})", true},                                 // no kind
  };
  for (const auto& c : cases) {
    auto r = parse_page_message(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_FALSE(r.error().message.empty());
    // This works both ways: an id reported for an unanswerable text fails just as a missing one
    // does.
    EXPECT_EQ(r.error().id.has_value(), c.answerable) << c.text;
    if (c.answerable) {
      EXPECT_EQ(*r.error().id, 3u) << c.text;
    }
  }
}

TEST(PageMessage, AReadableIdIsAnsweredAndLongNamesAreCut) {
  // A repeated member other than the id leaves the id readable.
  for (const char* text : {R"({"kind":"invoke","id":3,"cmd":"x","cmd":"y"})",
                           R"({"kind":"invoke","id":3,"cmd":"x","args":{},"args":{}})"}) {
    auto r = parse_page_message(text);
    ASSERT_FALSE(r.has_value()) << text;
    ASSERT_TRUE(r.error().id.has_value()) << text;
    EXPECT_EQ(*r.error().id, 3u);
  }
  // At 1048576 characters, a message that quoted this name whole would be far over the 300 bytes
  // allowed below.
  const std::string huge(1 << 20, 'a');
  // The two bytes of the accented letter sit at offsets 63 and 64, so a cut after 64 bytes would
  // split it. The expected result drops the letter and keeps the 63 before it.
  const std::string accented = std::string(63, 'b') + "\xc3\xa9tail";  // a two-byte character across the cut
  // The long text stands in turn for an unknown member, a repeated member, the kind and the
  // command. In the last case the raw control byte also makes the text invalid JSON.
  for (const std::string& text :
       {R"({"kind":"invoke","id":3,"cmd":"x",")" + huge + R"(":1})",
        R"({"kind":"invoke","id":3,"cmd":"x",")" + huge + R"(":1,")" + huge + R"(":2})",
        R"({"kind":")" + huge + R"(","id":3,"cmd":"x"})", R"({"kind":"invoke","id":3,")" + accented + R"(":1})",
        R"({"kind":"invoke","id":3,"cmd":")" + huge + "\x01" + R"("})"}) {
    auto r = parse_page_message(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_LT(r.error().message.size(), 300u) << r.error().message.substr(0, 300);
  }
  EXPECT_EQ(cut_for_message(accented), std::string(63, 'b') + "\u2026");
  EXPECT_EQ(cut_for_message("short"), "short");
}

TEST(ShellMessages, RepliesEventsAndChannelsHaveTheirShapes) {
  auto reply = json::Json::parse(reply_message(4, false, json::Json{{"code", "x"}, {"message", "m"}}));
  EXPECT_EQ(reply, (json::Json{{"kind", "reply"}, {"id", 4}, {"ok", false}, {"value", {{"code", "x"}, {"message", "m"}}}}));

  // The payload is handed over as JSON text and has to arrive as a nested object, not as a string.
  auto event = json::Json::parse(event_message(2, "download-progress", R"({"id":"launch-1","done":3})"));
  EXPECT_EQ(event["kind"], "event");
  EXPECT_EQ(event["id"], 2);
  EXPECT_EQ(event["event"], "download-progress");
  EXPECT_EQ(event["payload"]["id"], "launch-1");
  // The quote in the name has to be escaped, or this parse would throw. An empty payload text
  // becomes null.
  EXPECT_TRUE(json::Json::parse(event_message(1, "e\"vil", "")).at("payload").is_null());

  json::Json m = {{"a", 1}};
  EXPECT_EQ(json::Json::parse(channel_message(9, 0, &m)),
            (json::Json{{"kind", "channel"}, {"channel", 9}, {"index", 0}, {"message", m}}));
  // A null pointer in place of a message writes the end mark, which takes an index like the
  // messages before it.
  EXPECT_EQ(json::Json::parse(channel_message(9, 1, nullptr)),
            (json::Json{{"kind", "channel"}, {"channel", 9}, {"index", 1}, {"end", true}}));
}

}  // namespace
}  // namespace kelvo::shell
