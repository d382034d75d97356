// The installer download against a loopback download host: the size cap
// (declared and received), the checksum, a body cut short, the channel's
// messages and what stays in the update folder afterwards.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "core/hash.hpp"
#include "release_host.hpp"
#include "self_update/download.hpp"
#include "self_update/signing.hpp"
#include "support/fake_https.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::self_update {
namespace {

namespace stdfs = std::filesystem;
using testing::Answer;
using testing::FailsSaying;
using testing::FakeHttps;
using testing::HoldsValue;

using testkit::kWeb;
constexpr const char* kPath = "/kelvo-launcher/kelvo-launcher/releases/download/app-v1.4.0-rc.1/kelvo.run";
// A small cap lets the tests send one byte too many, 4097, as a real body. The production limit is
// tested further down through declared lengths only.
constexpr std::uint64_t kCap = 4096;

// A test sets an answer for kPath, builds a signed manifest for some content and calls run(). It
// then looks at three things: the returned path or error, the messages gathered in events_, and
// the names left in folder_. The served bytes and the manifest's checksum are chosen separately,
// which is how a mismatch is made.
class InstallerDownload : public testkit::ReleaseHostTest {
 protected:
  void SetUp() override {
    ReleaseHostTest::SetUp();
    folder_ = dir_ / "updates";
    stdfs::create_directory(folder_);
  }

  // The checksum is taken from the content passed in, not from what the server sends. Passing the
  // good content while a corrupted body is served gives a correctly signed manifest whose checksum
  // doesn't match.
  LauncherUpdateManifest manifest_for(const std::string& content, bool upper_case = false) {
    LauncherUpdateManifest m;
    m.version = "1.4.0-rc.1";
    m.name = "Kelvo Launcher 1.4.0-rc.1";
    m.description = "d";
    m.publishedAt = "now";
    m.url = FakeHttps::url(kWeb, kPath);
    m.sha256 = hash::sha256_hex(content);
    // The letters are changed before signing, since a checksum altered afterwards would be refused
    // for its signature. The cast to unsigned char is required because toupper is undefined for
    // negative values.
    if (upper_case)
      for (auto& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_THAT(sign_manifest(m, *key_), HoldsValue());
    return m;
  }

  Result<stdfs::path> run(const LauncherUpdateManifest& m, std::uint64_t cap = kCap) {
    // Messages of an earlier run are dropped, so front() and back() refer to this download when a
    // test calls run() in a loop.
    events_.clear();
    DownloadOptions options;
    options.folder = folder_;
    options.max_bytes = cap;
    return download_launcher_update(make_download_client(), m, settings_, options,
                                    [this](const json::Json& e) { events_.push_back(e); });
  }

  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    // A directory iterator gives no fixed order, so the names are sorted to make them comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::uint64_t progress_sum() const {
    std::uint64_t sum = 0;
    // Each Progress message carries the size of its own chunk and not a running total, so the sum
    // has to equal the body's size.
    for (const auto& e : events_)
      if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<std::uint64_t>();
    return sum;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      std::string name = e["event"].get<std::string>();
      // Repeats in a row are folded into one, because the number of Progress messages depends on
      // how the body arrives. Started, Progress, Progress, Finished becomes three names, while a
      // Progress after Finished would still show.
      if (out.empty() || out.back() != name) out.push_back(name);
    }
    return out;
  }

  testing::TempDir dir_;
  stdfs::path folder_;
  std::vector<json::Json> events_;
};

TEST_F(InstallerDownload, BringsTheInstallerUnderItsNameAndReportsEachStep) {
  // The cap is inclusive: a body of exactly 4096 bytes has to pass.
  const std::string content(kCap, 'x');
  // 3000 is not a multiple of the chunk size 512, so the chunked answer ends with a short chunk:
  // five full ones make 2560 bytes and 440 remain.
  const std::string chunked_content(3000, 'y');
  struct Row {
    const char* what;
    Answer answer;
    std::string content;
    json::Json declared;
    bool upper_case;
  };
  Answer no_length = Answer::text(chunked_content);
  // With this framing the end of the connection marks the end of the body, so no length is known
  // beforehand and Started reports null.
  no_length.framing = Answer::Framing::close;
  Answer chunked = Answer::text(chunked_content);
  chunked.framing = Answer::Framing::chunked;
  chunked.chunk_size = 512;
  const std::vector<Row> rows = {
      {"exactly the cap", Answer::text(content), content, json::Json(kCap), false},
      {"no declared length", no_length, chunked_content, json::Json(nullptr), false},
      {"chunks, checksum in upper case", chunked, chunked_content, json::Json(nullptr), true},
  };
  for (const auto& row : rows) {
    server_->route(kWeb, kPath, row.answer);
    // An installer of the same name left from an earlier run is replaced.
    const auto target = folder_ / "kelvo-launcher-update-1.4.0rc.1.run";
    // The file name drops the hyphen of the version and keeps its dots: 1.4.0-rc.1 becomes
    // 1.4.0rc.1. The old content differs from the new, so a download that left the existing file
    // in place would fail the comparison below.
    dir_.write("updates/kelvo-launcher-update-1.4.0rc.1.run", "old");
    auto path = run(manifest_for(row.content, row.upper_case));
    ASSERT_THAT(path, HoldsValue()) << row.what;
    EXPECT_EQ(*path, target) << row.what;
    EXPECT_EQ(dir_.read("updates/kelvo-launcher-update-1.4.0rc.1.run"), row.content) << row.what;
    // The finished installer has to be the only entry, so a temporary file left beside it fails
    // the test.
    EXPECT_EQ(folder_names(), std::vector<std::string>{"kelvo-launcher-update-1.4.0rc.1.run"}) << row.what;
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front(), (json::Json{{"event", "Started"}, {"data", {{"contentLength", row.declared}}}}))
        << row.what;
    EXPECT_EQ(events_.back(), (json::Json{{"event", "Finished"}})) << row.what;
    EXPECT_EQ(event_names(), (std::vector<std::string>{"Started", "Progress", "Finished"})) << row.what;
    EXPECT_EQ(progress_sum(), row.content.size()) << row.what;
  }
  auto requests = server_->requests_to(kWeb, kPath);
  ASSERT_FALSE(requests.empty());
  // The download client sends no version in its user agent, unlike the client used for the release
  // check.
  EXPECT_EQ(requests.back().header("user-agent"), "KelvoLauncher-Updater");
}

TEST_F(InstallerDownload, RefusesWhatIsTooLargeCorruptedOrCutShortAndLeavesNothing) {
  const std::string over(kCap + 1, 'x');
  const std::string good(2048, 'g');
  std::string corrupted = good;
  // One byte changes and the length stays 2048, so neither the cap nor the length can catch it,
  // only the checksum.
  corrupted[1000] = 'h';
  struct Row {
    const char* what;
    Answer answer;
    std::string manifest_content;
    const char* sentence;
    // Tells whether Started is sent before the failure. A declared length over the cap or a 404 is
    // refused from the headers, so no message goes out; the other failures appear only once the
    // body is being received.
    bool started;
  };
  Answer over_no_length = Answer::text(over);
  over_no_length.framing = Answer::Framing::close;
  Answer cut = Answer::text(good);
  // The answer declares 2048 bytes and the connection drops after 1000, so the end is recognised
  // as an interruption and not as a complete short file.
  cut.drop_after_body_bytes = 1000;
  const std::vector<Row> rows = {
      {"one byte over, declared", Answer::text(over), over, "The launcher update is unexpectedly large.", false},
      {"one byte over, no length", over_no_length, over, "The launcher update is unexpectedly large.", true},
      {"a corrupted byte", Answer::text(corrupted), good, "The downloaded update failed its integrity check.", true},
      {"cut mid-body", cut, good, "The update download was interrupted.", true},
      {"status 404", Answer::empty(404), good, "The update download returned status 404.", false},
  };
  for (const auto& row : rows) {
    server_->route(kWeb, kPath, row.answer);
    auto path = run(manifest_for(row.manifest_content));
    EXPECT_THAT(path, FailsSaying(row.sentence)) << row.what;
    EXPECT_TRUE(folder_names().empty()) << row.what;
    // The emptiness test has to come first, because front() on an empty vector is undefined and
    // two rows expect no message at all.
    EXPECT_EQ(!events_.empty() && events_.front()["event"] == "Started", row.started) << row.what;
    if (row.started) {
      EXPECT_EQ(events_.front()["data"]["contentLength"].is_null(), row.answer.framing == Answer::Framing::close)
          << row.what;
    }
    for (const auto& e : events_) EXPECT_NE(e["event"], "Finished") << row.what;
  }
}

TEST_F(InstallerDownload, HoldsTheDeclaredLengthAgainstTheThreeHundredMebibyteCap) {
  // One byte over the real cap is refused from the headers alone; exactly the
  // cap passes them (and the short body then counts as cut off).
  Answer over = Answer::text("tiny");
  // Only the header claims the huge size while the body is four bytes, so the real limit is tested
  // without sending that much data.
  over.declared_length = kMaxInstallerBytes + 1;
  server_->route(kWeb, kPath, over);
  EXPECT_THAT(run(manifest_for("tiny"), kMaxInstallerBytes), FailsSaying("The launcher update is unexpectedly large."));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(folder_names().empty());

  Answer exact = Answer::text("tiny");
  exact.declared_length = kMaxInstallerBytes;
  server_->route(kWeb, kPath, exact);
  // The different sentence is the point: a length equal to the limit gets past the size check, and
  // the download fails only because four bytes arrive in place of the declared number.
  EXPECT_THAT(run(manifest_for("tiny"), kMaxInstallerBytes), FailsSaying("The update download was interrupted."));
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(InstallerDownload, RefusesAnAlteredManifestBeforeAnyRequest) {
  auto m = manifest_for("content");
  // The first digit is replaced by another that surely differs and is still hexadecimal. The
  // checksum stays well formed, so the refusal comes from the signature.
  m.sha256[0] = m.sha256[0] == '0' ? '1' : '0';
  EXPECT_THAT(run(m), FailsSaying("This update was not signed by Kelvo Launcher."));
  // No request may go out, which fixes the order: the signature is checked before the network is
  // used.
  EXPECT_EQ(server_->request_count(), 0u);
  EXPECT_TRUE(events_.empty());
}

TEST(UpdateFolder, IsAPrivateFolderInTheUsersCache) {
  testing::TempHome home;
  auto folder = prepare_update_folder();
  ASSERT_THAT(folder, HoldsValue());
  EXPECT_EQ(*folder, home.root() / "cache" / "dev.kelvo.launcher" / "launcher-updates");
  EXPECT_EQ(folder->filename(), "launcher-updates");
  struct stat st{};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder made wider by someone is narrowed again.
  ::chmod(folder->c_str(), 0755);
  ASSERT_THAT(prepare_update_folder(), HoldsValue());
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A link in its place is refused.
  stdfs::remove(*folder);
  // The link leads to an existing directory, so a check that followed it would find a folder
  // there. The refusal has to come from looking at the entry itself.
  stdfs::create_symlink(home.root(), *folder);
  EXPECT_THAT(prepare_update_folder(), FailsSaying("The update folder is not a private folder of this user."));
}

}  // namespace
}  // namespace kelvo::self_update
