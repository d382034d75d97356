#pragma once
// Resolution of the packages a user picked into the ordered set of package
// versions a profile installs: every picked package, what it depends on
// (exact versions), and the game's BepInEx pack, each after its own
// dependencies. Pure computation over a listing already fetched.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "thunderstore/catalog_download.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

inline constexpr std::size_t kMaxResolvedPackages = 250;

// What resolution and installation keep of one version and one package of
// the listing (the rest of each record is checked while decoding and
// dropped).
struct ListedVersion {
  std::string version_number;
  std::vector<std::string> dependencies;  // version ids, as listed
  std::string download_url;
  bool is_active = false;
};
struct ListedPackage {
  std::string owner;
  std::string name;
  std::string full_name;
  std::vector<ListedVersion> versions;
};
ListedPackage to_listed(const IndexPackageView& view);
ListedPackage to_listed(const ThunderstoreIndexPackage& package);

// One chosen package version.
struct ResolvedPackage {
  std::string owner;
  std::string name;
  std::string full_name;
  ListedVersion version;
  // full_name + "-" + version_number.
  std::string version_id() const;
};

// Resolves `requested` (already sorted and without duplicates) against
// `listing`. A requested id is a full name (its first active version) or an
// exact version id; a dependency must name an exact version. The loader
// pack is appended in its first active version unless something brought it
// in already; with nothing requested the answer is empty. A package reached
// in two versions — also while the first one's own dependencies are still
// being resolved — is a conflict.
Result<std::vector<ResolvedPackage>> resolve_thunderstore_packages(const std::vector<ListedPackage>& listing,
                                                                   const std::vector<std::string>& requested,
                                                                   const ThunderstoreGame& game);

// The game's whole listing in the form resolution reads.
Result<std::vector<ListedPackage>> fetch_resolvable_listing(const ThunderstoreGame& game,
                                                            const CatalogOptions& options = {});

}  // namespace kelvo::thunderstore
