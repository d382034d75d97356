#pragma once
// A world for launch tests: the application world of the kit (a private home,
// the handle, the event log) with the fake Mojang and loader services on one
// loopback HTTPS fake, and the sign-in state with a stored test account
// (written through the account store, never signed in over the network).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "auth/state.hpp"
#include "auth/token_store.hpp"
#include "core/command.hpp"
#include "core/json.hpp"
#include "launch/log_relay.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_loaders.hpp"
#include "support/fake_mojang.hpp"
#include "support/files.hpp"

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

class LaunchWorld : public testing::AppWorld {
 public:
  LaunchWorld() : AppWorld(4, 4) {
    // This process is no launcher: the built binary relays the games' logs.
    set_log_relay_program_for_testing(KELVO_BINARY_PATH);
    auth::AuthSettings settings;
    settings.data_folder = data();
    settings.microsoft_client_id = std::string(kTestClientId);
    auth_state = manage(std::make_shared<auth::AuthState>(settings));
  }
  // The games and their tasks end before the fakes go.
  ~LaunchWorld() { shutdown(); }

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

  stdfs::path game_root() const { return data() / "minecraft"; }
  // Writes the stand-in's script for the instance.
  void script(std::string_view id, std::string_view text) const {
    testing::put(instance(id) / testing::kStandInScript, text);
  }

  // The end of the game of `instance_id` ("exited", or "failed" from the
  // monitor): the `nth` such event, or null when it does not come.
  json::Json wait_for_end(std::string_view instance_id, std::size_t nth = 1) const {
    std::size_t seen = 0;
    return events().wait_for([&](const testing::EventLog::Event& e) {
      if (e.name != "launch-status" || e.payload["instanceId"] != instance_id) return false;
      const bool end = e.payload["status"] == "exited" ||
                       (e.payload["status"] == "failed" &&
                        e.payload["detail"] == "Minecraft process monitoring stopped unexpectedly");
      return end && ++seen == nth;
    });
  }

  testing::FakeHttps server;
  testing::SeamGuard seam = server.install_seam();
  testing::FakeMojang mojang{server};
  testing::FakeLoaders loaders{server};
  std::shared_ptr<auth::AuthState> auth_state;
};

}  // namespace kelvo::launch::testkit
