#pragma once
// What an asset index asks for, kept beside it in a compact binary form so
// an installed version's launch need not read and parse the whole index
// again. A plan belongs to the index content it was made from (named by
// that content's SHA-1); one for other content, or damaged, is ignored.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelvo::gamefiles {

struct AssetPlan {
  struct Object {
    std::string hash;  // checked by is_valid_asset_hash
    std::uint64_t size = 0;
    std::uint32_t entries = 1;  // index entries that name this object
  };
  std::vector<Object> objects;  // one per distinct (hash, size), in index order
  std::uint64_t total_entries = 0;
};

// The plan stored at `file` for the index whose SHA-1 is `index_sha1`, or
// nothing when there is none, it is damaged or it was made from other content.
std::optional<AssetPlan> read_asset_plan(const std::filesystem::path& file, std::string_view index_sha1);

// Stores `plan` for the index with SHA-1 `index_sha1`, atomically.
Status write_asset_plan(const std::filesystem::path& file, std::string_view index_sha1, const AssetPlan& plan);

}  // namespace kelvo::gamefiles
