/*
 * Checks the saved server list from its protected file up to the commands that use it, then the
 * rules for addresses and new servers, and the lock that keeps operations on one server apart.
 * Store tests write the file through the store's writer or plant it by hand, and read it back
 * directly or through the app's commands. Address and new-server rules run over tables of inputs
 * with the exact message expected. The lock tests try to take a lock again while a guard or
 * another open file holds it.
 */
#include "servers/server_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/protect.hpp"
#include "servers/server_lock.hpp"
#include "support/app_world.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

// The password holds a quote and a newline so that a round trip depends on correct escaping. The
// 43 characters after the prefix match the length of an unpadded base64 SHA-256.
StoredServer stored(std::string id, std::string host = "mc-host", std::string folder = "/srv") {
  StoredServer s;
  s.connection = ServerConnection{std::move(id), "Survival", std::move(host), 22, "steve", std::move(folder),
                                  "1.20.1", "Fabric", "SHA256:" + std::string(43, 'A'), std::nullopt};
  s.password = "pa\"ss\nword";
  return s;
}

// Writes `plain` as protected store content.
void write_protected(const std::filesystem::path& path, std::string_view plain) {
  // A failed ASSERT here returns from this helper alone; the calling test goes on.
  auto blob = platform::protect_with_dpapi(plain);
  ASSERT_THAT(blob, HoldsValue());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << *blob;
}

class ServerStoreTest : public testing::AppWorldTest {
 protected:
  std::filesystem::path store() const { return data() / "server-connections.bin"; }
};

TEST_F(ServerStoreTest, RoundTripsEntriesProtectedAndOwnerOnly) {
  auto linked = stored("b");
  linked.panel = PanelCredentials{"https://panel.example", "95dd8701", "secretsecretsecretkey"};
  linked.connection.panelUrl = "https://panel.example";
  ASSERT_THAT(write_server_store(store(), {stored("a"), linked}), HoldsValue());

  std::ifstream in(store(), std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), {});
  // The user name and the panel key must not be readable in the file's bytes.
  EXPECT_EQ(raw.find("steve"), std::string::npos);
  EXPECT_EQ(raw.find("secretsecret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(store().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = read_server_store(store());
  ASSERT_THAT(back, HoldsValue());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].password, "pa\"ss\nword");
  EXPECT_FALSE((*back)[0].panel.has_value());
  ASSERT_TRUE((*back)[1].panel.has_value());
  EXPECT_EQ((*back)[1].panel->api_key, "secretsecretsecretkey");
  EXPECT_EQ((*back)[1].connection.panelUrl, "https://panel.example");

  // Unprotecting the raw bytes by hand pins the stored field names and their order, which a round
  // trip through the matching reader and writer would not notice changing.
  auto plain = platform::unprotect_with_dpapi(raw);
  ASSERT_THAT(plain, HoldsValue());
  EXPECT_TRUE(plain->starts_with(R"([{"connection":{"id":"a","name":"Survival","host":"mc-host","port":22,)"
                                 R"("username":"steve","folder":"/srv","gameVersion":"1.20.1","loader":"Fabric",)"))
      << *plain;
  // Absent optional values are written as null instead of being left out, and the quote and
  // newline appear as JSON escapes.
  EXPECT_NE(plain->find(R"("panelUrl":null},"password":"pa\"ss\nword","panel":null})"), std::string::npos) << *plain;
}

TEST_F(ServerStoreTest, MissingStoreReadsEmptyAndRemovalCreatesIt) {
  // A missing file counts as an empty list, not as an error.
  EXPECT_EQ(read_server_store(store())->size(), 0u);
  auto list = invoke("list_server_connections");
  ASSERT_THAT(list, HoldsValue());
  EXPECT_EQ(*list, json::Json::array());
  EXPECT_FALSE(std::filesystem::exists(store()));
  EXPECT_THAT(load_saved_server(app(), "a"), FailsSaying("This saved server is unavailable."));
  // Removing an id that is not there still succeeds and writes the store, so the file now exists
  // with no entries; the listing above did not create it.
  EXPECT_EQ(*invoke("remove_server_connection", {{"serverId", "a"}}), json::Json(nullptr));
  EXPECT_TRUE(std::filesystem::exists(store()));
  EXPECT_EQ(read_server_store(store())->size(), 0u);
}

TEST_F(ServerStoreTest, RefusesUnreadableContentWithoutResettingIt) {
  struct Case {
    std::string plain;
    bool protect;
    const char* message;
  };
  // Left without its closing brace so that the cases can append more fields to the object.
  const std::string connection =
      R"({"id":"a","name":"n","host":"h","port":22,"username":"u","folder":"/","gameVersion":"1.20.1",)"
      R"("loader":"fabric","fingerprint":"SHA256:x")";
  // The first case is not protected, so it fails at unlocking. The others unlock and fail at
  // decoding: a wrong top-level type, trailing text, a number as password, port 70000 beyond 16
  // bits, and a repeated id.
  const Case cases[] = {
      {"[]", false, "Saved server credentials cannot be unlocked."},
      {"{}", true, "Saved servers cannot be decoded."},
      {"[] x", true, "Saved servers cannot be decoded."},
      {R"([{"connection":)" + connection + R"(},"password":7}])", true, "Saved servers cannot be decoded."},
      {R"([{"connection":{"id":"a","name":"n","host":"h","port":70000,"username":"u","folder":"/",)"
       R"("gameVersion":"1","loader":"fabric","fingerprint":"f"},"password":"p"}])",
       true, "Saved servers cannot be decoded."},
      {R"([{"connection":)" + connection + R"(,"id":"b"},"password":"p"}])", true, "Saved servers cannot be decoded."},
  };
  std::filesystem::create_directories(data());
  for (const auto& c : cases) {
    if (c.protect) {
      write_protected(store(), c.plain);
    } else {
      std::ofstream(store(), std::ios::binary) << c.plain;
    }
    EXPECT_THAT(read_server_store(store()), FailsSaying(c.message)) << c.plain;
    // Removal has to read the list before it can write a shorter one, so an unreadable store must
    // stop it; writing an empty list instead would lose the saved servers.
    EXPECT_THAT(invoke("remove_server_connection", {{"serverId", "a"}}), FailsSaying(c.message));
    EXPECT_TRUE(std::filesystem::exists(store()));
  }
  // Extra keys, no panelUrl, and the array forms of an entry and a link all read.
  write_protected(store(), R"([{"connection":)" + connection + R"(,"extra":1},"password":"p","more":[]},)"
                           R"([)" + connection + R"(},"p",["https://x","id","k"]]])");
  // In array form the position gives the meaning: an entry is connection, password, panel, and a
  // panel is address, server id, key, so "id" in second place becomes server_id.
  auto back = read_server_store(store());
  ASSERT_THAT(back, HoldsValue());
  ASSERT_EQ(back->size(), 2u);
  EXPECT_FALSE((*back)[0].connection.panelUrl.has_value());
  EXPECT_EQ((*back)[1].panel->server_id, "id");
}

TEST_F(ServerStoreTest, SizeCapIsOneMebibyteOfProtectedContent) {
  std::filesystem::create_directories(data());
  // One byte over the cap is refused for its size, before the content matters.
  std::ofstream(store(), std::ios::binary) << std::string(1024 * 1024 + 1, 'x');
  EXPECT_THAT(read_server_store(store()), FailsSaying("Invalid saved server store."));
  // At exactly 1048576 bytes the size check passes. The content is still no protected blob, so the
  // message changes to the unlocking one, which shows how far the read got.
  std::ofstream(store(), std::ios::binary | std::ios::trunc) << std::string(1024 * 1024, 'x');
  EXPECT_THAT(read_server_store(store()), FailsSaying("Saved server credentials cannot be unlocked."));
}

TEST_F(ServerStoreTest, DuplicateIdsLoadAndReplaceTheFirstAndRemoveAll) {
  // Two entries share an id, giving the order x, one, two; a lookup takes the first match.
  auto first = stored("same", "one");
  auto second = stored("same", "two");
  ASSERT_THAT(write_server_store(store(), {stored("x"), first, second}), HoldsValue());
  EXPECT_EQ(load_saved_server(app(), "same")->connection.host, "one");
  auto changed = first;
  changed.connection.folder = "/new";
  ASSERT_THAT(replace_saved_server(app(), changed), HoldsValue());
  // Index 1 is the first entry with the id and gets the new folder; index 2, its duplicate, keeps
  // the old one.
  auto after = read_server_store(store());
  EXPECT_EQ((*after)[1].connection.folder, "/new");
  EXPECT_EQ((*after)[2].connection.folder, "/srv");
  // Replacing does not add: an id that is not in the store is refused.
  EXPECT_THAT(replace_saved_server(app(), stored("nobody")), FailsSaying("This saved server is unavailable."));

  auto listed = invoke("list_server_connections");
  ASSERT_THAT(listed, HoldsValue());
  ASSERT_EQ(listed->size(), 3u);
  // The listing carries the connection fields without the password.
  EXPECT_FALSE((*listed)[0].contains("password"));
  EXPECT_EQ((*listed)[0]["panelUrl"], nullptr);

  // Unlike replacing, removal takes out both duplicates, leaving one entry of three.
  ASSERT_THAT(invoke("remove_server_connection", {{"serverId", "same"}}), HoldsValue());
  auto left = read_server_store(store());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].connection.id, "x");
}

TEST(ServerAddress, ParsesSftpAddressesAndTakesPlainHostsAsTyped) {
  const std::string url_error = "Enter a hostname or IP and a valid SFTP port, not a URL.";
  const std::string paste_error = "Paste only the SFTP hostname and port, without credentials or folders.";
  struct Case {
    std::string host;
    std::string want_host;  // empty: refused with `error`
    std::uint16_t want_port;
    std::string error;
  };
  const Case cases[] = {
      {"sftp://[::1]:2222", "::1", 2222, ""},
      {"sftp://mc-host", "mc-host", 22, ""},
      {"sftp://mc-host/", "mc-host", 22, ""},
      {"sftp://mc-host:0", "", 0, url_error},
      {"sftp://mc-host:70000", "", 0, "Invalid SFTP address."},
      {"sftp://mc-host/mods", "", 0, paste_error},
      {"sftp://steve@mc-host", "", 0, paste_error},
      {"sftp://:pw@mc-host", "", 0, paste_error},
      {"sftp://mc-host?x=1", "", 0, paste_error},
      {"sftp://mc-host#top", "", 0, paste_error},
      {"SFTP://mc-host", "", 0, url_error},
      {" mc-host", "", 0, url_error},
      {std::string(254, 'a'), "", 0, url_error},
      {"mc-host/mods", "", 0, url_error},
      {"mc\xc2\xa0host", "", 0, url_error},
      {"mc-host:2222", "mc-host:2222", 22, ""},
      {"::1", "::1", 22, ""},
      {"[::1]", "[::1]", 22, ""},
      {std::string(253, 'a'), std::string(253, 'a'), 22, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_server_address(c.host, 22);
    if (c.want_host.empty()) {
      EXPECT_THAT(got, FailsSaying(c.error)) << c.host;
    } else {
      ASSERT_THAT(got, HoldsValue()) << c.host;
      EXPECT_EQ(got->host, c.want_host);
      EXPECT_EQ(got->port, c.want_port);
    }
  }
  // The separate port argument is checked too: zero is refused even with a good host.
  EXPECT_THAT(parse_server_address("mc-host", 0), FailsSaying(url_error));
}

TEST(NewServerRules, FirstFailingRuleWinsInOrder) {
  // Passes the rules as it stands, so a refusal below comes from the case's own change.
  const NewServer good{"Survival", "mc-host", 22, "steve", "/srv/mc", "1.20.1", "NeoForge",
                       "SHA256:" + std::string(43, 'a'), "secret"};
  EXPECT_THAT(validate_new_server(good), HoldsValue());
  const std::string login = "Enter a server name, SFTP username and password.";
  const std::string folder = "Enter an absolute SFTP server folder without '..'.";
  const std::string print = "Check and confirm the server fingerprint first.";
  struct Case {
    void (*change)(NewServer&);
    std::string error;  // empty: accepted
  };
  // Lengths are tried on both sides of the limit: a name of 80, a user name of 120, a password of
  // 4096 and a folder of 500 characters pass, and one more fails. A name's outer spaces count,
  // since 1 + 79 + 1 makes 81. For the fingerprint, the bare prefix passes and 101 characters
  // fail.
  const Case cases[] = {
      {[](NewServer& n) { n.name = std::string(80, 'n'); }, ""},
      {[](NewServer& n) { n.name = std::string(81, 'n'); }, login},
      {[](NewServer& n) { n.name = "   "; }, login},
      {[](NewServer& n) { n.name = " " + std::string(79, 'n') + " "; }, login},
      {[](NewServer& n) { n.username = std::string(120, 'u'); }, ""},
      {[](NewServer& n) { n.username = std::string(121, 'u'); }, login},
      {[](NewServer& n) { n.username = "st\teve"; }, login},
      {[](NewServer& n) { n.password = ""; }, login},
      {[](NewServer& n) { n.password = std::string(4096, 'p'); }, ""},
      {[](NewServer& n) { n.password = std::string(4097, 'p'); }, login},
      {[](NewServer& n) { n.folder = "/"; }, ""},
      {[](NewServer& n) { n.folder = "/srv//mc/"; }, ""},
      {[](NewServer& n) { n.folder = "/srv/./mc"; }, folder},
      {[](NewServer& n) { n.folder = "/srv/mc/.."; }, folder},
      {[](NewServer& n) { n.folder = "srv/mc"; }, folder},
      {[](NewServer& n) { n.folder = "/srv\\mc"; }, folder},
      {[](NewServer& n) { n.folder = "/" + std::string(499, 'f'); }, ""},
      {[](NewServer& n) { n.folder = "/" + std::string(500, 'f'); }, folder},
      {[](NewServer& n) { n.fingerprint = "SHA256:"; }, ""},
      {[](NewServer& n) { n.fingerprint = "sha256:abc"; }, print},
      {[](NewServer& n) { n.fingerprint = "SHA256:" + std::string(94, 'a'); }, print},
      {[](NewServer& n) { n.gameVersion = "1.20+"; }, "Choose a valid Minecraft version and server modloader."},
      {[](NewServer& n) { n.loader = "paper"; }, "Choose a valid Minecraft version and server modloader."},
      {[](NewServer& n) {
         // Host and name are both wrong here and the host's message wins, so the host is checked
         // before the login fields.
         n.host = "a/b";
         n.name = "";
       },
       "Enter a hostname or IP and a valid SFTP port, not a URL."},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A fresh copy per case keeps one change from leaking into the next.
    NewServer n = good;
    cases[i].change(n);
    if (cases[i].error.empty())
      EXPECT_THAT(validate_new_server(n), HoldsValue()) << i;
    else
      EXPECT_THAT(validate_new_server(n), FailsSaying(cases[i].error)) << i;
  }
}

TEST(FolderChecks, DotComponentsAndParentSegments) {
  EXPECT_TRUE(has_dot_component("/a/./b"));
  EXPECT_TRUE(has_dot_component("/a/.."));
  // Three dots are an ordinary name, and the empty components from doubled or trailing slashes are
  // ignored.
  EXPECT_FALSE(has_dot_component("/a/.../b//c/"));
  EXPECT_TRUE(contains_parent_segment("/a/../b"));
  // This check wants a slash after the two dots, so a final .. passes here while has_dot_component
  // catches it.
  EXPECT_FALSE(contains_parent_segment("/a/.."));
}

TEST(ServerOperationLock, OneOperationPerServerAtATime) {
  auto first = lock_server_operation("srv-a");
  ASSERT_THAT(first, HoldsValue());
  EXPECT_THAT(lock_server_operation("srv-a"), FailsSaying("Another operation is already using this server."));
  EXPECT_THAT(lock_server_operation("SRV-A"), HoldsValue());  // another server
  { auto moved = std::move(*first); }
  // The guard was moved into an inner scope and destroyed there, which must release the lock
  // although the moved-from object still exists.
  EXPECT_THAT(lock_server_operation("srv-a"), HoldsValue());
}

// The window and `kelvo-launcher invoke` are two processes: the lock is also
// the advisory lock of the server's file in the data folder, which another
// process's guard holds (here an open file of its own, as another process
// has) and which goes when that holder goes, however it ends.
TEST(ServerOperationLock, AServerBusyInAnotherProcessIsRefusedUntilItsHolderGoes) {
  testing::TempDir data;
  const auto file = server_lock_file(data.path(), "srv-a");
  EXPECT_EQ(file.parent_path(), data / "locks" / "servers");
  // O_CREAT makes the file but not its folders, so they must exist before the open below.
  std::filesystem::create_directories(file.parent_path());
  int other = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // An flock lock belongs to the open file and not to the process, so this conflicts with a guard
  // even though both live in one process.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_THAT(lock_server_operation(data.path(), "srv-a"),
              FailsSaying("Another operation is already using this server."));
  EXPECT_THAT(lock_server_operation(data.path(), "srv-b"), HoldsValue());
  ::close(other);
  {
    auto mine = lock_server_operation(data.path(), "srv-a");
    ASSERT_THAT(mine, HoldsValue());
    int probe = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    // LOCK_NB is needed: without it the call would wait forever for a guard that this same thread
    // holds.
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the guard does not hold the file";
    ::close(probe);
  }
  // The guard's scope has ended, so the id can be locked again.
  EXPECT_THAT(lock_server_operation(data.path(), "srv-a"), HoldsValue());
  // No id names a path of its own.
  EXPECT_EQ(server_lock_file(data.path(), "../../x").parent_path(), data / "locks" / "servers");
}

}  // namespace
}  // namespace kelvo::servers
