// kelvo_fake_catalogue: the providers' fakes as a program of their own, for
// the window's browser tests and for trying the catalogue commands from a
// terminal (`kelvo-launcher invoke`). It publishes the browse tree
// (support/fake_catalogue.hpp) and prints, one per line:
//   KELVO_TEST_CONNECT_TO=127.0.0.1:<port>
//   KELVO_TEST_CA_FILE=<path>
//   READY
// and serves until "quit" or the end of its input.

#include <exception>
#include <iostream>
#include <string>

#include "support/fake_catalogue.hpp"

int main() {
  try {
    kelvo::testing::FakeHttps server;
    kelvo::testing::FakeCatalogue catalogue(server);
    kelvo::testing::publish_browse_tree(server, catalogue);
    std::cout << "KELVO_TEST_CONNECT_TO=127.0.0.1:" << server.port() << "\n"
              << "KELVO_TEST_CA_FILE=" << server.ca_file().string() << "\nREADY" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "quit") break;
      std::cout << "unknown command: " << line << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "kelvo_fake_catalogue: " << e.what() << "\n";
    return 1;
  }
}
