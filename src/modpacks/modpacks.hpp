#pragma once
// What other features use of modpacks: the pack records and the helpers the
// catalogue and the pack jobs share. Each concern has its own header beside
// this one; this header gathers them.

#include "modpacks/curseforge_download_url.hpp"
#include "modpacks/identical_copy.hpp"
#include "modpacks/modrinth_version_file.hpp"
#include "modpacks/provider_api.hpp"
#include "modpacks/snapshot_file.hpp"
