// kelvo_fake_discord: the fake Discord desktop client as a program of its
// own, for the window's browser tests, which start the real launcher and
// cannot reach into its process.
//
//   kelvo_fake_discord <socket path>
//
// listens at the path (put it in the launcher's XDG_RUNTIME_DIR as
// discord-ipc-0), acknowledges every activity, and prints
//   DISCORD_SOCKET=<path>
//   READY
// then reads commands from standard input, one per line, answering each
// with "OK" or "ERROR <sentence>":
//   stop | start                 Discord quits (socket and connections gone) or comes back
//   await_details <text>         the last acknowledged activity's details are <text> (60 s at most)
//   await_state <text>           its second line is <text>
//   await_cleared                the last update cleared the activity and no connection is open
//   await_connections <n>        at least <n> connections were accepted
// It ends at "quit" or at the end of its input.

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "support/fake_discord.hpp"

namespace {

void answer(const std::string& line) { std::cout << line << std::endl; }

std::string rest_of(const std::string& line, const std::string& command) {
  if (line.size() <= command.size() + 1) return "";
  return line.substr(command.size() + 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kelvo_fake_discord <socket path>\n");
    return 2;
  }
  try {
    kelvo::testing::FakeDiscord discord{std::filesystem::path(argv[1])};
    answer(std::string("DISCORD_SOCKET=") + argv[1]);
    answer("READY");
    const auto timeout = std::chrono::seconds(60);
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string command = line.substr(0, line.find(' '));
      bool done = false;
      if (command == "quit") break;
      if (command == "stop") {
        discord.stop();
        done = true;
      } else if (command == "start") {
        discord.start();
        done = true;
      } else if (command == "await_details") {
        const std::string text = rest_of(line, command);
        done = discord.wait_until([&] { return discord.last_details() == text; }, timeout);
      } else if (command == "await_state") {
        const std::string text = rest_of(line, command);
        done = discord.wait_until([&] { return discord.last_state() == text; }, timeout);
      } else if (command == "await_cleared") {
        done = discord.wait_until([&] {
          const auto all = discord.activities();
          return !all.empty() && all.back().is_null() && discord.connections_open() == 0;
        }, timeout);
      } else if (command == "await_connections") {
        const int wanted = std::stoi(rest_of(line, command));
        done = discord.wait_until([&] { return discord.connections_accepted() >= wanted; }, timeout);
      } else {
        answer("ERROR Unknown command.");
        continue;
      }
      if (done) {
        answer("OK");
      } else {
        const auto all = discord.acknowledged();
        answer("ERROR " + command + " did not happen; last acknowledged: " +
               (all.empty() ? std::string("none") : all.back().dump()));
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvo_fake_discord: %s\n", e.what());
    return 1;
  }
}
