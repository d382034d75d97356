#pragma once
// What other features use of the catalogue, one home per service:
//  - provider access, ContentError and the shared tables: content/provider.hpp,
//    content/errors.hpp
//  - the records answered to the window: content/records.hpp
//  - the providers' records: content/modrinth_records.hpp, content/curseforge_records.hpp
//  - search, project detail, release pages: content/search.hpp, content/detail.hpp,
//    content/releases.hpp
//  - release resolution (also for the mod repairs): content/resolution.hpp
//  - one content file into an instance: content/download.hpp
//  - the side a Modrinth author declared (for server deployment): content/modrinth_environment.hpp

#include "content/curseforge_records.hpp"
#include "content/detail.hpp"
#include "content/download.hpp"
#include "content/errors.hpp"
#include "content/modrinth_environment.hpp"
#include "content/modrinth_records.hpp"
#include "content/provider.hpp"
#include "content/records.hpp"
#include "content/releases.hpp"
#include "content/resolution.hpp"
#include "content/search.hpp"
