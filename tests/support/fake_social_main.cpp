// kelvo_fake_social: the social backend's test stack (PostgreSQL with the
// schema, the gateway and the functions) as a program of its own, for the
// window's browser tests, which start the real launcher and the page in a
// browser that cannot reach into this process.
//
// On start it prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>   the gateway's HTTPS port
//   KELVO_TEST_CA_FILE=<path>                its test CA
//   KELVO_SOCIAL_URL=https://<project host>
//   KELVO_SOCIAL_HOST=<project host>         for a browser's host mapping
//   KELVO_SOCIAL_PUBLISHABLE_KEY=<key>
//   KELVO_SOCIAL_INTERNAL_URL=http://127.0.0.1:<port>   the same routes in plain HTTP
//   READY
// then reads commands from standard input, one per line, answering each with
// "OK …" or "ERROR <sentence>":
//   user <email> <password> [<kelvo name>]   a confirmed account: "OK <user id>"
//   anonymous <0|1>                          refuse or allow anonymous sign-ups
// The test-only routes (/__test/script, /__test/mail, /__test/sql) answer on
// the project host too. It ends at "quit" or at the end of its input.

#include <cstdio>
#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "support/social_gateway.hpp"

int main() {
  try {
    kelvo::testing::SocialGateway gateway;
    auto say = [](const std::string& line) { std::cout << line << std::endl; };
    say("KELVO_TEST_CONNECT_TO=127.0.0.1:" + std::to_string(gateway.https().port()));
    say("KELVO_TEST_CA_FILE=" + gateway.https().ca_file().string());
    say("KELVO_SOCIAL_URL=" + gateway.base_url());
    say("KELVO_SOCIAL_HOST=" + gateway.project_host());
    say("KELVO_SOCIAL_PUBLISHABLE_KEY=" + gateway.publishable_key());
    say("KELVO_SOCIAL_INTERNAL_URL=http://127.0.0.1:" + std::to_string(gateway.internal_port()));
    say("READY");
    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string command;
      words >> command;
      if (command == "quit") break;
      try {
        if (command == "user") {
          std::string email, password, name;
          words >> email >> password >> name;
          if (email.empty() || password.empty()) {
            say("ERROR user needs an e-mail address and a password.");
            continue;
          }
          auto u = gateway.create_user(email, password, name.empty() ? std::nullopt : std::optional(name));
          say("OK " + u.id);
        } else if (command == "anonymous") {
          std::string v;
          words >> v;
          gateway.set_anonymous_sign_ins(v == "1");
          say("OK");
        } else {
          say("ERROR Unknown command.");
        }
      } catch (const std::exception& e) {
        say(std::string("ERROR ") + e.what());
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_social: %s\n", e.what());
    return 1;
  }
}
