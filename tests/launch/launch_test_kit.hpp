#pragma once
// A world for launch tests: a private home (XDG folders and HOME), the fake
// Mojang and loader services on one loopback HTTPS fake, an application
// handle whose launcher data folder lies in that home, a recorder of the
// events it sends, and the sign-in state with a stored test account (written
// through the account store, never signed in over the network).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "launch/log_relay.hpp"
#include "support/fake_https.hpp"
#include "support/fake_loaders.hpp"
#include "support/fake_mojang.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::launch::testkit {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kTestAccessToken = "mc-access-5e1f3a9c7d2b4e60";
inline constexpr std::string_view kTestRefreshToken = "M.R3_BAY.refresh-0c4d";
inline constexpr std::string_view kTestProfileId = "069a79f444e94726a5befca90e38aaf5";
inline constexpr std::string_view kTestPlayer = "Steve";
inline constexpr std::string_view kTestClientId = "7f3f2c1e-5a2b-4c9d-8e7f-1a2b3c4d5e6f";

// The game arguments a real 1.20 version adds after --username and --version.
inline std::vector<std::string> full_game_arguments() {
  return {"--gameDir",     "${game_directory}", "--assetsDir",  "${assets_root}",
          "--assetIndex",  "${assets_index_name}", "--uuid",    "${auth_uuid}",
          "--accessToken", "${auth_access_token}", "--clientId", "${clientid}",
          "--xuid",        "${auth_xuid}",       "--userType",   "${user_type}",
          "--versionType", "${version_type}"};
}

// Every event the application sent, parsed, in order.
class EventLog {
 public:
  struct Event {
    std::string name;
    nlohmann::ordered_json payload;
  };

  void attach(AppHandle& app) {
    app.events().add_transport([this](const std::string& name, const std::string& payload) -> Status {
      std::lock_guard lock(mutex_);
      events_.push_back({name, nlohmann::ordered_json::parse(payload, nullptr, false)});
      changed_.notify_all();
      return ok();
    });
  }

  std::vector<Event> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : all())
      if (e.name == name) out.push_back(e.payload);
    return out;
  }
  // The progress values sent on `id`, in order.
  std::vector<int> progress(std::string_view id) const {
    std::vector<int> out;
    for (auto& p : payloads("download-progress"))
      if (p["id"] == id) out.push_back(p["progress"].get<int>());
    return out;
  }
  std::vector<std::string> progress_details(std::string_view id) const {
    std::vector<std::string> out;
    for (auto& p : payloads("download-progress"))
      if (p["id"] == id) out.push_back(p["detail"].get<std::string>());
    return out;
  }
  // Waits until an event matches; the match, or null after `timeout`.
  nlohmann::ordered_json wait_for(const std::function<bool(const Event&)>& match,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    std::unique_lock lock(mutex_);
    nlohmann::ordered_json found;
    changed_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (match(e)) {
          found = e.payload;
          return true;
        }
      return false;
    });
    return found;
  }
  // The end of the game of `instance_id` ("exited", or "failed" from the monitor).
  nlohmann::ordered_json wait_for_end(std::string_view instance_id, std::size_t nth = 1) const {
    std::size_t seen = 0;
    return wait_for([&](const Event& e) {
      if (e.name != "launch-status" || e.payload["instanceId"] != instance_id) return false;
      const bool end = e.payload["status"] == "exited" ||
                       (e.payload["status"] == "failed" &&
                        e.payload["detail"] == "Minecraft process monitoring stopped unexpectedly");
      return end && ++seen == nth;
    });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

class LaunchWorld {
 public:
  LaunchWorld() {
    // This process is no launcher: the built binary relays the games' logs.
    set_log_relay_program_for_testing(KELVO_BINARY_PATH);
    app->set_data_folder_resolver([data = home.launcher_data()]() -> Result<stdfs::path> { return data; });
    events.attach(*app);
    auth::AuthSettings settings;
    settings.data_folder = home.launcher_data();
    settings.microsoft_client_id = std::string(kTestClientId);
    auth_state = std::make_shared<auth::AuthState>(settings);
    app->states().manage(auth_state);
  }
  ~LaunchWorld() { app->shutdown(); }

  // A version whose client jar is the stand-in game and whose game arguments
  // are those of a real one.
  const testing::FakeVersion& publish_game(std::string id = "1.20.1", std::uint32_t java_major = 17) {
    testing::FakeVersionSpec wanted;
    wanted.id = std::move(id);
    wanted.java_major = java_major;
    wanted.asset_count = 12;
    wanted.client_jar = testing::StandInJava::get().client_jar();
    wanted.extra_game_arguments = full_game_arguments();
    return mojang.publish_version(wanted);
  }

  // Stores the test account as the active one.
  void sign_in(bool owns_java = true, std::string access_token = std::string(kTestAccessToken)) {
    auth::StoredAccount account;
    account.account.id = std::string(kTestProfileId);
    account.account.username = std::string(kTestPlayer);
    account.account.ownsJava = owns_java;
    account.microsoftRefreshToken = std::string(kTestRefreshToken);
    account.minecraftAccessToken = std::move(access_token);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    account.minecraftExpiresAt = now + 3'600'000;
    account.updatedAt = now;
    auth::StoredAccounts store;
    store.accounts.push_back(account);
    store.activeAccountId = account.account.id;
    auto written = auth::write_account_store_file(auth_state->store_path(), store);
    ASSERT_TRUE(written.has_value()) << written.error().message;
  }

  stdfs::path data() const { return home.launcher_data(); }
  stdfs::path instance(std::string_view id) const { return data() / "instances" / std::string(id); }
  stdfs::path game_root() const { return data() / "minecraft"; }
  // Writes the stand-in's script for the instance.
  void script(std::string_view id, std::string_view text) const {
    stdfs::create_directories(instance(id));
    write(instance(id) / testing::kStandInScript, text);
  }
  static void write(const stdfs::path& path, std::string_view text) {
    stdfs::create_directories(path.parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  static std::string read(const stdfs::path& path) {
    std::string out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  testing::TempHome home;
  testing::FakeHttps server;
  testing::SeamGuard seam = server.install_seam();
  testing::FakeMojang mojang{server};
  testing::FakeLoaders loaders{server};
  EventLog events;
  std::unique_ptr<AppHandle> app = std::make_unique<AppHandle>();
  std::shared_ptr<auth::AuthState> auth_state;
};

}  // namespace kelvo::launch::testkit
