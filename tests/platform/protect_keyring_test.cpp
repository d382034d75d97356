// The user's data-protection key in the desktop keyring (a real
// gnome-keyring-daemon on a bus of the test's own), and the key file where no
// keyring answers.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "core/hash.hpp"
#include "platform/keyring.hpp"
#include "platform/protect.hpp"
#include "support/desktop_session.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::DesktopSession;
using kelvo::testing::ScopedEnv;
using kelvo::testing::TempDir;
using kelvo::testing::TempHome;

keyring::Attributes key_attributes(const TempHome& home) {
  return {{"purpose", "data-protection-key"}, {"folder", home.launcher_data().string()}};
}

std::string hex_of(std::string_view bytes) {
  return hash::to_lower_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string must(const Result<std::string>& r) {
  EXPECT_TRUE(r.has_value()) << r.error().message;
  return r.has_value() ? *r : std::string();
}

std::string error_of(const Result<std::string>& r) {
  EXPECT_FALSE(r.has_value());
  return r.has_value() ? std::string() : r.error().message;
}

bool is_there(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

class ProtectKeyring : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(session.error(), ""); }
  DesktopSession session{DesktopSession::Keyring::unlocked};
  TempHome home;
  stdfs::path key_file() const { return home.launcher_data() / ".kelvo-data-key"; }
};

TEST_F(ProtectKeyring, ANewKeyLivesInTheKeyringSoACopyOfTheDataFolderCannotOpenTheStore) {
  // What the privacy sentences name: the keyring, before and after the key is made.
  EXPECT_EQ(user_key_place(), KeyPlace::keyring);
  auto blob = must(protect_with_dpapi("refresh token"));
  EXPECT_EQ(user_key_place(), KeyPlace::keyring);
  EXPECT_FALSE(is_there(key_file()));
  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "refresh token");

  auto held = keyring::lookup(key_attributes(home));
  ASSERT_EQ(held.answer, keyring::Answer::done) << held.detail;
  EXPECT_EQ(held.secret.size(), 64u);

  // A backup of the folder, opened where the keyring holds no key for it.
  TempHome other;
  stdfs::copy(home.launcher_data(), other.launcher_data(), stdfs::copy_options::recursive);
  EXPECT_FALSE(unprotect_with_dpapi(blob).has_value());
  EXPECT_FALSE(is_there(other.launcher_data() / ".kelvo-data-key"));
}

TEST_F(ProtectKeyring, AnExistingKeyFileMovesIntoTheKeyringAndTheStoreStaysReadable) {
  // The store as a launcher without the keyring left it.
  auto blob = must(protect_with_key_file(key_file(), "saved accounts"));
  const std::string file_key = home.dir().read("data/dev.kelvo.launcher/.kelvo-data-key");
  ASSERT_EQ(file_key.size(), 32u);
  EXPECT_EQ(user_key_place(), KeyPlace::key_file) << "until it has moved";

  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "saved accounts");
  EXPECT_EQ(user_key_place(), KeyPlace::keyring);
  EXPECT_FALSE(is_there(key_file())) << "the key file goes once the keyring holds the key";
  auto held = keyring::lookup(key_attributes(home));
  ASSERT_EQ(held.answer, keyring::Answer::done) << held.detail;
  EXPECT_EQ(held.secret, hex_of(file_key));

  // Later reads and writes use the keyring's copy.
  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "saved accounts");
  EXPECT_EQ(must(unprotect_with_dpapi(must(protect_with_dpapi("next")))), "next");
  EXPECT_FALSE(is_there(key_file()));
}

TEST_F(ProtectKeyring, AMoveCutShortIsFinishedAndAForeignKeyFileIsLeftAlone) {
  auto blob = must(protect_with_key_file(key_file(), "saved accounts"));
  const std::string file_key = home.dir().read("data/dev.kelvo.launcher/.kelvo-data-key");

  // Stored in the keyring, but the file was not removed yet.
  ASSERT_EQ(keyring::store(key_attributes(home), "test", hex_of(file_key)).answer, keyring::Answer::done);
  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "saved accounts");
  EXPECT_FALSE(is_there(key_file()));

  // A key file with other bytes (say, restored from an old backup) is not ours
  // to delete.
  auto other = must(protect_with_key_file(home.launcher_data() / "other-key", "old"));
  stdfs::rename(home.launcher_data() / "other-key", key_file());
  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "saved accounts");
  EXPECT_TRUE(is_there(key_file()));
}

TEST_F(ProtectKeyring, AKeyKeptInTheKeyringIsNeverReplacedWhileTheKeyringIsAway) {
  auto blob = must(protect_with_dpapi("refresh token"));
  {
    ScopedEnv away;
    away.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    auto read = error_of(unprotect_with_dpapi(blob));
    EXPECT_NE(read.find("desktop keyring"), std::string::npos) << read;
    auto write = error_of(protect_with_dpapi("new account"));
    EXPECT_NE(write.find("desktop keyring"), std::string::npos) << write;
    EXPECT_FALSE(is_there(key_file())) << "no second key was made";
  }
  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "refresh token");
}

// A socket that takes connections and never answers: a bus that hangs.
class SilentBus {
 public:
  explicit SilentBus(const stdfs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
  }
  ~SilentBus() { ::close(fd_); }

 private:
  int fd_;
};

TEST(ProtectWithoutKeyring, TheKeyFileServesWhereNoSecretServiceAnswersAndStartUpIsNotHeld) {
  keyring::set_keyring_timeout_for_testing(std::chrono::milliseconds(300));
  struct Case {
    const char* what;
    int kind;  // 0 no bus at all, 1 a dead address, 2 a bus without a Secret Service, 3 a silent bus
  };
  for (const auto& c : {Case{"no session bus", 0}, Case{"a dead bus address", 1},
                        Case{"a bus without a Secret Service", 2}, Case{"a bus that never answers", 3}}) {
    SCOPED_TRACE(c.what);
    TempHome home;
    ScopedEnv env;
    std::unique_ptr<DesktopSession> bus;
    std::unique_ptr<SilentBus> silent;
    env.set("XDG_RUNTIME_DIR", home.root().string());
    if (c.kind == 0) env.unset("DBUS_SESSION_BUS_ADDRESS");
    if (c.kind == 1) env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "no-bus").string());
    if (c.kind == 2) {
      bus = std::make_unique<DesktopSession>(DesktopSession::Keyring::none);
      ASSERT_EQ(bus->error(), "");
    }
    if (c.kind == 3) {
      silent = std::make_unique<SilentBus>(home.root() / "silent-bus");
      env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home.root() / "silent-bus").string());
    }

    const auto started = std::chrono::steady_clock::now();
    auto blob = must(protect_with_dpapi("secret"));
    EXPECT_EQ(must(unprotect_with_dpapi(blob)), "secret");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(user_key_place(), KeyPlace::key_file);

    struct stat st{};
    ASSERT_EQ(::lstat((home.launcher_data() / ".kelvo-data-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(is_there(home.launcher_data() / ".kelvo-data-key.keyring"));
    // Nothing was started by bus activation to answer us.
    if (c.kind == 2) {
      EXPECT_FALSE(keyring::service_running());
    }
  }
  keyring::set_keyring_timeout_for_testing(std::nullopt);
}

// Without a session bus there is nothing to ask: the keyring libraries
// (GIO, GObject, libsecret and what they bring) are never opened, so a
// terminal command on a machine without a desktop session does not pay for
// mapping them. The test runs in a process of its own.
TEST(ProtectWithoutKeyring, WithoutASessionBusNoKeyringLibraryIsOpened) {
  TempHome home;
  ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", home.root().string());
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  auto blob = must(protect_with_dpapi("secret"));
  EXPECT_EQ(must(unprotect_with_dpapi(blob)), "secret");
  const auto answer = keyring::lookup({{"purpose", "data-protection-key"}});
  EXPECT_EQ(answer.answer, keyring::Answer::unavailable);
  EXPECT_EQ(answer.detail, "no desktop session bus");
  EXPECT_FALSE(keyring::service_running());
  std::ifstream maps("/proc/self/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), {});
  for (const char* library : {"libgio-2.0", "libgobject-2.0", "libsecret-1"})
    EXPECT_EQ(mapped.find(library), std::string::npos) << library << " was opened";
}

}  // namespace
}  // namespace kelvo::platform
