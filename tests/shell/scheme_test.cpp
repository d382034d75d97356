// Registration of the deep-link scheme through a desktop entry.
#include <gtest/gtest.h>

#include "shell/scheme.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

// Checks the text of the desktop entry first and its installation afterwards. The quoting cases
// cover the program path as it stands in the Exec line, and the next test looks for whole lines of
// the finished entry. The last two tests create a TempHome before they register, so the entry is
// written there and not in the real home.
TEST(DesktopEntry, ExecArgumentsAreQuotedByTheEntryRules) {
  EXPECT_EQ(quote_exec_argument("/usr/bin/kelvo-launcher"), "\"/usr/bin/kelvo-launcher\"");
  EXPECT_EQ(quote_exec_argument("/opt/My Games/kelvo"), "\"/opt/My Games/kelvo\"");
  // `"` becomes \" and the file format escapes that backslash again.
  EXPECT_EQ(quote_exec_argument("/a\"b"), "\"/a\\\\\"b\"");
  EXPECT_EQ(quote_exec_argument("/a$b`c"), "\"/a\\\\$b\\\\`c\"");
  // One backslash becomes four: quoting doubles it, and the file format doubles both again.
  EXPECT_EQ(quote_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  // A percent sign begins a field code in an Exec line, so a literal one is doubled.
  EXPECT_EQ(quote_exec_argument("/100%/x"), "\"/100%%/x\"");
}

TEST(DesktopEntry, NamesTheSchemeAndThePassedLink) {
  auto text = desktop_entry("/opt/kelvo/kelvo-launcher", "kelvo");
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // `%u` is the field code for the passed link and stands outside the quotes around the path.
  EXPECT_NE(text.find("\nExec=\"/opt/kelvo/kelvo-launcher\" %u\n"), std::string::npos);
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/kelvo;\n"), std::string::npos);
  EXPECT_NE(text.find("\nName=Kelvo Launcher\n"), std::string::npos);
  EXPECT_NE(text.find("\nStartupWMClass=dev.kelvo.launcher\n"), std::string::npos);
}

TEST(DesktopEntry, RegistrationWritesTheEntryForTheCurrentUser) {
  testing::TempHome home;
  ASSERT_TRUE(register_deep_link_scheme("kelvo").has_value());
  auto entry = home.data_home() / "applications" / "dev.kelvo.launcher.desktop";
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  auto text = home.dir().read("data/applications/dev.kelvo.launcher.desktop");
  EXPECT_NE(text.find("x-scheme-handler/kelvo;"), std::string::npos);
  // A second start leaves an unchanged entry as it is.
  auto before = std::filesystem::last_write_time(entry);
  ASSERT_TRUE(register_deep_link_scheme("kelvo").has_value());
  // Equal times show that the file was not written again, which equal content could not.
  EXPECT_EQ(std::filesystem::last_write_time(entry), before);
}

TEST(DesktopEntry, AnUnwritableApplicationsFolderFailsWithASentence) {
  testing::TempHome home;
  // A file where the folder should be.
  home.dir().write("data/applications", "not a folder");
  auto r = register_deep_link_scheme("kelvo");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("kelvo link handler could not be registered"), std::string::npos);
}

}  // namespace
}  // namespace kelvo::shell
