#include "platform/system.hpp"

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

}  // namespace kelvo::platform
