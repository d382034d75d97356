#pragma once
// FXServer as a child of the launcher: the configuration file composed at
// every start, the start (install when needed, the own resources, the scan
// of the enabled ones, the address, the process in a session and group of
// its own with its three streams on pipes), the two output readers that fill
// the console, console commands, the stop (the whole group ended), the
// status, and the stop of a closing launcher.
//
// One start at a time: `starting` refuses a second while one runs, so two
// starts can never both launch a server and leave one without a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "fivem/state.hpp"

namespace kelvo::fivem {

// A console line longer than this (a server that never ends a line) keeps
// its first 64 KiB, cut on a character boundary.
inline constexpr std::size_t kMaxConsoleLineBytes = 64 * 1024;

struct FiveMStatus {
  bool installed = false;
  bool clientInstalled = false;
  bool running = false;
  std::optional<std::uint32_t> pid;
  std::uint16_t port = 0;
  std::string lanAddress;
  std::optional<std::string> tailscaleAddress;
  // The platform's words for the page: the scanner's name and the trash's.
  std::string scannerName;
  std::string trashName;
};
json::Json to_json(const FiveMStatus& status);

std::string write_fivem_server_cfg(const FiveMSettings& settings, std::string_view address);

Result<FiveMStatus> compute_fivem_status(AppHandle& app, FiveMState& state);
Result<FiveMStatus> start_fivem_server(AppHandle& app, const std::shared_ptr<FiveMState>& state);
Status stop_fivem_server(AppHandle& app, FiveMState& state);
Result<std::vector<std::string>> get_fivem_console(FiveMState& state);
Status send_fivem_console_command(FiveMState& state, std::string_view command);

// Reads one output stream until its end: each line without its line feed and
// a carriage return before it; lines that are not UTF-8 are left out. Closes
// `fd`.
void read_fxserver_output(int fd, FiveMState& state);

// Ends a server still running when the launcher closes.
void stop_fivem_server_for_shutdown(FiveMState& state);

}  // namespace kelvo::fivem
