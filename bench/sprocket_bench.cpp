// Sprocket's blueprint editor.
//
// 1. Cannon grouping at 10, 100, 1,000 and 10,000 cannon parts (pairs of
//    parts joined by an id, every second pair through a cannon instance, a
//    crew seat per pair). Grouping goes through identifier indexes, so the
//    time per part stays flat; comparing every part with every other one
//    would multiply it by ten at each step. The RATIO line is the time per
//    part at 10,000 over the time per part at 1,000 (goal: near 1, far from 10).
// 2. Parse-edit-save of a 50 MB blueprint (read, parse, one value checked
//    and changed, the safety copy, the atomic write) against a plain read,
//    parse, dump and atomic write of the same document. Goal: at most 1.5
//    times the plain round trip.
//
// The files live in a temporary folder removed at the end.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "interleaved.hpp"
#include "sprocket/values.hpp"
#include "sprocket/weapons.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kelvo;

std::string cannon_document(int parts) {
  std::string out = R"({"zParts": [)";
  for (int i = 0; i < parts; ++i) {
    const int pair = i / 2;
    if (i) out += ',';
    if (i % 2 == 0)
      out += R"({"type": "Cannon", "id": "B)" + std::to_string(pair) + R"(", "caliber": 75, "name": "Gun )" +
             std::to_string(pair) + R"(", "breechLength": 0.5})";
    else if (pair % 2 == 0)
      out += R"({"type": "CannonBarrel", "barrelVuids": ["B)" + std::to_string(pair) + R"("], "barrelLength": 4})";
    else
      out += R"({"type": "CannonBarrel", "id": "R)" + std::to_string(pair) + R"(", "barrelLength": 4})";
  }
  out += R"(], "instances": [)";
  for (int pair = 1; pair < parts / 2; pair += 2) {
    if (pair > 1) out += ',';
    out += R"({"cannonBlueprintVuid": "I)" + std::to_string(pair) + R"(", "weaponIds": ["B)" + std::to_string(pair) +
           R"(", "R)" + std::to_string(pair) + R"("]})";
  }
  out += R"(], "crew": [)";
  for (int pair = 0; pair < parts / 2; ++pair) {
    if (pair) out += ',';
    out += R"({"type": "CrewSeat", "name": "Loader", "baseEfficiency": 1.2, "operatedBehaviours": ["B)" +
           std::to_string(pair) + R"("]})";
  }
  out += "]}";
  return out;
}

// About `bytes` of blueprint: objects whose members are written out of key
// order, numbers of both kinds, texts and nested lists.
std::string large_document(std::size_t bytes) {
  std::string out = R"({"vehicle": {"engine": {"cylinders": 8, "idleRpm": 600}}, "parts": [)";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    out += R"({"zeta": ")" + std::to_string(i * 7919) + R"(", "thickness": [12.5, 8, 6.25, 4], "alpha": )" +
           std::to_string(i) + R"(, "mesh": {"vertices": [0.125, 1.5, -2.75, 3, 4.5, 5.0625], "name": "plate"},)" +
           R"( "caliber": 75.5, "Bore_Diameter": 88})";
  }
  out += "]}";
  return out;
}

void grouping() {
  std::printf("== cannon grouping\n");
  double per_part_1000 = 0, per_part_10000 = 0;
  for (int parts : {10, 100, 1000, 10000}) {
    auto doc = sprocket::parse_blueprint(cannon_document(parts));
    if (!doc.has_value()) {
      std::printf("RATIO failed: the cannon document does not parse\n");
      return;
    }
    const int iterations = parts >= 1000 ? 5 : 200;
    std::size_t weapons = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) weapons = sprocket::inspect_blueprint_weapons(*doc)->size();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / iterations;
    const double per_part = seconds / parts;
    std::printf("  %5d parts: %zu weapons, %.3f ms, %.2f us per part\n", parts, weapons, seconds * 1e3, per_part * 1e6);
    if (parts == 1000) per_part_1000 = per_part;
    if (parts == 10000) per_part_10000 = per_part;
  }
  std::printf("RATIO cannon grouping, time per part at 10,000 parts / at 1,000 = %.2f (linear 1, quadratic 10)\n",
              per_part_10000 / per_part_1000);
}

void edit_round_trip(const stdfs::path& folder) {
  std::printf("== parse-edit-save of a 50 MB blueprint\n");
  const std::string text = large_document(50u * 1000u * 1000u);
  const stdfs::path edited = folder / "Large.blueprint";
  const stdfs::path plain = folder / "Plain.blueprint";
  (void)fs::write_atomic(edited, text);
  (void)fs::write_atomic(plain, text);
  std::printf("  document: %.1f MB\n", static_cast<double>(text.size()) / 1e6);
  const bench::Side round_trip{"read, parse, dump, write", [&] {
                                 auto bytes = fs::read_capped(plain, sprocket::kMaxBlueprintBytes);
                                 auto doc = json::parse(*bytes, json::Limits{sprocket::kMaxBlueprintBytes, 128});
                                 (void)fs::write_atomic(plain, json::to_pretty(doc->root().to_json()));
                               }};
  const bench::Side edit{"read, parse, edit, copy, write", [&] {
                           auto r = sprocket::update_blueprint_file(edited, {{"/vehicle/engine/cylinders", 12}});
                           if (!r.has_value()) std::printf("  edit failed: %s\n", r.error().message.c_str());
                         }};
  const auto outcome = bench::interleave("50 MB blueprint", round_trip, edit, 3, 1);
  std::printf("RATIO blueprint parse-edit-save / plain parse and dump = %.2f (goal <= 1.5)\n", outcome.ratio());
}

}  // namespace

int main() {
  const stdfs::path folder = stdfs::temp_directory_path() / ("sprocket-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(folder);
  grouping();
  edit_round_trip(folder);
  std::error_code ec;
  stdfs::remove_all(folder, ec);
  return 0;
}
