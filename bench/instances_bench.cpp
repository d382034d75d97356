// The content listing of an instance with many mods: with a metadata item
// for every file (as after installing them from a catalogue) against the
// same files without metadata (dropped in by hand). Interleaved rounds; the
// goal is a listing with metadata within 1.5x of one without, and linear
// growth (4,000 mods about four times 1,000).

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "interleaved.hpp"
#include "instances/content_listing.hpp"
#include "instances/content_metadata.hpp"

namespace {

namespace stdfs = std::filesystem;
using kelvo::bench::interleave;

// An instance folder with `mods` jars of a few bytes; with metadata when asked.
stdfs::path make_instance(const stdfs::path& root, int mods, bool metadata) {
  auto dir = root / fmt::format("{}-{}", mods, metadata ? "meta" : "bare");
  stdfs::create_directories(dir / "mods");
  kelvo::instances::ContentMetadataDocument doc;
  doc.version = 1;
  for (int i = 0; i < mods; ++i) {
    auto file = fmt::format("mod-{:05}-1.20.1.jar", i);
    std::ofstream(dir / "mods" / file) << "PK";
    if (!metadata) continue;
    kelvo::instances::InstalledContentMetadata item;
    item.section = "mods";
    item.fileName = file;
    item.name = fmt::format("Mod Number {}", i);
    item.version = fmt::format("{}.{}.{}", i % 7, i % 13, i % 5);
    item.source = "Modrinth";
    item.projectId = fmt::format("P{:07}", i);
    item.releaseId = fmt::format("R{:07}", i * 3);
    item.iconUrl = fmt::format("https://cdn.modrinth.com/data/P{:07}/icon.png", i);
    doc.items.push_back(std::move(item));
  }
  if (metadata) {
    auto saved = kelvo::instances::save_content_metadata(dir, doc);
    if (!saved.has_value()) {
      std::fprintf(stderr, "%s\n", saved.error().message.c_str());
      std::exit(1);
    }
  }
  return dir;
}

void list(const stdfs::path& dir, std::size_t expected) {
  auto listed = kelvo::instances::list_content_of(dir);
  if (!listed.has_value() || listed->size() != expected) {
    std::fprintf(stderr, "the listing of %s failed\n", dir.c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  auto root = stdfs::temp_directory_path() / fmt::format("kelvo-instances-bench-{}", ::getpid());
  stdfs::create_directories(root);
  std::printf("content listing, 9 interleaved rounds\n");
  double with_1000 = 0;
  for (int mods : {1000, 4000}) {
    auto bare = make_instance(root, mods, false);
    auto meta = make_instance(root, mods, true);
    auto o = interleave(fmt::format("list {} mods", mods),
                        {"without metadata", [&] { list(bare, mods); }},
                        {"with metadata", [&] { list(meta, mods); }}, 9, mods == 1000 ? 20 : 5);
    std::printf("RATIO listing-%d-with-metadata %.2f goal<=1.50\n", mods, o.ratio());
    if (mods == 1000) with_1000 = o.b;
    else std::printf("RATIO listing-growth-4000-over-1000 %.2f (linear: about 4)\n", o.b / with_1000);
  }
  stdfs::remove_all(root);
  return 0;
}
