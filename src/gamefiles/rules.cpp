/*
 * Decides which libraries and launch arguments apply to a platform, and combines a loader profile
 * with its base version. The argument expansion and the library filter both rest on the same rule
 * evaluation, keep input order and return copies. Merging looks at no rules, so the merged library
 * list still has to be filtered. The only shared state is the host platform, built once on first
 * use.
 */
#include "gamefiles/rules.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace kelvo::gamefiles {

RulePlatform rule_platform(const platform::HostDescriptor& host) {
  RulePlatform p;
  p.os_name = std::string(host.os_name);
  p.arch_names = {"amd64", "x86_64"};
  p.natives_key = std::string(host.natives_key);
  p.arch_placeholder_value = "64";
  return p;
}

const RulePlatform& host_rule_platform() {
  static const RulePlatform platform = rule_platform(platform::host());
  return platform;
}

namespace {
bool rule_applies(const Rule& rule, const RulePlatform& platform) {
  if (rule.os) {
    if (rule.os->name && *rule.os->name != platform.os_name) return false;
    if (rule.os->arch &&
        std::find(platform.arch_names.begin(), platform.arch_names.end(), *rule.os->arch) ==
            platform.arch_names.end()) {
      return false;
    }
  }
  // Every feature counts as off here: a rule that wants one true cannot apply, while one that
  // wants it false still can.
  for (const auto& [name, on] : rule.features) {
    if (on) return false;
  }
  return true;
}
}  // namespace

bool rules_allow(std::span<const Rule> rules, const RulePlatform& platform) {
  if (rules.empty()) return true;
  // Starting from false means a non-empty list with no applying rule refuses. With "allow" for any
  // system followed by "disallow" for "windows", Linux skips the second rule and stays true, while
  // Windows ends false.
  bool allowed = false;
  for (const auto& rule : rules) {
    if (rule_applies(rule, platform)) allowed = text::ascii_iequals(rule.action, "allow");
  }
  return allowed;
}

std::vector<std::string> expand_argument_values(std::span<const ConditionalArgument> values,
                                                const RulePlatform& platform) {
  std::vector<std::string> out;
  for (const auto& value : values) {
    if (const auto* plain = std::get_if<std::string>(&value)) {
      out.push_back(*plain);
      continue;
    }
    const auto& ruled = std::get<RuledArgument>(value);
    if (!rules_allow(ruled.rules, platform)) continue;
    out.insert(out.end(), ruled.value.texts.begin(), ruled.value.texts.end());
  }
  return out;
}

std::vector<Library> filter_allowed_libraries(std::span<const Library> libraries,
                                              const RulePlatform& platform) {
  std::vector<Library> out;
  for (const auto& lib : libraries) {
    if (rules_allow(lib.rules, platform)) out.push_back(lib);
  }
  return out;
}

std::string library_key(std::string_view name) {
  const auto first = name.find(':');
  if (first == std::string_view::npos) return std::string(name);
  // Dropping the version gives "g:a:1.0" and "g:a:2.0" the same key "g:a". Without a second colon
  // the search gives npos, and substr then keeps the whole name.
  const auto second = name.find(':', first + 1);
  return std::string(name.substr(0, second));
}

void collect_library_keys(std::span<const Library> libraries, std::set<std::string>& keys) {
  for (const auto& lib : libraries) keys.insert(library_key(lib.name));
}

VersionMetadata merge_version_metadata(VersionMetadata base, VersionMetadata profile) {
  if (!profile.main_class.empty()) base.main_class = std::move(profile.main_class);
  if (!profile.id.empty()) base.id = std::move(profile.id);

  std::set<std::string> keys;
  collect_library_keys(profile.libraries, keys);
  // Must come before the append below, or the profile's own libraries would match their keys and
  // be erased too. Duplicates within the profile itself are all kept.
  std::erase_if(base.libraries,
                [&](const Library& lib) { return keys.contains(library_key(lib.name)); });
  for (auto& lib : profile.libraries) base.libraries.push_back(std::move(lib));

  if (profile.arguments) {
    if (!base.arguments) base.arguments = LaunchArguments{};
    for (auto& a : profile.arguments->game) base.arguments->game.push_back(std::move(a));
    for (auto& a : profile.arguments->jvm) base.arguments->jvm.push_back(std::move(a));
  }
  if (profile.minecraft_arguments) {
    if (!base.minecraft_arguments) {
      base.minecraft_arguments = std::move(profile.minecraft_arguments);
    } else {
      *base.minecraft_arguments += " " + *profile.minecraft_arguments;
    }
  }
  return base;
}

}  // namespace kelvo::gamefiles
