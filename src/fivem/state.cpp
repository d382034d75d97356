/*
 * Loads, checks and stores the server settings, and implements the console buffer and the handle
 * of the running server. Settings pass from JSON through read_fivem_settings, which checks their
 * shape, while validate_fivem_settings checks their values before each store. Changes to the file
 * run under settings_mutex, and set_fivem_unlock_all, which also needs the running server, takes
 * child_mutex before it. FiveMChild owns the input descriptor and passes it on by move, so that
 * one record at a time closes it.
 */
#include "fivem/state.hpp"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "core/feature_state.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::fivem {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kSettingsFile = "settings.json";
// The settings are a few hundred bytes; a file far larger is not settings.
constexpr std::uint64_t kMaxSettingsBytes = 1024 * 1024;

// The array form is read by position, so reordering these names would put stored values into the
// wrong fields.
constexpr std::string_view kFields[] = {"name", "port", "maxPlayers", "licenseKey", "enabledResources", "unlockAll"};

// Shared by resource names and the license key. Dots and slashes are left out, so a name such as
// ../x cannot lead out of the resource folder.
bool is_resource_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool name_is_plain(std::string_view name) {
  if (!text::is_valid_utf8(name)) return false;
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Refuses the control characters 0x00–0x1F and 0x7F–0x9F, and the quote and backslash, because
    // the name is written between quotes into server.cfg.
    const char32_t c = text::next_scalar(name, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'"' || c == U'\\') return false;
  }
  return true;
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

}  // namespace

Result<FiveMSettings> read_fivem_settings(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto record, value.as_record_or_array(kFields));
  FiveMSettings s;
  KELVO_ASSIGN_OR_RETURN(s.name, record.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(s.port, record.req_u16("port"));
  KELVO_ASSIGN_OR_RETURN(s.maxPlayers, record.req_u16("maxPlayers"));
  KELVO_ASSIGN_OR_RETURN(s.licenseKey, record.req_string("licenseKey"));
  KELVO_ASSIGN_OR_RETURN(s.enabledResources, record.req_string_array("enabledResources"));
  KELVO_ASSIGN_OR_RETURN(s.unlockAll, record.bool_or("unlockAll", false));
  return s;
}

json::Json to_json(const FiveMSettings& s) {
  json::Json out = json::Json::object();
  out["name"] = s.name;
  out["port"] = s.port;
  out["maxPlayers"] = s.maxPlayers;
  out["licenseKey"] = s.licenseKey;
  out["enabledResources"] = s.enabledResources;
  out["unlockAll"] = s.unlockAll;
  return out;
}

std::string settings_file_text(const FiveMSettings& settings) { return json::to_pretty(to_json(settings)); }

Status validate_fivem_settings(const FiveMSettings& s) {
  // The length counts UTF-8 bytes, so 32 two-byte letters fill the 64. A name made of blanks alone
  // counts as empty.
  if (text::trim(s.name).empty() || s.name.size() > 64 || !name_is_plain(s.name))
    return fail("Server name must be 1–64 plain characters.");
  if (s.port < 1024 || s.maxPlayers < 2 || s.maxPlayers > 48)
    return fail("Choose a port above 1023 and 2–48 player slots.");
  // An empty key passes, so settings can be stored before the key is known; start_fivem_server is
  // what insists on one.
  if (s.licenseKey.size() > 128) return fail("The Cfx license key contains invalid characters.");
  for (char c : s.licenseKey)
    if (!is_resource_byte(c)) return fail("The Cfx license key contains invalid characters.");
  for (const auto& name : s.enabledResources)
    if (!is_user_resource_name(name)) return fail("A resource name is invalid.");
  return ok();
}

bool is_valid_resource_name(std::string_view name) {
  if (name.empty() || name.size() > 70) return false;
  for (char c : name)
    if (!is_resource_byte(c)) return false;
  return true;
}

bool is_user_resource_name(std::string_view name) {
  return is_valid_resource_name(name) && name != kFreeplayResource && name != kScreenshotResource;
}

// The output readers and the commands push from different threads, so the append and the trimming
// share one lock. At 500 lines the next push drops the oldest.
void FiveMConsole::push(std::string line) {
  auto guard = mutex_.lock();
  if (!guard) return;
  lines_.push_back(std::move(line));
  while (lines_.size() > kConsoleCapacity) lines_.pop_front();
}

std::optional<std::vector<std::string>> FiveMConsole::lines() {
  auto guard = mutex_.lock();
  if (!guard) return std::nullopt;
  return std::vector<std::string>(lines_.begin(), lines_.end());
}

// Closes the input pipe and does not kill the process; the stop functions call kill_tree before
// they let the record go.
FiveMChild::~FiveMChild() { close_input(); }

// The source is left with -1. Otherwise its destructor would close the same number again, which
// may by then belong to another open file.
FiveMChild::FiveMChild(FiveMChild&& other) noexcept
    : process(std::move(other.process)), stdin_fd(std::exchange(other.stdin_fd, -1)) {}

FiveMChild& FiveMChild::operator=(FiveMChild&& other) noexcept {
  // Without this check a move onto itself would close the descriptor it is meant to keep.
  if (this != &other) {
    close_input();
    process = std::move(other.process);
    stdin_fd = std::exchange(other.stdin_fd, -1);
  }
  return *this;
}

Status FiveMChild::write_input(std::string_view bytes) {
  if (stdin_fd < 0) return fail("Server console is unavailable.");
  while (!bytes.empty()) {
    const ssize_t n = ::write(stdin_fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("The server's console could not be written: {}.", errno_text(errno)));
    }
    // A pipe may take part of the bytes. If 10 of 30 are written, the next round starts at the
    // eleventh with 20 left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

void FiveMChild::close_input() {
  if (stdin_fd >= 0) ::close(stdin_fd);
  // The -1 turns a later call into a no-op, such as the destructor's after a stop.
  stdin_fd = -1;
}

std::shared_ptr<FiveMState> fivem_state(AppHandle& app) { return feature_state<FiveMState>(app); }

Result<stdfs::path> resolve_fivem_folder(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  return data / "fivem";
}

Result<FiveMSettings> load_fivem_settings(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto folder, resolve_fivem_folder(app));
  const stdfs::path file = folder / kSettingsFile;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone goes on to the read
  // instead of being taken for a missing file and answered with defaults.
  if (!stdfs::exists(stdfs::symlink_status(file, ec)) || ec) return FiveMSettings{};
  auto bytes = fs::read_capped(file, kMaxSettingsBytes);
  if (!bytes.has_value()) return fail(fs::describe_read_error(file, bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return fail(fmt::format("{} is not UTF-8 text.", file.string()));
  auto doc = json::parse(*bytes);
  if (!doc.has_value()) return fail(fmt::format("{} is not valid JSON: {}", file.string(), doc.error().message));
  auto settings = read_fivem_settings(doc->root());
  if (!settings.has_value())
    return fail(fmt::format("{} does not hold FiveM settings: {}", file.string(), settings.error().message));
  return settings;
}

Status store_fivem_settings(AppHandle& app, const FiveMSettings& settings) {
  KELVO_TRY(validate_fivem_settings(settings));
  KELVO_ASSIGN_OR_RETURN(auto folder, resolve_fivem_folder(app));
  const stdfs::path file = folder / kSettingsFile;
  std::error_code ec;
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return fail(fmt::format("{} could not be created: {}.", file.parent_path().string(), ec.message()));
  return fs::write_atomic(file, settings_file_text(settings), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

// The callback runs with settings_mutex held. If it fails, or its result does not validate, the
// file stays as it was.
Result<FiveMSettings> update_fivem_settings(AppHandle& app, FiveMState& state,
                                           const std::function<Status(FiveMSettings&)>& change) {
  auto guard = state.settings_mutex.lock();
  if (!guard) return fail(std::string(kPoisonedLock));
  KELVO_ASSIGN_OR_RETURN(auto settings, load_fivem_settings(app));
  KELVO_TRY(change(settings));
  KELVO_TRY(store_fivem_settings(app, settings));
  return settings;
}

void push_fivem_console_line(FiveMState& state, std::string line) { state.console.push(std::move(line)); }

// Replaces the settings whole without reading them first. The mutex keeps this write from landing
// between the read and the write of an update.
Result<FiveMSettings> save_fivem_settings(AppHandle& app, FiveMState& state, const FiveMSettings& settings) {
  auto guard = state.settings_mutex.lock();
  if (!guard) return fail(std::string(kPoisonedLock));
  KELVO_TRY(store_fivem_settings(app, settings));
  return settings;
}

// Returns early when nothing changes, sending no command. Otherwise child_mutex is held to the
// end, and a failed write to the server returns before anything is stored. Enabling sends setr
// kelvo_unlock_all 1, the line a later start puts into server.cfg.
Result<FiveMSettings> set_fivem_unlock_all(AppHandle& app, FiveMState& state, bool enabled) {
  {
    KELVO_ASSIGN_OR_RETURN(auto current, load_fivem_settings(app));
    if (current.unlockAll == enabled) return current;
  }
  auto child = state.child_mutex.lock();
  if (!child) return fail(std::string(kPoisonedLock));
  if (state.child) {
    KELVO_TRY(state.child->write_input(fmt::format("setr kelvo_unlock_all {}\n", enabled ? 1 : 0)));
  }
  KELVO_ASSIGN_OR_RETURN(auto stored, update_fivem_settings(app, state, [&](FiveMSettings& s) {
                           s.unlockAll = enabled;
                           return ok();
                         }));
  push_fivem_console_line(state, fmt::format("Kelvo Freeplay {}", enabled ? "enabled" : "disabled"));
  return stored;
}

}  // namespace kelvo::fivem
