#pragma once
// A world for launch tests: the application world of the kit (a private home,
// the handle, the event log) with the fake Mojang and loader services on one
// loopback HTTPS fake, and the sign-in state that can hold the kit's test
// account (written through the account store).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
#include "support/test_account.hpp"

namespace kelvo::launch::testkit {

namespace stdfs = std::filesystem;

class LaunchWorld : public testing::AppWorld {
 public:
  LaunchWorld() : AppWorld(4, 4) {
    // This process is no launcher: the built binary relays the games' logs.
    set_log_relay_program_for_testing(KELVO_BINARY_PATH);
    auth::AuthSettings settings;
    settings.data_folder = data();
    settings.microsoft_client_id = std::string(testing::kTestClientId);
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
    wanted.extra_game_arguments = testing::real_game_arguments();
    return mojang.publish_version(wanted);
  }

  // Stores the test account as the active one.
  void sign_in(bool owns_java = true, std::string access_token = std::string(testing::kTestAccessToken)) {
    auto written = auth::write_account_store_file(auth_state->store_path(),
                                                  testing::test_account_store(owns_java, std::move(access_token)));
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
