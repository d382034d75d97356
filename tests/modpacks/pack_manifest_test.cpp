// The own pack manifest: what reads, what the two writers produce, and the
// checks a received code snapshot passes before anything is fetched.
#include "modpacks/pack_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modpacks/pack_paths.hpp"
#include "support/matchers.hpp"

namespace kelvo::modpacks {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

// 128 and 40 characters are the lengths of SHA-512 and SHA-1 in hex. The repeated letters are
// valid hex digits, so these values pass the digest checks until a test changes them.
const std::string kSha512(128, 'a');
const std::string kSha1(40, 'b');

// One JSON file entry with every field filled in. The extra text lands just before the closing
// brace, so it must begin with a comma; that is how a test adds an unknown or repeated key. The
// doubled braces are fmt's escape for a single one.
std::string entry(std::string extra = {}) {
  return fmt::format(R"({{"path":"mods/a.jar","provider":"Modrinth","projectId":"AANobbMI","releaseId":"OihdIimA",)"
                     R"("size":10,"sha512":"{}","sha1":"{}"{}}})",
                     kSha512, kSha1, extra);
}

// The format is pasted in as raw JSON text rather than passed as a number, which lets a test write
// 256, -1, 1.0 or a quoted "1". The rest follows the loader field and must begin with a comma.
std::string manifest(std::string format, std::string rest = {}) {
  return fmt::format(R"({{"formatVersion":{},"name":"Cosy","version":"","gameVersion":"1.20.1","loader":"fabric"{}}})",
                     format, rest);
}

TEST(KelvoPackManifest, ReadsTypesAndPresenceOnly) {
  // At the top level an unknown key such as author is skipped, even with a nested value, and a
  // null loaderVersion reads as absent.
  auto read = read_kelvo_pack_manifest(manifest("2", R"(,"loaderVersion":null,"author":{"x":[1]},"files":[)" + entry() + "]"));
  ASSERT_THAT(read, HoldsValue());
  EXPECT_EQ(read->formatVersion, 2);
  EXPECT_EQ(read->loaderVersion, std::nullopt);
  ASSERT_EQ(read->files.size(), 1u);
  EXPECT_EQ(read->files[0], (SnapshotFile{"mods/a.jar", "Modrinth", "AANobbMI", "OihdIimA", 10, kSha512, kSha1}));

  // Reading accepts a formatVersion that no check would pass, up to 255. Whether the format is
  // supported is decided later by check_code_snapshot_manifest. These texts also have no files
  // key, which is allowed.
  for (const char* format : {"0", "3", "255"})
    EXPECT_THAT(read_kelvo_pack_manifest(manifest(format)), HoldsValue()) << format;
  EXPECT_TRUE(read_kelvo_pack_manifest(manifest("1", R"(,"files":[])"))->files.empty());
  EXPECT_EQ(read_kelvo_pack_manifest(manifest("1", R"(,"loaderVersion":"0.15.11")"))->loaderVersion, "0.15.11");

  // Each text breaks one reading rule: a format outside 0 to 255 or not a whole number, a null or
  // wrongly typed field, a repeated key, an entry that lacks fields, a missing loader, text after
  // the object, or a byte order mark before it. Unlike the top level, a file entry refuses unknown
  // keys. The first "10" in an entry is its size, so the replace turns that into -1.
  const std::vector<std::string> unreadable = {
      manifest("256"), manifest("-1"), manifest("1.0"), manifest("\"1\""), manifest("1", R"(,"files":null)"),
      manifest("1", R"(,"loaderVersion":5)"), manifest("1", R"(,"name":"again")"),
      manifest("2", ",\"files\":[" + entry(R"(,"author":"x")") + "]"),
      manifest("2", ",\"files\":[" + entry(R"(,"sha1":"again")") + "]"),
      manifest("2", R"(,"files":[{"path":"mods/a.jar"}])"), manifest("2", R"(,"files":["mods/a.jar"])"),
      manifest("2", ",\"files\":[" + entry().replace(entry().find("10"), 2, "-1") + "]"),
      R"({"formatVersion":1,"name":"a","version":"","gameVersion":"1.20.1"})", manifest("1") + " x", "[1]",
      "\xEF\xBB\xBF" + manifest("1")};
  for (const auto& text : unreadable) EXPECT_FALSE(read_kelvo_pack_manifest(text).has_value()) << text;
}

TEST(KelvoPackManifest, TheExportIsPrettyAndTheSnapshotCompact) {
  // The manifest holds a file on purpose: the pretty form must leave the list out. The name
  // carries a two-byte letter and quotes to show that UTF-8 stays as it is while quotes are
  // escaped.
  KelvoPackManifest m{1, "Caf\xc3\xa9 \"x\"", "", "1.20.1", "Fabric", std::nullopt,
                      {SnapshotFile{"mods/a.jar", "Modrinth", "A", "B", 1, kSha512, kSha1}}};
  EXPECT_EQ(write_kelvo_pack_manifest_pretty(m),
            "{\n  \"formatVersion\": 1,\n  \"name\": \"Caf\xc3\xa9 \\\"x\\\"\",\n  \"version\": \"\",\n"
            "  \"gameVersion\": \"1.20.1\",\n  \"loader\": \"Fabric\"\n}");
  m.formatVersion = 2;
  m.loaderVersion = "0.15.11";
  EXPECT_EQ(write_kelvo_pack_manifest_compact(m),
            "{\"formatVersion\":2,\"name\":\"Caf\xc3\xa9 \\\"x\\\"\",\"version\":\"\",\"gameVersion\":\"1.20.1\","
            "\"loader\":\"Fabric\",\"loaderVersion\":\"0.15.11\",\"files\":[{\"path\":\"mods/a.jar\","
            "\"provider\":\"Modrinth\",\"projectId\":\"A\",\"releaseId\":\"B\",\"size\":1,\"sha512\":\"" +
                kSha512 + "\",\"sha1\":\"" + kSha1 + "\"}]}");
  // An empty list drops the whole files key instead of writing []. The reader accepts a missing
  // key, so the text still reads back.
  m.files.clear();
  EXPECT_EQ(write_kelvo_pack_manifest_compact(m).find("files"), std::string::npos);
  auto again = read_kelvo_pack_manifest(write_kelvo_pack_manifest_compact(m));
  ASSERT_THAT(again, HoldsValue());
  EXPECT_EQ(again->name, m.name);
}

TEST(PackPaths, ShareableContentPathsKeepTheWindowsRules) {
  // Extensions match in either case and .disabled may repeat. COM0 and console only resemble
  // reserved Windows device names, and a resource pack needs no extension.
  for (const char* ok : {"mods/a.jar", "mods/Sodium.JAR.disabled", "mods/a.jar.disabled.disabled",
                         "resourcepacks/x.zip", "resourcepacks/x", "shaderpacks/s.zip", "datapacks/d.zip",
                         "mods/COM0.jar", "mods/console.jar", "mods/caf\xc3\xa9.jar"})
    EXPECT_TRUE(is_shareable_content_path(ok)) << ok;
  // The folder name and the .disabled suffix are case-sensitive, while device names are not.
  // AUX.tar.jar fails because the part before the first dot counts. The bytes c2 85 are the
  // control character U+0085 in UTF-8. id_rsa is refused by its name, since resourcepacks/x shows
  // that a missing extension is no obstacle there.
  for (const char* refused :
       {"Mods/a.jar", "mods/../a.jar", "datapacks/sub/x.zip", "config/options.txt", "mods/.x.jar", "mods/aux.jar",
        "mods/AUX.tar.jar", "mods/lpt1.jar", "mods/a.jar ", "mods/a.jar.", "shaderpacks/x.part", "mods/readme.txt",
        "mods/x.jar.DISABLED", "mods", "mods/", "/mods/a.jar", "mods//a.jar", "mods/a:b.jar", "mods\\a.jar",
        "mods/a?.jar", "mods/a\x7f.jar", "mods/a\xc2\x85.jar", "resourcepacks/id_rsa", "resourcepacks/key.PEM",
        "resourcepacks/kelvo-bridge.json", ""})
    EXPECT_FALSE(is_shareable_content_path(refused)) << refused;
  EXPECT_TRUE(is_safe_file_name(std::string(240, 'a')));
  EXPECT_FALSE(is_safe_file_name(std::string(241, 'a')));
  // 5 + 240 + 1 + 240 + 1 gives 487 bytes, so 13 more reach 500 and 14 reach 501. No single part
  // is longer than 240, which leaves the total length as the only limit under test.
  const std::string long_path = "mods/" + std::string(240, 'a') + "/" + std::string(240, 'b') + "/";
  EXPECT_TRUE(is_safe_snapshot_path(long_path + std::string(13, 'c')));   // 500 bytes
  EXPECT_FALSE(is_safe_snapshot_path(long_path + std::string(14, 'c')));  // 501
  // A hidden folder excludes what lies below it. TOKENS.json matches without regard to case but
  // only as a whole name, so the .bak copy is not excluded.
  EXPECT_TRUE(is_excluded_path("config/.secret/x"));
  EXPECT_TRUE(is_excluded_path("config/TOKENS.json"));
  EXPECT_FALSE(is_excluded_path("config/tokens.json.bak"));
}

TEST(PackPaths, ProviderIdentifiers) {
  // Modrinth ids are taken as text of 1 to 64 characters, and a hyphen is refused.
  EXPECT_TRUE(are_valid_provider_ids("Modrinth", "AANobbMI", std::string(64, 'z')));
  EXPECT_FALSE(are_valid_provider_ids("Modrinth", "AAN-bbMI", "x"));
  EXPECT_FALSE(are_valid_provider_ids("Modrinth", std::string(65, 'a'), "x"));
  EXPECT_FALSE(are_valid_provider_ids("Modrinth", "", "x"));
  // CurseForge ids are judged as numbers: a plus sign and leading zeros are fine, but the value
  // must be above zero and fit 64 unsigned bits. 18446744073709551615 is the largest that fits;
  // one more overflows and is refused.
  EXPECT_TRUE(are_valid_provider_ids("CurseForge", "+12", "0012"));
  EXPECT_TRUE(are_valid_provider_ids("CurseForge", "18446744073709551615", "1"));
  for (const char* refused : {"0", "12a", "", "+", "-1", "18446744073709551616", " 12", "1.0"})
    EXPECT_FALSE(are_valid_provider_ids("CurseForge", refused, "1")) << refused;
  // Provider names must match exactly, including case.
  EXPECT_FALSE(are_valid_provider_ids("modrinth", "a", "b"));
  EXPECT_FALSE(are_valid_provider_ids("Curseforge", "1", "2"));
}

// The valid starting point that the cases below alter. Numbered paths keep the entries distinct,
// so even 5,000 files do not trip the duplicate check, and a size of 1 keeps the total far below
// its limit.
KelvoPackManifest snapshot(std::size_t files = 1) {
  KelvoPackManifest m{2, "Cosy", "1.0", "1.20.1", "fabric", std::nullopt, {}};
  for (std::size_t i = 0; i < files; ++i)
    m.files.push_back(SnapshotFile{fmt::format("mods/m{}.jar", i), "CurseForge", "12", "34", 1, kSha512, kSha1});
  return m;
}

TEST(CodeSnapshotManifest, ChecksInTheirOrder) {
  constexpr const char* kServer = "Choose a valid Minecraft version and server modloader.";
  constexpr const char* kFormat = "Invalid code snapshot manifest. Update Kelvo if this format is newer.";
  constexpr const char* kEntry = "The code snapshot has an unsafe or duplicate content reference.";
  constexpr const char* kTotal = "Snapshot content exceeds 12 GB.";
  constexpr const char* kLoader = "Invalid pinned loader version.";
  EXPECT_THAT(check_code_snapshot_manifest(snapshot()), HoldsValue());
  // 5,000 files is the last count that passes; the 5,001 case below is refused.
  EXPECT_THAT(check_code_snapshot_manifest(snapshot(5000)), HoldsValue());

  // Each row changes a fresh valid snapshot in place, so a failure can come only from what that
  // row altered.
  struct Case {
    const char* what;
    std::function<void(KelvoPackManifest&)> change;
    const char* sentence;  // nullptr: passes
  };
  // The first row breaks two rules at once and expects the server sentence, which proves that this
  // check runs before the format check. The blank name ends in U+3000, a space outside ASCII. A
  // blank version passes where a blank name does not.
  const std::vector<Case> cases = {
      {"space in the game version even with format 7", [](auto& m) { m.gameVersion = "1.20 1"; m.formatVersion = 7; }, kServer},
      {"unknown loader", [](auto& m) { m.loader = "liteloader"; }, kServer},
      {"format 1", [](auto& m) { m.formatVersion = 1; }, kFormat},
      {"blank name", [](auto& m) { m.name = " \t\xe3\x80\x80"; }, kFormat},
      {"name of 101 bytes", [](auto& m) { m.name = std::string(101, 'n'); }, kFormat},
      {"name of 100 bytes", [](auto& m) { m.name = std::string(100, 'n'); }, nullptr},
      {"version of 81 bytes", [](auto& m) { m.version = std::string(81, 'v'); }, kFormat},
      {"blank version", [](auto& m) { m.version = "  "; }, nullptr},
      {"5,001 files", [](auto& m) { m = snapshot(5001); }, kFormat},
      {"duplicate ignoring case",
       [](auto& m) {
         // The braces copy both entries before the old list is replaced, so reading from the
         // vector being assigned is fine.
         m.files = {m.files[0], m.files[0]};
         m.files[0].path = "mods/A.jar";
         m.files[1].path = "mods/a.JAR";
       },
       kEntry},
      {"duplicate in Unicode case",
       [](auto& m) {
         // These bytes are the capital and small a with umlaut. Folding only ASCII letters would
         // miss this pair.
         m.files = {m.files[0], m.files[0]};
         m.files[0].path = "mods/\xc3\x84.jar";
         m.files[1].path = "mods/\xc3\xa4.jar";
       },
       kEntry},
      {"size 0", [](auto& m) { m.files[0].size = 0; }, kEntry},
      {"size 512 MiB", [](auto& m) { m.files[0].size = 536870912; }, nullptr},
      {"size over 512 MiB", [](auto& m) { m.files[0].size = 536870913; }, kEntry},
      {"sha512 in capitals", [](auto& m) { m.files[0].sha512 = std::string(128, 'F'); }, nullptr},
      {"sha512 of 127", [](auto& m) { m.files[0].sha512 = std::string(127, 'a'); }, kEntry},
      {"sha512 of 129", [](auto& m) { m.files[0].sha512 = std::string(129, 'a'); }, kEntry},
      {"sha1 with a g", [](auto& m) { m.files[0].sha1 = std::string(39, 'a') + "g"; }, kEntry},
      {"unsafe path", [](auto& m) { m.files[0].path = "config/options.txt"; }, kEntry},
      {"CurseForge id 0", [](auto& m) { m.files[0].projectId = "0"; }, kEntry},
      {"loader version", [](auto& m) { m.loaderVersion = "1.20.1-47.2.0"; }, nullptr},
      {"empty loader version", [](auto& m) { m.loaderVersion = ""; }, kLoader},
      {"loader version 1_0", [](auto& m) { m.loaderVersion = "1_0"; }, kLoader},
      {"loader version of 101", [](auto& m) { m.loaderVersion = std::string(101, '1'); }, kLoader},
      {"an unsafe entry before a bad loader version",
       [](auto& m) {
         // Both the entry and the loader version are wrong; the entry sentence wins because the
         // loader version is checked after the entries.
         m.loaderVersion = "";
         m.files[0].size = 0;
       },
       kEntry},
  };
  for (const Case& c : cases) {
    KelvoPackManifest m = snapshot();
    c.change(m);
    if (c.sentence == nullptr) {
      EXPECT_THAT(check_code_snapshot_manifest(m), HoldsValue()) << c.what;
    } else {
      EXPECT_THAT(check_code_snapshot_manifest(m), FailsSaying(c.sentence)) << c.what;
    }
  }

  KelvoPackManifest big = snapshot(24);
  for (auto& f : big.files) f.size = 536870912;  // 24 × 512 MiB = 12 GiB exactly
  EXPECT_THAT(check_code_snapshot_manifest(big), HoldsValue());
  // This single byte goes past the limit. The next entry, mods/x, has no .jar ending and would
  // give the entry sentence if it were reached. Getting the total sentence shows that the sum is
  // compared while walking the list, not after all the entries are checked.
  big.files.push_back(SnapshotFile{"mods/last.jar", "Modrinth", "a", "b", 1, kSha512, kSha1});
  big.files.push_back(SnapshotFile{"mods/x", "Modrinth", "a", "b", 1, kSha512, kSha1});
  EXPECT_THAT(check_code_snapshot_manifest(big), FailsSaying(kTotal)) << "at the entry that crosses";
}

}  // namespace
}  // namespace kelvo::modpacks
