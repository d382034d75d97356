// The check a modpack name passes before Discord shows it to others.

#include "discord_presence/names.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvo::discord_presence {
namespace {

// Checks sanitize_presence_name against a table of names, each row holding a label, an input and
// the expected answer. An accepted name comes back without its outer white space and otherwise as
// written; a refused one comes back as an empty optional. Many rows sit right at a limit, so a
// rule that moves by one character shows up here. One loop runs the whole table, so a new rule
// needs a new row rather than a new test.
struct NameCase {
  std::string label;
  std::string input;
  std::optional<std::string> expected;  // nothing: refused
};

TEST(SanitizePresenceName, KeepsPlainNamesAndRefusesWhatMightCarryAnAddressACodeOrControls) {
  // The prefix is 13 characters long, so 13 + 51 gives exactly 64, the longest length that passes.
  const std::string sixty_four = "Kelvo 1.20.1 " + std::string(51, 'x');
  ASSERT_EQ(sixty_four.size(), 64u);
  // Each added letter takes two bytes in UTF-8, so a limit that counted bytes would refuse this
  // name.
  std::string wide(32, 'a');
  for (int i = 0; i < 32; ++i) wide += "\u00E9";
  const std::optional<std::string> refused;
  // Some rows fix a rule from both sides: ABC1234 (7) and ABCDEFGHI (9) pass, while the 8
  // characters of AB12CD34 are refused. The NUL row passes its length, 5, because a plain literal
  // would end at the NUL.
  const std::vector<NameCase> cases = {
      {"plain", "Survival Island", "Survival Island"},
      {"outer spaces trimmed", "  Create Above  ", "Create Above"},
      // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are White_Space; U+200B is not.
      {"Unicode white space trimmed", "\u3000\u00A0Pack\t\n", "Pack"},
      {"zero-width space is kept", "\u200BPack", "\u200BPack"},
      {"inner runs kept as written", "Big   Pack", "Big   Pack"},
      {"version with two full stops", "Kelvo 1.20.1", "Kelvo 1.20.1"},
      {"64 characters with a version", sixty_four, sixty_four},
      // 64 characters of 96 bytes.
      {"64 characters counted as scalars", wide, wide},
      {"65 characters counted as scalars", wide + "e", refused},
      {"seven capitals and digits", "ABC1234 pack", "ABC1234 pack"},
      {"eight capitals with a small letter", "ABCD123x pack", "ABCD123x pack"},
      {"nine capitals", "ABCDEFGHI", "ABCDEFGHI"},
      {"empty", "", refused},
      {"only white space", " \t\u3000 ", refused},
      {"65 characters", std::string(65, 'p'), refused},
      {"65 characters after trimming", " " + std::string(65, 'p') + " ", refused},
      {"a line feed inside", "Pack\nTwo", refused},
      {"DEL", "Pack\x7F", refused},
      {"a C1 control", "Pack\u0085x", refused},
      {"NUL", std::string("Pa\0ck", 5), refused},
      {"slash", "AC/DC pack", refused},
      {"colon", "Pack: the sequel", refused},
      {"commercial at", "me@home", refused},
      {"backslash", "C\\pack", refused},
      {"three full stops", "1.2.3.4", refused},
      {"a host name", "Join play.example.net now", refused},
      {"letters and a full stop", "mc.example", refused},
      {"a non-ASCII letter with a full stop", "\u00E9.1", refused},
      {"digits and full stops pass", "Pack 1.20", "Pack 1.20"},
      {"a share code followed by a word", "K7Q2M9XZ Pack", refused},
      {"a share code alone", "AB12CD34", refused},
      {"a share code after a word", "Pack AB12CD34", refused},
      {"ill-formed UTF-8", "Pack \xC3", refused},
  };
  // An empty optional differs from one holding an empty string, so a refusal cannot be mistaken
  // for an accepted empty name.
  for (const auto& c : cases) EXPECT_EQ(sanitize_presence_name(c.input), c.expected) << c.label;
}

}  // namespace
}  // namespace kelvo::discord_presence
