/*
 * Finds addresses under which a server can be reached and hands checked targets, links or programs
 * to the desktop. The two detect functions read their settings from the tuning passed in and keep
 * nothing between calls. Text typed by the user goes through `check_join_target` before it becomes
 * part of a scheme link, so the character rules applied there are what bound the link's content.
 * Web addresses and the join domain come from the current endpoints.
 */
#include "fivem/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "platform/desktop.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace kelvo::fivem {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Splits at the last colon, so "play.example:30120" gives the host "play.example" and the port
// "30120". A bracketed IPv6 address fails, because the host part may hold only ASCII letters,
// digits, "-" and ".".
bool is_host_and_port(std::string_view target) {
  if (target.empty() || target.size() > 255) return false;
  if (!text::is_valid_utf8(target)) return false;
  std::size_t pos = 0;
  while (pos < target.size()) {
    const char32_t c = text::next_scalar(target, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::is_white_space(c)) return false;
    if (c == U'#' || c == U'/' || c == U'?' || c == U'@' || c == U'\\') return false;
  }
  const auto colon = target.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  if (host.empty() || host.size() > 240 || host.front() == '-' || host.back() == '-') return false;
  for (char c : host)
    if (!is_ascii_alnum(c) && c != '-' && c != '.') return false;
  // One leading "+" is skipped for the check, but the caller still returns the target as it was
  // typed. Five digits can exceed the range, so 99999 passes the length test and fails the value
  // test.
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || port.size() > 5 || !text::is_ascii_digits(port)) return false;
  const auto value = text::parse_ascii_u64(port);
  return value && *value >= 1 && *value <= 65535;
}

std::optional<stdfs::path> locate(const std::string& program) {
  if (program.empty()) return std::nullopt;
  // An absolute path is taken as it stands, without a look at the disk; a bare name is searched
  // for on PATH.
  if (program.starts_with('/')) return stdfs::path(program);
  return platform::find_on_path(program);
}

}  // namespace

bool is_dotted_ipv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || !text::is_ascii_digits(part)) return false;
    // The dereference relies on the line above: one to three digits always parse.
    if (*text::parse_ascii_u64(part) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::optional<std::string> detect_tailscale_address(const FiveMTuning& tuning) {
  auto program = locate(tuning.tailscale_program);
  if (!program) return std::nullopt;
  platform::ProcessOptions options;
  options.program = *program;
  options.args = {"ip", "-4"};
  // Every failure, a timeout after ten seconds included, reads as having no address. Output of
  // several lines fails the IPv4 test, since an inner line break is not a digit.
  auto run = platform::run_captured(options, 10s, 64 * 1024);
  if (!run.has_value() || run->timed_out || !run->status.success()) return std::nullopt;
  const std::string out = text::lossy_utf8(run->out);
  const std::string_view trimmed = text::trim(out);
  if (!is_dotted_ipv4(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::string detect_fivem_lan_address(const FiveMTuning& tuning) {
  return platform::route_local_address(tuning.lan_probe_target).value_or("127.0.0.1");
}

Result<std::string> check_join_target(std::string_view address) {
  const std::string_view target = text::trim(address);
  const std::string& domain = endpoints::current().fivem_join_domain;
  const std::string prefix = domain + "/join/";
  const auto refused = [&] { return fail(fmt::format("Enter host:port or {}/join/code.", domain)); };
  // The join link is tested first because its slashes would make `is_host_and_port` refuse it.
  if (target.starts_with(prefix)) {
    const std::string_view code = target.substr(prefix.size());
    if (code.size() < 4 || code.size() > 32) return refused();
    for (char c : code)
      if (!is_ascii_alnum(c)) return refused();
    return std::string(target);
  }
  if (!is_host_and_port(target)) return refused();
  return std::string(target);
}

std::optional<stdfs::path> installed_fivem_client() {
  const char* local = std::getenv("LOCALAPPDATA");
  if (local == nullptr || *local == '\0') return std::nullopt;
  for (const char* folder : {"FiveM", "FiveM for GTAV Enhanced"}) {
    const stdfs::path exe = stdfs::path(local) / folder / "FiveM.exe";
    // The error code overload keeps a missing or unreadable path from throwing; the next folder is
    // then tried.
    std::error_code ec;
    if (stdfs::is_regular_file(exe, ec)) return exe;
  }
  return std::nullopt;
}

Status join_fivem_server(std::string_view address) {
  // A refused target returns here, before a link is built.
  KELVO_ASSIGN_OR_RETURN(auto target, check_join_target(address));
  return platform::open_scheme_link("fivem", "connect/" + target);
}

Status open_fivem_download() {
  // An installed client is opened itself; the site is the fallback.
  if (auto client = installed_fivem_client()) return platform::open_path(*client);
  return platform::open_url(endpoints::current().fivem_site);
}

Status open_fivem_key_portal() { return platform::open_url(endpoints::current().fivem_key_portal); }

Status open_fivem_tailscale_setup() { return platform::open_url(endpoints::current().tailscale_game_server_guide); }

}  // namespace kelvo::fivem
