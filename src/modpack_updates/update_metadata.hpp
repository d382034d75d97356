#pragma once
// The merge of an update's two metadata files. An update never copies the
// pack's own `.kelvo-content.json` or `kelvo-instance.json` over the
// profile's: it keeps everything the profile knew about its content,
// replaces what it knew about the mods the update touches with what the
// staged pack knows about their new versions, and stamps the pack version
// (and the staged loader version) into the instance record. The merged
// documents are written into the backup's `incoming` folder; from then on
// they are backed up, swapped, verified and undone like every other file.
//
// The metadata names a section by its id ("shaders") where the folder is
// named otherwise ("shaderpacks"): a staged item is matched by the section
// its change's folder holds, so the metadata of an updated shader pack is
// carried over with it.

#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "modpack_updates/update_file_ops.hpp"
#include "modpack_updates/update_records.hpp"

namespace kelvo::modpack_updates {

// Writes the merged documents into `incoming` and answers the zero to two
// "replace" changes for those that differ from the profile's files at
// preview time. Nothing live is written.
Result<std::vector<UpdateChange>> stage_update_metadata(const std::filesystem::path& profile,
                                                        const std::filesystem::path& staging, const UpdatePlan& plan,
                                                        const std::vector<UpdateChange>& working,
                                                        const std::filesystem::path& incoming);

}  // namespace kelvo::modpack_updates
