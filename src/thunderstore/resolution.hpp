#pragma once
// Resolution of the packages a user picked into the ordered set of package
// versions a profile installs: every picked package, what it depends on
// (exact versions), and the game's BepInEx pack, each after its own
// dependencies. Pure computation over a listing already fetched.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "thunderstore/catalog_download.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

inline constexpr std::size_t kMaxResolvedPackages = 250;

// One version as resolution hands it on (owned).
struct ListedVersion {
  std::string version_number;
  std::vector<std::string> dependencies;  // version ids, as listed
  std::string download_url;
  bool is_active = false;
};

// What resolution keeps of one package of the listing: its names and, per
// version, the number, dependencies, address and whether it is active (the
// rest of each record is checked while decoding and dropped). The texts of
// one package share one buffer, so a listing of 37,000 packages and 188,000
// versions is a few allocations per package rather than a few per version.
class ListedPackage {
 public:
  explicit ListedPackage(const IndexPackageView& view);
  ListedPackage(std::string_view owner, std::string_view name, std::string_view full_name,
                const std::vector<ListedVersion>& versions);

  std::string_view owner() const { return text(owner_); }
  std::string_view name() const { return text(name_); }
  std::string_view full_name() const { return text(full_name_); }
  std::size_t version_count() const { return versions_.size(); }
  std::string_view version_number(std::size_t v) const { return text(versions_[v].number); }
  std::string_view download_url(std::size_t v) const { return text(versions_[v].url); }
  bool is_active(std::size_t v) const { return versions_[v].active; }
  std::size_t dependency_count(std::size_t v) const { return versions_[v].dependency_count; }
  std::string_view dependency(std::size_t v, std::size_t k) const {
    return text(dependencies_[versions_[v].first_dependency + k]);
  }
  ListedVersion version(std::size_t v) const;

 private:
  struct Span {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  struct Version {
    Span number;
    Span url;
    std::uint32_t first_dependency = 0;
    std::uint32_t dependency_count = 0;
    bool active = false;
  };
  Span add(std::string_view s);
  std::string_view text(Span s) const { return std::string_view(text_).substr(s.offset, s.length); }

  std::string text_;
  Span owner_, name_, full_name_;
  std::vector<Version> versions_;
  std::vector<Span> dependencies_;
};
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
