// The capability of the window `main`, resolved into the table of allowed
// shell commands, and the check of each call.
#include <gtest/gtest.h>

#include <map>

#include "shell/permissions.hpp"

namespace kelvo::shell {
namespace {

// Resolves the permission table afresh in each test that needs it and asks it about commands on
// behalf of different callers. Keys have the form plugin:facility|command, and both the key and
// the caller have to fit a grant. Refusals are checked beside grants, so a table that allowed
// everything would fail as well. The last tests cover the helpers that need no table.
const Caller kMain{"main", "main", true};

TEST(Permissions, ResolvesToExactlyTheGrantedCommands) {
  auto table = PermissionTable::resolve();
  EXPECT_EQ(table.size(), 99u);
  std::map<std::string, int> per_facility;
  for (const auto& key : table.keys()) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // The facility lies between the seven characters of `plugin:` and the bar: in
    // plugin:app|version the bar is at 10, so substr(7, 3) gives app.
    per_facility[key.substr(7, key.find('|') - 7)]++;
  }
  // These counts add up to the 99 checked above, so a new or dropped grant changes both.
  const std::map<std::string, int> expected = {
      {"app", 8}, {"deep-link", 1}, {"dialog", 2}, {"event", 4}, {"image", 5}, {"menu", 22},
      {"path", 8}, {"resources", 1}, {"tray", 12}, {"webview", 4}, {"window", 32}};
  EXPECT_EQ(per_facility, expected);
}

TEST(Permissions, TheTitleBarDialogsAndEventsAreAllowedInMain) {
  auto table = PermissionTable::resolve();
  for (const char* key : {"plugin:window|minimize", "plugin:window|toggle_maximize", "plugin:window|close",
                          "plugin:window|start_dragging", "plugin:window|is_maximized",
                          "plugin:dialog|open", "plugin:dialog|save", "plugin:event|listen",
                          "plugin:event|unlisten", "plugin:app|version", "plugin:deep-link|get_current"})
    EXPECT_TRUE(table.allows(key, kMain)) << key;
}

TEST(Permissions, CommandsOutsideTheGrantsAreRefused) {
  auto table = PermissionTable::resolve();
  // Some entries are near misses of a grant: another case, a trailing blank, a facility without a
  // command. `maximize` is refused although `toggle_maximize` is granted.
  for (const char* key : {"plugin:window|set_size", "plugin:window|hide", "plugin:window|set_title",
                          "plugin:window|maximize", "plugin:window|create", "plugin:dialog|message",
                          "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:shell|open",
                          "plugin:window|Minimize", "plugin:window|minimize ", "plugin:window"})
    EXPECT_FALSE(table.allows(key, kMain)) << key;
}

TEST(Permissions, OnlyTheMainWindowAndTheOwnOriginGetGrants) {
  auto table = PermissionTable::resolve();
  // The commands here are granted to kMain, so each refusal comes from the caller: a false flag,
  // other names, a name that merely begins with main, or empty names.
  EXPECT_FALSE(table.allows("plugin:window|minimize", Caller{"main", "main", false}));
  EXPECT_FALSE(table.allows("plugin:window|minimize", Caller{"other", "other", true}));
  EXPECT_FALSE(table.allows("plugin:window|minimize", Caller{"mainx", "main", true}));
  EXPECT_FALSE(table.allows("plugin:dialog|open", Caller{"", "", true}));
}

TEST(Permissions, BackEndCommandsAreNotShellCommands) {
  EXPECT_FALSE(PermissionTable::is_shell_command("launch_instance"));
  // The colon belongs to the prefix; beginning with `plugin` is not enough.
  EXPECT_FALSE(PermissionTable::is_shell_command("plugin_list"));
  // Being a shell command says nothing about being allowed: this one is refused above.
  EXPECT_TRUE(PermissionTable::is_shell_command("plugin:window|hide"));
}

TEST(Permissions, RefusalText) {
  EXPECT_EQ(refusal_message("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
}

TEST(Glob, MatchesLiteralsStarsAndSingleCharacters) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_FALSE(glob_match("main", "mai"));
  EXPECT_TRUE(glob_match("ma*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  // The second star has to grow: with only b taken, -x would meet -c, so it stretches to b-c.
  EXPECT_TRUE(glob_match("*-*-x", "a-b-c-x"));
  EXPECT_FALSE(glob_match("*-x", "a-b"));
}

}  // namespace
}  // namespace kelvo::shell
