/*
 * Supplies the program's version, worked out on the first call and kept until the process ends.
 */
#include "core/app_version.hpp"

#ifdef KELVO_BUILD_TESTS
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/semver.hpp"
#include "core/text.hpp"
#endif

namespace kelvo::core {

namespace {

std::string read_version() {
#ifdef KELVO_BUILD_TESTS
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    std::ifstream in(self.parent_path() / "kelvo-test-version");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Trimming lets the file end in a newline. An unreadable, empty or unparsable version falls
    // through to the built-in one.
    std::string version(text::trim(text));
    if (in.good() || in.eof())
      if (!version.empty() && parse_semver(version).has_value()) return version;
  }
#endif
  return std::string(kBuildVersion);
}

}  // namespace

const std::string& running_version() {
  // C++ initialises a local static once, even with several threads calling.
  static const std::string version = read_version();
  return version;
}

}  // namespace kelvo::core
