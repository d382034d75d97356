// The one list of features. Each row names a folder under src/ that holds a
// feature: its library is kelvo_<name>, its namespace kelvo::<name>, its
// commands header <name>/commands.hpp (included for every row by the
// generated header below), and its tests tests/<name>/. CMake reads the rows
// to build the libraries and their test programs; the layer test reads them
// to know which feature may include which.
//
// Columns: the folder; the registration of its commands; its start and stop
// hooks (nullptr when it has none); the folders it stages in (a function
// answering them as fs::StagingPlace, relative to the data folder; nullptr
// when it stages nowhere of its own), which the start-up sweep empties of
// what killed jobs left; the features it builds on (only earlier rows); the
// other libraries it links. One row per line, in the order the
// features build on each other. Adding a feature is one row here and its
// folder.

#include "app/features.hpp"

#include "app/feature_headers.hpp"

namespace kelvo::app {

namespace {

#define KELVO_FEATURE(name, register_fn, start_fn, stop_fn, staging_fn, uses, links) \
  Feature{#name, register_fn, start_fn, stop_fn, staging_fn},

constexpr Feature kFeatures[] = {
KELVO_FEATURE(instances, instances::register_commands, nullptr, nullptr, nullptr, "", "")
KELVO_FEATURE(diagnostics, diagnostics::register_commands, nullptr, nullptr, nullptr, "instances", "PkgConfig::LIBZIP PkgConfig::TOMLPP")
KELVO_FEATURE(auth, auth::register_commands, auth::start, auth::stop, nullptr, "", "")
KELVO_FEATURE(gamefiles, gamefiles::register_commands, nullptr, nullptr, nullptr, "instances diagnostics", "PkgConfig::LIBARCHIVE PkgConfig::LIBZIP")
KELVO_FEATURE(launch, launch::register_commands, nullptr, nullptr, nullptr, "gamefiles instances diagnostics auth", "")
KELVO_FEATURE(discord_presence, discord_presence::register_commands, discord_presence::start, discord_presence::stop, nullptr, "instances launch", "PkgConfig::ICU")
KELVO_FEATURE(servers, servers::register_commands, nullptr, nullptr, nullptr, "", "PkgConfig::LIBSSH")
KELVO_FEATURE(modpacks, modpacks::register_commands, nullptr, modpacks::stop, nullptr, "instances diagnostics gamefiles servers", "PkgConfig::LIBZIP")
KELVO_FEATURE(modpack_updates, modpack_updates::register_commands, nullptr, nullptr, nullptr, "instances diagnostics modpacks", "")
KELVO_FEATURE(content, content::register_commands, nullptr, nullptr, nullptr, "instances modpacks", "")
KELVO_FEATURE(repairs, repairs::register_commands, repairs::start, nullptr, nullptr, "instances diagnostics content", "")
KELVO_FEATURE(deploy, deploy::register_commands, nullptr, nullptr, nullptr, "instances diagnostics servers content", "PkgConfig::LIBZIP")
KELVO_FEATURE(steam, steam::register_commands, nullptr, nullptr, nullptr, "", "")
KELVO_FEATURE(thunderstore, thunderstore::register_commands, nullptr, nullptr, thunderstore::staging_places, "steam", "PkgConfig::LIBARCHIVE simdjson::simdjson")
KELVO_FEATURE(social, social::register_commands, nullptr, nullptr, nullptr, "", "")
KELVO_FEATURE(btd6, btd6::register_commands, btd6::start, nullptr, btd6::staging_places, "steam social", "PkgConfig::LIBARCHIVE")
KELVO_FEATURE(sprocket, sprocket::register_commands, nullptr, nullptr, sprocket::staging_places, "steam btd6", "")
KELVO_FEATURE(hosting, hosting::register_commands, hosting::start, hosting::stop, nullptr, "instances diagnostics gamefiles", "")
KELVO_FEATURE(self_update, self_update::register_commands, nullptr, nullptr, nullptr, "", "")
KELVO_FEATURE(bridge, bridge::register_commands, bridge::start, bridge::stop, nullptr, "instances", "")
KELVO_FEATURE(fivem, fivem::register_commands, fivem::start, fivem::stop, fivem::staging_places, "", "PkgConfig::LIBARCHIVE PkgConfig::LIBZIP")
};

#undef KELVO_FEATURE

}  // namespace

std::span<const Feature> features() { return kFeatures; }

}  // namespace kelvo::app
