// The store, community and package pages, the profile folder and profile
// removal, through the commands, with the desktop's opener recording what
// would open.

#include <gmock/gmock.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/fs.hpp"
#include "platform/desktop.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the launcher's page, folder and removal commands by name and checks both the answer and
// what would have opened on the desktop. The fixture swaps the platform opener for one that
// appends each address to a list, so a test invokes a command and then reads that list. Removal
// tests build profile and staging folders on disk first and look at what remains. Refused input
// must leave the list empty and the disk as it was.
class ThunderstorePages : public testing::AppWorldTest {
 protected:
  void SetUp() override {
    // The recorder captures this fixture, so TearDown has to take it out again before the fixture
    // is destroyed. Returning ok makes each command see a successful open.
    platform::set_opener_for_testing([this](const std::string& uri) -> Status {
      std::lock_guard lock(mutex);
      opened.push_back(uri);
      return ok();
    });
  }
  void TearDown() override { platform::set_opener_for_testing(nullptr); }

  // Game is the command spelling with underscores: "lethal_company" gives
  // "open_lethal_company_package".
  Result<json::Json> open_package(const std::string& game, const std::string& url) {
    return invoke("open_" + game + "_package", json::Json{{"url", url}});
  }

  // Held by the recorder while it appends. The tests read the list without it, after invoke has
  // returned.
  std::mutex mutex;
  std::vector<std::string> opened;
};

TEST_F(ThunderstorePages, StoreAndCommunityPagesOfEachGame) {
  ASSERT_TRUE(invoke("open_repo_store").has_value());
  ASSERT_TRUE(invoke("open_content_warning_store").has_value());
  ASSERT_TRUE(invoke("open_lethal_company_thunderstore").has_value());
  ASSERT_TRUE(invoke("open_peak_thunderstore").has_value());
  EXPECT_THAT(opened, ElementsAre("steam://store/3241660", "steam://store/2881650",
                                  "https://thunderstore.io/c/lethal-company/", "https://thunderstore.io/c/peak/"));
}

TEST_F(ThunderstorePages, OnlyThisGamesPackagePagesOpenInTheirNormalForm) {
  struct Case {
    const char* url;
    const char* opens;  // null: refused
  };
  // Scheme and host are lower-cased, while the path keeps its case, so "PEAK" is not "peak". Dot
  // parts are resolved before the game is checked: "/c/peak/p/../../lethal-company/p/x" drops "p"
  // and "peak" and becomes "/c/lethal-company/p/x", another game's page. The slash after "p" is
  // required, which is why ".../peak/p/" opens and ".../peak/p" does not. User, port, query and
  // fragment pass through unchanged.
  const Case cases[] = {
      {"https://thunderstore.io/c/peak/p/Owner/Mod/", "https://thunderstore.io/c/peak/p/Owner/Mod/"},
      {"HTTPS://Thunderstore.IO/c/peak/p/Owner/Mod/", "https://thunderstore.io/c/peak/p/Owner/Mod/"},
      {"https://thunderstore.io/c/peak/p/", "https://thunderstore.io/c/peak/p/"},
      {"https://user@thunderstore.io:8443/c/peak/p/x?q=1#top", "https://user@thunderstore.io:8443/c/peak/p/x?q=1#top"},
      // Read as a browser reads a pasted address.
      {"https://thunderstore.io/c/peak/p/Owner/My Mod/", "https://thunderstore.io/c/peak/p/Owner/My%20Mod/"},
      {"  https://thunderstore.io/c/peak/p/Owner/Mod/\n", "https://thunderstore.io/c/peak/p/Owner/Mod/"},
      {"https://thunderstore.io\\c\\peak\\p\\Owner", "https://thunderstore.io/c/peak/p/Owner"},
      {"https://thunderstore.io/c/peak/p/../../lethal-company/p/x", nullptr},
      {"https://thunderstore.io/c/peak/p/a/./b/../c", "https://thunderstore.io/c/peak/p/a/c"},
      {"http://thunderstore.io/c/peak/p/x", nullptr},
      {"https://thunderstore.io/c/peak/p", nullptr},
      {"https://thunderstore.io/c/PEAK/p/x", nullptr},
      {"https://thunderstore.io./c/peak/p/x", nullptr},
      {"https://evil.thunderstore.io/c/peak/p/x", nullptr},
      {"https://thunderstore.io/c/lethal-company/p/x", nullptr},
  };
  for (const auto& c : cases) {
    // Each case must start from an empty list, or an address opened by an earlier row would fail
    // the checks below.
    opened.clear();
    auto r = open_package("peak", c.url);
    if (c.opens) {
      ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().message;
      EXPECT_THAT(opened, ElementsAre(c.opens)) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().message, "Only PEAK package pages on Thunderstore can be opened.") << c.url;
      EXPECT_THAT(opened, IsEmpty());
    }
  }
  // A page that PEAK accepts is refused by another game's command, and the message names the game
  // that was asked.
  auto other = open_package("lethal_company", "https://thunderstore.io/c/peak/p/Owner/Mod/");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "Only Lethal Company package pages on Thunderstore can be opened.");
  // Text that cannot be read as an address gets a different message from a readable address of the
  // wrong page. A missing scheme counts as unreadable, and so does a space in the host, although a
  // space in the path is merely encoded as %20.
  for (const char* bad : {"not a url", "", "thunderstore.io/c/peak/p/x", "https://thunder store.io/c/peak/p/x"}) {
    auto r = open_package("peak", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "The Thunderstore URL is invalid.") << bad;
  }
}

TEST_F(ThunderstorePages, TheProfileFolderIsCreatedAndOpened) {
  // Nothing has made "New_1" before this call, so the folder found below was created by the
  // command.
  ASSERT_TRUE(invoke("open_repo_modpack_folder", json::Json{{"profileId", "New_1"}}).has_value());
  auto folder = data() / "repo" / "profiles" / "New_1";
  EXPECT_TRUE(stdfs::is_directory(folder));
  ASSERT_EQ(opened.size(), 1u);
  // The path is absolute, so the address has three slashes after "file:".
  EXPECT_EQ(opened[0], "file://" + folder.string());
}

TEST_F(ThunderstorePages, RemovalDeletesTheProfileAndAMissingOneIsFine) {
  auto folder = data() / "lethal-company" / "profiles" / "A1";
  put(folder / "BepInEx" / "config" / "x.cfg", "1");
  auto outside = put(root() / "outside" / "keep.txt", "keep");
  // The link sits inside the profile and points to a folder outside it. A removal that walked
  // through links would delete keep.txt.
  stdfs::create_directory_symlink(outside.parent_path(), folder / "BepInEx" / "link");
  ASSERT_TRUE(invoke("remove_lethal_company_modpack", json::Json{{"profileId", "A1"}}).has_value());
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_TRUE(stdfs::exists(outside));  // a link inside is removed, not followed
  // The folder is already gone at this second call, which must still report success.
  ASSERT_TRUE(invoke("remove_lethal_company_modpack", json::Json{{"profileId", "A1"}}).has_value());
}

// A killed preparation's staging folder (hundreds of megabytes) goes with
// the profile it was for, also when the profile itself was never made; a
// preparation still running keeps its own, and another profile's stays.
TEST_F(ThunderstorePages, RemovalTakesTheProfilesStagingThatNoPreparationHolds) {
  // The staging folders are siblings of the profile, inside the same profiles folder, and carry
  // one of two tags, "held" or "staging". Removal of A1 has to find both kinds by the profile they
  // belong to, and B2's folder shows that the match is not too wide.
  const auto profiles = data() / "lethal-company" / "profiles";
  const auto killed = fs::unique_sibling(profiles / "A1", "held");
  put(killed / "packages" / "big.zip", "950 MB");
  const auto older = fs::unique_sibling(profiles / "A1", "staging");
  put(older / "profile" / "winhttp.dll", "left by an older launcher");
  const auto other = fs::unique_sibling(profiles / "B2", "held");
  put(other / "packages" / "big.zip", "another profile's");
  const auto live = fs::unique_sibling(profiles / "A1", "held");
  put(live / "packages" / "x.zip", "a running preparation's");
  // An flock belongs to the open file description, not to the process. The command's own open of
  // this folder therefore meets the lock even if it runs inside the test process.
  int fd = ::open(live.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Must run while the descriptor is open, because closing it drops the lock and the live folder
  // would then look abandoned.
  ASSERT_TRUE(invoke("remove_lethal_company_modpack", json::Json{{"profileId", "A1"}}).has_value());
  ::close(fd);
  EXPECT_FALSE(stdfs::exists(killed));
  EXPECT_FALSE(stdfs::exists(older));
  EXPECT_TRUE(stdfs::exists(other / "packages" / "big.zip"));
  EXPECT_TRUE(stdfs::exists(live / "packages" / "x.zip"));
}

TEST_F(ThunderstorePages, AnInvalidProfileIdIsRefusedBeforeAnyFileIsTouched) {
  // The ids are empty, one character over the limit of 80, holding a space, climbing out of the
  // folder, and holding a letter outside ASCII.
  for (const std::string id : {std::string(""), std::string(81, 'a'), std::string("a b"), std::string("../x"),
                               std::string("caf\xc3\xa9")}) {
    for (const char* command : {"open_peak_modpack_folder", "remove_peak_modpack"}) {
      auto r = invoke(command, json::Json{{"profileId", id}});
      ASSERT_FALSE(r.has_value()) << command << " " << id;
      EXPECT_EQ(r.error().message, "The Thunderstore profile ID is invalid.");
    }
  }
  // The open command creates a profile's folder when it is missing, so even the game's own folder
  // being absent shows that the id was checked first.
  EXPECT_FALSE(stdfs::exists(data() / "peak"));
  EXPECT_THAT(opened, IsEmpty());
}

}  // namespace
}  // namespace kelvo::thunderstore
