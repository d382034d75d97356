// The cannons of a blueprint: which objects are cannon parts and crew seats,
// how parts join into one weapon (shared identifiers, directly or through
// cannon instances), the weapon's name, operator, linkage and fields, and the
// limit on how many parts a blueprint may hold.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "sprocket/values.hpp"
#include "sprocket/weapons.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::sprocket {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A refused blueprint is reported here and then goes on as an empty list, so the caller's own
// checks still run. The text itself must parse, since the result is dereferenced without a further
// check.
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

// The order of the fields is kept, so the tests that compare this list also check how the fields
// are sorted.
std::vector<std::string> fields_of(const SprocketWeapon& weapon) {
  std::vector<std::string> out;
  for (const auto& f : weapon.fields) out.push_back(f.category + " " + f.label + " @ " + f.pointer);
  return out;
}

// The type makes the mount itself a cannon part, so the caliber inside "barrel" becomes a field of
// the mount and not a second weapon, and the inner name does not replace "Main". Crew and engine
// numbers inside the mount are left out. Without an identifier, the weapon's id is the pointer of
// its part.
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
  // The shared text lacks its last brace so that the instance list can be appended to it in the
  // next check.
  EXPECT_EQ(weapons_of(apart + "}").size(), 2u);
  // The chain runs over both instances: P1 is listed by the first, which refers to X; X is the
  // second one's own identifier, and that one lists P2. Neither instance alone joins the two
  // parts.
  EXPECT_EQ(weapons_of(apart + R"(, "i": [{"cannonBlueprintVuid": "X", "weaponIds": ["P1"]},
                                          {"vuid": "X", "cannonInstanceBlueprintVuid": 1, "gunIds": ["P2"]}]})")
                .size(),
            1u);
  // Placeholders are no references, while an own id counts whatever its
  // text; a string 42 and a number 42 are one text.
  auto weapons = weapons_of(R"({"a": {"id": "0", "caliber": 5}, "b": {"cannonId": "0", "gunIds": ["-1", "NONE", "null"],
      "caliber": 6}, "c": {"id": 42, "caliber": 7}, "d": {"gunId": " 42 ", "caliber": 8}})");
  // Four parts give three weapons. The reference "0" in b does not reach the id "0" of a, while "
  // 42 " in d is trimmed and reaches the number 42 in c.
  EXPECT_THAT(names_of(weapons), ElementsAre("Cannon 1", "Cannon 2", "Cannon 3"));
  EXPECT_EQ(weapons[2].id, "42");
  // The calibers of c and d, now in one weapon.
  EXPECT_EQ(weapons[2].fields.size(), 2u);
}

// In the first weapon "Main 75mm" beats the generic "Gun"; in the second both names are generic
// and the shorter one stays. The third has no name and gets its number from its place among all
// weapons, named ones included, hence "Cannon 3". The result is then sorted by name, which puts it
// first.
TEST(SprocketCannons, TheBestNameWinsAndUnnamedWeaponsAreNumberedInTheOrderFound) {
  EXPECT_THAT(names_of(weapons_of(R"({"a": [{"id": 1, "caliber": 5, "name": "Gun"}, {"gunId": 1, "caliber": 6,
      "name": "Main 75mm"}], "b": [{"id": 2, "caliber": 5, "name": "Cannon"}, {"gunId": 2, "caliber": 6, "label": "Gun"}],
      "c": [{"caliber": 5}]})")),
              ElementsAre("Cannon 3", "Gun", "Main 75mm"));
  // A name is inherited from the enclosing object.
  EXPECT_THAT(names_of(weapons_of(R"({"turret": {"name": "Turret A", "gun": {"caliber": 5}}})")),
              ElementsAre("Turret A"));
}

// The first seat is linked because it operates B1, the id of the part, and that shared identifier
// becomes the linkage. The second seat refers to Z9, which no part carries, so it adds neither a
// name nor a field.
TEST(SprocketCannons, ALinkedCrewSeatOperatesTheWeaponWithItsEfficiencyAsAField) {
  const std::string text = R"({"parts": [{"id": "B1", "caliber": 75, "loadTime": 4, "sightZoom": 3}],
      "seats": [{"type": "CrewSeat", "name": "Loader", "baseEfficiency": 1.5, "operatedBehaviours": ["B1"]},
                {"baseEfficiency": 1.0, "OperatedBehaviours": ["Z9"], "id": "S2"}]})";
  auto weapons = weapons_of(text);
  ASSERT_EQ(weapons.size(), 1u);
  EXPECT_EQ(weapons[0].operatorName, "Loader");
  EXPECT_EQ(weapons[0].linkageId, "B1");
  // The fields run by category and then by label, so the seat's number comes first although the
  // seat follows the part in the document.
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
  // 30 lies above the maximum of 25. The editor finds the field by its pointer and calls it "Crew
  // efficiency", so the weapon's own label for the same number does not appear in the message.
  auto r = update_blueprint_file(file, {{op.pointer, 30}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Crew efficiency is outside the safe range.");

  // A seat without a name is told by its id.
  auto unnamed = weapons_of(R"({"g": {"id": "G", "caliber": 5}, "s": {"baseEfficiency": 1, "operatedBehaviours": ["G"],
      "vuid": "S7"}})");
  // This seat has no type either: the efficiency together with the operated behaviours is enough
  // to recognise it.
  EXPECT_EQ(unnamed[0].operatorName, "Crew seat S7");
}

TEST(SprocketCannons, NothingRecognisedIsAnEmptyListAndTooManyPartsAreRefused) {
  EXPECT_THAT(weapons_of(R"({"hull": {"cylinders": 8}})"), IsEmpty());
  std::string many = "[";
  // The loop includes 10000, so it writes 10,001 parts, one more than the limit.
  for (int i = 0; i <= 10000; ++i) many += std::string(i ? "," : "") + "{\"caliber\": 5}";
  many += "]";
  auto doc = parse_blueprint(many);
  ASSERT_TRUE(doc.has_value());
  auto refused = inspect_blueprint_weapons(*doc);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "This blueprint format cannot be edited safely by this Kelvo version.");
  // Cutting at the last comma removes the last part and the closing bracket with it, so the
  // bracket is added again. The 10,000 parts left are accepted, and as they share no identifier
  // each one is a weapon.
  many.erase(many.rfind(','));
  many += "]";
  EXPECT_EQ(inspect_blueprint_weapons(*parse_blueprint(many))->size(), 10000u);
}

}  // namespace
}  // namespace kelvo::sprocket

namespace kelvo::sprocket {
namespace {

// The grouping as first described, comparing every part with every other one
// and passing over the instances until nothing is added, on random flat
// blueprints: the indexed grouping must give the same weapons.
using Texts = std::set<std::string>;
// One shape serves parts, instances and seats: "ids" holds an object's own identifiers, "refs"
// those it points to. Instances leave the name and the pointer empty.
struct Flat {
  Texts ids, refs;
  std::string name;
  std::string pointer;
};

// An empty set meets nothing, so a part without identifiers and references stays a weapon of its
// own.
bool meet(const Texts& a, const Texts& b) {
  for (const auto& t : a)
    if (b.count(t)) return true;
  return false;
}
Texts joined(const Texts& a, const Texts& b) {
  Texts out = a;
  out.insert(b.begin(), b.end());
  return out;
}
// The direction does not matter: two objects also touch when both refer to the same third
// identifier, or when they carry the same id.
bool touch(const Flat& a, const Flat& b) { return meet(joined(a.ids, a.refs), joined(b.ids, b.refs)); }
// Adds the texts of every instance that shares one with the set, until a whole pass adds nothing.
// One pass is not enough: with {P1} and the instances (X, P2), (X, P1) in that order, the first
// pass adds X, the second P2, and the third ends the loop. It does end, because the set only grows
// and the instances hold finitely many texts.
Texts expand(Texts set, const std::vector<Flat>& instances) {
  for (bool added = true; added;) {
    added = false;
    for (const auto& i : instances) {
      if (!meet(i.ids, set) && !meet(i.refs, set)) continue;
      // The insertion must stand left of "||". With "added" first, the short circuit would skip
      // every insertion after the first new text.
      for (const auto& t : joined(i.ids, i.refs)) added = set.insert(t).second || added;
    }
  }
  return set;
}
// The name is normalised first, so "Unnamed part" becomes "unnamedpart" and counts as generic, as
// an empty name does.
bool generic(const std::string& n) {
  const auto k = normalize_blueprint_key(n);
  return k.empty() || k.starts_with("unnamed") || k == "gun" || k == "cannon" || k == "breech";
}

// Builds the JSON of the weapons straight from the flat lists, with each field reduced to its
// pointer. The first part not yet grouped starts a group, which then collects everything it
// reaches.
json::Json quadratic_weapons(const std::vector<Flat>& parts, const std::vector<Flat>& instances,
                             const std::vector<Flat>& seats) {
  std::vector<bool> grouped(parts.size());
  std::vector<json::Json> weapons;
  int number = 0;
  for (std::size_t s = 0; s < parts.size(); ++s) {
    if (grouped[s]) continue;
    grouped[s] = true;
    std::vector<std::size_t> group{s};
    // The group grows while it is walked, so parts that were pulled in pull in others in turn. An
    // index is used because push_back may move the elements.
    for (std::size_t at = 0; at < group.size(); ++at) {
      const Flat& z = parts[group[at]];
      const Texts e = expand(joined(z.ids, z.refs), instances);
      for (std::size_t c = 0; c < parts.size(); ++c)
        if (!grouped[c] && (touch(z, parts[c]) || meet(parts[c].ids, e) || meet(parts[c].refs, e))) {
          grouped[c] = true;
          group.push_back(c);
        }
    }
    ++number;
    Texts u, m;
    for (auto p : group) u.insert(parts[p].ids.begin(), parts[p].ids.end()), m.insert(parts[p].refs.begin(), parts[p].refs.end());
    // Expanded once more for the whole group, since a seat may refer to an identifier that only an
    // instance connects with it.
    const Texts r = expand(joined(u, m), instances);
    std::vector<std::size_t> linked;
    // A seat is linked if it operates something in the expanded set, or if any of its texts, its
    // own id included, is also a text of a part in the group.
    for (std::size_t t = 0; t < seats.size(); ++t) {
      bool link = meet(seats[t].refs, r);
      for (auto p : group) link = link || touch(seats[t], parts[p]);
      if (link) linked.push_back(t);
    }
    json::Json fields = json::Json::array();
    for (auto t : linked) fields.push_back(seats[t].pointer + "/baseEfficiency");
    for (auto p : group) fields.push_back(parts[p].pointer + "/caliber");
    // A telling name beats a generic one, and between two of the same kind the shorter wins, so
    // "Coax" replaces "Main 75mm". With equal lengths the name found first stays. The test for an
    // empty name must come first, as the others dereference it.
    std::optional<std::string> name;
    for (auto p : group) {
      const auto& n = parts[p].name;
      if (!name || (generic(*name) && !generic(n)) || (generic(*name) == generic(n) && n.size() < name->size())) name = n;
    }
    // The id is the smallest identifier in text order, where "T10" comes before "T2".
    json::Json w = {{"id", u.empty() ? parts[group[0]].pointer : *u.begin()},
                    {"name", *name},
                    {"operatorName", linked.empty() ? json::Json(nullptr) : json::Json(seats[linked[0]].name)},
                    {"linkageId", nullptr},
                    {"fields", fields}};
    // The linkage may come from a later seat than the operator: a seat linked only through its own
    // id shares no reference with the weapon and is passed over.
    for (auto t : linked) {
      Texts common;
      for (const auto& x : seats[t].refs)
        if (r.count(x)) common.insert(x);
      if (!common.empty()) {
        w["linkageId"] = *common.begin();
        break;
      }
    }
    weapons.push_back(w);
  }
  // Names repeat often here, so the sort must be stable: weapons of the same name keep the order
  // in which they were found.
  std::stable_sort(weapons.begin(), weapons.end(), [](const auto& a, const auto& b) { return a["name"] < b["name"]; });
  return json::Json(weapons);
}

TEST(SprocketCannons, TheIndexedGroupingGivesTheWeaponsOfTheQuadraticOne) {
  std::mt19937 random(20261227);
  // The generator yields the same numbers with every standard library. The standard distributions
  // need not, so a plain remainder is taken.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::vector<std::string> names = {"Gun", "Cannon", "Main 75mm", "Coax", "Unnamed part", "Long barrel", "Breech"};
  for (int round = 0; round < 300; ++round) {
    // Only twelve different texts exist, T0 to T11, so shared identifiers and chains over
    // instances come up often.
    auto text = [&] { return "T" + std::to_string(pick(12)); };
    auto texts = [&](int most) {
      Texts out;
      for (int k = pick(most + 1); k > 0; --k) out.insert(text());
      return out;
    };
    auto list = [](const Texts& t) { return json::Json(std::vector<std::string>(t.begin(), t.end())); };
    std::vector<Flat> parts(1 + pick(10)), instances(pick(5)), seats(pick(4));
    json::Json doc = {{"instances", json::Json::array()}, {"parts", json::Json::array()}, {"seats", json::Json::array()}};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto& p = parts[i];
      p.pointer = "/parts/" + std::to_string(i);
      p.name = names[pick(static_cast<int>(names.size()))];
      p.refs = texts(2);
      json::Json o = {{"caliber", 75}, {"name", p.name}, {"gunIds", list(p.refs)}};
      // About a third of the parts get no id, which covers weapons named by their pointer.
      if (pick(3) > 0) {
        p.ids = {text()};
        o["id"] = *p.ids.begin();
      }
      doc["parts"].push_back(o);
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
      auto& n = instances[i];
      n.ids = {text()};
      n.refs = texts(3);
      const std::string target = text();
      n.refs.insert(target);
      // The target is also in the reference list, so the flat model and the document hold the same
      // texts; a change to one must be made in the other.
      doc["instances"].push_back({{"cannonBlueprintVuid", target}, {"vuid", *n.ids.begin()}, {"weaponIds", list(n.refs)}});
    }
    for (std::size_t i = 0; i < seats.size(); ++i) {
      auto& s = seats[i];
      s.pointer = "/seats/" + std::to_string(i);
      s.name = "Seat " + std::to_string(i);
      s.ids = {text()};
      s.refs = texts(2);
      doc["seats"].push_back(
          {{"type", "CrewSeat"}, {"name", s.name}, {"baseEfficiency", 1}, {"id", *s.ids.begin()}, {"operatedBehaviours", list(s.refs)}});
    }
    // Goes through the text, so the document is read the way a blueprint file would be.
    auto parsed = parse_blueprint(doc.dump());
    ASSERT_TRUE(parsed.has_value());
    auto got = inspect_blueprint_weapons(*parsed);
    ASSERT_TRUE(got.has_value());
    json::Json actual = json::Json::array();
    // The flat model knows no labels, values or ranges, so each field is cut down to its pointer
    // before the comparison.
    for (const auto& w : *got) {
      auto j = to_json(w);
      json::Json pointers = json::Json::array();
      for (const auto& f : j["fields"]) pointers.push_back(f["pointer"]);
      j["fields"] = pointers;
      actual.push_back(j);
    }
    ASSERT_EQ(actual, quadratic_weapons(parts, instances, seats)) << doc.dump();
  }
}

}  // namespace
}  // namespace kelvo::sprocket
