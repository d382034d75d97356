#pragma once
// The world of the FiveM tests: an application in a private home, the
// loopback FiveM platform (build page, stand-in build, server data) behind
// the network seam, a stand-in virus scanner that blocks any file holding
// the word STAND-IN-THREAT, and a fake `tailscale` whose answer a test sets.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fivem/server.hpp"
#include "fivem/state.hpp"
#include "platform/scan.hpp"
#include "support/app_world.hpp"
#include "support/fake_fivem.hpp"
#include "support/fake_https.hpp"
#include "support/files.hpp"
#include "support/stand_in_scanner.hpp"

namespace kelvo::fivem::testing {

namespace stdfs = std::filesystem;
using kelvo::testing::FakeFiveM;
using kelvo::testing::FakeHttps;
using kelvo::testing::put;
using kelvo::testing::slurp;

inline std::string scanner_body() {
  return "for a in \"$@\"; do case \"$a\" in -*) ;; *)\n"
         "  if grep -rq STAND-IN-THREAT \"$a\" 2>/dev/null; then echo \"$a: Stand-In.Threat FOUND\"; exit 1; fi;;\n"
         "esac; done\nexit 0";
}

class FiveMTest : public kelvo::testing::AppWorldTest {
 protected:
  FiveMTest() : scanner(root(), scanner_body()) {
    world().manage(std::make_shared<platform::ScanSettings>(scanner.settings()));
    state = std::make_shared<FiveMState>();
    state->tuning.lan_probe_target = "127.0.0.1";
    state->tuning.tailscale_program = (root() / "bin" / "tailscale").string();
    world().manage(state);
    tailscale_answers(1, "");
  }
  ~FiveMTest() override {
    // A test that left its server running ends it with its group.
    stop_fivem_server_for_shutdown(*state);
    world().shutdown();
  }

  // The fake `tailscale ip -4`: prints `out` and ends with `code`.
  void tailscale_answers(int code, const std::string& out) {
    const auto program = put(root() / "bin" / "tailscale",
                             "#!/bin/bash\nprintf '%s' '" + out + "'\nexit " + std::to_string(code) + "\n");
    stdfs::permissions(program, stdfs::perms::owner_all);
  }

  stdfs::path fivem() const { return data() / "fivem"; }
  stdfs::path category() const { return fivem() / "server-data" / "resources" / "[kelvo]"; }

  // Saved settings with a key, so a start may run.
  void save_keyed_settings(std::vector<std::string> resources = {}) {
    FiveMSettings s;
    s.licenseKey = "cfxk_test_KEY-123";
    s.enabledResources = std::move(resources);
    ASSERT_TRUE(store_fivem_settings(app(), s).has_value());
  }

  FakeHttps server;
  FakeFiveM fake{server};
  kelvo::testing::SeamGuard seam = server.install_seam();
  kelvo::testing::StandInScanner scanner;
  std::shared_ptr<FiveMState> state;
};

// Polls `done` every 20 ms for at most `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

}  // namespace kelvo::fivem::testing
