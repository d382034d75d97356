// The asset protocol's scope: files at any depth below `skins` and
// `instances` of the launcher data folder, and nothing else.
#include <gtest/gtest.h>

#include "shell/asset_protocol.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

// Builds a small launcher data folder on disk and checks which paths `AssetScope::read` answers
// with a body and MIME type, and which it refuses with an `AssetRefusal` kind. The fixture
// constructor writes the same tree for each of its tests: two files that may be served and several
// that exist but must be refused. Tests turn relative names into full paths with `at()`, and the
// link test adds symlinks to the tree before it reads. The last test builds its own tree, because
// there the scope folder itself is the link.
class AssetScopeTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order: `dir`, `data`, `scope`. Moving `dir` below
  // `data` would call `dir.path()` on an object not yet constructed.
  AssetScopeTest() : data(dir.path() / "dev.kelvo.launcher"), scope(data, {"skins/**", "instances/**"}) {
    dir.write("dev.kelvo.launcher/skins/steve.png", "PNG");
    dir.write("dev.kelvo.launcher/instances/pack/screenshots/2024/shot.png", "SHOT");
    dir.write("dev.kelvo.launcher/accounts.json", "{\"secret\":1}");
    dir.write("outside/secret.txt", "outside");
    // The client bridge's token file and a temporary of its atomic write.
    dir.write("dev.kelvo.launcher/instances/kelvo-1-20-1/config/kelvo-bridge.json", "{\"token\":\"t\"}");
    dir.write("dev.kelvo.launcher/instances/kelvo-1-20-1/config/kelvo-bridge.json.kelvo-tmp-0123456789abcdef.tmp",
              "{\"token\":\"t\"}");
  }
  // Joins without normalising, so `..`, `.` and a trailing slash reach `read` exactly as the case
  // spells them.
  std::string at(const std::string& rel) const { return (data / rel).string(); }
  testing::TempDir dir;
  std::filesystem::path data;
  AssetScope scope;
};

TEST_F(AssetScopeTest, FilesInsideTheScopeAreServedAtAnyDepth) {
  auto skin = scope.read(at("skins/steve.png"));
  // The streamed message is evaluated only when the assertion fails, so `error()` is not called on
  // a result that holds a value.
  ASSERT_TRUE(skin.has_value()) << skin.error().message;
  EXPECT_EQ(skin->body, "PNG");
  EXPECT_EQ(skin->mime, "image/png");
  auto shot = scope.read(at("instances/pack/screenshots/2024/shot.png"));
  ASSERT_TRUE(shot.has_value()) << shot.error().message;
  EXPECT_EQ(shot->body, "SHOT");
}

TEST_F(AssetScopeTest, PathsOutsideTheScopeAreRefusedEvenWhenTheyExist) {
  struct Case {
    std::string path;
    AssetRefusal kind;
  };
  // Only a well-formed path inside the scope may answer `not_found`. `skins/./steve.png` leads to
  // an existing, servable file and is still forbidden because of its spelling.
  const Case cases[] = {
      {at("accounts.json"), AssetRefusal::forbidden},                          // top of the data folder
      {at("skins/../accounts.json"), AssetRefusal::forbidden},                 // `..`
      {at("instances/pack/../../accounts.json"), AssetRefusal::forbidden},
      {at("skins/./steve.png"), AssetRefusal::forbidden},                      // `.`
      {at("skins"), AssetRefusal::forbidden},                                  // the folder itself
      {at("skins/"), AssetRefusal::forbidden},
      {at("instances/pack"), AssetRefusal::forbidden},                         // a folder is no file
      {(dir.path() / "outside/secret.txt").string(), AssetRefusal::forbidden},
      {"skins/steve.png", AssetRefusal::forbidden},                            // relative
      {"", AssetRefusal::forbidden},
      {at("skins/missing.png"), AssetRefusal::not_found},
      {at("skinsx/steve.png"), AssetRefusal::forbidden},                       // a sibling name
      {at("instances/kelvo-1-20-1/config/kelvo-bridge.json"), AssetRefusal::forbidden},  // the bridge's token
      {at("instances/kelvo-1-20-1/config/kelvo-bridge.json.kelvo-tmp-0123456789abcdef.tmp"), AssetRefusal::forbidden},
  };
  for (const auto& c : cases) {
    auto r = scope.read(c.path);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, c.kind) << c.path << ": " << r.error().message;
  }
  // The length 2 keeps the leading NUL. Without it the suffix would be empty and the path would
  // name a file that is served.
  EXPECT_FALSE(scope.read(at("skins/steve.png") + std::string("\0x", 2)).has_value());
}

TEST_F(AssetScopeTest, LinksAreRefused) {
  std::filesystem::create_symlink(dir.path() / "outside/secret.txt", data / "instances/pack/link.txt");
  std::filesystem::create_symlink(data / "accounts.json", data / "skins/accounts.png");
  std::filesystem::create_directories(dir.path() / "outside/folder");
  dir.write("outside/folder/x.png", "X");
  std::filesystem::create_directory_symlink(dir.path() / "outside/folder", data / "instances/linked");
  // In the last path the final component is an ordinary file and the link is its parent folder, so
  // testing the file alone for a link would miss it.
  for (const char* rel : {"instances/pack/link.txt", "skins/accounts.png", "instances/linked/x.png"}) {
    auto r = scope.read(at(rel));
    ASSERT_FALSE(r.has_value()) << rel;
    EXPECT_EQ(r.error().kind, AssetRefusal::forbidden) << rel;
  }
}

// Does not use the fixture, whose constructor has already made a real `skins` folder where the
// link has to go.
TEST(AssetScope, ALinkedScopeFolderIsRefused) {
  testing::TempDir dir;
  auto data = dir.path() / "data";
  dir.write("data/accounts.json", "{}");
  dir.write("elsewhere/s.png", "S");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", data / "skins");
  AssetScope scope(data, {"skins/**", "instances/**"});
  auto r = scope.read((data / "skins/s.png").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AssetRefusal::forbidden);
}

}  // namespace
}  // namespace kelvo::shell
