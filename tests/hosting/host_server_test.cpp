// Hosting a world for real: the stand-in server on the machine's Java 17,
// fetched from the fake Mojang and Fabric services, started, spoken to
// through its console, stopped cleanly and by force, and the starts that
// fail before and after the server process began.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "hosting/host_start.hpp"
#include "hosting/host_state.hpp"
#include "hosting/server_files.hpp"
#include "hosting_test_kit.hpp"
#include "support/files.hpp"

namespace kelvo::hosting {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testkit::HostWorld;

HostStartRequest request(std::string instance, std::string version, std::string loader, std::uint16_t port,
                         std::string world = "World") {
  HostStartRequest r;
  r.instanceId = std::move(instance);
  r.gameVersion = std::move(version);
  r.loader = std::move(loader);
  r.worldName = std::move(world);
  r.port = port;
  r.maxPlayers = 8;
  r.memoryGb = 2;
  r.acceptedEula = true;
  return r;
}

// "stream|text" for each line of a console page.
std::vector<std::string> page_texts(const Result<json::Json>& page) {
  std::vector<std::string> out;
  // A failed page gives an empty list, so a test that looks for a line fails in its matcher, with
  // the list printed, instead of reading a page that is not there.
  if (page.has_value())
    for (const auto& l : (*page)["lines"]) out.push_back(l["stream"].get<std::string>() + "|" + l["text"].get<std::string>());
  return out;
}

std::vector<std::string> console_texts(HostState& state, std::string_view id) {
  return page_texts(get_host_console(state, id, std::nullopt));
}

class HostedServer : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      (void)testkit::StandInServer::get();
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
  }
  HostWorld world;
};

TEST_F(HostedServer, AVanillaWorldIsHostedAnswersItsConsoleAndStopsCleanly) {
  world.publish_vanilla("1.20.1", 17);
  const auto world_folder = world.make_world("survival", "World");
  kelvo::testing::put(world.instance("survival") / "mods" / "sodium.jar", "mod");
  const auto port = testkit::free_port();

  // The loader arrives with blanks and a capital and still counts as vanilla; the second start
  // below uses the plain form and finds the same cached jar.
  auto started = start_hosted_world(world.app(), world.state, request("survival", "1.20.1", " Vanilla ", port));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ((*started)["instanceId"], "survival");
  EXPECT_EQ((*started)["worldName"], "World");
  EXPECT_EQ((*started)["port"], port);
  EXPECT_EQ((*started)["lanAddress"], fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ((*started)["running"], true);
  const auto pid = (*started)["pid"].get<std::uint32_t>();
  EXPECT_TRUE(testkit::process_exists(pid));
  // Once the start has returned, the session stands in place of the `preparing` flag: the flag is
  // down, and the status answers the same object that the start returned.
  EXPECT_FALSE(world.state->preparing.load());
  EXPECT_EQ(*get_hosted_world_status(*world.state), *started);
  // Preparing is told twice in a good start, and the tests that compare statuses rely on it; the
  // Forge case, which stops earlier, sees it once.
  EXPECT_THAT(world.statuses("survival"), ElementsAre("preparing", "preparing", "running"));
  // The first event can name the port but not yet an address or an exit code: those fields are
  // sent as null rather than left out.
  const auto events = world.events().payloads("host-status");
  EXPECT_EQ(json::to_compact(events[0]),
            fmt::format(R"({{"instanceId":"survival","status":"preparing","detail":"Preparing the local dedicated server","exitCode":null,"port":{},"lanAddress":null}})", port));
  EXPECT_EQ(events[2]["detail"], "Hosting World on this PC");

  // The server saw its session folder: the licence, the mods, the settings.
  ASSERT_TRUE(world.wait_for_console("survival", "Done!"));
  const auto lines = console_texts(*world.state, "survival");
  EXPECT_EQ(lines.front(), fmt::format("kelvo|Preparing World on port {}", port));
  EXPECT_THAT(lines, ::testing::Contains("server|STANDIN kind=vanilla"));
  EXPECT_THAT(lines, ::testing::Contains("server|STANDIN eula=eula=true"));
  EXPECT_THAT(lines, ::testing::Contains("server|STANDIN mods=sodium.jar"));
  EXPECT_THAT(lines, ::testing::Contains("server|STANDIN motd=Kelvo Host"));
  EXPECT_TRUE(stdfs::is_regular_file(world.host_folder("survival") / "server-cache" / "vanilla-1.20.1.jar"));

  // A command goes to the server trimmed and comes back.
  auto page = get_host_console(*world.state, "survival", std::nullopt);
  // Taken before the command is sent, the cursor bounds the later page to what came after it; the
  // lines of the start are left out.
  const auto cursor = (*page)["nextCursor"].get<std::uint64_t>();
  ASSERT_TRUE(send_host_console_command(*world.state, "survival", "  say hello  ").has_value());
  ASSERT_TRUE(world.wait_for_console("survival", "STANDIN echo say hello"));
  // The server may answer before the command's own line is pushed: both
  // are there, the command once, in whichever order they came.
  const auto since = page_texts(get_host_console(*world.state, "survival", cursor));
  ASSERT_GE(since.size(), 2u);
  EXPECT_THAT(since, ::testing::IsSupersetOf({"command|> say hello", "server|STANDIN echo say hello"}));
  EXPECT_EQ(std::count(since.begin(), since.end(), "command|> say hello"), 1);
  // Asking for another instance's console is no error: the page says that it is not running, even
  // though a session exists.
  EXPECT_EQ(get_host_console(*world.state, "other", 0u)->at("running"), false);
  const auto log = kelvo::testing::slurp(world.host_folder("survival") / "logs" / "latest-kelvo-host.log");
  EXPECT_THAT(log, HasSubstr("[server] STANDIN echo say hello\n"));
  // The log file holds what the server put out; the command's own line, "> say hello", is found in
  // the console but not here.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("> say hello")));

  // One session at a time, whatever the instance.
  world.make_world("second", "World");
  EXPECT_EQ(start_hosted_world(world.app(), world.state, request("second", "1.20.1", "vanilla", testkit::free_port()))
                .error()
                .message,
            "Another Kelvo Host session is already running.");
  EXPECT_EQ(stop_hosted_world(world.app(), world.state, "second").error().message,
            "A different instance owns the active host session.");

  // A clean stop: "stop", the world saved, exit 0, the session gone.
  ASSERT_TRUE(stop_hosted_world(world.app(), world.state, "survival").has_value());
  // The stop call does not bring the exit code; it comes with the stopped event, which is what the
  // checks on the process and the saved world have to wait for.
  const auto stopped = world.wait_for_stopped("survival");
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(json::to_compact(stopped),
            fmt::format(R"({{"instanceId":"survival","status":"stopped","detail":"The hosted server stopped normally","exitCode":0,"port":{},"lanAddress":null}})", port));
  EXPECT_THAT(world.statuses("survival"), ElementsAre("preparing", "preparing", "running", "stopping", "stopped"));
  // The file lies in the instance's own world folder: the server plays the real world and not a
  // copy in its session folder, so what it saves is what the player keeps.
  EXPECT_EQ(kelvo::testing::slurp(world_folder / "standin-saved.txt"), "saved");
  EXPECT_EQ(json::to_compact(*get_hosted_world_status(*world.state)), "null");
  EXPECT_FALSE(testkit::process_exists(pid));
  EXPECT_EQ(stop_hosted_world(world.app(), world.state, "survival").error().message, "No Kelvo Host session is running.");

  // The same port again at once: the stopped server's sockets do not count,
  // the cached jar is reused, and only the newest session folder stays.
  const auto requests_before = world.mojang.file_requests().size();
  auto again = start_hosted_world(world.app(), world.state, request("survival", "1.20.1", "vanilla", port));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(world.mojang.file_requests().size(), requests_before);
  std::size_t sessions = 0;
  for (const auto& e : stdfs::directory_iterator(world.host_folder("survival") / "runtimes")) sessions += e.is_directory();
  EXPECT_EQ(sessions, 1u);
  EXPECT_EQ(check_port_free(port).error().message, fmt::format("Port {} is already in use.", port));
  ASSERT_TRUE(stop_hosted_world(world.app(), world.state, "survival").has_value());
  ASSERT_FALSE(world.wait_for_stopped("survival").is_null());
}

TEST_F(HostedServer, APageSeesStoppingBeforeStoppedEvenWhenTheServerObeysAtOnce) {
  // A page slow to take "stopping" (a busy window thread) while the server
  // saves and exits at once: what the page is told must still end on
  // "stopped", or it would wait on a stop that is already over.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> statuses;
  };
  // The transport keeps its own share of `seen`, so the record stays alive as long as the
  // transport may be called, even past the end of the test.
  auto seen = std::make_shared<Seen>();
  world.app().events().add_transport([seen](const std::string& name, const std::string& text) -> Status {
    if (name != "host-status") return ok();
    const auto status = json::Json::parse(text)["status"].get<std::string>();
    // The pause comes before the lock is taken. A "stopped" sent from another thread in that
    // second would thus get into the list first and break the order checked at the end; holding
    // the lock here would hide it.
    if (status == "stopping") std::this_thread::sleep_for(std::chrono::seconds(1));
    std::lock_guard lock(seen->mutex);
    seen->statuses.push_back(status);
    seen->changed.notify_all();
    return ok();
  });
  world.publish_vanilla("1.20.1", 17);
  world.make_world("prompt", "World");
  auto started = start_hosted_world(world.app(), world.state, request("prompt", "1.20.1", "vanilla", testkit::free_port()));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(stop_hosted_world(world.app(), world.state, "prompt").has_value());
  const auto stopped = world.wait_for_stopped("prompt");
  ASSERT_FALSE(stopped.is_null());
  EXPECT_EQ(stopped["exitCode"], 0);
  // This page is handed each event after the kit's log, so it may be a
  // moment behind it.
  std::unique_lock lock(seen->mutex);
  // Five statuses are awaited: preparing twice, running, stopping, stopped. The predicate is asked
  // again after each wake-up, and if the 60 seconds pass, the comparison below fails with the list
  // as it stands.
  seen->changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen->statuses.size() >= 5; });
  EXPECT_THAT(seen->statuses, ElementsAre("preparing", "preparing", "running", "stopping", "stopped"));
}

TEST_F(HostedServer, AServerThatIgnoresStopIsEndedAfterTheGrace) {
  world.publish_vanilla("1.20.1", 17);
  world.make_world("stubborn", "World", "ignore-stop=true\n");
  auto started = start_hosted_world(world.app(), world.state, request("stubborn", "1.20.1", "vanilla", testkit::free_port()));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  const auto pid = (*started)["pid"].get<std::uint32_t>();
  ASSERT_TRUE(stop_hosted_world(world.app(), world.state, "stubborn").has_value());
  // This line shows that the stop command did reach the server and was passed over, so the kill
  // afterwards is the grace running out and not a stop that got lost.
  ASSERT_TRUE(world.wait_for_console("stubborn", "STANDIN ignoring stop"));
  const auto stopped = world.wait_for_stopped("stubborn");
  ASSERT_FALSE(stopped.is_null());
  // Ended by SIGKILL: 128 + 9.
  EXPECT_EQ(stopped["exitCode"], 137);
  EXPECT_EQ(stopped["detail"], "The hosted server stopped with an error. Check its log.");
  EXPECT_FALSE(testkit::process_exists(pid));
  EXPECT_EQ(json::to_compact(*get_hosted_world_status(*world.state)), "null");
}

TEST_F(HostedServer, FailedStartsLeaveNoServerBehind) {
  world.publish_vanilla("1.20.1", 17);

  // A failure right after the spawn: the server is killed and reaped.
  world.make_world("injected", "World");
  std::uint32_t spawned = 0;
  // The hook gets the new process's id once the server was spawned, and a failure it returns
  // becomes the failure of the start. It writes to a local by reference, so it has to be cleared
  // before that local goes out of scope, and before the next start, which would fail by it too.
  set_after_server_spawn_for_testing([&](std::uint32_t pid) -> Status {
    spawned = pid;
    return fail("Injected failure after the spawn.");
  });
  auto injected = start_hosted_world(world.app(), world.state, request("injected", "1.20.1", "vanilla", testkit::free_port()));
  set_after_server_spawn_for_testing({});
  EXPECT_EQ(injected.error().message, "Injected failure after the spawn.");
  // Without this check a hook that was not called would leave the id at 0, and the look into the
  // process table would prove nothing.
  ASSERT_NE(spawned, 0u);
  EXPECT_FALSE(testkit::process_exists(spawned)) << "the server " << spawned << " is still in the process table";
  EXPECT_FALSE(world.state->preparing.load());

  // A server that exits before it is ready: its code and its last line.
  world.make_world("crash", "World", "exit-before-ready=3\n");
  auto crashed = start_hosted_world(world.app(), world.state, request("crash", "1.20.1", "vanilla", testkit::free_port()));
  // 3 is the code set in the world's properties, and the sentence ends with the last line of the
  // log, with its stream in brackets.
  EXPECT_EQ(crashed.error().message, "The hosted server exited before it was ready (3). [server] Failed to start the stand-in");

  // One that never listens is ended when the rounds run out.
  HostTuning quick = world.state->tuning;
  // Fewer rounds make the time-out come soon enough for a test. The tuning has to be in place
  // before the start, since that is the call that does the waiting.
  quick.readiness_rounds = 20;
  world.state->tuning = quick;
  world.make_world("silent", "World", "never-ready=true\n");
  std::uint32_t silent_pid = 0;
  set_after_server_spawn_for_testing([&](std::uint32_t pid) -> Status {
    silent_pid = pid;
    return ok();
  });
  auto silent = start_hosted_world(world.app(), world.state, request("silent", "1.20.1", "vanilla", testkit::free_port()));
  set_after_server_spawn_for_testing({});
  EXPECT_THAT(silent.error().message, HasSubstr("The hosted server did not become ready in time. "));
  EXPECT_FALSE(testkit::process_exists(silent_pid));
  EXPECT_EQ(json::to_compact(*get_hosted_world_status(*world.state)), "null");
}

TEST_F(HostedServer, ChecksRunInOrderAndRefuseBeforeAnythingStarts) {
  world.publish_vanilla("1.20.1", 17);
  // The request is wrong in three places at once: name, licence and port 80. Each answer tells
  // which check came first, and mending that field brings up the next one: name, licence, port,
  // world name, slots, memory, then the world on disk.
  auto r = request("bad.id", "1.20.1", "vanilla", 80);
  r.acceptedEula = false;
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "The instance folder name is invalid.");
  r.instanceId = "good";
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "Accept the Minecraft EULA before hosting.");
  r.acceptedEula = true;
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "Choose a server port between 1024 and 65535.");
  r.port = testkit::free_port();
  r.worldName = "bad\x01name";
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "Choose a valid local world.");
  r.worldName = "World";
  r.maxPlayers = 101;
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "Choose between 2 and 100 player slots.");
  r.maxPlayers = 8;
  r.memoryGb = 17;
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "Choose between 2 and 16 GB of server memory.");
  r.memoryGb = 2;
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "The selected Minecraft world is unavailable.");
  // A level.dat that is a folder does not make a world: the check wants more than that the name
  // exists.
  stdfs::create_directories(world.instance("good") / "saves" / "World" / "level.dat");
  EXPECT_EQ(start_hosted_world(world.app(), world.state, r).error().message, "The selected Minecraft world is unavailable.");

  // A port another program holds.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0 by the empty initialiser, so the kernel picks a free one and getsockname
  // reads back which. The socket listens until the check is done; closing it sooner would free the
  // port and the start would go further.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(holder, 1);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto busy = ntohs(addr.sin_port);
  world.make_world("busy", "World");
  EXPECT_EQ(start_hosted_world(world.app(), world.state, request("busy", "1.20.1", "vanilla", busy)).error().message,
            fmt::format("Port {} is already in use.", busy));
  ::close(holder);

  // Forge is refused only after the session was prepared.
  world.make_world("forged", "World");
  EXPECT_EQ(start_hosted_world(world.app(), world.state, request("forged", "1.20.1", "forge", testkit::free_port())).error().message,
            "Kelvo Host currently supports Fabric and Vanilla instances. Forge hosting is next.");
  // A refused loader still leaves traces: the world's settings are written and one "preparing" was
  // sent.
  EXPECT_TRUE(stdfs::is_regular_file(world.host_folder("forged") / "settings" / "World.json"));
  EXPECT_THAT(world.statuses("forged"), ElementsAre("preparing"));

  // A version Mojang does not list.
  world.make_world("future", "World");
  EXPECT_EQ(start_hosted_world(world.app(), world.state, request("future", "1.99", "vanilla", testkit::free_port())).error().message,
            "Minecraft version 1.99 was not found.");
}

TEST_F(HostedServer, AFabricWorldOfAVersionThatNeedsJava21GetsMojangsRuntime) {
  // 1.20.6 needs 21 by its own metadata, whatever its name suggests.
  world.publish_vanilla("1.20.6", 21);
  // The vanilla metadata published above is needed for a Fabric server too, as the Java version is
  // taken from it; the launcher itself comes from the Fabric service.
  world.publish_fabric_server("1.20.6");
  world.publish_java21_runtime();
  world.make_world("fabric", "World");
  auto started = start_hosted_world(world.app(), world.state, request("fabric", "1.20.6", "Fabric", testkit::free_port()));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  ASSERT_TRUE(world.wait_for_console("fabric", "Done!"));
  EXPECT_THAT(console_texts(*world.state, "fabric"), ::testing::Contains("server|STANDIN kind=fabric"));
  EXPECT_TRUE(stdfs::is_regular_file(world.data() / "minecraft" / "runtime" / "java-runtime-delta" / "bin" / "java"));
  const auto progress = world.events().progress_details("host-fabric");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "Downloading Mojang Java 21 runtime");
  ASSERT_TRUE(stop_hosted_world(world.app(), world.state, "fabric").has_value());
  EXPECT_EQ(world.wait_for_stopped("fabric")["exitCode"], 0);
}

TEST_F(HostedServer, AnOutputLineThatIsNotUtf8EndsOnlyItsReader) {
  world.publish_vanilla("1.20.1", 17);
  world.make_world("noisy", "World", "bad-utf8=true\n");
  auto started = start_hosted_world(world.app(), world.state, request("noisy", "1.20.1", "vanilla", testkit::free_port()));
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // The bad line came on standard output, whose reader ended there; standard error has a reader of
  // its own and still delivers.
  ASSERT_TRUE(world.wait_for_console("noisy", "stderr still works"));
  const auto lines = console_texts(*world.state, "noisy");
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("server|after the bad line")));
  // "Done!" did not reach the console and yet the start succeeded: readiness does not hang on that
  // line.
  EXPECT_THAT(lines, ::testing::Not(::testing::Contains("server|Done! For help, type \"help\"")));
  ASSERT_TRUE(stop_hosted_world(world.app(), world.state, "noisy").has_value());
  // The server's later output does not block it: it stops normally.
  EXPECT_EQ(world.wait_for_stopped("noisy")["exitCode"], 0);
}

// Members are built in the order written: `cache` takes its path from `world`, so `world` has to
// stay above it. GTEST_SKIP leaves SetUp at once, and the folder is made just for tests that run.
class ServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      (void)testkit::StandInServer::get();
    } catch (const std::exception& e) {
      GTEST_SKIP() << e.what();
    }
    stdfs::create_directories(cache);
  }
  HostWorld world;
  stdfs::path cache = world.root() / "cache";
  gamefiles::GameDownloadClient client = make_server_download_client();
};

TEST_F(ServerFiles, TheVanillaJarIsVerifiedCachedAndFetchedAgainWhenDamaged) {
  const auto& v = world.publish_vanilla("1.21.1", 21);
  auto first = ensure_server_file(client, "vanilla", "1.21.1", cache);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_EQ(first->java_major, 21u);
  EXPECT_EQ(first->path, cache / "vanilla-1.21.1.jar");
  EXPECT_EQ(kelvo::testing::slurp(first->path), v.server);
  // Right size, wrong bytes: fetched again.
  std::string damaged = v.server;
  // Turning bits of one byte leaves the length as it was, so a check of the size alone would let
  // this jar pass; the hash does not.
  damaged[10] ^= 0x55;
  kelvo::testing::put(first->path, damaged);
  ASSERT_TRUE(ensure_server_file(client, "vanilla", "1.21.1", cache).has_value());
  EXPECT_EQ(kelvo::testing::slurp(first->path), v.server);
  // A truncated download never lands in the cache.
  kelvo::testing::Answer cut;
  // Half the jar is served as the answer. The cached copy has to be removed before the call, or it
  // would be used and nothing fetched.
  cut.body = v.server.substr(0, v.server.size() / 2);
  world.mojang.serve(v.server_url, cut);
  stdfs::remove(first->path);
  EXPECT_EQ(ensure_server_file(client, "vanilla", "1.21.1", cache).error().message,
            "The Minecraft server failed its integrity check.");
  EXPECT_FALSE(stdfs::exists(first->path));
  // The folder must be quite empty: one entry, such as a half-written file under another name, is
  // a failure.
  for (const auto& e : stdfs::directory_iterator(cache)) ADD_FAILURE() << "left behind: " << e.path();

  kelvo::testing::FakeVersionSpec no_java;
  no_java.id = "1.19.4";
  no_java.asset_count = 1;
  no_java.server_jar = testkit::StandInServer::get().vanilla_jar();
  // A version whose metadata names no Java is given Java 17.
  no_java.with_java_version = false;
  world.mojang.publish_version(no_java);
  EXPECT_EQ(ensure_server_file(client, "vanilla", "1.19.4", cache)->java_major, 17u);
}

TEST_F(ServerFiles, TheFabricLauncherIsPickedCachedAndItsJavaComesFromTheMetadata) {
  world.publish_vanilla("1.20.1", 17);
  testkit::FabricServerRelease unstable;
  // The release published here has its loader marked unstable; the launcher is fetched all the
  // same.
  unstable.loader_stable = false;
  world.publish_fabric_server("1.20.1", unstable);
  auto fetched = ensure_server_file(client, "fabric", "1.20.1", cache);
  ASSERT_TRUE(fetched.has_value()) << fetched.error().message;
  EXPECT_EQ(fetched->java_major, 17u);
  EXPECT_GE(stdfs::file_size(fetched->path), kSmallestFabricLauncher);

  // 16,384 bytes are used as they are; 16,383 are replaced.
  kelvo::testing::put(fetched->path, std::string(16384, 'x'));
  // A cached launcher is judged by its size, unlike the vanilla jar, which is compared with a
  // hash: these 16,384 letters are no jar and are still kept.
  ASSERT_TRUE(ensure_server_file(client, "fabric", "1.20.1", cache).has_value());
  EXPECT_EQ(stdfs::file_size(fetched->path), 16384u);
  kelvo::testing::put(fetched->path, std::string(16383, 'x'));
  ASSERT_TRUE(ensure_server_file(client, "fabric", "1.20.1", cache).has_value());
  EXPECT_EQ(kelvo::testing::slurp(fetched->path), testkit::StandInServer::get().fabric_jar());

  world.publish_vanilla("1.21", 21);
  world.publish_fabric_server("1.21", {}, std::string(1000, 'j'));
  EXPECT_EQ(ensure_server_file(client, "fabric", "1.21", cache).error().message,
            "Fabric returned an incomplete server launcher.");
  // The refused launcher was not kept, so this call asks Fabric again and meets the empty loader
  // list.
  world.server.route("meta.fabricmc.net", "/v2/versions/loader/1.21", kelvo::testing::Answer::json("[]"));
  EXPECT_EQ(ensure_server_file(client, "fabric", "1.21", cache).error().message,
            "Fabric does not provide a loader for 1.21.");
}

TEST_F(ServerFiles, OnlyHttpsOnTheFourHostsIsFetched) {
  // Two refusals are told apart: text that is no URL, and a URL that is well formed but leads
  // elsewhere. The host must match as a whole, so a further name in front of
  // piston-data.mojang.com makes it another host.
  EXPECT_EQ(check_server_download_url(client, "not a url").error().message, "A server download URL is invalid.");
  // The one HTTP client takes https on its port 443 only.
  for (std::string bad : {"http://piston-data.mojang.com/x.jar", "https://evil.piston-data.mojang.com/x.jar",
                          "https://meta.fabricmc.net:8443/v2",
                          "https://libraries.minecraft.net/x.jar", "https://127.0.0.1/x.jar"})
    EXPECT_EQ(check_server_download_url(client, bad).error().message, "A server file uses an untrusted download host.") << bad;
  // The host is compared without regard to case, and a written-out :443 is the same as none.
  for (std::string good : {"https://PISTON-DATA.mojang.com/x.jar", "https://launcher.mojang.com/x.jar",
                           "https://meta.fabricmc.net:443/v2", "https://piston-meta.mojang.com/y.json"})
    EXPECT_TRUE(check_server_download_url(client, good).has_value()) << good;

  // The body has five bytes, but the answer declares one more than the cap: the refusal comes from
  // the declared length, not from counting what arrives.
  kelvo::testing::Answer big;
  big.body = "small";
  big.declared_length = kServerFileCap + 1;
  world.mojang.serve("https://piston-data.mojang.com/too-big.jar", big);
  EXPECT_EQ(fetch_server_download(client, "https://piston-data.mojang.com/too-big.jar", kServerFileCap).error().message,
            "A server download exceeds its safety limit.");
  world.mojang.serve("https://piston-data.mojang.com/gone.jar", kelvo::testing::Answer::empty(404));
  EXPECT_EQ(fetch_server_download(client, "https://piston-data.mojang.com/gone.jar", kServerFileCap).error().message,
            "The Minecraft server download failed (HTTP 404).");
}

}  // namespace
}  // namespace kelvo::hosting
