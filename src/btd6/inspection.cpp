#include "btd6/inspection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::btd6 {

namespace {

struct Rule {
  std::string_view label;
  std::vector<std::string_view> markers;  // ASCII lower case
};

const std::array<Rule, 4>& rules() {
  static const std::array<Rule, 4> r{{
      {kPowerShellSignal, {"powershell", "system.management.automation"}},
      {kProcessSignal, {"cmd.exe", "process.start"}},
      {kNetworkSignal, {"webclient", "httpclient", "downloadstring"}},
      {kInjectionSignal, {"virtualalloc", "writeprocessmemory", "createremotethread"}},
  }};
  return r;
}

constexpr std::size_t kPiece = 1u << 20;

}  // namespace

// The three retired stand-in builds: the bytes "MZ Kelvo Performance 1.0.<n>
// retired stand-in build" and a line feed, for n = 0, 1, 2.
const std::array<std::string_view, 3> kRetiredPerformanceDigests{
    "3e1bbf603f7da3fbb7851b36119965a991bcb8bfc27860deaff23c4cef8a9e13",
    "e6c8d465b8214c07efabdbdaf92b5934b7909db94dd58f1d6340847edc83c35c",
    "398c5d9d7231096e69849929dcdd859f39ef8bd1160b67cb2f9483c746fe257e",
};

std::vector<std::string> inspect_mod_file(const std::filesystem::path& path) {
  // Every marker is ASCII, and decoding UTF-8 with replacement keeps every
  // ASCII byte as it is, so searching the lower-cased bytes finds exactly
  // what a search of the decoded text would. A window of the longest
  // marker's length less one is carried from piece to piece so a word split
  // between two reads is still found.
  std::size_t longest = 0;
  for (const auto& rule : rules())
    for (auto m : rule.markers) longest = std::max(longest, m.size());
  std::array<bool, 4> found{};

  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {std::string(kUnreadableSignal)};
  std::string window;
  std::string piece(kPiece, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return {std::string(kUnreadableSignal)};
    }
    if (got == 0) break;
    const std::size_t keep = window.size();
    window.append(piece.data(), static_cast<std::size_t>(got));
    for (std::size_t i = keep; i < window.size(); ++i) window[i] = text::ascii_lower(window[i]);
    for (std::size_t r = 0; r < rules().size(); ++r) {
      if (found[r]) continue;
      for (auto marker : rules()[r].markers) {
        if (window.find(marker) != std::string::npos) {
          found[r] = true;
          break;
        }
      }
    }
    if (window.size() > longest - 1) window.erase(0, window.size() - (longest - 1));
  }
  std::vector<std::string> out;
  for (std::size_t r = 0; r < rules().size(); ++r)
    if (found[r]) out.emplace_back(rules()[r].label);
  return out;
}

Status check_retired_performance_build(std::string_view sha256) {
  if (sha256.size() != 64) return ok();
  for (auto digest : kRetiredPerformanceDigests)
    if (text::ascii_iequals(sha256, digest))
      return fail(
          "This Kelvo Performance binary was retired after map-loading crashes. Remove it and install Kelvo "
          "Performance 1.0.3 or newer. Kelvo blocked the old DLL before loading it.");
  return ok();
}

}  // namespace kelvo::btd6
