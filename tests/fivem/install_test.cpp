// The FXServer installation against the loopback FiveM platform: the build
// page's embedded data, the trust rules of the build's address, the size
// caps, the unpacked tree with its links and executable bits, the merge of
// a partial installation, the progress steps and the staging folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "fivem/build.hpp"
#include "fivem/install.hpp"
#include "fivem_world.hpp"
#include "support/files.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::fivem::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using kelvo::testing::Answer;
using kelvo::testing::names_in;

// Adds two views of an install from outside: the progress events it sent and the folders it left
// beside the installed tree. Both read state that builds up during a test, so a test that installs
// twice clears the events between the runs.
class FiveMInstallTest : public FiveMTest {
 protected:
  // Returns the progress sentences in the order they were sent. Each payload must be a plain JSON
  // string: get<std::string> throws on another type, so a change in the event's shape fails the
  // test.
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (const auto& p : events().payloads("fivem-install-progress")) out.push_back(p.get<std::string>());
    return out;
  }
  // Looks only at the direct children of the FiveM folder, where an install's staging folder
  // carries the prefix "install-". It holds after success and after refusal alike, so both kinds
  // of test end with it.
  bool no_staging_left() const {
    for (const auto& name : names_in(fivem()))
      if (name.starts_with("install-")) return false;
    return true;
  }
};

TEST_F(FiveMInstallTest, InstallsTheBuildWithItsLinksAndExecutableBitsInThreeSteps) {
  auto answer = invoke("install_fivem_server");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_TRUE(answer->is_null());
  // ElementsAre fixes the order and the count, so a step reported twice, left out or sent early
  // fails here.
  EXPECT_THAT(progress(), ElementsAre("Downloading FXServer", "Extracting FXServer", "Downloading server data"));

  const stdfs::path tree = fivem() / "server";
  // These three files must be programs that can run: the start script, the server itself and the
  // musl loader that the link checked below leads to.
  for (const char* exe : {"run.sh", "alpine/opt/cfx-server/FXServer", "alpine/opt/cfx-server/ld-musl-x86_64.so.1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((tree / exe).c_str(), &st), 0) << exe;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask 0111 picks the execute bits of owner, group and others. A file of mode 0755 gives
    // 0111, while 0744 gives 0100 and fails, so all three bits must survive the unpacking.
    EXPECT_EQ(st.st_mode & 0111, 0111u) << exe;
  }
  // Compares the text stored in the link, not the file it reaches. Read from alpine/lib,
  // "../opt/cfx-server/..." leads to the loader checked in the loop above, and a relative target
  // stays right when the whole tree is moved to another folder.
  EXPECT_EQ(stdfs::read_symlink(tree / "alpine/lib/libc.musl-x86_64.so.1"), "../opt/cfx-server/ld-musl-x86_64.so.1");
  struct stat linked {}, original {};
  ASSERT_EQ(::stat((tree / "alpine/usr/lib/v8/libv8.so").c_str(), &linked), 0);
  ASSERT_EQ(::stat((tree / "alpine/opt/cfx-server/citizen/scripting/lua/init.lua").c_str(), &original), 0);
  // An equal inode number within one file system means that both names are the same file. This
  // tells a hard link from a copy with equal content, which a comparison of bytes could not.
  EXPECT_EQ(linked.st_ino, original.st_ino);
  EXPECT_TRUE(stdfs::is_regular_file(fivem() / "server-data/resources/[managers]/mapmanager/fxmanifest.lua"));
  EXPECT_TRUE(no_staging_left());

  auto status = invoke("get_fivem_status");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["installed"], true);

  // Installed: nothing is asked and nothing is sent.
  server.clear_requests();
  // The events of the first install are still recorded. Without this, progress() would return its
  // three steps again and the check for silence below would fail.
  events().clear();
  ASSERT_TRUE(invoke("install_fivem_server").has_value());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(progress().empty());
}

// The merge goes by which files exist, not by what they hold. Three files are planted first: a
// changed run.sh, an empty FXServer and a resource of the user's own. The install must succeed
// around them, keep the changed script and the user's resource byte for byte, and add what is
// absent.
TEST_F(FiveMInstallTest, APartialInstallationGetsOnlyItsMissingFilesWholeAgain) {
  put(fivem() / "server/run.sh", "#!/bin/sh\n# mine\n");
  put(fivem() / "server/alpine/opt/cfx-server/FXServer", "");  // a cut-off file of an earlier run is kept as it is
  put(fivem() / "server-data/resources/[local]/mine/fxmanifest.lua", "mine");
  ASSERT_TRUE(invoke("install_fivem_server").has_value());
  EXPECT_EQ(slurp(fivem() / "server/run.sh"), "#!/bin/sh\n# mine\n");
  EXPECT_TRUE(stdfs::is_regular_file(fivem() / "server/alpine/opt/cfx-server/ld-musl-x86_64.so.1"));
  // Links are merged like files: the loader and the link to it were both absent, so both are added
  // to the folders that already exist.
  EXPECT_TRUE(stdfs::is_symlink(fivem() / "server/alpine/lib/libc.musl-x86_64.so.1"));
  EXPECT_EQ(slurp(fivem() / "server-data/resources/[local]/mine/fxmanifest.lua"), "mine");
  EXPECT_TRUE(stdfs::is_regular_file(fivem() / "server-data/resources/[managers]/mapmanager/fxmanifest.lua"));
  // No temporary of the merge is left beside the files it added.
  for (const auto& name : names_in(fivem() / "server/alpine/opt/cfx-server"))
    EXPECT_FALSE(name.find(".kelvo-tmp-") != std::string::npos) << name;
}

// Walks the refusals from reading the page to judging the address. The first group has no complete
// data block, the second has data without a usable address, and the third names an address that
// breaks one of the rules on scheme, host or file ending.
TEST_F(FiveMInstallTest, ThePageMustNameATrustedRecommendedBuild) {
  struct Case {
    std::string page;
    std::string message;
  };
  const std::string good_host = std::string(FakeFiveM::kBuildHost);
  // Each of the last three rows breaks a single rule and keeps the others: plain http on the right
  // host, https on a foreign host, and the right host with a .zip in place of .tar.xz. The second
  // row opens its script element but never closes it. The fourth has a number where the address
  // should be, which counts as no build, not as a bad one.
  const std::vector<Case> cases = {
      {"<html>no data</html>", "Cfx build metadata is unavailable."},
      {"<script id=\"__NEXT_DATA__\" type=\"application/json\">{}", "Cfx build metadata is unavailable."},
      {FakeFiveM::page_with_data(R"({"props":{"pageProps":{"legacy":{"recommended":{"linux":[]}}}}})"),
       "No recommended FXServer build was found."},
      {FakeFiveM::page_with_data(R"({"props":{"pageProps":{"legacy":{"recommended":{"linux":[{"downloadURL":5}]}}}}})"),
       "No recommended FXServer build was found."},
      {FakeFiveM::page_with_data(FakeFiveM::data_recommending("http://" + good_host + "/a/fx.tar.xz")),
       "Cfx build URL was not trusted."},
      {FakeFiveM::page_with_data(FakeFiveM::data_recommending("https://evil.example/a/fx.tar.xz")),
       "Cfx build URL was not trusted."},
      {FakeFiveM::page_with_data(FakeFiveM::data_recommending("https://" + good_host + "/a/server.zip")),
       "Cfx build URL was not trusted."},
  };
  for (const auto& c : cases) {
    fake.serve_page(c.page);
    // The request log spans the whole test, so it is emptied for the count below to cover this
    // case alone.
    server.clear_requests();
    auto answer = invoke("install_fivem_server");
    ASSERT_FALSE(answer.has_value()) << c.page;
    EXPECT_EQ(answer.error().message, c.message) << c.page;
    // The address is judged before the download begins, so a refused page must not lead to a
    // request for the archive.
    EXPECT_EQ(server.requests_to(FakeFiveM::kBuildHost, FakeFiveM::kBuildPath).size(), 0u);
  }
  // Stands outside the table because only a part of its message is compared, while the table
  // compares whole sentences.
  fake.serve_page(FakeFiveM::page_with_data("{not json"));
  auto broken = invoke("install_fivem_server");
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().message, HasSubstr("not valid JSON"));
  // One check at the end covers all eight failed installs, since a folder left by an earlier one
  // would still be there.
  EXPECT_TRUE(no_staging_left());
}

// Calls the functions directly instead of installing, so the Windows rules can be checked on a
// machine of another kind. The page lists its build under "windows" and the address ends in .7z,
// where the Linux build uses "linux" and .tar.xz.
TEST_F(FiveMInstallTest, TheWindowsPageIsReadAtItsOwnPointer) {
  const auto page = FakeFiveM::page_with_data(
      R"({"props":{"pageProps":{"legacy":{"recommended":{"windows":[{"downloadURL":"https://runtime.fivem.net/artifacts/fivem/build_server_windows/master/1-a/server.7z"}]}}}}})");
  // The last argument is the host the address must have. It equals the host in the page above, so
  // the address passes and comes back unchanged.
  auto url = recommended_build_url(page, windows_fxserver_build(), "runtime.fivem.net");
  ASSERT_TRUE(url.has_value()) << url.error().message;
  EXPECT_EQ(*url, "https://runtime.fivem.net/artifacts/fivem/build_server_windows/master/1-a/server.7z");
  EXPECT_EQ(windows_fxserver_build().missing_program_sentence(), "FXServer.exe is missing from the official build.");
  EXPECT_EQ(windows_fxserver_build().page_path, "/artifacts/fivem/build_server_windows/master/");
  // The command is only put together from the folder and the descriptor. The test creates no such
  // folder, so nothing here may depend on it being there.
  auto command = fxserver_command(windows_fxserver_build(), "/srv/fivem/server");
  EXPECT_EQ(command.program, "/srv/fivem/server/FXServer.exe");
  EXPECT_THAT(command.args, ElementsAre("+exec", "server.cfg"));
}

// Shows that the settings replace both the page's path and the place of the address within its
// data. They are read when the command runs, so they must be set before invoke.
TEST_F(FiveMInstallTest, TheLinuxDescriptorTakesItsPageAndPointerFromTheSettings) {
  kelvo::testing::ScopedEnv env;
  env.set("KELVO_FIVEM_BUILD_PAGE_PATH", "/artifacts/fivem/build_linux/master/");
  // A JSON pointer, followed key by key: props, pageProps, builds, then element 0 of that array,
  // then its url. The data served below has exactly this shape and no "legacy" part, so the
  // built-in pointer would find nothing.
  env.set("KELVO_FIVEM_BUILD_DATA_POINTER", "/props/pageProps/builds/0/url");
  // The usual page now answers with text that holds no data. An install that still asked for it
  // would fail, so success proves that the path from the settings was used.
  fake.serve_page("wrong page");
  server.route(std::string(FakeFiveM::kBuildHost), "/artifacts/fivem/build_linux/master/",
               Answer::text(FakeFiveM::page_with_data(
                   R"({"props":{"pageProps":{"builds":[{"url":")" + FakeFiveM::build_url() + R"("}]}}})")));
  auto answer = invoke("install_fivem_server");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_TRUE(stdfs::is_regular_file(fivem() / "server/alpine/opt/cfx-server/FXServer"));
}

// Covers both ways to meet a cap: a length declared too large in advance, and a body that turns
// out too long while it arrives. Both must give the same sentence.
TEST_F(FiveMInstallTest, DownloadsStayUnderTheirCaps) {
  // The answer claims one byte more than the cap but sends only the five bytes of "small" before
  // the connection drops. The size message can therefore come only from the declared length, and
  // the test need not move an archive of that size.
  Answer declared = Answer::text("small");
  declared.declared_length = kMaxBuildArchiveBytes + 1;
  declared.drop_after_body_bytes = 5;
  fake.serve_build(std::string());
  server.route(std::string(FakeFiveM::kBuildHost), std::string(FakeFiveM::kBuildPath), declared);
  auto answer = invoke("install_fivem_server");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Download exceeds the size limit.");
  EXPECT_TRUE(no_staging_left());

  // A body without a declared length that runs past the cap: the file goes.
  const auto target = root() / "big.bin";
  // The lambda is called on the spot, which lets the framing be changed while the answer is still
  // passed as one expression. Chunked framing gives the client no total, so it has to count the
  // bytes itself.
  server.route("downloads.example", "/big", [] {
    Answer a = Answer::text(std::string(2048, 'x'));
    a.framing = Answer::Framing::chunked;
    return a;
  }());
  http::Client client;
  // The body has 2048 bytes and the cap is 1024, so the limit is passed in the middle of the
  // transfer, when part of the file may already be on disk.
  auto capped = download_fivem_file(client, "https://downloads.example/big", "downloads.example", target, 1024);
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().message, "Download exceeds the size limit.");
  EXPECT_FALSE(stdfs::exists(target));
  // Matching the start of the name also finds a partial file stored beside the target under a
  // longer name.
  for (const auto& name : names_in(root())) EXPECT_FALSE(name.starts_with("big.bin")) << name;
  // The cap is inclusive: 2048 bytes under a cap of 2048 are accepted. It also shows that the
  // failed attempt does not block a later download to the same target.
  ASSERT_TRUE(download_fivem_file(client, "https://downloads.example/big", "downloads.example", target, 2048).has_value());
  EXPECT_EQ(stdfs::file_size(target), 2048u);
}

// Every archive here is refused as a whole: no server folder appears, nothing is written outside,
// and the staging folder goes. The cases share one world, so each also relies on the one before
// having installed nothing.
TEST_F(FiveMInstallTest, ABuildWithoutItsServerAtTheTopOrWithUnsafeEntriesIsRefused) {
  struct Case {
    std::vector<FakeFiveM::TarEntry> entries;
    std::string message;
  };
  // In an entry the fourth field is the target of a symbolic link and the fifth that of a hard
  // link. "a/../../outside.txt" goes down one folder and up two, so it ends one above the root.
  // The last case makes "alpine" a link to "." and then names a file below it, which would be
  // written through the link. The first has its server one folder too deep, under "sub".
  const std::vector<Case> cases = {
      {{{"./run.sh", "#!/bin/sh\n", 0755}, {"./sub/alpine/opt/cfx-server/FXServer", "x", 0755}},
       "FXServer is missing from the official build."},
      {{{"../outside.txt", "x"}}, "Archive contains an unsafe path."},
      {{{"a/../../outside.txt", "x"}}, "Archive contains an unsafe path."},
      {{{"/etc/owned", "x"}}, "Archive contains an unsafe path."},
      {{{"c:evil", "x"}}, "Archive contains an unsafe path."},
      {{{"./passwd", "", 0644, "", "/etc/passwd"}}, "Archive contains an unsafe path."},
      {{{"./copy", "", 0644, "", "./not-in-the-archive"}}, "Archive contains a link that leaves its folder."},
      {{{"./alpine", "", 0777, "."}, {"./alpine/through-link", "x"}}, "Archive contains an unsafe path."},
  };
  for (const auto& c : cases) {
    fake.serve_build(FakeFiveM::tar_xz(c.entries));
    auto answer = invoke("install_fivem_server");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, c.message) << c.entries.front().name;
    EXPECT_FALSE(stdfs::exists(fivem() / "server")) << c.entries.front().name;
    EXPECT_FALSE(stdfs::exists(root() / "outside.txt"));
    EXPECT_TRUE(no_staging_left());
  }
  // Bytes that are no archive at all fail while being read, before there are entries to judge, and
  // so get a sentence of their own.
  fake.serve_build("this is not an archive");
  auto unreadable = invoke("install_fivem_server");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().message, "Archive could not be read.");
}

// A symbolic link that points outside is left out and the rest is installed, unlike an entry name
// or a hard link that leaves the tree, which refuses the whole build. "../../../etc" from alpine
// climbs to the tree's root, then above it. The absolute target is skipped as well, and the link
// that stays inside is kept as written.
TEST_F(FiveMInstallTest, LinksThatLeaveTheTreeAreNotMade) {
  auto entries = std::vector<FakeFiveM::TarEntry>{
      {"./run.sh", "#!/bin/sh\n", 0755},
      {"./alpine/opt/cfx-server/FXServer", "x", 0755},
      {"./alpine/bin/sh", "", 0777, "/bin/busybox"},
      {"./alpine/escape", "", 0777, "../../../etc"},
      {"./alpine/inside", "", 0777, "opt/cfx-server/FXServer"},
  };
  fake.serve_build(FakeFiveM::tar_xz(entries));
  auto answer = invoke("install_fivem_server");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // symlink_status looks at the link itself. A plain exists() follows it and would report a link
  // to a missing target as absent, so a wrongly made link could go unnoticed.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(fivem() / "server/alpine/bin/sh")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(fivem() / "server/alpine/escape")));
  EXPECT_EQ(stdfs::read_symlink(fivem() / "server/alpine/inside"), "opt/cfx-server/FXServer");
}

// The build arrives and unpacks, and the failure comes only in the last step: the ZIP's top folder
// is "other-master", so the resources are not where the installer looks. Even this late, the
// staging folder must be removed.
TEST_F(FiveMInstallTest, ServerDataWithoutItsResourcesIsRefused) {
  server.route(std::string(FakeFiveM::kDataHost), std::string(FakeFiveM::kDataPath),
               Answer::text(kelvo::testing::ZipBuilder().add("other-master/resources/x.lua", "x").build()));
  auto answer = invoke("install_fivem_server");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "Official server resources are missing.");
  EXPECT_TRUE(no_staging_left());
}

TEST(FiveMArchiveRules, TheWindowsToolsEntryNamesAreCheckedLikeItsListing) {
  struct Case {
    std::string name;
    bool safe;
  };
  // A ".." part is refused even where the path would stay inside, as in "a/../b", and so is a
  // colon in the cases given, not only after a drive letter. A "." part, a trailing slash and an
  // empty name pass. Backslashes count as separators, so "..\evil.txt" climbs too.
  const std::vector<Case> cases = {
      {"..\\evil.txt", false}, {"a/b/../../../c", false}, {"C:evil", false}, {"a:b", false},
      {"\\\\server\\share\\x", false}, {"/abs", false}, {"..", false},
      {"./server/FXServer.exe", true}, {"citizen/", true}, {"", true}, {"a/./b", true}, {"a/../b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_windows_archive_entry(c.name), c.safe) << c.name;
  // Windows line ends give the same lines as plain ones. A final line break adds no empty last
  // line, but an empty line in the middle is kept as an entry of its own.
  EXPECT_EQ(archive_listing_lines("a\r\nb\r\n"), archive_listing_lines("a\nb\n"));
  EXPECT_THAT(archive_listing_lines("a\nb"), ElementsAre("a", "b"));
  EXPECT_THAT(archive_listing_lines("a\n\nb\n"), ElementsAre("a", "", "b"));
}

// Small codes stay decimal, while a value such as 0xC0000005, with its top bit set, is written in
// lower-case hex instead of as 3221225477. The test fixes one value on each side, not the border
// between them.
TEST(FiveMExitDescription, HighCodesAreHex) {
  EXPECT_EQ(exit_code_description(1), "exit code: 1");
  EXPECT_EQ(exit_code_description(0xC0000005u), "exit code: 0xc0000005");
}

}  // namespace
}  // namespace kelvo::fivem::testing
