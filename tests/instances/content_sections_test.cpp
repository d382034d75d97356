/*
 * Pins down the text rules that tie content files to the sections of an instance: the folder of a
 * section, the extensions it takes and the file names it accepts. The tests pass plain strings in
 * and check the answer or the failure sentence, without touching the disk. Section ids and the
 * `.disabled` suffix must match in small letters, while extensions match in any case.
 */
#include "instances/content_sections.hpp"
#include "instances/file_names.hpp"
#include "support/app_world.hpp"
#include "support/matchers.hpp"

namespace kelvo::instances {
namespace {

using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;

TEST(ContentSectionFolder, MapsTheSixIdsAndNothingElse) {
  EXPECT_EQ(*content_section_folder("shaders"), "shaderpacks");
  EXPECT_EQ(*content_section_folder("worlds"), "saves");
  EXPECT_EQ(*content_section_folder("mods"), "mods");
  // Folder names are not ids, and an id is neither trimmed nor changed to small letters first.
  for (const char* bad : {"shaderpacks", "saves", "Mods", "", "mods "})
    EXPECT_THAT(content_section_folder(bad),
                FailsSaying("This instance content type is not supported."))
        << bad;
}

struct MatchCase {
  const char* section;
  std::string name;
  bool belongs;
};

TEST(FileMatchesContentSection, FollowsTheExtensionTableWithOneDisabledSuffixIgnored) {
  // One suffix is taken off before the extension is read: `sodium.jar.disabled.disabled` becomes
  // `sodium.jar.disabled`, whose extension is not `jar`. `.jar` is a name without an extension.
  // Worlds have no extension rule, so even an empty name belongs.
  const std::vector<MatchCase> cases = {
      {"mods", "Sodium.JAR", true},
      {"mods", "sodium.jar.disabled", true},
      {"mods", "sodium.jar.DISABLED", false},
      {"mods", "sodium.jar.disabled.disabled", false},
      {"mods", ".jar", false},
      {"mods", "a.b.jar", true},
      {"mods", "pack.", false},
      {"mods", "pack.zip", false},
      {"mods", "sodium.j\xFFr", false},  // not Unicode: the extension counts as empty
      {"resourcepacks", "faithful.zip", true},
      {"shaders", "bsl.ZIP.disabled", true},
      {"datapacks", "tweaks.zip", true},
      {"screenshots", "shot.JPEG", true},
      {"screenshots", "shot.webp", true},
      {"screenshots", "shot.gif", false},
      {"worlds", "New World", true},
      {"worlds", "", true},
      {"shaderpacks", "bsl.zip", false},
      {"saves", "New World", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_matches_content_section(c.section, c.name), c.belongs)
        << c.section << " / " << c.name;
}

TEST(ValidateContentFileName, AcceptsOnlyBareNames) {
  for (std::string good : {"a.jar", "ab:c.jar", "New World", "..a", "CON.jar", "a.jar "})
    EXPECT_THAT(validate_content_file_name(good), HoldsValue()) << good;
  // A single letter before a colon is a drive prefix, so `C:a.jar` fails while `ab:c.jar` passes.
  // The explicit length 10 keeps the NUL and the text after it in the string.
  const std::vector<std::string> bad = {"",        ".",       "..",       "mods/a.jar", "mods\\a.jar",
                                        "../a.jar", "a/",     "C:a.jar",  "c:",         "\\\\?\\x",
                                        std::string("a.jar\0.zip", 10)};
  for (const auto& name : bad)
    EXPECT_THAT(validate_content_file_name(name), FailsSaying("The content file name is invalid."))
        << name;
}

TEST(DisabledSuffix, OneOrEveryRepetitionIsRemoved) {
  EXPECT_EQ(strip_one_disabled_suffix("a.jar.disabled.disabled"), "a.jar.disabled");
  EXPECT_EQ(strip_all_disabled_suffixes("a.jar.disabled.disabled"), "a.jar");
  EXPECT_EQ(strip_all_disabled_suffixes("a.jar.DISABLED"), "a.jar.DISABLED");
  // A name made of the suffix alone becomes empty.
  EXPECT_EQ(strip_all_disabled_suffixes(".disabled"), "");
}

}  // namespace
}  // namespace kelvo::instances
