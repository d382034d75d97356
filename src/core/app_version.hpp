#pragma once
// The running launcher's version: what the window shows, what the update
// check compares against and what an installed copy records.

#include <string>
#include <string_view>

namespace kelvo::core {

// The version this build was made as.
inline constexpr std::string_view kBuildVersion = "0.9.0";

// The version the launcher reports. In builds with the test seams, a file
// `kelvo-test-version` beside the running program names another version, so
// the update tests can install and update stand-in releases made from one
// test build; release builds have no such file and always answer
// kBuildVersion. Read once.
const std::string& running_version();

}  // namespace kelvo::core
