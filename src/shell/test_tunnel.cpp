/*
 * Runs a small CONNECT proxy on a loopback port in test builds. A detached thread accepts clients
 * and gives each its own thread, which reads the request head, dials the one configured target
 * whatever host was asked for, and copies bytes both ways until both directions have ended.
 * Without KELVO_BUILD_TESTS only a stub that answers nullopt is built.
 */
#include "shell/test_tunnel.hpp"

#ifdef KELVO_BUILD_TESTS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <thread>
#endif

namespace kelvo::shell {

#ifdef KELVO_BUILD_TESTS
namespace {

// Copies one direction until `from` ends or fails, then half-closes `to`, so its peer sees the end
// while the opposite direction can go on. It closes neither descriptor, because the other pump
// still uses both.
void pump(int from, int to) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    // send may take only part of the chunk, so the rest goes out from `buffer + sent`.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a process-ending SIGPIPE.
    for (ssize_t sent = 0; sent < n;) {
      ssize_t m = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) {
        ::shutdown(from, SHUT_RD);
        ::shutdown(to, SHUT_WR);
        return;
      }
      sent += m;
    }
  }
  ::shutdown(to, SHUT_WR);
}

int connect_to(const std::string& host, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Takes dotted IPv4 only: a name such as "localhost" gives -1, and the client gets the 502.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void serve(int client, std::string host, std::uint16_t port) {
  // The request head, byte by byte: the client sends nothing after it
  // before the answer, so nothing of the tunnel is read here.
  std::string head;
  char c;
  while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
    if (::recv(client, &c, 1, 0) != 1) {
      ::close(client);
      return;
    }
    head.push_back(c);
  }
  if (!std::string_view(head).starts_with("CONNECT ")) {
    static constexpr std::string_view kRefused = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    (void)::send(client, kRefused.data(), kRefused.size(), MSG_NOSIGNAL);
    ::close(client);
    return;
  }
  int upstream = connect_to(host, port);
  if (upstream < 0) {
    static constexpr std::string_view kBad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)::send(client, kBad.data(), kBad.size(), MSG_NOSIGNAL);
    ::close(client);
    return;
  }
  static constexpr std::string_view kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
  (void)::send(client, kOk.data(), kOk.size(), MSG_NOSIGNAL);
  std::thread back(pump, upstream, client);
  pump(client, upstream);
  // Both pumps must be done before the closes, or a reused descriptor number could receive another
  // connection's bytes.
  back.join();
  ::close(upstream);
  ::close(client);
}

}  // namespace

std::optional<std::uint16_t> start_test_tunnel(const std::string& target_host, std::uint16_t target_port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener);
    return std::nullopt;
  }
  std::thread([listener, target_host, target_port] {
    for (;;) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::thread(serve, client, target_host, target_port).detach();
    }
  }).detach();
  // bind was given port 0, so getsockname has put the port the kernel chose into `addr`.
  return ntohs(addr.sin_port);
}
#else
std::optional<std::uint16_t> start_test_tunnel(const std::string&, std::uint16_t) { return std::nullopt; }
#endif

}  // namespace kelvo::shell
