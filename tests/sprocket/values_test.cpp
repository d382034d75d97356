// The numbers of a blueprint the launcher shows and edits: which keys the
// value table covers where, the pointers they carry, the refusal of what
// cannot be edited safely, and the edit itself (checks, the safety copy, the
// rewritten layout), on small synthetic blueprint documents.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sprocket/values.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::sprocket {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// label @ pointer for every value of a document, in walk order.
std::vector<std::string> walked(const std::string& text) {
  // The text must parse: a failed expectation does not stop this helper, and the walk below
  // dereferences the result.
  auto doc = parse_blueprint(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().message;
  std::vector<SprocketBlueprintValue> values;
  // The empty pointer stands for the document root, so every collected pointer starts with "/" and
  // a top-level key.
  collect_blueprint_values(*doc, "", values);
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(v.label + " @ " + v.pointer);
  return out;
}

// Case, underscores, hyphens and spaces are dropped before a key is compared, but the pointer
// keeps the spelling of the document. "CannonCaliber" becomes "cannoncaliber", which only contains
// a table key, so the 90 below "c" is missing from the result.
TEST(SprocketValueTable, KeysAreComparedNormalisedAndWhole) {
  EXPECT_EQ(normalize_blueprint_key("Bore_Diameter"), "borediameter");
  EXPECT_EQ(normalize_blueprint_key("bore-diameter"), "borediameter");
  EXPECT_EQ(normalize_blueprint_key("Bore Diameter"), "borediameter");
  EXPECT_THAT(walked(R"({"a": {"Bore Diameter": 75}, "b": {"bore_diameter": 88}, "c": {"CannonCaliber": 90}})"),
              ElementsAre("Cannon caliber @ /a/Bore Diameter", "Cannon caliber @ /b/bore_diameter"));
  // The caller supplies the value and the pointer; the label, category, range and step come from
  // the table by key alone.
  auto v = describe_blueprint_value("Cylinders", 8, "/engine/Cylinders");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(to_json(*v), json::Json::parse(R"({"pointer": "/engine/Cylinders", "label": "Cylinder count",
    "category": "Engine", "value": 8.0, "min": 1.0, "max": 32.0, "step": 1.0, "unit": "", "requiresReload": true})"));
}

// "t0" and "l" at the top level give nothing, while the same keys below a segment list do. The
// name of that list is normalised too, so "SEGMENTS" counts. Values come in byte order of their
// keys and not as written: t0, t1, L, length are walked as L, length, t0, t1, because capitals
// sort before small letters.
TEST(SprocketValueTable, SegmentKeysCountOnlyBelowSegments) {
  EXPECT_THAT(walked(R"({"t0": 3, "l": 4, "Hull": {"Segments": [{"t0": 12, "t1": 8, "L": 500, "length": 20}]},
                         "Turret": {"SEGMENTS": [{"t1": 2}]}})"),
              ElementsAre("Barrel segment length @ /Hull/Segments/0/L", "Barrel segment length @ /Hull/Segments/0/length",
                          "Segment start thickness @ /Hull/Segments/0/t0", "Segment end thickness @ /Hull/Segments/0/t1",
                          "Segment end thickness @ /Turret/SEGMENTS/0/t1"));
}

// The label is the position plus one, so element 0 is gear 1. An object with digit keys, as in
// byName/forwardGears, is read like a list, and "gearRatios" counts as forward gears. A bare
// "ratios" is not recognised, so its 1.0 is left out.
TEST(SprocketValueTable, GearListsNumberTheirElementsFromOne) {
  EXPECT_THAT(walked(R"({"gearbox": {"ForwardGearRatios": [3.1, 1.9], "gearRatios": [2.5], "ratios": [1.0],
                                     "reverse_gears": [4.0], "byName": {"forwardGears": {"0": 7.5}}}})"),
              ElementsAre("Forward gear 1 @ /gearbox/ForwardGearRatios/0", "Forward gear 2 @ /gearbox/ForwardGearRatios/1",
                          "Forward gear 1 @ /gearbox/byName/forwardGears/0", "Forward gear 1 @ /gearbox/gearRatios/0",
                          "Reverse gear 1 @ /gearbox/reverse_gears/0"));
  // A digit key is a list position and never a named row.
  EXPECT_FALSE(describe_blueprint_value("0", 1, "/k/0").has_value());
  // The list is found from the parent token in the pointer. A plus sign before the digits is
  // accepted, so "+9" is position 9 and gear 10.
  EXPECT_EQ(describe_blueprint_value("+9", 1, "/forwardgears/+9")->label, "Forward gear 10");
}

TEST(SprocketValueTable, TildeAndSlashInKeysAreEscapedInPointers) {
  EXPECT_THAT(walked(R"({"a/b": {"caliber": 75}, "x~y": {"zoom": 4}})"),
              ElementsAre("Cannon caliber @ /a~1b/caliber", "Sight zoom @ /x~0y/zoom"));
  // The tilde has to be replaced before the slash. The other way round, "~/" would first become
  // "~~1" and then "~0~01", which points to a different key.
  EXPECT_EQ(escape_pointer_token("~/"), "~0~1");
}

TEST(SprocketValueTable, NumbersWrittenAsTextAndDocumentsWithoutTableKeysGiveNothing) {
  // Only a JSON number directly under a table key counts. The 8 in the cylinders list has its
  // position as key, not "cylinders", and so gives no value.
  EXPECT_THAT(walked(R"({"caliber": "75", "cylinders": [8], "name": "Tiger"})"), IsEmpty());
  EXPECT_THAT(walked(R"([1, 2, {"x": null}])"), IsEmpty());
}

TEST(SprocketBlueprintFormat, WhatCannotBeEditedSafelyIsRefusedWithOneSentence) {
  auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // 128 nested levels are the deepest accepted document; one more is the first refused input
  // below.
  EXPECT_TRUE(parse_blueprint(nested(128)).has_value());
  // In order: one level too deep, a leading byte order mark, a second document after the first, a
  // missing closing brace, no text at all and a bare word. They all answer with the same sentence,
  // which carries no parser detail.
  const std::vector<std::string> refused = {nested(129), "\xEF\xBB\xBF{\"caliber\": 75}", "{\"caliber\": 75} {}",
                                            "{\"caliber\": 75", "", "Tiger"};
  for (const auto& text : refused) {
    auto doc = parse_blueprint(text);
    ASSERT_FALSE(doc.has_value()) << text.size();
    EXPECT_EQ(doc.error().message, "This blueprint format cannot be edited safely by this Kelvo version.");
  }
}

class SprocketBlueprintEdit : public ::testing::Test {
 protected:
  stdfs::path write(const std::string& text) { return put(dir / "Tiger.blueprint", text); }
  // Every other name in the folder is returned, not just names that look like copies, so an empty
  // result also proves that no temporary file was left behind.
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    for (const auto& name : names_in(dir.path()))
      if (name != "Tiger.blueprint") out.push_back(name);
    return out;
  }
  kelvo::testing::TempDir dir;
};

TEST_F(SprocketBlueprintEdit, AnEditKeepsASafetyCopyAndRewritesTheDocumentInTheNormalisedLayout) {
  // Unsorted keys, a trailing zero and an exponent make each effect of the rewriting visible.
  const std::string original = "{\"z\": {\"cylinders\": 8, \"note\": \"a/b\"}, \"b\": 2.50, \"a\": 1, \"c\": 1e3}";
  const auto file = write(original);
  ASSERT_TRUE(update_blueprint_file(file, {{"/z/cylinders", 12}}).has_value());
  // Keys are sorted, the indent is two spaces and no newline ends the file. Numbers that were not
  // edited may change their spelling (2.50 to 2.5, 1e3 to 1000.0) but not their value. The edited
  // 12 is written as 12.0 because an update carries a double.
  EXPECT_EQ(slurp(file),
            "{\n  \"a\": 1,\n  \"b\": 2.5,\n  \"c\": 1000.0,\n  \"z\": {\n    \"cylinders\": 12.0,\n    \"note\": \"a/b\"\n  }\n}");
  auto copies = backups();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0], ::testing::StartsWith("Tiger.blueprint.kelvo-backup-"));
  EXPECT_EQ(slurp(dir / copies[0]), original);
  // A second save within the second replaces that copy; an empty list still
  // rewrites the file.
  ASSERT_TRUE(update_blueprint_file(file, {}).has_value());
  // One copy if both saves fall in the same second, two if the clock moved on between them; the
  // test must hold either way.
  EXPECT_LE(backups().size(), 2u);
  EXPECT_EQ(blueprint_backup_path(dir / "Tiger.blueprint", 42), dir / "Tiger.blueprint.kelvo-backup-42");
}

TEST_F(SprocketBlueprintEdit, EveryUpdateIsCheckedBeforeAnythingIsWritten) {
  const std::string original =
      R"({"suspension": {"restAngle": 5}, "gun": {"maxElevation": 20, "caliber": "75"}, "hull": {"name": "x"}, "a/b": {"zoom": 2}})";
  const auto file = write(original);
  struct Case {
    std::vector<SprocketValueUpdate> updates;
    std::string error;
  };
  // The second case puts a valid update first: 45 fits the elevation, yet the angle of 61 refuses
  // the whole list. NaN needs a case of its own because it compares false with both bounds. A
  // pointer that leads nowhere, lacks its leading slash or goes below a number reports a changed
  // field; one that finds something the table does not cover, such as the name or the whole
  // document, reports an unsupported field.
  const std::vector<Case> refused = {
      {{{"/suspension/restAngle", -61}}, "Suspension target angle is outside the safe range."},
      {{{"/gun/maxElevation", 45}, {"/suspension/restAngle", 61}}, "Suspension target angle is outside the safe range."},
      {{{"/gun/maxElevation", std::numeric_limits<double>::quiet_NaN()}}, "Maximum elevation is outside the safe range."},
      {{{"/gun/maxElevation", std::numeric_limits<double>::infinity()}}, "Maximum elevation is outside the safe range."},
      {{{"/gun/missing", 5}}, "A blueprint field changed before it could be saved."},
      {{{"gun/maxElevation", 5}}, "A blueprint field changed before it could be saved."},
      {{{"/gun/maxElevation/0", 5}}, "A blueprint field changed before it could be saved."},
      {{{"/hull/name", 5}}, "Kelvo refused to edit an unsupported blueprint field."},
      {{{"", 5}}, "Kelvo refused to edit an unsupported blueprint field."},
  };
  for (const auto& c : refused) {
    auto r = update_blueprint_file(file, c.updates);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Looked at once after all nine cases, so a write or a copy made by any of them would show here.
  EXPECT_EQ(slurp(file), original);
  EXPECT_THAT(backups(), IsEmpty());

  // The bounds are inclusive; a number stored as text is replaced through its
  // pointer; a key holding "/" is reached through "~1"; the last update of a
  // pointer stays.
  ASSERT_TRUE(update_blueprint_file(file, {{"/suspension/restAngle", 0},
                                           {"/gun/maxElevation", 0},
                                           {"/gun/maxElevation", 90},
                                           {"/gun/caliber", 88},
                                           {"/a~1b/zoom", 3.5}})
                  .has_value());
  auto edited = json::Json::parse(slurp(file));
  EXPECT_EQ(edited["suspension"]["restAngle"], 0.0);
  EXPECT_EQ(edited["gun"]["maxElevation"], 90.0);
  EXPECT_EQ(edited["gun"]["caliber"], 88.0);
  EXPECT_EQ(edited["a/b"]["zoom"], 3.5);
}

TEST_F(SprocketBlueprintEdit, ABlueprintThatCannotBeParsedIsNeverTouched) {
  const std::string bom = "\xEF\xBB\xBF{\"cylinders\": 8}";
  const auto file = write(bom);
  // The pointer and the value 10 would be fine in a readable document, so the refusal can only
  // come from parsing, which has to happen before the safety copy is made.
  auto r = update_blueprint_file(file, {{"/cylinders", 10}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "This blueprint format cannot be edited safely by this Kelvo version.");
  EXPECT_EQ(slurp(file), bom);
  EXPECT_THAT(backups(), IsEmpty());
}

}  // namespace
}  // namespace kelvo::sprocket
