#pragma once
// The four Steam games modded with BepInEx profiles from Thunderstore. They
// share one code path; everything that differs between them is one constant
// row here, and every command is bound to exactly one row by its name.

#include <array>
#include <string_view>

namespace kelvo::thunderstore {

struct ThunderstoreGame {
  std::string_view steam_app_id;     // decimal digits, kept as text
  std::string_view steam_folder;     // under steamapps/common when the manifest names no installdir
  std::string_view executable_name;  // inside the installation folder
  std::string_view community_slug;   // Thunderstore community: listing, community and package pages
  std::string_view data_folder;      // inside the launcher's data folder; profiles live below it
  std::string_view game_id;          // `instanceId` of this game's "launch-status" events
  std::string_view display_name;     // the game's name inside messages
  std::string_view loader_package;   // namespace-name of the package carrying BepInEx
  std::string_view loader_folder;    // the folder of that package's archive that makes a profile
  std::string_view command_word;     // the game's word in command names (`launch_<word>`)
};

inline constexpr ThunderstoreGame kLethalCompany{"1966720",        "Lethal Company", "Lethal Company.exe",
                                                 "lethal-company", "lethal-company", "lethal-company",
                                                 "Lethal Company", "BepInEx-BepInExPack", "BepInExPack",
                                                 "lethal_company"};
inline constexpr ThunderstoreGame kContentWarning{"2881650",         "Content Warning", "Content Warning.exe",
                                                  "content-warning", "content-warning", "content-warning",
                                                  "Content Warning", "BepInEx-BepInExPack", "BepInExPack",
                                                  "content_warning"};
inline constexpr ThunderstoreGame kPeak{"3527290", "PEAK", "PEAK.exe",
                                        "peak",    "peak", "peak",
                                        "PEAK",    "BepInEx-BepInExPack_PEAK", "BepInExPack_PEAK",
                                        "peak"};
// "R.E.P.O" without the final period: messages read "the R.E.P.O profile".
inline constexpr ThunderstoreGame kRepo{"3241660", "REPO", "REPO.exe",
                                        "repo",    "repo", "repo",
                                        "R.E.P.O", "BepInEx-BepInExPack", "BepInExPack",
                                        "repo"};

inline constexpr std::array<const ThunderstoreGame*, 4> kGames{&kLethalCompany, &kContentWarning, &kPeak, &kRepo};

}  // namespace kelvo::thunderstore
