/*
 * Reads, checks and saves the hosting settings of a world, and writes the server.properties text
 * the Minecraft server starts from. Settings live in one JSON file per world below the instance's
 * host folder, while server.properties lies in the host folder itself. Both the load and the save
 * path go through validate_host_server_settings, so what leaves here is either the defaults or
 * within the allowed ranges. Instance id and world name must be validated before a path is built
 * from them, because the path helpers do not check them.
 */
#include "hosting/host_settings.hpp"

#include <array>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::hosting {

namespace stdfs = std::filesystem;

namespace {

// The order matters as well as the names: settings may also arrive as a list, where position
// stands for the name, so index 3 is `maxPlayers` and index 4 is `port`. The names must stay the
// same as those read and written below.
constexpr std::array<std::string_view, 12> kFields = {
    "motd",      "gameMode", "difficulty",   "maxPlayers",         "port",           "memoryGb",
    "pvp",       "allowFlight", "whitelist", "viewDistance", "simulationDistance", "spawnProtection"};

// These words go unchanged into server.properties, and the comparison is exact: "Survival" is
// refused.
constexpr std::array<std::string_view, 4> kGameModes = {"survival", "creative", "adventure", "spectator"};
constexpr std::array<std::string_view, 4> kDifficulties = {"peaceful", "easy", "normal", "hard"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
  for (auto w : words)
    if (w == word) return true;
  return false;
}

// 65,536 bytes, the cap on reading a settings file into memory.
constexpr std::size_t kMaxSettingsFile = 64 * 1024;

}  // namespace

HostServerSettings default_host_server_settings() { return HostServerSettings{}; }

// Accepts an object or a list and brings both to a record, so the field reads exist only once, in
// the overload below.
Result<HostServerSettings> read_host_server_settings(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto rec, value.as_record_or_array(kFields));
  return read_host_server_settings(rec);
}

// Each field is required; a missing one fails instead of taking its default. Only presence and
// type are settled here, the allowed ranges in validate_host_server_settings.
Result<HostServerSettings> read_host_server_settings(const json::Record& rec) {
  HostServerSettings s;
  KELVO_ASSIGN_OR_RETURN(s.motd, rec.req_string("motd"));
  KELVO_ASSIGN_OR_RETURN(s.gameMode, rec.req_string("gameMode"));
  KELVO_ASSIGN_OR_RETURN(s.difficulty, rec.req_string("difficulty"));
  KELVO_ASSIGN_OR_RETURN(s.maxPlayers, rec.req_u8("maxPlayers"));
  KELVO_ASSIGN_OR_RETURN(s.port, rec.req_u16("port"));
  KELVO_ASSIGN_OR_RETURN(s.memoryGb, rec.req_u8("memoryGb"));
  KELVO_ASSIGN_OR_RETURN(s.pvp, rec.req_bool("pvp"));
  KELVO_ASSIGN_OR_RETURN(s.allowFlight, rec.req_bool("allowFlight"));
  KELVO_ASSIGN_OR_RETURN(s.whitelist, rec.req_bool("whitelist"));
  KELVO_ASSIGN_OR_RETURN(s.viewDistance, rec.req_u8("viewDistance"));
  KELVO_ASSIGN_OR_RETURN(s.simulationDistance, rec.req_u8("simulationDistance"));
  KELVO_ASSIGN_OR_RETURN(s.spawnProtection, rec.req_u8("spawnProtection"));
  return s;
}

// Serves both the answer to the window and the saved file, so a renamed key here would no longer
// match read_host_server_settings and existing files would stop loading.
json::Json to_json(const HostServerSettings& s) {
  json::Json out = json::Json::object();
  out["motd"] = s.motd;
  out["gameMode"] = s.gameMode;
  out["difficulty"] = s.difficulty;
  out["maxPlayers"] = s.maxPlayers;
  out["port"] = s.port;
  out["memoryGb"] = s.memoryGb;
  out["pvp"] = s.pvp;
  out["allowFlight"] = s.allowFlight;
  out["whitelist"] = s.whitelist;
  out["viewDistance"] = s.viewDistance;
  out["simulationDistance"] = s.simulationDistance;
  out["spawnProtection"] = s.spawnProtection;
  return out;
}

// The name becomes a file name below the host folder, so it has to stay a single path component.
// Nothing is repaired: a name is accepted as it is or refused with one common sentence.
Status validate_world_folder_name(std::string_view name) {
  auto invalid = [] { return fail("Choose a valid local world."); };
  // The limit counts bytes, not characters: 64 two-byte letters fill it. UTF-8 is checked first
  // because the loop below decodes the name.
  if (name.empty() || name.size() > 128 || !text::is_valid_utf8(name)) return invalid();
  if (text::trim(name).empty()) return invalid();
  if (name == "." || name == "..") return invalid();
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return invalid();
  // A control character (NUL among them) has no place in a folder name the
  // server is handed on its command line.
  std::size_t pos = 0;
  while (pos < name.size()) {
    // Decoded characters are compared, not bytes: "É" is stored as C3 89, and its second byte
    // alone would fall into the 7F to 9F range and be refused. next_scalar moves `pos` forward,
    // which ends the loop.
    const char32_t c = text::next_scalar(name, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return invalid();
  }
  const char first = name[0];
  const bool letter = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
  // On Windows a name such as "D:world" carries a drive, and joining it to the host folder would
  // drop the folder and point to that drive instead.
  if (name.size() >= 2 && letter && name[1] == ':') return invalid();
  return ok();
}

// Only the message is repaired; any other value outside its range is refused with a sentence for
// the player. Taken by value, so the caller's settings stay as they were.
Result<HostServerSettings> validate_host_server_settings(HostServerSettings s) {
  std::string motd;
  // A line break would end the `motd` line in server.properties and start a new property.
  // "Hi\r\nall" becomes "Hi  all", with one space for each replaced character.
  for (char c : s.motd) motd.push_back(c == '\n' || c == '\r' ? ' ' : c);
  // Cut to 80 Unicode characters, not bytes, so a multi-byte letter is not split.
  motd = text::cut_scalars(text::trim(motd), 80);
  s.motd = motd.empty() ? "Kelvo Host" : motd;
  if (!one_of(kGameModes, s.gameMode)) return fail("Choose a valid default game mode.");
  if (!one_of(kDifficulties, s.difficulty)) return fail("Choose a valid server difficulty.");
  if (s.maxPlayers < 2 || s.maxPlayers > 100) return fail("Choose between 2 and 100 player slots.");
  // Only the lower bound needs a test: 65535 is the largest value the 16-bit read lets through.
  if (s.port < 1024) return fail("Choose a server port between 1024 and 65535.");
  if (s.memoryGb < 2 || s.memoryGb > 16) return fail("Choose between 2 and 16 GB of server memory.");
  if (s.viewDistance < 2 || s.viewDistance > 32 || s.simulationDistance < 2 || s.simulationDistance > 32)
    return fail("View and simulation distance must be between 2 and 32.");
  // 0 is allowed, so there is no lower bound to test.
  if (s.spawnProtection > 32) return fail("Spawn protection must be between 0 and 32 blocks.");
  return s;
}

// Only builds the path and creates nothing; the id must already have passed
// validate_instance_folder_name.
Result<stdfs::path> resolve_host_folder(const AppHandle& app, std::string_view instance_id) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  return *data / instances::kInstancesFolder / std::string(instance_id) / std::string(kHostFolder);
}

namespace {
stdfs::path settings_file(const stdfs::path& host_folder, std::string_view world_name) {
  return host_folder / kSettingsFolder / (std::string(world_name) + ".json");
}
}  // namespace

Result<HostServerSettings> load_host_server_settings(const stdfs::path& host_folder,
                                                     std::string_view world_name) {
  const stdfs::path file = settings_file(host_folder, world_name);
  std::error_code ec;
  // A world never saved before has no file, which is not an error: it gets the defaults.
  if (!stdfs::is_regular_file(file, ec)) return default_host_server_settings();
  auto bytes = fs::read_capped(file, kMaxSettingsFile);
  if (!bytes.has_value()) return fail("The saved Kelvo Host settings could not be read.");
  auto doc = json::parse(*bytes);
  if (!doc.has_value()) return fail("The saved Kelvo Host settings are invalid.");
  auto read = read_host_server_settings(doc->root());
  if (!read.has_value()) return fail("The saved Kelvo Host settings are invalid.");
  // The file may have been edited by hand, so it passes the same checks as settings from the
  // window; a value out of range returns that check's own sentence.
  return validate_host_server_settings(std::move(*read));
}

// Lays the file out with one member per line, indented by two spaces. Keys and values go through
// to_compact, which quotes and escapes them.
std::string encode_host_settings_file(const HostServerSettings& s) {
  const json::Json j = to_json(s);
  std::string out = "{\n";
  bool first = true;
  for (const auto& [key, value] : j.items()) {
    // The comma goes before every member except the first, so none trails after the last, which
    // JSON does not allow.
    if (!first) out += ",\n";
    first = false;
    out += "  " + json::to_compact(json::Json(key)) + ": " + json::to_compact(value);
  }
  out += "\n}";
  return out;
}

Status write_host_settings_file(const stdfs::path& host_folder, std::string_view world_name,
                                const HostServerSettings& settings) {
  std::error_code ec;
  stdfs::create_directories(host_folder / kSettingsFolder, ec);
  // create_directories reports no error for a folder that already exists; the second test makes
  // sure a folder is really there before writing.
  if (ec || !stdfs::is_directory(host_folder / kSettingsFolder, ec))
    return fail("The Kelvo Host settings folder could not be created.");
  std::string text;
  // Encoding is finished before the file is touched, so an exception becomes an ordinary error and
  // the previously saved settings stay.
  try {
    text = encode_host_settings_file(settings);
  } catch (...) {
    return fail("The Kelvo Host settings could not be encoded.");
  }
  if (!fs::write_atomic(settings_file(host_folder, world_name), text).has_value())
    return fail("The Kelvo Host settings could not be saved.");
  return ok();
}

// Expects validated settings: the values are put straight into `key=value` lines, and only the
// message is escaped. Lines without a placeholder are fixed for hosted worlds and cannot be
// changed through the settings.
std::string server_properties_text(const HostServerSettings& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out;
  out += fmt::format("allow-flight={}\n", b(s.allowFlight));
  out += "broadcast-console-to-ops=false\n";
  out += fmt::format("difficulty={}\n", s.difficulty);
  out += "enable-command-block=false\n";
  out += "enable-query=false\n";
  out += "enable-rcon=false\n";
  out += "enforce-secure-profile=true\n";
  out += "force-gamemode=false\n";
  out += fmt::format("gamemode={}\n", s.gameMode);
  out += fmt::format("max-players={}\n", s.maxPlayers);
  // The server reads the file as Java properties, where a backslash escapes:
  // a name ending in one would swallow the next line, and "\u" not followed
  // by four hex digits stops the server from starting. Doubled, it reads
  // back as the one backslash the player typed.
  out += fmt::format("motd={}\n", text::replace_all(s.motd, "\\", "\\\\"));
  out += "online-mode=true\n";
  out += "prevent-proxy-connections=false\n";
  out += fmt::format("pvp={}\n", b(s.pvp));
  out += "server-ip=\n";
  out += fmt::format("server-port={}\n", s.port);
  out += fmt::format("spawn-protection={}\n", s.spawnProtection);
  out += fmt::format("view-distance={}\n", s.viewDistance);
  out += fmt::format("simulation-distance={}\n", s.simulationDistance);
  out += fmt::format("white-list={}\n", b(s.whitelist));
  return out;
}

// The text is built from the settings alone, without reading an existing file, so properties not
// listed in server_properties_text do not carry over.
Status write_server_properties(const stdfs::path& folder, const HostServerSettings& settings) {
  if (!fs::write_atomic(folder / kServerProperties, server_properties_text(settings)).has_value())
    return fail("The hosted server settings could not be saved.");
  return ok();
}

Result<HostServerSettings> get_host_server_settings(const AppHandle& app, std::string_view instance_id,
                                                    std::string_view world_name) {
  // Both names are checked before resolve_host_folder and the file path use them.
  KELVO_TRY(instances::validate_instance_folder_name(instance_id));
  KELVO_TRY(validate_world_folder_name(world_name));
  KELVO_ASSIGN_OR_RETURN(auto host_folder, resolve_host_folder(app, instance_id));
  return load_host_server_settings(host_folder, world_name);
}

Result<json::Json> save_host_server_settings(const AppHandle& app, HostState& state,
                                             std::string_view instance_id, std::string_view world_name,
                                             const HostServerSettings& settings) {
  KELVO_TRY(instances::validate_instance_folder_name(instance_id));
  KELVO_TRY(validate_world_folder_name(world_name));
  // Settings are checked before the first folder is created, so a refused save leaves the disk
  // untouched. From here on `cleaned` is used, and the answer returns it so the window shows the
  // message as it was stored.
  KELVO_ASSIGN_OR_RETURN(auto cleaned, validate_host_server_settings(settings));
  KELVO_ASSIGN_OR_RETURN(auto host_folder, resolve_host_folder(app, instance_id));
  std::error_code ec;
  stdfs::create_directories(host_folder, ec);
  if (ec || !stdfs::is_directory(host_folder, ec)) return fail("The Kelvo Host folder could not be created.");
  KELVO_TRY(write_host_settings_file(host_folder, world_name, cleaned));
  KELVO_TRY(write_server_properties(host_folder, cleaned));
  bool restart_required = false;
  {
    // The lock is taken only after both files are written, so it is not held during disk work, and
    // the block releases it before the answer is built.
    auto lock = state.mutex.lock();
    if (!lock) return fail(std::string(kStateUnavailable));
    // True only if the running session is for this very instance and world: with world "A" hosted,
    // saving "B" answers false. Without a session the other tests are not reached.
    restart_required = state.session && state.session->instanceId == instance_id &&
                       state.session->worldName == world_name;
  }
  json::Json out = json::Json::object();
  out["settings"] = to_json(cleaned);
  out["restartRequired"] = restart_required;
  return out;
}

}  // namespace kelvo::hosting
