#pragma once
// The cannons of a Sprocket blueprint, recognised by the shape of its JSON
// rather than fixed paths: cannon parts are objects with a cannon key
// ("caliber", "loadTime", "fireRate", …) or a cannon-like "type"; crew seats
// have a "crewseat" type or both "baseEfficiency" and "operatedBehaviours";
// cannon-instance objects ("cannonBlueprintVuid") tie identifiers together.
// Parts that share an identifier, directly or through instances, are one
// weapon; the crew seats that refer to its identifiers operate it, and the
// first seat's base efficiency is shown as the weapon's
// "Reload / firing-speed multiplier".
//
//   {"id": "B1", "name": "Main 75mm", "operatorName": "Loader", "linkageId": "B1",
//    "fields": [ {"pointer": "/parts/0/caliber", "label": "Cannon caliber", …}, … ]}
//
// Grouping goes through indexes from each identifier to the parts, seats and
// instances that carry it, so a blueprint of many cannons stays linear in
// its size. A blueprint with more than 10,000 cannon parts or cannon
// instances is refused like one nested too deeply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "sprocket/values.hpp"

namespace kelvo::sprocket {

inline constexpr std::size_t kMaxCannonNodes = 10000;

struct SprocketWeapon {
  std::string id;
  std::string name;
  std::optional<std::string> operatorName;
  std::optional<std::string> linkageId;
  std::vector<SprocketBlueprintValue> fields;
};
json::Json to_json(const SprocketWeapon& weapon);

// The weapons of a parsed blueprint (members in byte order, as
// parse_blueprint gives it), sorted by name (bytes, stable).
Result<std::vector<SprocketWeapon>> inspect_blueprint_weapons(const json::Json& document);
// The command: the blueprint of `profile_id`, loaded as the value editor loads it.
Result<std::vector<SprocketWeapon>> inspect_sprocket_weapons(const AppHandle& app, std::string_view profile_id);

// The pieces, for tests.
std::optional<std::string> blueprint_id_text(const json::Json& value);
bool is_reference_key(std::string_view normalized_key);

}  // namespace kelvo::sprocket
