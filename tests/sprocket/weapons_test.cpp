// The cannons of a blueprint: which objects are cannon parts and crew seats,
// how parts join into one weapon (shared identifiers, directly or through
// cannon instances), the weapon's name, operator, linkage and fields, and the
// limit on how many parts a blueprint may hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sprocket/values.hpp"
#include "sprocket/weapons.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::sprocket {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<SprocketWeapon> weapons_of(const std::string& text) {
  auto doc = parse_blueprint(text);
  EXPECT_TRUE(doc.has_value());
  auto weapons = inspect_blueprint_weapons(*doc);
  EXPECT_TRUE(weapons.has_value()) << weapons.error().message;
  return weapons.value_or(std::vector<SprocketWeapon>{});
}

std::vector<std::string> names_of(const std::vector<SprocketWeapon>& weapons) {
  std::vector<std::string> out;
  for (const auto& w : weapons) out.push_back(w.name);
  return out;
}

std::vector<std::string> fields_of(const SprocketWeapon& weapon) {
  std::vector<std::string> out;
  for (const auto& f : weapon.fields) out.push_back(f.category + " " + f.label + " @ " + f.pointer);
  return out;
}

TEST(SprocketCannons, ACannonTypedMountOwnsTheNumbersOfTheObjectsInsideIt) {
  auto weapons = weapons_of(R"({"parts": [{"Type": "Cannon_Mount", "name": "Main",
      "barrel": {"caliber": 75, "name": "inner"}, "crew": {"baseEfficiency": 2}, "engine": {"cylinders": 8}}]})");
  ASSERT_EQ(weapons.size(), 1u);
  EXPECT_EQ(weapons[0].name, "Main");
  EXPECT_EQ(weapons[0].id, "/parts/0");
  EXPECT_THAT(fields_of(weapons[0]), ElementsAre("Weapon Cannon caliber @ /parts/0/barrel/caliber"));
  EXPECT_EQ(weapons[0].operatorName, std::nullopt);
  EXPECT_EQ(weapons[0].linkageId, std::nullopt);
}

TEST(SprocketCannons, PartsJoinThroughSharedIdentifiersOrCannonInstances) {
  // Direct: an id and a reference list holding it.
  EXPECT_EQ(weapons_of(R"({"a": {"id": "B1", "caliber": 75}, "b": {"barrelVuids": ["B1"], "loadTime": 5}})").size(), 1u);
  // Through an instance that refers to both; without it they stay apart.
  const std::string apart = R"({"a": {"id": "P1", "caliber": 75}, "b": {"id": "P2", "fireRate": 600})";
  EXPECT_EQ(weapons_of(apart + "}").size(), 2u);
  EXPECT_EQ(weapons_of(apart + R"(, "i": [{"cannonBlueprintVuid": "X", "weaponIds": ["P1"]},
                                          {"vuid": "X", "cannonInstanceBlueprintVuid": 1, "gunIds": ["P2"]}]})")
                .size(),
            1u);
  // Placeholders are no references, while an own id counts whatever its
  // text; a string 42 and a number 42 are one text.
  auto weapons = weapons_of(R"({"a": {"id": "0", "caliber": 5}, "b": {"cannonId": "0", "gunIds": ["-1", "NONE", "null"],
      "caliber": 6}, "c": {"id": 42, "caliber": 7}, "d": {"gunId": " 42 ", "caliber": 8}})");
  EXPECT_THAT(names_of(weapons), ElementsAre("Cannon 1", "Cannon 2", "Cannon 3"));
  EXPECT_EQ(weapons[2].id, "42");
  EXPECT_EQ(weapons[2].fields.size(), 2u);
}

TEST(SprocketCannons, TheBestNameWinsAndUnnamedWeaponsAreNumberedInTheOrderFound) {
  EXPECT_THAT(names_of(weapons_of(R"({"a": [{"id": 1, "caliber": 5, "name": "Gun"}, {"gunId": 1, "caliber": 6,
      "name": "Main 75mm"}], "b": [{"id": 2, "caliber": 5, "name": "Cannon"}, {"gunId": 2, "caliber": 6, "label": "Gun"}],
      "c": [{"caliber": 5}]})")),
              ElementsAre("Cannon 3", "Gun", "Main 75mm"));
  // A name is inherited from the enclosing object.
  EXPECT_THAT(names_of(weapons_of(R"({"turret": {"name": "Turret A", "gun": {"caliber": 5}}})")),
              ElementsAre("Turret A"));
}

TEST(SprocketCannons, ALinkedCrewSeatOperatesTheWeaponWithItsEfficiencyAsAField) {
  const std::string text = R"({"parts": [{"id": "B1", "caliber": 75, "loadTime": 4, "sightZoom": 3}],
      "seats": [{"type": "CrewSeat", "name": "Loader", "baseEfficiency": 1.5, "operatedBehaviours": ["B1"]},
                {"baseEfficiency": 1.0, "OperatedBehaviours": ["Z9"], "id": "S2"}]})";
  auto weapons = weapons_of(text);
  ASSERT_EQ(weapons.size(), 1u);
  EXPECT_EQ(weapons[0].operatorName, "Loader");
  EXPECT_EQ(weapons[0].linkageId, "B1");
  EXPECT_THAT(fields_of(weapons[0]),
              ElementsAre("Operator Reload / firing-speed multiplier @ /seats/0/baseEfficiency",
                          "Optics Sight zoom @ /parts/0/sightZoom", "Weapon Cannon caliber @ /parts/0/caliber",
                          "Weapon Reload / cycle time @ /parts/0/loadTime"));
  const auto& op = weapons[0].fields[0];
  EXPECT_EQ(op.value, 1.5);
  EXPECT_EQ(op.min, 0.05);
  EXPECT_EQ(op.max, 25);
  EXPECT_EQ(to_json(weapons[0])["fields"][0]["category"], "Operator");

  // The field's pointer is the seat's own: the editor refuses 30 there.
  kelvo::testing::TempDir dir;
  const auto file = dir.write("T.blueprint", text);
  auto r = update_blueprint_file(file, {{op.pointer, 30}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Crew efficiency is outside the safe range.");

  // A seat without a name is told by its id.
  auto unnamed = weapons_of(R"({"g": {"id": "G", "caliber": 5}, "s": {"baseEfficiency": 1, "operatedBehaviours": ["G"],
      "vuid": "S7"}})");
  EXPECT_EQ(unnamed[0].operatorName, "Crew seat S7");
}

TEST(SprocketCannons, NothingRecognisedIsAnEmptyListAndTooManyPartsAreRefused) {
  EXPECT_THAT(weapons_of(R"({"hull": {"cylinders": 8}})"), IsEmpty());
  std::string many = "[";
  for (int i = 0; i <= 10000; ++i) many += std::string(i ? "," : "") + "{\"caliber\": 5}";
  many += "]";
  auto doc = parse_blueprint(many);
  ASSERT_TRUE(doc.has_value());
  auto refused = inspect_blueprint_weapons(*doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "This blueprint format cannot be edited safely by this Kelvo version.");
  many.erase(many.rfind(','));
  many += "]";
  EXPECT_EQ(inspect_blueprint_weapons(*parse_blueprint(many))->size(), 10000u);
}

}  // namespace
}  // namespace kelvo::sprocket
