// kelvo_fake_auth: the loopback fakes of the Microsoft sign-in chain as a
// program of their own, for the window's browser tests, which start the real
// launcher and cannot reach into its process.
//
// On start it prints, one per line, what the launcher needs to use it:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   VITE_MICROSOFT_CLIENT_ID=<the id the token fake accepts>
//   KELVO_FAKE_AUTH_CODE=<the code Microsoft's redirect carries>
//   READY
// then reads commands from standard input, one per line, answering each with
// "OK" or "ERROR <sentence>":
//   authorize <address>   the authorization address the launcher opened: the
//                         token fake accepts the code only with its PKCE
//                         challenge and redirect address
//   owns_java <0|1>       whether the entitlements list the game
//   profile_name <name>   the Minecraft profile's name
//   skin <file>           serve this PNG as the profile's skin
// It ends at "quit" or at the end of its input, removing its test CA.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <boost/url/parse.hpp>

#include "support/fake_https.hpp"
#include "support/fake_microsoft.hpp"

namespace {

using kelvo::testing::Answer;
using kelvo::testing::FakeHttps;
using kelvo::testing::FakeMicrosoft;
using kelvo::testing::RecordedRequest;


std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void answer(const std::string& line) {
  std::cout << line << std::endl;
}

}  // namespace

int main() {
  try {
    FakeHttps server;
    FakeMicrosoft ms(server);

    // A skin of its own replaces the fake's minimal PNG so the window has a
    // real image to draw.
    std::mutex skin_mutex;
    std::optional<std::string> skin;
    server.route_handler(
        FakeMicrosoft::kTexturesHost, "/texture/",
        [&](const RecordedRequest& r) {
          std::lock_guard lock(skin_mutex);
          if (r.path != FakeMicrosoft::texture_path()) return Answer::empty(404);
          return Answer::text(skin.value_or(FakeMicrosoft::skin_png()), 200, "image/png");
        },
        true);

    answer("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(server.port()));
    answer("KELVO_TEST_CA_FILE=" + server.ca_file().string());
    answer("VITE_MICROSOFT_CLIENT_ID=" + ms.scenario().client_id);
    answer("KELVO_FAKE_AUTH_CODE=" + ms.scenario().authorization_code);
    answer("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      std::string rest;
      std::getline(words >> std::ws, rest);
      if (command == "quit") break;
      if (command == "authorize") {
        auto refused = ms.authorize(rest);
        answer(refused.empty() ? "OK" : "ERROR The authorization page refused the address: " + refused);
      } else if (command == "owns_java" && (rest == "0" || rest == "1")) {
        auto s = ms.scenario();
        s.owns_java = rest == "1";
        ms.set(s);
        answer("OK");
      } else if (command == "profile_name" && !rest.empty()) {
        auto s = ms.scenario();
        s.profile_name = rest;
        ms.set(s);
        answer("OK");
      } else if (command == "skin") {
        auto bytes = read_file(rest);
        if (!bytes.has_value()) {
          answer("ERROR The skin file could not be read.");
          continue;
        }
        std::lock_guard lock(skin_mutex);
        skin = std::move(*bytes);
        answer("OK");
      } else {
        answer("ERROR Unknown command.");
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_auth: %s\n", e.what());
    return 1;
  }
}
