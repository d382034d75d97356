// Saving a chat attachment on the player's disk: each step that can fail
// there (creating the temporary, writing it, flushing it, clearing the
// destination, the final move) answers its own sentence, and none of them
// leaves a temporary beside the destination or changes a file that was there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "social/stack/stack_env.hpp"
#include "support/app_world.hpp"

namespace kelvo::testing {
namespace {

namespace stdfs = std::filesystem;

// Sets or clears one of the file system's inode flags (append-only,
// immutable) that even root cannot write past. Answers false where the file
// system does not keep them.
bool set_inode_flag(const stdfs::path& path, int flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | flag) : (flags & ~flag);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// Holds the file size limit of this process for one scope, so writes past
// `bytes` fail with EFBIG instead of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_signal_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = old_;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit old_{};
  sighandler_t old_signal_{};
};

class AttachmentSave : public ::testing::Test {
 protected:
  SeamGuard seam_ = social_stack().install_seam();
  AppWorld world_;
  CommandHarness commands_{world_.app()};
  const std::string path_ = "/storage/v1/object/sign/chat-attachments/f/u/x.zip";

  AttachmentSave() { configure_social_backend(world_.data()); }

  // `asks_storage` is false where the save fails before the request goes
  // out, so no scripted answer is left for a later test.
  std::string save(const std::string& body, const stdfs::path& destination, bool asks_storage = true) {
    if (asks_storage) social_stack().script_next("GET", path_, Answer::text(body, 200, "application/zip"));
    auto r = commands_.invoke("download_chat_attachment", {{"signedUrl", social_url(path_ + "?token=t")},
                                                           {"destinationPath", destination.string()},
                                                           {"maxBytes", 262144000}});
    if (r.has_value()) return "(saved)";
    return r.error().message;
  }

  void expect_no_temporaries(const stdfs::path& folder) {
    for (const auto& entry : stdfs::directory_iterator(folder))
      EXPECT_EQ(entry.path().filename().string().find(".kelvo-"), std::string::npos) << entry.path();
  }
};

TEST_F(AttachmentSave, EachStepOnTheDiskAnswersItsOwnSentenceAndKeepsWhatWasThere) {
  const stdfs::path folder = world_.root() / "downloads";
  stdfs::create_directories(folder);
  const stdfs::path kept = folder / "kept.zip";
  world_.home().dir().write("downloads/kept.zip", "old bytes");

  // The small body is held in the writer's buffer until the end, so the
  // limit stops its flush; the large one streams and is stopped mid-body.
  const std::string small(4096, 's');
  const std::string large(3 * 1024 * 1024, 'l');
  {
    FileSizeLimit limit(1024);
    EXPECT_EQ(save(small, kept), "The attachment could not be saved.");
    EXPECT_EQ(save(large, kept), "The attachment could not be written.");
  }
  EXPECT_EQ(world_.home().dir().read("downloads/kept.zip"), "old bytes");
  expect_no_temporaries(folder);

  // A folder where the file should go is not replaced by the file.
  const stdfs::path occupied = folder / "occupied.zip";
  stdfs::create_directories(occupied / "inside");
  EXPECT_EQ(save(small, occupied), "The existing destination file could not be replaced.");
  EXPECT_TRUE(stdfs::is_directory(occupied / "inside"));
  expect_no_temporaries(folder);

  // A folder that does not exist cannot hold the temporary.
  EXPECT_EQ(save(small, folder / "missing" / "x.zip", false), "The attachment could not be written.");
  EXPECT_FALSE(stdfs::exists(folder / "missing"));

  EXPECT_EQ(save(small, kept), "(saved)");
  EXPECT_EQ(world_.home().dir().read("downloads/kept.zip"), small);
}

TEST_F(AttachmentSave, AMoveTheFileSystemRefusesIsNotFinalized) {
  const stdfs::path folder = world_.root() / "locked";
  stdfs::create_directories(folder);
  world_.home().dir().write("locked/kept.zip", "old bytes");
  // An immutable file cannot be replaced; an append-only folder takes the
  // temporary but lets no name in it change, so the final move fails with
  // nothing at the destination.
  if (!set_inode_flag(folder / "kept.zip", FS_IMMUTABLE_FL, true))
    GTEST_SKIP() << "the file system under " << folder << " keeps no immutable flag";
  EXPECT_EQ(save("abc", folder / "kept.zip"), "The existing destination file could not be replaced.");
  set_inode_flag(folder / "kept.zip", FS_IMMUTABLE_FL, false);
  EXPECT_EQ(world_.home().dir().read("locked/kept.zip"), "old bytes");
  expect_no_temporaries(folder);

  ASSERT_TRUE(set_inode_flag(folder, FS_APPEND_FL, true));
  const std::string sentence = save("abc", folder / "new.zip");
  set_inode_flag(folder, FS_APPEND_FL, false);
  EXPECT_EQ(sentence, "The downloaded attachment could not be finalized.");
  EXPECT_FALSE(stdfs::exists(folder / "new.zip"));
}

}  // namespace
}  // namespace kelvo::testing
