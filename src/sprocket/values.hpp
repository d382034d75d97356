#pragma once
// The numbers of a Sprocket blueprint that the launcher can show and change.
//
// A blueprint is one JSON document the game writes. The launcher reads it
// whole as plain JSON and interprets only numbers whose member key, once
// normalised (ASCII lower case, "_", "-" and spaces removed), is a key of the
// one value table below (values.cpp): the table gives the number's label,
// category, safe range, step and unit. List elements of a gear list
// ("forwardGearRatios": [3.1, 1.9]) are "Forward gear 1", "Forward gear 2";
// the segment keys "l", "length", "t0", "t1" count only below a "/segments/"
// pointer. Each value carries its JSON Pointer, members visited in byte
// order of their keys:
//
//   {"pointer": "/vehicle/engine/cylinders", "label": "Cylinder count", "category": "Engine",
//    "value": 8.0, "min": 1.0, "max": 32.0, "step": 1.0, "unit": "", "requiresReload": true}
//
// An edit re-reads the file, checks every update (the pointer must still
// resolve, its key must be a table key there, the value finite and within
// the range), keeps a safety copy of the file's current bytes beside it
// (Tiger.blueprint.kelvo-backup-<seconds>) and writes the edited document
// over the blueprint atomically, pretty-printed with two spaces and members
// in byte order: integers stay integers, other numbers are written as the
// shortest text that reads back the same, always with a fraction or exponent
// (an edited 8 becomes 8.0).
//
// A document that is not one JSON value, nests deeper than 128 levels or is
// larger than 256 MiB is refused with "This blueprint format cannot be
// edited safely by this Kelvo version."

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::sprocket {

inline constexpr std::string_view kUnsupportedFormat =
    "This blueprint format cannot be edited safely by this Kelvo version.";
inline constexpr std::size_t kMaxBlueprintDepth = 128;
inline constexpr std::uint64_t kMaxBlueprintBytes = 268435456;  // 256 MiB

struct SprocketBlueprintValue {
  std::string pointer;
  std::string label;
  std::string category;
  double value = 0;
  double min = 0;
  double max = 0;
  double step = 0;
  std::string unit;
  bool requiresReload = true;
};
json::Json to_json(const SprocketBlueprintValue& value);

struct SprocketValueUpdate {
  std::string pointer;
  double value = 0;
};
// {"pointer": text, "value": number}; other members are ignored.
Result<SprocketValueUpdate> read_value_update(const json::Record& record);

// ASCII letters lower-cased; "_", "-" and " " removed.
std::string normalize_blueprint_key(std::string_view key);
// "~" as "~0", then "/" as "~1".
std::string escape_pointer_token(std::string_view key);
// The table's value for a number under `key` at `pointer`, or nothing.
std::optional<SprocketBlueprintValue> describe_blueprint_value(std::string_view key, double number,
                                                               std::string_view pointer);
// Appends the values of every interpretable number inside `value`, whose own
// pointer is `pointer`, in walk order.
void collect_blueprint_values(const json::Json& value, const std::string& pointer,
                              std::vector<SprocketBlueprintValue>& out);

// A parsed blueprint: its canonical file and its document, every object's
// members in byte order of their keys.
struct LoadedBlueprint {
  std::filesystem::path path;
  json::Json document;
};
// Parses a blueprint's bytes (see the top of this file for the refusal).
Result<json::Json> parse_blueprint(const std::string& bytes);
// The document as the editor writes it.
std::string serialize_blueprint(const json::Json& document);
// Resolves the profile id, reads and parses the file.
Result<LoadedBlueprint> load_blueprint(const AppHandle& app, std::string_view profile_id);

// Sorted by category, label and pointer (bytes), repeated pointers dropped.
Result<std::vector<SprocketBlueprintValue>> inspect_sprocket_blueprint(const AppHandle& app,
                                                                       std::string_view profile_id);
// Errors: the load's, "A blueprint field changed before it could be saved.",
// "Kelvo refused to edit an unsupported blueprint field.", "<label> is
// outside the safe range.", "Could not create safety backup: …", "Could not
// save blueprint: …". Nothing is written unless every update passed.
Status update_sprocket_blueprint_values(const AppHandle& app, std::string_view profile_id,
                                        const std::vector<SprocketValueUpdate>& updates);
// The same on a blueprint file already resolved.
Status update_blueprint_file(const std::filesystem::path& file, const std::vector<SprocketValueUpdate>& updates);

// The safety copy's path: Tiger.blueprint -> Tiger.blueprint.kelvo-backup-<seconds>.
std::filesystem::path blueprint_backup_path(const std::filesystem::path& file, std::uint64_t seconds);

}  // namespace kelvo::sprocket
