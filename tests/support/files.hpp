#pragma once
// Small file helpers of the tests: write a file with its parents, read one
// back, and list what a folder holds.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::testing {

// Writes `content` to `path` (creating parents, replacing a file there) and
// returns the path; a file that cannot be written fails the test.
std::filesystem::path put(const std::filesystem::path& path, std::string_view content = "x");
// The bytes of `path`; empty when it cannot be read.
std::string slurp(const std::filesystem::path& path);
// The names directly in `folder`, sorted; empty when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// Every path below `root`, relative to it and sorted, for "nothing was
// created" checks.
std::vector<std::string> tree(const std::filesystem::path& root);

}  // namespace kelvo::testing
