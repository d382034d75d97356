// The deep-link facility: which command lines carry a link, the current link
// and the event that tells the page.
#include <gtest/gtest.h>

#include "shell/deep_link.hpp"
#include "support/app_world.hpp"

namespace kelvo::shell {
namespace {

// Feeds command lines to a DeepLinks object that knows the single scheme kelvo, first as a plain
// check of what counts as a link, then through the handler that stores the link and emits an
// event. A refused line must emit nothing; an accepted one must show up alike in the stored link
// and the event payload.
TEST(DeepLinks, ExactlyOneArgumentOfTheSchemeIsALink) {
  DeepLinks links({"kelvo"});
  struct Case {
    std::vector<std::string> args;
    bool link;
  };
  // Case does not matter in the scheme, but its colon does: "kelvo" alone fails. A second
  // argument, a newline or an overlong link refuses the whole line.
  const Case cases[] = {
      {{"kelvo://join/abc"}, true},
      {{"KELVO://join/abc"}, true},
      {{"kelvo:x"}, true},
      {{}, false},
      {{"kelvo://a", "kelvo://b"}, false},
      {{"--headless", "kelvo://a"}, false},
      {{"kelvox://a"}, false},
      {{"kelv://a"}, false},
      {{"https://kelvo.example/a"}, false},
      {{"kelvo"}, false},
      {{std::string("kelvo://a\nb")}, false},
      {{"kelvo://" + std::string(9000, 'a')}, false},
  };
  for (const auto& c : cases) {
    auto got = links.link_from_args(c.args);
    EXPECT_EQ(got.has_value(), c.link) << (c.args.empty() ? "(none)" : c.args[0]);
    if (c.link) {
      EXPECT_EQ(*got, c.args[0]);
    }
  }
}

TEST(DeepLinks, AForwardedLinkBecomesCurrentAndIsToldToThePage) {
  DeepLinks links({"kelvo"});
  testing::EventLog recorder;
  EXPECT_TRUE(links.current_json().is_null());
  EXPECT_FALSE(links.handle_command_line({"not-a-link"}, recorder));
  EXPECT_TRUE(recorder.entries().empty());
  EXPECT_TRUE(links.handle_command_line({"kelvo://x"}, recorder));
  EXPECT_EQ(links.current(), "kelvo://x");
  EXPECT_EQ(links.current_json(), json::Json::array({"kelvo://x"}));
  auto sent = recorder.payloads("deep-link://new-url");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], json::Json::array({"kelvo://x"}));
  // A later link replaces the earlier one.
  EXPECT_TRUE(links.handle_command_line({"kelvo://y"}, recorder));
  EXPECT_EQ(links.current(), "kelvo://y");
}

}  // namespace
}  // namespace kelvo::shell
