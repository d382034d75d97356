/*
 * Keeps an install's running size and refuses what would pass the limit, testing by subtraction so
 * that the sum cannot wrap.
 */
#include "modpacks/pack_limits.hpp"

#include <limits>

namespace kelvo::modpacks {

Status PackSizeTotal::check_room(std::uint64_t more) const {
  if (more > std::numeric_limits<std::uint64_t>::max() - bytes_) return fail("The installed modpack is too large.");
  if (bytes_ + more > kPackSizeLimit) return fail("The installed modpack exceeds the 12 GB safety limit.");
  return ok();
}

Status PackSizeTotal::add(std::uint64_t more) {
  auto room = check_room(more);
  // The total grows even when the test failed, and stops at the largest value instead of wrapping,
  // so later calls fail too.
  bytes_ = more > std::numeric_limits<std::uint64_t>::max() - bytes_ ? std::numeric_limits<std::uint64_t>::max()
                                                                      : bytes_ + more;
  return room;
}

}  // namespace kelvo::modpacks
