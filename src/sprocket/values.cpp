/*
 * Reads a blueprint as JSON, lists the numbers in it that the value table knows, and writes edited
 * numbers back. Reading sorts the members of every object by key, which the pointer lookup depends
 * on because it searches them by halves. The listing walk and the edit check both go through
 * describe_blueprint_value, so a key has the same label and limits when it is shown and when it is
 * saved. An update works on the document in memory first; only after every edit has passed is the
 * old file copied aside and the new text written.
 */
#include "sprocket/values.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/file_checks.hpp"
#include "sprocket/blueprints.hpp"
#include "sprocket/installation.hpp"

namespace kelvo::sprocket {

namespace stdfs = std::filesystem;

namespace {

// One kind of number, with the limits an edit must keep and the key spellings it goes by. Keys
// must be written as normalize_blueprint_key leaves them, in lower case without "_", "-" or
// spaces; any other spelling would not match.
struct Row {
  std::string_view label;
  std::string_view category;
  double min;
  double max;
  double step;
  std::string_view unit;
  std::vector<std::string_view> keys;
  bool segment = false;  // its keys count only below "/segments/"
};

// The blueprint value table: every number the launcher shows and edits.
const std::vector<Row>& value_table() {
  // Built on the first call and never changed, so the pointers table_index() keeps into it stay
  // valid.
  static const std::vector<Row> rows = {
      {"Barrel length", "Weapon", 0.1, 20, 0.01, "m", {"barrellength", "cannonlength"}},
      {"Barrel segment length", "Weapon", 1, 10000, 1, "mm", {"l", "length"}, true},
      {"Breech diameter", "Weapon", 0.01, 5, 0.01, "m", {"breechdiameter"}},
      {"Breech length", "Weapon", 0.01, 10, 0.01, "m", {"breechlength"}},
      {"Cannon caliber", "Weapon", 5, 500, 0.1, "mm", {"bore", "caliber", "borediameter"}},
      {"Chamber pressure", "Weapon", 100, 150000, 100, "PSI", {"psi", "chamberpressure"}},
      {"Fire delay after loading", "Weapon", 0, 1, 0.01, "cycle", {"firedelayloadfraction"}},
      {"Firing rate", "Weapon", 0.1, 6000, 0.1, "RPM", {"firerate", "weaponrpm", "rateoffire", "roundsperminute"}},
      {"Gun elevation speed", "Weapon", 0.1, 180, 0.1, "deg/s", {"elevationspeed", "gunelevationspeed"}},
      {"Maximum depression", "Weapon", 0, 45, 0.5, "deg", {"maxdepression", "depressionlimit"}},
      {"Maximum elevation", "Weapon", 0, 90, 0.5, "deg", {"maxelevation", "elevationlimit"}},
      {"Muzzle-device mass", "Weapon", 0, 10000, 0.1, "kg", {"muzzlemass"}},
      {"Penetrator constant", "Weapon", 100, 10000, 10, "", {"k", "penetratorconstant"}},
      {"Projectile length", "Weapon", 1, 5000, 1, "mm", {"shelllength", "projectilelength"}},
      {"Propellant length", "Weapon", 1, 5000, 1, "mm", {"propellantlength"}},
      {"Reload / cycle time", "Weapon", 0.01, 300, 0.01, "s", {"loadtime", "cycletime", "reloadtime", "reloadseconds"}},
      {"Reload-speed multiplier", "Weapon", 0.01, 25, 0.01, "x",
       {"loadspeed", "reloadspeed", "loadmultiplier", "autoloaderspeed"}},
      {"Segment end thickness", "Weapon", 0.1, 1000, 0.1, "mm", {"t1"}, true},
      {"Segment start thickness", "Weapon", 0.1, 1000, 0.1, "mm", {"t0"}, true},
      {"Time between shots", "Weapon", 0.001, 300, 0.001, "s",
       {"cooldown", "shotdelay", "firingdelay", "fireinterval", "timebetweenshots"}},
      {"Turret traverse speed", "Weapon", 0.1, 180, 0.1, "deg/s", {"traversespeed", "turrettraversespeed"}},
      {"Sight field of view", "Optics", 1, 120, 0.5, "deg", {"fov", "sightfov", "fieldofview"}},
      {"Sight zoom", "Optics", 1, 50, 0.1, "x", {"zoom", "sightzoom", "zoomfactor"}},
      {"Compression ratio", "Engine", 1, 40, 0.1, ":1", {"compression", "compressionratio"}},
      {"Cylinder count", "Engine", 1, 32, 1, "", {"cylinders", "cylindercount", "enginecylinders"}},
      {"Downshift RPM", "Engine", 100, 12000, 50, "RPM", {"downshiftrpm", "shiftdownrpm"}},
      {"Engine displacement", "Engine", 0.05, 100, 0.05, "L",
       {"displacement", "enginedisplacement", "cylinderdisplacement"}},
      {"Engine efficiency", "Engine", 0.01, 5, 0.01, "x", {"engineefficiency"}},
      {"Engine maximum RPM", "Engine", 100, 12000, 50, "RPM", {"maxrpm", "rpmmax", "maximumrpm", "targetmaxrpm"}},
      {"Engine rev limit", "Engine", 100, 16000, 50, "RPM", {"revlimit", "rpmlimit", "enginelimit"}},
      {"Idle RPM (startup)", "Engine", 100, 4000, 25, "RPM", {"idlerpm", "engineidlerpm", "idleenginerpm"}},
      {"Minimum operating RPM", "Engine", 100, 8000, 50, "RPM", {"minrpm", "rpmmin", "minimumrpm", "targetminrpm"}},
      {"Operating RPM", "Engine", 100, 12000, 50, "RPM", {"targetrpm", "operatingrpm", "enginetargetrpm"}},
      {"Torque coefficient", "Engine", 0.01, 10, 0.01, "x", {"torquecoeff", "torquecoefficient"}},
      {"Upshift RPM", "Engine", 100, 12000, 50, "RPM", {"upshiftrpm", "shiftuprpm"}},
      {"Clutch torque", "Transmission", 1, 100000, 10, "Nm", {"clutchtorque", "maxclutchtorque"}},
      {"Final-drive ratio", "Transmission", 0.05, 50, 0.01, ":1", {"finaldrive", "sprocketratio", "finaldriveratio"}},
      {"Gear-shift time", "Transmission", 0.01, 10, 0.01, "s", {"shifttime", "shiftupdelay", "gearshifttime"}},
      {"Steering ratio", "Transmission", 0.05, 50, 0.01, ":1", {"turnratio", "steeringratio"}},
      {"Drive sprocket diameter", "Mobility", 0.1, 3, 0.01, "m", {"sprocketdiameter", "drivesprocketdiameter"}},
      {"Ground clearance", "Mobility", 0.01, 2, 0.01, "m", {"clearance", "groundclearance"}},
      {"Idler diameter", "Mobility", 0.1, 3, 0.01, "m", {"idlerdiameter"}},
      {"Roadwheel diameter", "Mobility", 0.1, 3, 0.01, "m", {"wheeldiameter", "roadwheeldiameter"}},
      {"Track separation", "Mobility", 0.3, 8, 0.01, "m", {"trackspacing", "trackseparation"}},
      {"Track width", "Mobility", 0.05, 2.5, 0.01, "m", {"beltwidth", "trackwidth"}},
      {"Suspension damping", "Suspension", 0, 100000, 10, "", {"damper", "damping", "suspensiondamping"}},
      {"Suspension target angle", "Suspension", -60, 60, 0.5, "deg", {"restangle", "targetangle", "suspensionangle"}},
      {"Suspension travel", "Suspension", 0, 2, 0.01, "m", {"travel", "suspensiontravel"}},
      {"Torsion-bar diameter", "Suspension", 0.01, 0.5, 0.001, "m", {"bardiameter", "torsionbardiameter"}},
      {"Torsion-bar length", "Suspension", 0.05, 8, 0.01, "m", {"barlength", "torsionbarlength"}},
      {"External fuel capacity", "Fuel", 0, 20000, 1, "L", {"externalfuel", "externalfuelcapacity"}},
      {"Internal fuel capacity", "Fuel", 0, 20000, 1, "L", {"fuelcapacity", "internalfuel", "internalfuelcapacity"}},
      {"Crew efficiency", "Crew", 0.05, 25, 0.05, "x", {"baseefficiency"}},
  };
  return rows;
}

// The gear rows have no keys and stay out of the table: describe_blueprint_value picks them by the
// name of the enclosing list and appends the gear number to the label, hence the trailing space.
const Row kForwardGear{"Forward gear ", "Transmission", 0.05, 50, 0.01, ":1", {}};
const Row kReverseGear{"Reverse gear ", "Transmission", 0.05, 50, 0.01, ":1", {}};

// Maps each key spelling to its row. emplace keeps the first entry, so a spelling listed in two
// rows would belong to the earlier one.
const std::unordered_map<std::string_view, const Row*>& table_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Row*> out;
    for (const auto& row : value_table())
      for (auto key : row.keys) out.emplace(key, &row);
    return out;
  }();
  return index;
}

SprocketBlueprintValue value_of(const Row& row, std::string label, double number, std::string_view pointer) {
  SprocketBlueprintValue out;
  out.pointer = std::string(pointer);
  out.label = std::move(label);
  out.category = std::string(row.category);
  out.value = number;
  out.min = row.min;
  out.max = row.max;
  out.step = row.step;
  out.unit = std::string(row.unit);
  out.requiresReload = true;
  return out;
}

// A list position: an optional "+" and digits, below 2^64.
std::optional<std::uint64_t> list_position(std::string_view key) {
  if (key.starts_with('+')) key.remove_prefix(1);
  return text::parse_ascii_u64(key);
}

// n + 1 in decimal, also for the largest 64-bit n.
std::string one_based(std::uint64_t n) {
  // Adding 1 here would wrap round to 0, so 2^64 is written out.
  if (n == UINT64_MAX) return "18446744073709551616";
  return std::to_string(n + 1);
}

double number_of(const json::Json& v) {
  // Unsigned is asked first because is_number_integer() is also true for unsigned values; one
  // above 2^63 - 1 would turn negative through int64. Integers beyond 2^53 may be rounded in the
  // double.
  if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
  return v.get<double>();
}

// Walks the tree depth first. One pointer string serves the whole walk: each step appends "/" and
// the key, and resize(base) cuts it back before the next sibling, so a caller gets its pointer
// back unchanged. Only members and elements are described; a bare number as the whole document
// yields nothing.
void collect(const json::Json& value, std::string& pointer, std::vector<SprocketBlueprintValue>& out) {
  const std::size_t base = pointer.size();
  if (value.is_object()) {
    for (const auto& [key, member] : *value.get_ptr<const json::Json::object_t*>()) {
      pointer += '/';
      pointer += escape_pointer_token(key);
      if (member.is_number())
        if (auto described = describe_blueprint_value(key, number_of(member), pointer))
          out.push_back(std::move(*described));
      if (member.is_structured()) collect(member, pointer, out);
      pointer.resize(base);
    }
  } else if (value.is_array()) {
    std::size_t i = 0;
    for (const auto& element : value) {
      // Array elements use their zero-based index as the key, which is what leads the entries of a
      // gear list to their row.
      const std::string key = std::to_string(i++);
      pointer += '/';
      pointer += key;
      if (element.is_number())
        if (auto described = describe_blueprint_value(key, number_of(element), pointer))
          out.push_back(std::move(*described));
      if (element.is_structured()) collect(element, pointer, out);
      pointer.resize(base);
    }
  }
}

// Every object's members in byte order of their keys (the order the walk
// and the writer use). Keys are unique: the reader keeps a repeated name's
// last value.
void sort_members(json::Json& value) {
  if (value.is_object()) {
    // The members as the list they are (the map's own [] looks keys up).
    auto& table = static_cast<json::Json::object_t::Container&>(*value.get_ptr<json::Json::object_t*>());
    const bool sorted = std::is_sorted(table.begin(), table.end(),
                                       [](const auto& a, const auto& b) { return a.first < b.first; });
    if (!sorted) {
      std::vector<std::size_t> order(table.size());
      std::iota(order.begin(), order.end(), std::size_t{0});
      // Sorts positions instead of members, then moves each value once. For the keys b, a, c the
      // order becomes 1, 0, 2. The values are moved out of table, so it must not be read again
      // until the swap.
      std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return table[a].first < table[b].first; });
      json::Json::object_t::Container members;
      members.reserve(table.size());
      for (std::size_t i : order) members.emplace_back(table[i].first, std::move(table[i].second));
      table.swap(members);
    }
    for (auto& member : table) sort_members(member.second);
  } else if (value.is_array()) {
    for (auto& element : value) sort_members(element);
  }
}

// RFC 6901: the value `pointer` designates, or nothing.
json::Json* resolve_pointer(json::Json& document, std::string_view pointer) {
  // Takes one token per round and returns a pointer into the document, or null when a step does
  // not fit. The empty pointer is the document itself. "/a~1b/0" gives the tokens "a/b" and "0".
  json::Json* at = &document;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::string token;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '~') {
        token += raw[i];
        continue;
      }
      // Only "~0" and "~1" are escapes; a "~" at the end or before anything else makes the pointer
      // invalid.
      if (i + 1 >= raw.size() || (raw[i + 1] != '0' && raw[i + 1] != '1')) return nullptr;
      token += raw[i + 1] == '0' ? '~' : '/';
      ++i;
    }
    if (at->is_object()) {
      auto& table = *at->get_ptr<json::Json::object_t*>();
      // Needs the members in byte order of their keys, as sort_members leaves them; in an unsorted
      // object the search could miss a key that is there.
      auto it = std::lower_bound(table.begin(), table.end(), token,
                                 [](const auto& member, const std::string& key) { return member.first < key; });
      if (it == table.end() || it->first != token) return nullptr;
      at = &it->second;
    } else if (at->is_array()) {
      // An index is plain digits without a leading zero: "0" and "10" pass, "01", "+1" and an
      // empty token do not.
      if (token.empty() || (token.size() > 1 && token[0] == '0') || !text::is_ascii_digits(token)) return nullptr;
      auto index = text::parse_ascii_u64(token);
      if (!index || *index >= at->size()) return nullptr;
      at = &(*at)[static_cast<std::size_t>(*index)];
    } else {
      return nullptr;
    }
    // No further slash means this was the last token. A pointer ending in "/" has one more, empty
    // token, which in an object names the empty key.
    if (slash == std::string_view::npos) return at;
    pos = slash + 1;
  }
}

// Copies into a temporary file beside the backup and renames it, so a copy that breaks off never
// stands under the backup's name. On failure the temporary file is removed, and an error from that
// removal is ignored so that the first one is reported.
Status copy_current_bytes(const stdfs::path& file, const stdfs::path& backup) {
  const stdfs::path temporary = fs::unique_sibling(backup, "copy");
  std::error_code ec;
  stdfs::copy_file(file, temporary, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::rename(temporary, backup, ec);
  if (ec) {
    std::error_code ignored;
    stdfs::remove(temporary, ignored);
    return fail("Could not create safety backup: " + error_text(ec));
  }
  return ok();
}

Result<json::Json> read_and_parse(const stdfs::path& file) {
  auto bytes = fs::read_capped(file, kMaxBlueprintBytes);
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail(std::string(kUnsupportedFormat));
    return fail(fs::describe_read_error(file, bytes.error()));
  }
  return parse_blueprint(*bytes);
}

}  // namespace

json::Json to_json(const SprocketBlueprintValue& v) {
  json::Json out = json::Json::object();
  out["pointer"] = v.pointer;
  out["label"] = v.label;
  out["category"] = v.category;
  out["value"] = v.value;
  out["min"] = v.min;
  out["max"] = v.max;
  out["step"] = v.step;
  out["unit"] = v.unit;
  out["requiresReload"] = v.requiresReload;
  return out;
}

Result<SprocketValueUpdate> read_value_update(const json::Record& record) {
  SprocketValueUpdate out;
  KELVO_ASSIGN_OR_RETURN(out.pointer, record.req_string("pointer"));
  KELVO_ASSIGN_OR_RETURN(out.value, record.req_number("value"));
  return out;
}

// Makes spellings comparable: "Cannon_Length" and "cannon length" both become "cannonlength".
std::string normalize_blueprint_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '_' || c == '-' || c == ' ') continue;
    out += text::ascii_lower(c);
  }
  return out;
}

// Escapes a key for use in a pointer: "a/b~c" becomes "a~1b~0c". Without it, a slash in a key
// would read as a step down.
std::string escape_pointer_token(std::string_view key) {
  if (key.find_first_of("~/") == std::string_view::npos) return std::string(key);
  std::string out;
  out.reserve(key.size() + 2);
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Finds the row for a key and fills it in, or returns nothing for a key without one. A numeric key
// takes its meaning from the list around it: in "/gearbox/gearRatios/2" the list is "gearRatios",
// normalized "gearratios", and the label is "Forward gear 3". Other keys are looked up in the
// table. The number is not compared with the limits here, so a listing also shows values outside
// them.
std::optional<SprocketBlueprintValue> describe_blueprint_value(std::string_view key, double number,
                                                               std::string_view pointer) {
  const std::string normalized = normalize_blueprint_key(key);
  if (auto position = list_position(normalized)) {
    // The list's own key is the piece before the last.
    std::vector<std::string_view> pieces = text::split(pointer, "/");
    if (pieces.size() < 2) return std::nullopt;
    const std::string list = normalize_blueprint_key(pieces[pieces.size() - 2]);
    if (list == "forwardgearratios" || list == "forwardgears" || list == "gearratios")
      return value_of(kForwardGear, std::string(kForwardGear.label) + one_based(*position), number, pointer);
    if (list == "reversegearratios" || list == "reversegears")
      return value_of(kReverseGear, std::string(kReverseGear.label) + one_based(*position), number, pointer);
    return std::nullopt;
  }
  const auto& index = table_index();
  auto it = index.find(normalized);
  if (it == index.end()) return std::nullopt;
  // Keys such as "t0" count only inside segments: "/barrel/segments/0/t0" passes and "/armor/t0"
  // does not. Lower-casing the pointer makes "/Segments/" match too.
  if (it->second->segment && text::ascii_lower(pointer).find("/segments/") == std::string::npos) return std::nullopt;
  return value_of(*it->second, std::string(it->second->label), number, pointer);
}

void collect_blueprint_values(const json::Json& value, const std::string& pointer,
                              std::vector<SprocketBlueprintValue>& out) {
  std::string at = pointer;
  collect(value, at, out);
}

// Every parse failure gives the one unsupported-format sentence. The depth limit also bounds the
// recursion of sort_members and collect.
Result<json::Json> parse_blueprint(const std::string& bytes) {
  auto doc = json::parse(bytes, json::Limits{static_cast<std::size_t>(kMaxBlueprintBytes), kMaxBlueprintDepth});
  if (!doc.has_value()) return fail(std::string(kUnsupportedFormat));
  json::Json document = doc->root().to_json();
  sort_members(document);
  return document;
}

std::string serialize_blueprint(const json::Json& document) { return json::to_pretty(document); }

Result<LoadedBlueprint> load_blueprint(const AppHandle& app, std::string_view profile_id) {
  LoadedBlueprint out;
  KELVO_ASSIGN_OR_RETURN(out.path, resolve_blueprint_path(app, profile_id));
  KELVO_ASSIGN_OR_RETURN(out.document, read_and_parse(out.path));
  return out;
}

Result<std::vector<SprocketBlueprintValue>> inspect_sprocket_blueprint(const AppHandle& app,
                                                                       std::string_view profile_id) {
  KELVO_ASSIGN_OR_RETURN(auto blueprint, load_blueprint(app, profile_id));
  std::vector<SprocketBlueprintValue> values;
  collect_blueprint_values(blueprint.document, "", values);
  // Groups by category, then by label; the pointer settles equal labels, such as two guns that
  // both have a caliber.
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) {
    if (a.category != b.category) return a.category < b.category;
    if (a.label != b.label) return a.label < b.label;
    return a.pointer < b.pointer;
  });
  // unique drops only neighbours. Equal pointers have equal categories and labels, so the sort has
  // put them side by side.
  auto last = std::unique(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.pointer == b.pointer; });
  values.erase(last, values.end());
  return values;
}

stdfs::path blueprint_backup_path(const stdfs::path& file, std::uint64_t seconds) {
  stdfs::path out = file;
  // Replaces the extension: "Tank.blueprint" at 1700000000 gives
  // "Tank.blueprint.kelvo-backup-1700000000".
  out.replace_extension("blueprint.kelvo-backup-" + std::to_string(seconds));
  return out;
}

// Reads the file anew, so pointers from an earlier listing are resolved against what it holds now.
Status update_blueprint_file(const stdfs::path& file, const std::vector<SprocketValueUpdate>& updates) {
  KELVO_ASSIGN_OR_RETURN(auto document, read_and_parse(file));
  for (const auto& update : updates) {
    json::Json* target = resolve_pointer(document, update.pointer);
    if (target == nullptr) return fail("A blueprint field changed before it could be saved.");
    const auto slash = update.pointer.rfind('/');
    // An empty pointer gives an empty key, which has no row, so the document as a whole cannot be
    // replaced.
    std::string key = slash == std::string::npos ? std::string() : update.pointer.substr(slash + 1);
    // "~1" must go first: "~01" stands for "~1", and undoing "~0" first would turn it into "/".
    key = text::replace_all(text::replace_all(std::move(key), "~1", "/"), "~0", "~");
    auto row = describe_blueprint_value(key, update.value, update.pointer);
    if (!row) return fail("Kelvo refused to edit an unsupported blueprint field.");
    // Both limits are allowed: a caliber of 500 passes, 500.1 does not. NaN compares false with
    // everything and would slip past the two comparisons, hence isfinite. The step is not
    // enforced.
    if (!std::isfinite(update.value) || update.value < row->min || update.value > row->max)
      return fail(row->label + " is outside the safe range.");
    *target = json::Json(update.value);
  }
  // The backup comes before the write, and if it fails the blueprint is left as it was.
  KELVO_TRY(copy_current_bytes(file, blueprint_backup_path(file, platform::unix_time_now())));
  if (auto written = fs::write_atomic(file, serialize_blueprint(document)); !written.has_value())
    return fail("Could not save blueprint: " + written.error().message);
  return ok();
}

Status update_sprocket_blueprint_values(const AppHandle& app, std::string_view profile_id,
                                        const std::vector<SprocketValueUpdate>& updates) {
  KELVO_ASSIGN_OR_RETURN(auto file, resolve_blueprint_path(app, profile_id));
  return update_blueprint_file(file, updates);
}

}  // namespace kelvo::sprocket
