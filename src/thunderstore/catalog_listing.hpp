#pragma once
// The catalogue the window offers for one game: the packages that may be
// offered, each shown in its first active version with the downloads of all
// its active versions, the 300 most downloaded first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "thunderstore/catalog_download.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

inline constexpr std::size_t kCatalogItemLimit = 300;

// One entry of the list commands' answer, members in this order.
struct ThunderstoreCatalogItem {
  std::string namespace_;  // "namespace": the package's owner
  std::string name;
  std::string fullName;
  std::string version;
  std::string description;
  std::string iconUrl;
  std::string packageUrl;
  std::string websiteUrl;
  std::string downloadUrl;
  std::uint64_t downloads = 0;  // all active versions, saturating
  std::string updatedAt;
  std::vector<std::string> dependencies;
  std::vector<std::string> categories;
};
json::Json to_json(const ThunderstoreCatalogItem& item);

// The item a package shows as, or nothing when it is not offered: deprecated,
// marked not safe for work, named r2modman (any case), in a category holding
// "modpack" (any case), or without an active version.
std::optional<ThunderstoreCatalogItem> to_thunderstore_catalog_item(const IndexPackageView& package);

// Orders items by downloads, most first, keeping the order of equal ones,
// and keeps the first `limit`.
void keep_most_downloaded(std::vector<ThunderstoreCatalogItem>& items, std::size_t limit = kCatalogItemLimit);

// The whole listing fetched, filtered and cut; failures are the download's.
Result<std::vector<ThunderstoreCatalogItem>> list_thunderstore_catalog(const ThunderstoreGame& game,
                                                                       const CatalogOptions& options = {});

}  // namespace kelvo::thunderstore
