/*
 * Reports facts about the machine from system calls and from two fixed tables of platform values.
 * Both tables are compiled into every build, so either can be asked for by name, while host()
 * settles at compile time which one describes the running platform. The memory query borrows the
 * host's name for its error sentence.
 */
#include "platform/system.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace kelvo::platform {

Result<std::uint64_t> installed_memory_bytes() {
  struct sysinfo info{};
  if (::sysinfo(&info) != 0 || info.totalram == 0)
    return fail(fmt::format("{} could not report the installed system memory.", host().name));
  // Widened to 64 bits before multiplying, since totalram counts units and not bytes: 4194304
  // units of 4096 bytes give 17179869184, or 16 GiB. A unit of 0 is read as 1, so the product
  // cannot become zero.
  std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
  return static_cast<std::uint64_t>(info.totalram) * unit;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

const HostDescriptor& linux_descriptor() {
  static constexpr HostDescriptor d{
      .name = "Linux",
      .os_name = "linux",
      .natives_key = "linux",
      .classpath_separator = ":",
      .java_executable = "bin/java",
      .java_console_executable = "bin/java",
      .java_runtime_platform = "linux",
      .arch = "x86_64",
      .archiver_name = "libarchive",
      .scanner_name = "ClamAV",
      .executable_suffix = "",
  };
  return d;
}

const HostDescriptor& windows_descriptor() {
  static constexpr HostDescriptor d{
      .name = "Windows",
      .os_name = "windows",
      .natives_key = "windows",
      .classpath_separator = ";",
      .java_executable = "bin/javaw.exe",
      .java_console_executable = "bin/java.exe",
      .java_runtime_platform = "windows-x64",
      .arch = "x86_64",
      .archiver_name = "tar.exe",
      .scanner_name = "Microsoft Defender",
      .executable_suffix = ".exe",
  };
  return d;
}

const HostDescriptor& host() {
#ifdef _WIN32
  return windows_descriptor();
#else
  return linux_descriptor();
#endif
}

std::optional<std::string> route_local_address(std::string_view probe_target) {
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(80);
  // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
  // Host names are refused here, so no name lookup happens.
  if (::inet_pton(AF_INET, std::string(probe_target).c_str(), &remote.sin_addr) != 1) return std::nullopt;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  sockaddr_in mine{};
  socklen_t size = sizeof mine;
  char text[INET_ADDRSTRLEN] = {};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &size) == 0 && mine.sin_addr.s_addr != 0 &&
      ::inet_ntop(AF_INET, &mine.sin_addr, text, sizeof text) != nullptr)
    out = text;
  ::close(fd);
  return out;
}

}  // namespace kelvo::platform
