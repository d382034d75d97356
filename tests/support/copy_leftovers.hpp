#pragma once
// What a copy into a game's own Mods folder leaves when the launcher is
// killed during it, planted for the tests of the listings that sweep it.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "core/fs.hpp"

namespace kelvo::testing {

struct CopyLeftovers {
  std::filesystem::path killed;   // a killed copy's temporary, an hour old
  std::filesystem::path copying;  // one a copy is writing now
  std::filesystem::path players;  // a player's file that only looks alike
};

inline CopyLeftovers plant_copy_leftovers(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  CopyLeftovers out{fs::unique_sibling(folder / "Alpha.dll", "part"), fs::unique_sibling(folder / "Beta.dll", "part"),
                    folder / "Gamma.dll.part"};
  for (const auto& p : {out.killed, out.copying, out.players}) std::ofstream(p, std::ios::binary) << "MZ half";
  const auto then = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1));
  const struct timespec times[2] = {{then, 0}, {then, 0}};
  ::utimensat(AT_FDCWD, out.killed.c_str(), times, 0);
  ::utimensat(AT_FDCWD, out.players.c_str(), times, 0);
  return out;
}

}  // namespace kelvo::testing
