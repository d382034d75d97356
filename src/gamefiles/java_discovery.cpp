/*
 * Finds an installed Java whose major version is exactly the one asked for. A search plan is built
 * from the host description and the environment, then turned into one sorted list of candidate
 * programs from direct paths, depth-limited folder walks and PATH. Candidates are tried in that
 * order: each is answered from a remembered probe when its file stamp still matches, otherwise it
 * is started with "-version" and the output is parsed. The first match ends the search. Newly
 * learned versions go back to the cache file as the search returns, so later searches can skip
 * starting those programs.
 */
#include "gamefiles/java_discovery.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "gamefiles/file_stamps.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;

// An unsigned decimal number that fits 32 bits, with an optional leading '+'.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars takes no leading '+', so it is removed here; a lone "+" is then empty and
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be the number: "17x" stops before the end and 4294967296 is out of range,
  // and both give nothing.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Appends to `out` each regular file called `name` below `folder`. A depth of 1 reads only the
// folder's own entries. With 4 at /usr/lib/jvm, the JDK folder is read at 3, its jre at 2 and
// jre/bin at 1, so the java in there is still found. Linked folders are entered too, and the depth
// limit is what ends a cycle of links.
void walk(const stdfs::path& folder, int depth, const std::string& name,
          std::vector<stdfs::path>& out) {
  std::error_code ec;
  if (depth <= 0 || !stdfs::is_directory(folder, ec)) return;
  stdfs::directory_iterator it(folder, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  const stdfs::path::string_type wanted = stdfs::path(name).native();
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code e;
    // The name is compared as text: a JDK holds a thousand entries, and
    // taking each one's file name as a path of its own costs more than the
    // listing.
    const auto& text = entry.path().native();
    const auto slash = text.find_last_of(stdfs::path::preferred_separator);
    const std::basic_string_view<stdfs::path::value_type> file_name =
        slash == text.npos ? std::basic_string_view<stdfs::path::value_type>(text)
                           : std::basic_string_view<stdfs::path::value_type>(text).substr(slash + 1);
    // A folder that carries the program's name fails the file test and is walked like any other
    // folder.
    if (file_name == wanted && entry.is_regular_file(e)) {
      out.push_back(entry.path());
    } else if (entry.is_directory(e)) {
      walk(entry.path(), depth - 1, name, out);
    }
  }
}

// A trailing or doubled separator makes no difference to a candidate.
stdfs::path normalised(const stdfs::path& p) {
  stdfs::path n = p.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty file name: "/opt//jdk/" becomes
  // "/opt/jdk/" and, with this step, "/opt/jdk". The root itself is left alone.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  return n;
}

// The program "-version" runs for a candidate: its console sibling when
// there is one.
stdfs::path probe_program(const stdfs::path& java, const platform::HostDescriptor& host) {
  const stdfs::path console =
      java.parent_path() / stdfs::path(host.java_console_executable).filename();
  std::error_code ec;
  return stdfs::exists(console, ec) ? console : java;
}

// Remembered probes, by the candidate's path. The file:
//   {"probes": [{"path": "/usr/lib/jvm/java-17/bin/java", "size": 14400,
//                "mtimeNs": 1713000000000000000, "ctimeNs": ..., "inode": 1234,
//                "device": 2049, "major": 17}]}
// The stamp is of the program actually started (links followed).
class ProbeCache {
 public:
  // Without a file the cache is inert: nothing is loaded, remembered or saved, and each lookup
  // misses.
  explicit ProbeCache(std::optional<stdfs::path> file) : file_(std::move(file)) {
    if (file_) load();
  }

  std::optional<std::uint32_t> major_of(const stdfs::path& java, const FileStamp& stamp) const {
    const auto it = probes_.find(java.string());
    // A hit needs the same path, an equal stamp in all its fields, and a stamp that is_racy does
    // not reject against the time the cache file was last written. A miss only costs a new probe.
    if (it == probes_.end() || it->second.stamp != stamp || is_racy(stamp, written_ns_)) return std::nullopt;
    return it->second.major;
  }

  void remember(const stdfs::path& java, const FileStamp& stamp, std::uint32_t major) {
    if (!file_) return;
    probes_.insert_or_assign(java.string(), Probe{stamp, major});
    dirty_ = true;
  }

  void save() {
    // When each answer came from the cache nothing is dirty, and the file keeps its old write
    // time.
    if (!file_ || !dirty_) return;
    json::Json list = json::Json::array();
    // Writes the whole map, so records loaded for paths that were not candidates this time are
    // kept.
    for (const auto& [path, probe] : probes_) {
      list.push_back(json::Json{{"path", path},
                                {"size", probe.stamp.size},
                                {"mtimeNs", probe.stamp.mtime_ns},
                                {"ctimeNs", probe.stamp.ctime_ns},
                                {"inode", probe.stamp.inode},
                                {"device", probe.stamp.device},
                                {"major", probe.major}});
    }
    // Only costs probing again next time when it fails.
    (void)fs::write_atomic(*file_, json::to_compact(json::Json{{"probes", std::move(list)}}));
  }

 private:
  struct Probe {
    FileStamp stamp;
    std::uint32_t major = 0;
  };

  void load() {
    // The cache file's own time judges whether a record is old enough
    // (see file_stamps.hpp); a damaged file is ignored and rewritten.
    const auto own = stamp_of(*file_);
    // With no cache file yet, the map stays empty and clean; the first remembered probe creates
    // the file.
    if (!own) return;
    written_ns_ = own->mtime_ns;
    auto doc = json::parse_file(*file_, json::Limits{1u << 20, 8});
    auto read = [&]() -> Status {
      if (!doc.has_value()) return fail(doc.error());
      KELVO_ASSIGN_OR_RETURN(auto root, doc->root().as_record());
      KELVO_ASSIGN_OR_RETURN(auto list, root.req_array("probes"));
      // Records are collected in a local map and moved over only once all have been read, so one
      // bad record leaves probes_ empty rather than half filled.
      std::map<std::string, Probe> probes;
      for (const auto& item : list) {
        KELVO_ASSIGN_OR_RETURN(auto r, item.as_record());
        KELVO_ASSIGN_OR_RETURN(auto path, r.req_string("path"));
        Probe p;
        KELVO_ASSIGN_OR_RETURN(p.stamp.size, r.req_u64("size"));
        KELVO_ASSIGN_OR_RETURN(p.stamp.mtime_ns, r.req_i64("mtimeNs"));
        KELVO_ASSIGN_OR_RETURN(p.stamp.ctime_ns, r.req_i64("ctimeNs"));
        KELVO_ASSIGN_OR_RETURN(p.stamp.inode, r.req_u64("inode"));
        KELVO_ASSIGN_OR_RETURN(p.stamp.device, r.req_u64("device"));
        KELVO_ASSIGN_OR_RETURN(p.major, r.req_u32("major"));
        probes.insert_or_assign(std::move(path), p);
      }
      probes_ = std::move(probes);
      return ok();
    };
    // Marked dirty so that save() replaces the damaged file even when this search learns nothing
    // new.
    if (!read().has_value()) dirty_ = true;
  }

  std::optional<stdfs::path> file_;
  std::map<std::string, Probe> probes_;
  // Modification time of the cache file as loaded, 0 when there was none; save() does not advance
  // it.
  std::int64_t written_ns_ = 0;
  bool dirty_ = false;
};

}  // namespace

JavaSearchContext current_java_search_context() {
  JavaSearchContext context;
  context.getenv = [](std::string_view name) -> std::optional<std::string> {
    // std::getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  if (auto home = platform::home_folder(); home.has_value()) context.home = *home;
  if (auto data = platform::launcher_data_folder(); data.has_value()) context.launcher_data = *data;
  return context;
}

JavaSearchPlan java_search_plan(const platform::HostDescriptor& host,
                                const JavaSearchContext& context) {
  JavaSearchPlan plan;
  const stdfs::path java_relative(host.java_executable);
  plan.executable_name = java_relative.filename().string();
  plan.path_separator = std::string(host.classpath_separator);  // PATH uses the same
  plan.search_path = true;
  auto env = [&](std::string_view name) -> std::optional<std::string> {
    if (!context.getenv) return std::nullopt;
    auto v = context.getenv(name);
    // An empty variable counts as unset; an empty JAVA_HOME would otherwise yield a path relative
    // to the working folder.
    if (v && v->empty()) return std::nullopt;
    return v;
  };

  // This variable names the program itself, while JAVA_HOME names a folder to which the host's
  // relative program path is added.
  if (auto v = env("KELVO_JAVA_PATH")) plan.direct.emplace_back(*v);
  if (auto v = env("JAVA_HOME")) plan.direct.push_back(stdfs::path(*v) / java_relative);

  if (host.os_name == "windows") {
    if (auto v = env("APPDATA")) {
      plan.walks.push_back({stdfs::path(*v) / ".minecraft" / "runtime", 8});
    }
    if (auto v = env("ProgramFiles")) {
      for (const char* f : {"Eclipse Adoptium", "Java", "Minecraft Launcher"}) {
        plan.walks.push_back({stdfs::path(*v) / f, 7});
      }
    }
    if (auto v = env("ProgramFiles(x86)")) {
      plan.walks.push_back({stdfs::path(*v) / "Minecraft Launcher", 8});
    }
    if (auto v = env("LOCALAPPDATA")) {
      plan.walks.push_back({stdfs::path(*v) / "Programs" / "Eclipse Adoptium", 6});
    }
    return plan;
  }

  // <folder>/<jdk>/bin/java is depth 3; a JRE inside a JDK (jre/bin/java)
  // one more.
  plan.walks.push_back({"/usr/lib/jvm", 4});
  if (context.home) {
    plan.walks.push_back({*context.home / ".jdks", 4});
    plan.walks.push_back({*context.home / ".sdkman" / "candidates" / "java", 4});
  }
  if (context.launcher_data) {
    plan.walks.push_back({*context.launcher_data / "minecraft" / "runtime", 4});
  }
  return plan;
}

// Direct paths are taken unchecked, as find_java_among skips those that are no regular file. PATH
// is read from the process itself, not through the context's getenv. The result is in path order,
// so a candidate's source gives it no precedence.
std::vector<stdfs::path> gather_java_candidates(const JavaSearchPlan& plan) {
  std::vector<stdfs::path> candidates = plan.direct;
  for (const auto& w : plan.walks) walk(w.folder, w.depth, plan.executable_name, candidates);
  if (plan.search_path) {
    if (const char* path = std::getenv("PATH")) {
      std::string_view rest(path);
      // With ":" as separator, "/usr/bin::/bin" gives "/usr/bin", an empty entry that is skipped,
      // and "/bin". The separator must not be empty, or `rest` would never shrink.
      while (true) {
        const auto sep = rest.find(plan.path_separator);
        const std::string_view entry = rest.substr(0, sep);
        if (!entry.empty()) {
          const stdfs::path candidate = stdfs::path(entry) / plan.executable_name;
          std::error_code ec;
          if (stdfs::is_regular_file(candidate, ec)) candidates.push_back(candidate);
        }
        if (sep == std::string_view::npos) break;
        rest.remove_prefix(sep + plan.path_separator.size());
      }
    }
  }
  // Normalising comes first so that two spellings of one path become equal; sorting then makes
  // them neighbours, which std::unique needs.
  for (auto& c : candidates) c = normalised(c);
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

// Reads the first quoted text: "17.0.9" gives 17 and "21" gives 21. Versions in the old style
// start with 1 and carry the major second, so "1.8.0_392" gives 8, and a bare "1" gives nothing.
std::optional<std::uint32_t> parse_java_version_output(std::string_view text) {
  const auto open = text.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view version = text.substr(open + 1);
  version = version.substr(0, version.find('"'));

  const auto dot = version.find('.');
  auto first = parse_u32(version.substr(0, dot));
  if (!first) return std::nullopt;
  if (*first != 1) return first;
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = version.substr(dot + 1);
  return parse_u32(rest.substr(0, rest.find('.')));
}

std::optional<std::uint32_t> probe_java_major_version(const stdfs::path& java,
                                                      std::chrono::milliseconds timeout,
                                                      const platform::HostDescriptor& host) {
  platform::ProcessOptions options;
  options.program = probe_program(java, host);
  options.args = {"-version"};
  options.stdin_pipe = false;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::pipe;
  auto run = platform::run_captured(options, timeout, 64 * 1024);
  if (!run.has_value() || run->timed_out) return std::nullopt;
  // Java prints "-version" to standard error, so that comes first and its quoted text wins over
  // one on standard output. The exit code is not looked at; a failed start or a time-out gives
  // nothing.
  return parse_java_version_output(run->err + "\n" + run->out);
}

Result<stdfs::path> find_java_executable(std::uint32_t required_major, const JavaSearchPlan& plan,
                                         const JavaDiscoveryOptions& options) {
  return find_java_among(required_major, gather_java_candidates(plan), options);
}

Result<stdfs::path> find_java_among(std::uint32_t required_major, const std::vector<stdfs::path>& candidates,
                                    const JavaDiscoveryOptions& options) {
  ProbeCache cache(options.probe_cache);
  // Saves on each way out, including the early return on a match. Declared after `cache`, it is
  // destroyed before it, so the reference is still valid.
  struct SaveCache {
    ProbeCache& cache;
    ~SaveCache() { cache.save(); }
  } save_cache{cache};
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!stdfs::is_regular_file(candidate, ec)) continue;
    // Stamped before the probe: a Java replaced while it runs is not
    // remembered under the new file's stamp.
    const auto stamp = stamp_of(probe_program(candidate, platform::host()), true);
    std::optional<std::uint32_t> major = stamp ? cache.major_of(candidate, *stamp) : std::nullopt;
    if (!major) {
      major = probe_java_major_version(candidate, options.probe_timeout);
      const auto after = stamp_of(probe_program(candidate, platform::host()), true);
      // Remembered only if the program's stamp is the same before and after the run. Failed probes
      // are not recorded, so such a candidate is started again in the next search.
      if (major && stamp && after == stamp) cache.remember(candidate, *stamp, *major);
    }
    // Only the exact major will do: Java 21 is passed over when 17 is required.
    if (major && *major == required_major) return candidate;
  }
  return fail(fmt::format(
      "Minecraft requires Java {0}. Install Eclipse Temurin {0} or the official Minecraft "
      "Launcher runtime.",
      required_major));
}

JavaSearch current_java_search() {
  const JavaSearchContext context = current_java_search_context();
  JavaSearch search;
  search.plan = java_search_plan(platform::host(), context);
  // Without a launcher data folder there is no cache file, and each search starts the candidates
  // it reaches.
  if (context.launcher_data) search.options.probe_cache = *context.launcher_data / kJavaProbeCacheFile;
  return search;
}

Result<stdfs::path> find_java_executable(std::uint32_t required_major) {
  const JavaSearch search = current_java_search();
  return find_java_executable(required_major, search.plan, search.options);
}

}  // namespace kelvo::gamefiles
