#pragma once
// The process out of file descriptors for a while: the limit lowered just
// above what is open and every free descriptor taken, with one socket made
// first (connecting needs no new descriptor, a server's accept does). For
// the tests of listeners that must wait, not spin, until descriptors are
// free again.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kelvo::testing {

class DescriptorDrought {
 public:
  // `domain`: AF_INET or AF_UNIX, of the socket made before the drought.
  explicit DescriptorDrought(int domain) {
    if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (highest < 0) return;
    ::close(highest);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(highest + 32);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return;
    lowered_ = true;
    socket_ = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
  }
  ~DescriptorDrought() { end(); }
  DescriptorDrought(const DescriptorDrought&) = delete;
  DescriptorDrought& operator=(const DescriptorDrought&) = delete;

  // True once the limit is lowered and the socket made.
  bool began() const { return lowered_ && socket_ >= 0; }
  // The socket made first; the caller owns it.
  int socket() const { return socket_; }

  // The process's CPU time over `span` of waiting.
  static double cpu_seconds_over(std::chrono::milliseconds span) {
    const double before = cpu_seconds();
    std::this_thread::sleep_for(span);
    return cpu_seconds() - before;
  }

  // Descriptors free again and the limit as it was.
  void end() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    if (lowered_) ::setrlimit(RLIMIT_NOFILE, &saved_);
    lowered_ = false;
  }

 private:
  static double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
  }

  rlimit saved_{};
  bool lowered_ = false;
  int socket_ = -1;
  std::vector<int> fillers_;
};

}  // namespace kelvo::testing
