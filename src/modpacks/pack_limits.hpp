#pragma once
// The size limits of a pack job and the running total one install keeps:
// the declared sizes of its downloaded files plus the bytes of its extracted
// override files, at most 12 GiB together.

#include <cstdint>

#include "core/error.hpp"

namespace kelvo::modpacks {

inline constexpr std::uint64_t kPackSizeLimit = 12'884'901'888;    // 12 GiB, exactly that much allowed
inline constexpr std::uint64_t kManifestEntryLimit = 16'777'216;   // 16 MiB, exactly that much allowed
inline constexpr std::uint64_t kPackArchiveLimit = 2'147'483'648;  // 2 GiB, exactly that much allowed

class PackSizeTotal {
 public:
  std::uint64_t bytes() const { return bytes_; }

  // Adds `more`: "The installed modpack is too large." when the sum
  // overflows, "The installed modpack exceeds the 12 GB safety limit." when
  // it passes 12 GiB (the sum is kept either way, as the caller stops).
  Status add(std::uint64_t more);
  // The same test without adding, for a check before bytes are written.
  Status check_room(std::uint64_t more) const;

 private:
  std::uint64_t bytes_ = 0;
};

}  // namespace kelvo::modpacks
