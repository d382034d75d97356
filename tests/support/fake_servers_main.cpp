// kelvo_fake_servers: a real OpenSSH server on loopback (support/sshd_server)
// and a hosting panel's client API on the loopback HTTPS fake
// (support/fake_panel), as a program of their own for the window's browser
// tests of server deployment, which start the real launcher and cannot reach
// into its process. The panel's server answers SFTP details that match the
// sshd, so a server saved with the chroot user can be linked to it.
//
// On start it prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   SSH_PORT=, SSH_FINGERPRINT=, SSH_PASSWORD=
//   SSH_USER= (sees the real file system; SSH_FILES= is a folder it owns)
//   SSH_CHROOT_USER= (jailed; its SFTP root "/" is SSH_CHROOT_ROOT= on the host)
//   PANEL_PAGE=<the server's page on the panel>, PANEL_KEY=<its client API key>
//   READY
// or, where no sshd can be started here, SSH_UNAVAILABLE=<why> and READY.
// Then it reads commands from standard input, one per line, answering each
// with "OK" or "ERROR <sentence>":
//   hand_over <path>          gives a path below SSH_FILES or SSH_CHROOT_ROOT,
//                             and everything in it, to the user that logs in there
//   expect_signals <a,b,…>    OK when the panel received exactly these power
//                             signals so far ("-" for none), else ERROR <them>
// It ends at "quit" or at the end of its input, stopping the sshd.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "support/fake_https.hpp"
#include "support/fake_panel.hpp"
#include "support/sshd_server.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FakeHttps;
using kelvo::testing::FakePanel;
using kelvo::testing::SshdServer;

void answer(const std::string& line) { std::cout << line << std::endl; }

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ",") + s;
  return out.empty() ? "-" : out;
}

}  // namespace

int main() {
  try {
    FakeHttps https;
    FakePanel panel(https);
    std::unique_ptr<SshdServer> sshd;
    answer("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(https.port()));
    answer("KELVO_TEST_CA_FILE=" + https.ca_file().string());
    if (auto why = SshdServer::unavailable()) {
      answer("SSH_UNAVAILABLE=" + *why);
    } else {
      sshd = std::make_unique<SshdServer>();
      panel.set_sftp("127.0.0.1", sshd->port());
      answer("SSH_PORT=" + std::to_string(sshd->port()));
      answer("SSH_FINGERPRINT=" + sshd->fingerprint());
      answer("SSH_PASSWORD=" + sshd->password());
      answer("SSH_USER=" + SshdServer::plain_user());
      answer("SSH_FILES=" + sshd->files().string());
      answer("SSH_CHROOT_USER=" + SshdServer::chroot_user());
      answer("SSH_CHROOT_ROOT=" + sshd->chroot_root().string());
      answer("PANEL_PAGE=" + panel.server_page());
      answer("PANEL_KEY=" + std::string(FakePanel::kApiKey));
    }
    answer("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "quit") break;
      if (command == "hand_over" && sshd) {
        std::string rest;
        std::getline(words >> std::ws, rest);
        const stdfs::path path(rest);
        try {
          sshd->hand_over(path);
          if (stdfs::is_directory(path))
            for (const auto& e : stdfs::recursive_directory_iterator(path)) sshd->hand_over(e.path());
          answer("OK");
        } catch (const std::exception& e) {
          answer(std::string("ERROR ") + e.what());
        }
      } else if (command == "expect_signals") {
        std::string want;
        words >> want;
        const std::string got = joined(panel.signals());
        answer(got == want ? "OK" : "ERROR " + got);
      } else {
        answer("ERROR Unknown command.");
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_servers: %s\n", e.what());
    return 1;
  }
}
