/*
 * Moves shared Minecraft options between the launcher's preferences file and one instance's
 * options.txt. Before a launch, apply_shared_settings checks the folders, marks the instance as
 * running, merges the preferences into the options text and answers a session. After the game,
 * capture_shared_settings takes that session and stores the values that differ from the ones
 * applied. Both hold settings_lock for their whole run, and the set of running folders has a
 * second lock that is taken inside it. The session carries the duty to take its folder out of that
 * set, so moving or destroying one decides when the instance can be synchronised again.
 */
#include "instances/shared_settings.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "core/fs.hpp"
#include "core/guarded_mutex.hpp"
#include "core/hash.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

GuardedMutex& settings_lock() {
  static GuardedMutex m;
  return m;
}

// Folders are stored in canonical form, so one instance has one spelling here and a second insert
// of it is noticed.
struct RunningInstances {
  GuardedMutex mutex;
  std::set<stdfs::path> folders;
};
RunningInstances& running() {
  static RunningInstances r;
  return r;
}

// Takes only the inner lock, so it can run with settings_lock held (a failed apply) or without it
// (a session being destroyed).
void release_folder(const stdfs::path& folder) {
  auto guard = running().mutex.lock();
  if (!guard) return;
  running().folders.erase(folder);
}

// Reads one dot-separated part as an unsigned 32-bit number, with one leading '+' allowed. At most
// ten digits are accepted, which a 64-bit sum holds without overflow; the range check then refuses
// "4294967296". An empty part, as in "1..2" or after a final dot, gives nothing.
std::optional<std::uint32_t> version_part(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

SettingsWarning warning(std::string sentence) { return SettingsWarning{std::move(sentence)}; }
SettingsWarning warning(const Error& e) { return SettingsWarning{e.message}; }

}  // namespace

// The friend through which apply_shared_settings reaches the private constructor, so that a live
// session comes only from a completed apply.
struct SessionAccess {
  static SharedSettingsSession make(stdfs::path data, stdfs::path instance, SharedValues applied) {
    return SharedSettingsSession(std::move(data), std::move(instance), std::move(applied));
  }
};

// Expects the folder to be in the running set already: the new session is live and will remove it.
SharedSettingsSession::SharedSettingsSession(stdfs::path launcher_data, stdfs::path instance_dir,
                                             SharedValues applied)
    : launcher_data_(std::move(launcher_data)),
      instance_dir_(std::move(instance_dir)),
      applied_(std::move(applied)),
      live_(true) {}

// Clearing the source's live_ leaves exactly one session with the duty to free the folder;
// otherwise destroying the moved-from object would release it too.
SharedSettingsSession::SharedSettingsSession(SharedSettingsSession&& other) noexcept
    : launcher_data_(std::move(other.launcher_data_)),
      instance_dir_(std::move(other.instance_dir_)),
      applied_(std::move(other.applied_)),
      live_(std::exchange(other.live_, false)) {}

SharedSettingsSession& SharedSettingsSession::operator=(SharedSettingsSession&& other) noexcept {
  if (this != &other) {
    // Has to come before instance_dir_ is overwritten, or the folder this session held would stay
    // marked as running.
    release_running_instance(*this);
    launcher_data_ = std::move(other.launcher_data_);
    instance_dir_ = std::move(other.instance_dir_);
    applied_ = std::move(other.applied_);
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

SharedSettingsSession::~SharedSettingsSession() { release_running_instance(*this); }

void release_running_instance(SharedSettingsSession& session) {
  if (!session.live_) return;
  // Cleared first, so a repeated call, such as the destructor after an explicit release, does
  // nothing. Without that it could free a folder that a newer session has entered since.
  session.live_ = false;
  release_folder(session.instance_dir_);
}

std::optional<bool> settings_sync_uses_key_names(std::string_view game_version) {
  std::vector<std::uint32_t> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = game_version.find('.', start);
    auto part = version_part(game_version.substr(start, dot == std::string_view::npos
                                                            ? std::string_view::npos
                                                            : dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The loop has pushed at least one part by now, so parts[0] exists. "1.12.2" gives 12 >= 13,
  // false; "1.20.4" gives true; "1" alone falls through to nullopt, while "26" alone is enough for
  // true.
  if (parts[0] == 1 && parts.size() >= 2) return parts[1] >= 13;
  if (parts[0] >= 26) return true;
  return std::nullopt;
}

std::string merge_shared_values(std::string_view option_text, const SharedValues& values,
                                bool uses_key_names) {
  // Example: "guiScale:2" and "fov:0.0" merged with guiScale 3 and renderDistance 12 give
  // "guiScale:3", "fov:0.0", "renderDistance:12", each ended by LF.
  auto selected = shared_values_for_target(values, uses_key_names);
  std::set<std::string> used;
  std::vector<std::string> lines;
  for (const auto& line : split_option_lines(option_text)) {
    if (line.key) {
      std::string key(*line.key);
      auto it = selected.find(key);
      if (it != selected.end() && !used.contains(key)) {
        lines.push_back(key + ":" + it->second);
        used.insert(std::move(key));
        continue;
      }
    }
    lines.emplace_back(line.text);
  }
  for (const auto& [key, value] : selected)
    if (!used.contains(key)) lines.push_back(key + ":" + value);

  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

ApplyOutcome apply_shared_settings(const stdfs::path& launcher_data, const stdfs::path& instance_dir,
                                   std::string_view game_version, bool sync_wanted) {
  auto key_names = settings_sync_uses_key_names(game_version);
  // A version that takes no part and a player who has sync off both end here before any lock or
  // file is touched, without a warning.
  if (!key_names || !sync_wanted) return std::monostate{};

  auto settings_guard = settings_lock().lock();
  if (!settings_guard) return warning("Shared settings are busy.");

  std::error_code ec;
  // Links are resolved first, so the parent comparison below sees where the instance really lies.
  // An instance folder linked from elsewhere then has a different parent and is refused.
  auto data = stdfs::canonical(launcher_data, ec);
  if (ec) return warning("Launcher data is unavailable.");
  auto instance = stdfs::canonical(instance_dir, ec);
  if (ec) return warning("Instance data is unavailable.");
  auto instances_root = stdfs::canonical(data / "instances", ec);
  if (ec) return warning("Instances are unavailable.");
  if (!instance.has_parent_path() || instance.parent_path() == instance ||
      instance.parent_path() != instances_root)
    return warning("Linked instance settings cannot be shared automatically.");

  {
    auto running_guard = running().mutex.lock();
    if (!running_guard) return warning("Shared settings are busy.");
    // The insert is both test and claim under one lock: false means another session still holds
    // this folder.
    if (!running().folders.insert(instance).second)
      return warning("Shared settings skipped: this instance is already running.");
  }
  // From here every warning frees the instance again; the session takes over
  // that duty on success.
  bool handed_over = false;
  // Declared after settings_guard and so destroyed before it: the folder is freed while the outer
  // lock is still held.
  struct Release {
    const stdfs::path& folder;
    bool& handed_over;
    ~Release() {
      if (!handed_over) release_folder(folder);
    }
  } release{instance, handed_over};

  auto options = instance / kOptionsFile;
  // A missing options.txt is no error; it counts as empty text, and the merge then consists of the
  // shared values alone.
  auto old = read_settings_file(options);
  if (!old.has_value()) return warning(old.error());
  std::string old_text = old->value_or("");

  auto shared = load_shared_preferences(data);
  if (!shared.has_value()) return warning(shared.error());
  // load_shared_preferences gives the same empty record for a missing file as for one without
  // values, so the file itself is looked up. Only a missing one is seeded; preferences that are
  // present but empty stay empty.
  if (stdfs::symlink_status(data / kSharedPreferencesFile, ec).type() == stdfs::file_type::not_found)
    shared->values = parse_shared_values(old_text);  // the first instance seeds the preferences

  std::string merged = merge_shared_values(old_text, shared->values, *key_names);
  auto applied = parse_shared_values(merged);
  // Compares parsed values rather than text, so a file that differs only in line endings, or that
  // writes a key binding as its legacy code, is left untouched and needs no backup.
  if (applied != parse_shared_values(old_text)) {
    if (!old_text.empty()) {
      auto backups = instance / kSettingsBackupsFolder;
      stdfs::create_directories(backups, ec);
      if (ec) return warning("Settings backup could not be created; nothing was changed.");
      // create_directories accepts an existing link to a folder, so the resolved path must still
      // lie directly inside the instance before a backup is written there.
      auto canonical_backups = stdfs::canonical(backups, ec);
      if (ec || canonical_backups.parent_path() != instance)
        return warning("Linked backup folders cannot be used for shared settings.");
      auto backup = canonical_backups / ("options-" + hash::uuid_v4() + ".txt");
      if (!fs::write_atomic(backup, old_text).has_value())
        return warning("Settings backup failed; nothing was changed.");
    }
    // The merge was built from old_text. If the file has changed since that read, writing the
    // merge would discard the change, so the sync gives up instead.
    auto again = read_settings_file(options);
    if (!again.has_value()) return warning(again.error());
    if (again->value_or("") != old_text)
      return warning("Minecraft settings changed during preparation; sync was skipped.");
    auto written = write_settings_file(options, merged);
    if (!written.has_value()) return warning(written.error());
  }

  auto saved = save_shared_preferences(data, *shared);
  if (!saved.has_value()) return warning(saved.error());

  // Set only after the last step that can return a warning; from here the session, not the guard
  // above, frees the folder.
  handed_over = true;
  return SessionAccess::make(data, instance, std::move(applied));
}

// Taking the session by value ends it on whichever return is reached, which frees the instance.
// The parameter outlives settings_guard, so the outer lock is already given up by then.
Status capture_shared_settings(SharedSettingsSession session) {
  auto settings_guard = settings_lock().lock();
  if (!settings_guard) return fail("Shared settings are busy.");

  KELVO_ASSIGN_OR_RETURN(auto text, read_settings_file(session.instance_dir() / kOptionsFile));
  if (!text) return ok();
  // Loaded afresh under the lock, since another instance may have saved preferences after this one
  // was launched.
  KELVO_ASSIGN_OR_RETURN(auto shared, load_shared_preferences(session.launcher_data()));

  for (const auto& [key, value] : parse_shared_values(*text)) {
    auto applied = session.applied_values().find(key);
    // Example: guiScale 3 was applied and is still 3, while another instance has stored 2
    // meanwhile; the entry is skipped and 2 stays. Had the player chosen 4, 4 would replace it.
    // Keys absent from options.txt keep their stored value.
    if (applied != session.applied_values().end() && applied->second == value) continue;
    shared.values[key] = value;
  }
  return save_shared_preferences(session.launcher_data(), shared);
}

}  // namespace kelvo::instances
