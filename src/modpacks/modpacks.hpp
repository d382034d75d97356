#pragma once
// What other features use of modpacks: the pack records and the helpers the
// catalogue and the pack jobs share. Each concern has its own header, beside
// this one or in install/; this header gathers them.

#include "modpacks/curseforge_download_url.hpp"
#include "modpacks/identical_copy.hpp"
#include "modpacks/install/content_folders.hpp"
#include "modpacks/install/curseforge_manifest.hpp"
#include "modpacks/install/modrinth_index.hpp"
#include "modpacks/install/pack_archive.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/modrinth_version_file.hpp"
#include "modpacks/pack_downloads.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/pack_manifest.hpp"
#include "modpacks/pack_paths.hpp"
#include "modpacks/pack_summary.hpp"
#include "modpacks/provider_api.hpp"
#include "modpacks/snapshot_file.hpp"
