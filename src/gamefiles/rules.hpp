#pragma once
// What of the published metadata applies on this computer: rule evaluation,
// the conditional launch arguments, the library selection, and laying a
// loader profile over the version it builds on. Pure functions.

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gamefiles/metadata_records.hpp"
#include "gamefiles/version_metadata.hpp"
#include "platform/system.hpp"

namespace kelvo::gamefiles {

// The values a rule is matched against. The launcher runs on 64-bit x86 only,
// so the architectures and the `${arch}` text are the same on every system;
// the OS name and the natives key come from the host descriptor.
struct RulePlatform {
  std::string os_name;                  // "linux", "windows"
  std::vector<std::string> arch_names;  // "amd64", "x86_64"
  std::string natives_key;              // key of a library's `natives`
  std::string arch_placeholder_value;   // replaces "${arch}" in a natives classifier
};
RulePlatform rule_platform(const platform::HostDescriptor& host);
// The platform this build runs on.
const RulePlatform& host_rule_platform();

// An empty list allows. Otherwise the last rule that applies decides, by
// whether its action is "allow" (ASCII case ignored). A rule applies when its
// OS name (if any) is the platform's exactly, its arch (if any) is one of the
// platform's exactly, and none of its features is true.
bool rules_allow(std::span<const Rule> rules, const RulePlatform& platform = host_rule_platform());

// Plain texts unchanged; a ruled argument's texts when its rules allow.
// Placeholders are left as they are.
std::vector<std::string> expand_argument_values(std::span<const ConditionalArgument> values,
                                                const RulePlatform& platform = host_rule_platform());

// The libraries whose rules allow, in order.
std::vector<Library> filter_allowed_libraries(std::span<const Library> libraries,
                                              const RulePlatform& platform = host_rule_platform());

// "group:artifact" of a Maven name (the first two ':' parts); a name with
// one part is its own key.
std::string library_key(std::string_view name);
void collect_library_keys(std::span<const Library> libraries, std::set<std::string>& keys);

// Lays a loader profile over the version it inherits from: the profile's
// non-empty id and main class win, base libraries whose key the profile
// brings again are dropped and the profile's libraries appended, argument
// lists are appended, `minecraftArguments` joined with one space; every other
// field stays the base's.
VersionMetadata merge_version_metadata(VersionMetadata base, VersionMetadata profile);

}  // namespace kelvo::gamefiles
