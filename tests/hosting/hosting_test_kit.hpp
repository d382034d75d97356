#pragma once
// A world for the hosting tests: the application world of the kit with the
// fake Mojang and Fabric services on one loopback HTTPS fake, the shared
// `HostState` with short waits, and a stand-in dedicated server built from
// Java source with the machine's Java 17 the first time a test needs it
// (support/stand_in_server.hpp).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/host_state.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_mojang.hpp"
#include "support/stand_in_server.hpp"

#include <chrono>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"

namespace kelvo::hosting::testkit {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kStandInScript = kelvo::testing::kStandInServerScript;

using kelvo::testing::StandInServer;

// A port nothing listens on right now.
std::uint16_t free_port();

// True while a process with this id exists (a zombie counts).
bool process_exists(std::uint32_t pid);

struct FabricServerRelease {
  std::string loader = "0.16.9";
  bool loader_stable = true;
  std::string installer = "1.0.1";
  bool installer_stable = true;
};

class HostWorld : public kelvo::testing::AppWorld {
 public:
  HostWorld();
  ~HostWorld();

  // A version whose metadata carries the stand-in as its server jar.
  const kelvo::testing::FakeVersion& publish_vanilla(std::string id = "1.20.1", std::uint32_t java_major = 17);
  // The Fabric lists for `game_version` and the launcher they lead to.
  void publish_fabric_server(const std::string& game_version, const FabricServerRelease& release = {},
                             std::string jar = {});
  std::string fabric_launcher_path(const std::string& game_version, const FabricServerRelease& release = {}) const;
  // A Mojang "java-runtime-delta" for Linux whose bin/java answers "-version"
  // with 21 and otherwise runs the real Java 17.
  void publish_java21_runtime();

  // saves/<world>/level.dat in the instance, and a script for the stand-in.
  stdfs::path make_world(std::string_view instance, std::string_view world, std::string_view script = {});
  stdfs::path host_folder(std::string_view id) const { return instance(id) / ".kelvo-host"; }

  // The status events for `instance`, in order.
  std::vector<std::string> statuses(std::string_view instance) const;
  // Waits for the "stopped" of `instance`; null when it does not come.
  json::Json wait_for_stopped(std::string_view instance) const;
  // Waits until the console of the running session holds a line with `text`.
  bool wait_for_console(std::string_view instance, std::string_view text) const;

  kelvo::testing::FakeHttps server;
  kelvo::testing::SeamGuard seam = server.install_seam();
  kelvo::testing::FakeMojang mojang{server};
  std::shared_ptr<HostState> state;
};

// ---- definitions ----


namespace {


}  // namespace

inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool process_exists(std::uint32_t pid) {
  std::error_code ec;
  return stdfs::exists(fmt::format("/proc/{}", pid), ec);
}

inline HostWorld::HostWorld() : AppWorld(4, 4) {
  HostTuning tuning;
  tuning.stop_grace = std::chrono::milliseconds(1500);
  tuning.readiness_rounds = 600;
  tuning.lan_probe_target = "127.0.0.1";
  state = manage(std::make_shared<HostState>(tuning));
}

inline HostWorld::~HostWorld() {
  // A server still running ends before the fakes and the folders go.
  stop_hosted_server_for_shutdown(*state);
  shutdown();
}

inline const kelvo::testing::FakeVersion& HostWorld::publish_vanilla(std::string id, std::uint32_t java_major) {
  kelvo::testing::FakeVersionSpec spec;
  spec.id = std::move(id);
  spec.java_major = java_major;
  spec.asset_count = 1;
  spec.server_jar = kelvo::testing::StandInServer::get().vanilla_jar();
  return mojang.publish_version(spec);
}

inline std::string HostWorld::fabric_launcher_path(const std::string& game_version, const FabricServerRelease& r) const {
  return fmt::format("/v2/versions/loader/{}/{}/{}/server/jar", game_version, r.loader, r.installer);
}

inline void HostWorld::publish_fabric_server(const std::string& game_version, const FabricServerRelease& r, std::string jar) {
  using nlohmann::json;
  const std::string host = "meta.fabricmc.net";
  json loaders = json::array({{{"loader", {{"separator", "."}, {"build", 9}, {"maven", "net.fabricmc:fabric-loader:" + r.loader},
                                           {"version", r.loader}, {"stable", r.loader_stable}}},
                               {"intermediary", {{"version", game_version}, {"stable", true}}}}});
  server.route(host, "/v2/versions/loader/" + game_version, kelvo::testing::Answer::json(loaders.dump()));
  json installers = json::array({{{"url", "https://maven.fabricmc.net/x.jar"}, {"maven", "net.fabricmc:fabric-installer:" + r.installer},
                                  {"version", r.installer}, {"stable", r.installer_stable}}});
  server.route(host, "/v2/versions/installer", kelvo::testing::Answer::json(installers.dump()));
  kelvo::testing::Answer launcher;
  launcher.body = jar.empty() ? kelvo::testing::StandInServer::get().fabric_jar() : std::move(jar);
  launcher.header("Content-Type", "application/java-archive");
  server.route(host, fabric_launcher_path(game_version, r), std::move(launcher));
}

inline void HostWorld::publish_java21_runtime() {
  kelvo::testing::FakeRuntimeSpec spec;
  spec.platform = "linux";
  spec.component = "java-runtime-delta";
  spec.directories = {"bin"};
  spec.files = {{"bin/java",
                 fmt::format("#!/bin/sh\n"
                             "if [ \"$1\" = \"-version\" ]; then\n"
                             "  echo 'openjdk version \"21.0.3\" 2024-04-16 LTS' >&2\n"
                             "  exit 0\n"
                             "fi\n"
                             "exec '{}' \"$@\"\n",
                             (kelvo::testing::StandInServer::java_home() / "bin" / "java").string()),
                 true}};
  mojang.publish_runtime(spec);
}

inline stdfs::path HostWorld::make_world(std::string_view id, std::string_view world, std::string_view script) {
  const stdfs::path folder = instance(id) / "saves" / std::string(world);
  kelvo::testing::put(folder / "level.dat", "level");
  if (!script.empty()) kelvo::testing::put(folder / kStandInScript, script);
  return folder;
}

inline std::vector<std::string> HostWorld::statuses(std::string_view id) const {
  std::vector<std::string> out;
  for (const auto& p : events().payloads("host-status"))
    if (p["instanceId"] == id) out.push_back(p["status"].get<std::string>());
  return out;
}

inline json::Json HostWorld::wait_for_stopped(std::string_view id) const {
  return events().wait_for([&](const kelvo::testing::EventLog::Event& e) {
    return e.name == "host-status" && e.payload["instanceId"] == id && e.payload["status"] == "stopped";
  });
}

inline bool HostWorld::wait_for_console(std::string_view id, std::string_view text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    auto page = get_host_console(*state, id, std::nullopt);
    if (page.has_value()) {
      for (const auto& line : (*page)["lines"])
        if (line["text"].get<std::string>().find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kelvo::hosting::testkit
