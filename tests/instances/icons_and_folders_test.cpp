/*
 * Checks how a custom icon gets into an instance folder and how folders are handed to the
 * desktop's file manager. The fixture installs a fake opener that records each address and can be
 * told to refuse, so no window opens. The icon tests place a picture outside the instance, set it
 * and then look at the files left behind. The folder tests compare the recorded addresses, or the
 * failure sentence for the step that went wrong.
 */
#include "instances/icons_and_folders.hpp"

#include <mutex>

#include "platform/desktop.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::put;
using kelvo::testing::slurp;

// Records what would have been shown in the file manager.
class IconsAndFoldersTest : public kelvo::testing::AppWorldTest {
 protected:
  // The opener is shared by the whole process and captures this fixture, so the destructor has to
  // take it out again before the members it uses are gone.
  IconsAndFoldersTest() {
    platform::set_opener_for_testing([this](const std::string& uri) -> Status {
      std::lock_guard lock(mutex_);
      // The address is stored before the refusal is considered, so a refused attempt is recorded
      // as well.
      opened_.push_back(uri);
      if (refuse_) return fail("no file manager");
      return ok();
    });
  }
  ~IconsAndFoldersTest() override { platform::set_opener_for_testing(nullptr); }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  // Nothing is escaped here, so the result fits paths without characters that an address would
  // have to encode.
  static std::string uri_of(const stdfs::path& p) { return "file://" + p.string(); }
  // Call this before the code under test opens a folder.
  void refuse_opening() { refuse_ = true; }

  // The source lies outside the instance, like a file the user has chosen. The default content is
  // not a real image.
  stdfs::path pick(const std::string& name, std::string_view content = "image") {
    return put(root() / "picked" / name, content);
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
  bool refuse_ = false;
};

TEST_F(IconsAndFoldersTest, IconIsStoredUnderItsSmallLetterExtensionAndReplacesOthers) {
  auto dir = instance("pack");
  put(dir / ".kelvo-icon.png", "old png");
  put(dir / ".kelvo-icon.webp", "old webp");
  // The extension of `photo.JPG` is changed to small letters, which gives `.kelvo-icon.jpg`. The
  // png and webp icons must go, or the instance would have several icons at once.
  auto answer = set_instance_icon(app(), "pack", pick("photo.JPG", "jpeg bytes"));
  ASSERT_THAT(answer, HoldsValue());
  EXPECT_EQ(*answer, (dir / ".kelvo-icon.jpg").string());
  EXPECT_EQ(slurp(dir / ".kelvo-icon.jpg"), "jpeg bytes");
  EXPECT_FALSE(stdfs::exists(dir / ".kelvo-icon.png"));
  EXPECT_FALSE(stdfs::exists(dir / ".kelvo-icon.webp"));
  // Setting an icon also creates the content folders of the instance.
  EXPECT_TRUE(stdfs::is_directory(dir / "mods"));

  // The same extension again replaces the file in place.
  ASSERT_THAT(set_instance_icon(app(), "pack", pick("next.jpg", "newer")), HoldsValue());
  EXPECT_EQ(slurp(dir / ".kelvo-icon.jpg"), "newer");
}

TEST_F(IconsAndFoldersTest, OnlySmallPngJpgOrWebpFilesAreAccepted) {
  const char* choose = "Choose a PNG, JPG or WebP image smaller than 5 MB.";
  auto exact = pick("exact.png", "");
  // The limit itself is allowed; one byte more, as in `over.png` below, is refused. The file is
  // just zeros, so acceptance here rests on name and size and not on the image data.
  stdfs::resize_file(exact, kMaxIconBytes);
  ASSERT_THAT(set_instance_icon(app(), "pack", exact), HoldsValue());

  auto over = pick("over.png", "");
  stdfs::resize_file(over, kMaxIconBytes + 1);
  stdfs::create_directories(root() / "picked" / "folder.png");
  // The folder has a fitting extension but is not a file, and `.png` is a bare name without an
  // extension. All of them get the same sentence as a picture that is too large.
  for (const auto& source : {over, pick("anim.gif"), root() / "picked" / "folder.png",
                             pick("noextension"), pick(".png")})
    EXPECT_THAT(set_instance_icon(app(), "other", source), FailsSaying(choose)) << source;
  EXPECT_FALSE(stdfs::exists(instance("other"))) << "the image check runs before the instance";
}

TEST_F(IconsAndFoldersTest, SourceIsCheckedBeforeTheId) {
  // Both arguments are bad here, and the sentence about the source wins. With a usable source the
  // same id is refused for its own reason.
  EXPECT_THAT(set_instance_icon(app(), "../bad", root() / "missing.png"),
              FailsSaying("The selected icon file is unavailable."));
  EXPECT_THAT(set_instance_icon(app(), "../bad", pick("ok.png")),
              FailsSaying("The instance folder name is invalid."));
}

TEST_F(IconsAndFoldersTest, FailedCopyKeepsTheOldIcon) {
  auto dir = instance("pack");
  put(dir / ".kelvo-icon.png", "old png");
  // The folder blocks the new icon's final name. The old png may be removed only after the new
  // icon is in place, otherwise this failure would leave the instance without one.
  stdfs::create_directories(dir / ".kelvo-icon.webp" / "blocker");  // a folder holds the name
  EXPECT_THAT(set_instance_icon(app(), "pack", pick("new.webp")),
              FailsSaying("The custom modpack icon could not be copied."));
  EXPECT_EQ(slurp(dir / ".kelvo-icon.png"), "old png");
}

TEST_F(IconsAndFoldersTest, PlantedIconLinkIsReplacedNotWrittenThrough) {
  auto dir = instance("pack");
  auto outside = put(root() / "outside.png", "not yours");
  stdfs::create_directories(dir);
  // The link has the very name the new icon will get, so a plain copy onto it would overwrite the
  // file outside the instance.
  stdfs::create_symlink(outside, dir / ".kelvo-icon.png");
  ASSERT_THAT(set_instance_icon(app(), "pack", pick("new.png", "mine")), HoldsValue());
  EXPECT_EQ(slurp(outside), "not yours");
  EXPECT_FALSE(stdfs::is_symlink(dir / ".kelvo-icon.png"));
  EXPECT_EQ(slurp(dir / ".kelvo-icon.png"), "mine");
}

TEST_F(IconsAndFoldersTest, OpenersCreateWhatTheyOpen) {
  ASSERT_THAT(open_instance_folder(app(), "pack"), HoldsValue());
  EXPECT_TRUE(stdfs::is_directory(instance("pack") / "screenshots"));
  // The section id `worlds` leads to the folder `saves`, and neither `fresh` nor its content
  // folders existed before the call.
  ASSERT_THAT(open_instance_content_folder(app(), "fresh", "worlds"), HoldsValue());
  ASSERT_THAT(open_launcher_data_folder(app()), HoldsValue());
  EXPECT_EQ(opened(), (std::vector<std::string>{uri_of(instance("pack")),
                                                uri_of(instance("fresh") / "saves"), uri_of(data())}));

  EXPECT_THAT(open_instance_content_folder(app(), "later", "saves"),
              FailsSaying("This instance content type is not supported."));
  EXPECT_TRUE(stdfs::is_directory(instance("later") / "mods")) << "folders come first";
}

TEST_F(IconsAndFoldersTest, OpenerFailuresHaveTheirOwnSentences) {
  // Creating the folders still works; just the opener refuses. Its own text, `no file manager`, is
  // replaced by a sentence for each kind of folder.
  refuse_opening();
  EXPECT_THAT(open_instance_folder(app(), "pack"), FailsSaying("The instance folder could not be opened."));
  EXPECT_THAT(open_instance_content_folder(app(), "pack", "mods"),
              FailsSaying("The instance content folder could not be opened."));
  EXPECT_THAT(open_launcher_data_folder(app()), FailsSaying("The launcher data folder could not be opened."));
}

TEST_F(IconsAndFoldersTest, LauncherDataFolderProblems) {
  app().set_data_folder_resolver([]() -> Result<stdfs::path> { return fail("none"); });
  EXPECT_THAT(open_launcher_data_folder(app()), FailsSaying("The launcher data folder is unavailable."));
  auto blocker = put(root() / "blocker", "file");
  // The data folder would lie below a regular file, so its path is known but it cannot be created.
  // This differs from the resolver above, which gives no path at all.
  app().set_data_folder_resolver([blocker]() -> Result<stdfs::path> { return blocker / "data"; });
  EXPECT_THAT(open_launcher_data_folder(app()),
              FailsSaying("The launcher data folder could not be created."));
  // Neither failure may get as far as the opener.
  EXPECT_TRUE(opened().empty());
}

}  // namespace
}  // namespace kelvo::instances
