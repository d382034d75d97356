#pragma once
// For the life of one object, the calling thread loses root's power to read
// and write past permission bits, so a read-only or unreadable folder fails
// a write or a read for root as it does for a player. The tests of failure
// paths run as root in CI; without this they would never run there.
//
// Only the calling thread changes (capabilities are kept per thread), and
// only the effective set: the permitted set keeps them, so the destructor
// can take them back. For a user who is not root it changes nothing. The
// code under test must run on the calling thread.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kelvo::testing {

class ObeyPermissions {
 public:
  ObeyPermissions() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      lowered[cap / 32].effective &= ~(1u << (cap % 32));
    lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~ObeyPermissions() {
    if (lowered_) ::syscall(SYS_capset, &header_, saved_);
  }
  ObeyPermissions(const ObeyPermissions&) = delete;
  ObeyPermissions& operator=(const ObeyPermissions&) = delete;

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
};

}  // namespace kelvo::testing
