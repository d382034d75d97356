#pragma once
// Finding an installed Java of the major version a game needs. Candidates
// come from a per-platform search plan; they are sorted, de-duplicated and
// probed one after the other with "-version" (standard input closed, a time
// limit) until one reports exactly the required major version.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "platform/system.hpp"

namespace kelvo::gamefiles {

// A Java that does not answer "-version" within this time is skipped.
inline constexpr std::chrono::milliseconds kJavaProbeTimeout{15000};

// Where one platform looks for Java executables.
struct JavaSearchPlan {
  struct Walk {
    std::filesystem::path folder;
    int depth = 0;  // 1: only the folder's own files
  };
  std::vector<std::filesystem::path> direct;  // taken as they are (unchecked)
  std::vector<Walk> walks;                    // files named `executable_name` below
  bool search_path = false;                   // each PATH entry's `executable_name`
  std::string executable_name;                // "java", "javaw.exe"
  std::string path_separator;                 // of PATH: ":" or ";"
};

// The environment and folders a plan is built from.
struct JavaSearchContext {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> launcher_data;  // holds minecraft/runtime
};
// The context of this process: its environment, home and launcher data folder.
JavaSearchContext current_java_search_context();

// Linux: KELVO_JAVA_PATH, JAVA_HOME/bin/java, PATH, /usr/lib/jvm, ~/.jdks,
// ~/.sdkman/candidates/java and the launcher's own runtimes.
// Windows: KELVO_JAVA_PATH, JAVA_HOME\bin\javaw.exe, the official launcher's
// runtimes under APPDATA, Eclipse Adoptium / Java / Minecraft Launcher under
// the Program Files folders, LOCALAPPDATA\Programs\Eclipse Adoptium and the
// search path.
JavaSearchPlan java_search_plan(const platform::HostDescriptor& host,
                                const JavaSearchContext& context);

// The candidates of a plan, sorted by path (component by component, bytes
// compared) with duplicates removed. Missing variables, unreadable folders
// and the like only drop candidates.
std::vector<std::filesystem::path> gather_java_candidates(const JavaSearchPlan& plan);

// The major version in the output of "java -version": the first quoted text,
// "1.x…" read as x, otherwise its first dot-separated part; nothing when that
// part is not an unsigned decimal number.
std::optional<std::uint32_t> parse_java_version_output(std::string_view text);

// Runs the Java (through its console sibling when there is one, as
// `java.exe` beside `javaw.exe`) with "-version", standard input closed, and
// reads its major version from standard error then output. Nothing when it
// cannot start, prints no version, or runs past `timeout`.
std::optional<std::uint32_t> probe_java_major_version(
    const std::filesystem::path& java, std::chrono::milliseconds timeout = kJavaProbeTimeout,
    const platform::HostDescriptor& host = platform::host());

struct JavaDiscoveryOptions {
  JavaDiscoveryOptions() = default;
  JavaDiscoveryOptions(std::chrono::milliseconds timeout,
                       std::optional<std::filesystem::path> cache = std::nullopt)
      : probe_timeout(timeout), probe_cache(std::move(cache)) {}

  std::chrono::milliseconds probe_timeout = kJavaProbeTimeout;
  // A file that remembers the versions found, by the executable's path,
  // size, modification and change times, inode and device: a candidate
  // whose file still matches is not started again, a changed one is. Only
  // versions found are remembered (a failed or timed-out probe is retried).
  // A missing or damaged file is rebuilt. None: every candidate is probed.
  std::optional<std::filesystem::path> probe_cache;
};

// The probe cache's file name inside the launcher data folder.
inline constexpr std::string_view kJavaProbeCacheFile = "java-probes.json";

// The first candidate of `plan`, in path order, whose major version equals
// `required_major`. Fails with "Minecraft requires Java <n>. Install Eclipse
// Temurin <n> or the official Minecraft Launcher runtime.".
Result<std::filesystem::path> find_java_executable(std::uint32_t required_major,
                                                   const JavaSearchPlan& plan,
                                                   const JavaDiscoveryOptions& options = {});
// The same with the plan of this host and process, remembering probes in
// the launcher data folder.
Result<std::filesystem::path> find_java_executable(std::uint32_t required_major);

// find_java_executable in two halves, so the walk of the folders can run
// while other work does (a launch checks its game files meanwhile): the
// plan and options of this host and process, and the probe of candidates
// gathered earlier from that plan (gather_java_candidates), with the same
// answer and sentence.
struct JavaSearch {
  JavaSearchPlan plan;
  JavaDiscoveryOptions options;
};
JavaSearch current_java_search();
Result<std::filesystem::path> find_java_among(std::uint32_t required_major,
                                              const std::vector<std::filesystem::path>& candidates,
                                              const JavaDiscoveryOptions& options = {});

}  // namespace kelvo::gamefiles
