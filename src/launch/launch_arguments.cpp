/*
 * Turns a prepared version, an account and a memory choice into the two argument lists around the
 * game's main class. build_launch_arguments fills one placeholder table, runs the version's own
 * arguments through it, and only then looks at the JVM list to see which defaults are still
 * lacking. That order matters, because the class path and library path checks read the expanded
 * list. No state is kept between calls.
 */
#include "launch/launch_arguments.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "gamefiles/rules.hpp"

namespace kelvo::launch {

namespace stdfs = std::filesystem;

namespace {

// Paths go to the game as the platform writes them: on Linux their bytes
// unchanged, so a folder name that is not UTF-8 still reaches Java intact.
std::string path_argument(const stdfs::path& path) { return path.string(); }

// Rules are applied first, so placeholders are filled only in values that hold for this platform.
// Results are appended, which leaves the memory flags already in the JVM list in front.
void append_expanded(std::vector<std::string>& out, std::span<const gamefiles::ConditionalArgument> values,
                     const PlaceholderTable& table, const gamefiles::RulePlatform& platform) {
  for (const auto& text : gamefiles::expand_argument_values(values, platform))
    out.push_back(substitute_placeholders(text, table));
}

}  // namespace

std::string classpath_text(std::span<const stdfs::path> entries, const platform::HostDescriptor& host) {
  const std::string_view separator = host.classpath_separator;
  // With ";" the entries `C:\a;b.jar` and `c.jar` become `"C:\a;b.jar";c.jar`. With ":" one entry
  // holding a colon makes the whole result empty, not just that entry.
  const bool can_quote = separator == ";";
  std::string out;
  // A flag rather than a test for an empty `out`, so a separator still follows a first entry whose
  // own text is empty.
  bool first = true;
  for (const auto& entry : entries) {
    std::string text = path_argument(entry);
    if (text.find('"') != std::string::npos) return {};
    if (text.find(separator) != std::string::npos) {
      if (!can_quote) return {};
      text = "\"" + text + "\"";
    }
    if (!first) out += separator;
    out += text;
    first = false;
  }
  return out;
}

PlaceholderTable launch_placeholders(const gamefiles::PreparedVersion& version, const auth::StoredAccount& account,
                                     const stdfs::path& instance_dir, std::string_view client_id,
                                     const platform::HostDescriptor& host) {
  return PlaceholderTable{
      {"${auth_player_name}", account.account.username},
      {"${version_name}", version.version_name},
      {"${game_directory}", path_argument(instance_dir)},
      {"${assets_root}", path_argument(version.assets_dir)},
      {"${assets_index_name}", version.asset_index_id},
      {"${auth_uuid}", account.account.id},
      {"${auth_access_token}", account.minecraftAccessToken},
      {"${auth_session}", account.minecraftAccessToken},
      {"${user_type}", "msa"},
      {"${version_type}", "release"},
      {"${natives_directory}", path_argument(version.natives_dir)},
      {"${launcher_name}", std::string(kLauncherName)},
      {"${launcher_version}", std::string(kLauncherVersion)},
      {"${classpath}", classpath_text(version.classpath, host)},
      {"${library_directory}", path_argument(version.libraries_dir)},
      {"${classpath_separator}", std::string(host.classpath_separator)},
      {"${user_properties}", "{}"},
      {"${auth_xuid}", ""},
      {"${clientid}", std::string(client_id)},
  };
}

std::string substitute_placeholders(std::string_view argument, const PlaceholderTable& table) {
  std::string out(argument);
  for (const auto& [placeholder, value] : table) {
    std::size_t pos = 0;
    while ((pos = out.find(placeholder, pos)) != std::string::npos) {
      out.replace(pos, placeholder.size(), value);
      // Steps past the inserted value, so a value containing its own placeholder is not expanded
      // again and the loop ends.
      pos += value.size();
    }
  }
  return out;
}

std::uint32_t memory_limit_mib(std::uint8_t memory_gb) {
  // The byte is widened before it is multiplied, so nothing overflows: 0 gives 2048, 8 gives 8192
  // and 200 gives 24576.
  return std::clamp<std::uint32_t>(memory_gb, 2, 24) * 1024;
}

LaunchArgumentLists build_launch_arguments(const gamefiles::PreparedVersion& version,
                                           const auth::StoredAccount& account,
                                           const stdfs::path& instance_dir, std::string_view client_id,
                                           std::uint8_t memory_gb, const platform::HostDescriptor& host) {
  const PlaceholderTable table = launch_placeholders(version, account, instance_dir, client_id, host);
  const gamefiles::RulePlatform platform = gamefiles::rule_platform(host);
  LaunchArgumentLists out;
  // The limit is at least 2048, so the maximum heap stays above the 512 MiB initial heap; Java
  // refuses to start the other way round.
  out.jvm = {"-Xms512M", fmt::format("-Xmx{}M", memory_limit_mib(memory_gb))};

  const auto& metadata = version.metadata;
  // The structured lists win when a version has both forms. With the single text, the JVM list
  // holds just the memory flags here, so both defaults below are added.
  if (metadata.arguments) {
    append_expanded(out.jvm, metadata.arguments->jvm, table, platform);
    append_expanded(out.game, metadata.arguments->game, table, platform);
  } else if (metadata.minecraft_arguments) {
    // Split before filling: a value with spaces, such as a game folder `/home/My Games`, then
    // stays one argument.
    for (auto word : text::split_words(*metadata.minecraft_arguments))
      out.game.push_back(substitute_placeholders(word, table));
  }

  const bool has_classpath = std::any_of(out.jvm.begin(), out.jvm.end(), [](const std::string& a) {
    return a == "-cp" || a == "-classpath";
  });
  if (!has_classpath) {
    out.jvm.emplace_back("-cp");
    out.jvm.push_back(classpath_text(version.classpath, host));
  }
  // Compared by prefix because the path is part of the same argument, while `-cp` takes its value
  // from the next one.
  const bool has_library_path = std::any_of(out.jvm.begin(), out.jvm.end(), [](const std::string& a) {
    return a.starts_with("-Djava.library.path=");
  });
  if (!has_library_path) out.jvm.push_back("-Djava.library.path=" + path_argument(version.natives_dir));
  out.jvm.push_back(fmt::format("-Dminecraft.launcher.brand={}", kLauncherName));
  out.jvm.push_back(fmt::format("-Dminecraft.launcher.version={}", kLauncherVersion));
  if (version.logging_argument) out.jvm.push_back(*version.logging_argument);
  return out;
}

}  // namespace kelvo::launch
