#pragma once
// The version metadata document of one Minecraft version (and the loader
// launch profiles that share its shape), with its launch arguments.
//
//   {"id": "1.20.1", "mainClass": "net.minecraft.client.main.Main",
//    "arguments": {"game": ["--username", "${auth_player_name}",
//                           {"rules": [{"action": "allow", "features": {"is_demo_user": true}}],
//                            "value": "--demo"}],
//                  "jvm": [...]},
//    "assetIndex": {...}, "downloads": {"client": {...}}, "javaVersion": {"majorVersion": 17},
//    "libraries": [...], "logging": {"client": {...}}, ...}

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {

// The `value` of a ruled argument: one text (`Single`) or a list (`Multiple`).
struct ArgumentValue {
  std::vector<std::string> texts;
  bool multiple = false;  // written as an array (possibly empty)
};
Result<ArgumentValue> read_argument_value(const json::Value& value);

// The record variant of a launch argument.
struct RuledArgument {
  std::vector<Rule> rules;
  ArgumentValue value;
};
Result<RuledArgument> read_ruled_argument(const json::Record& record);

// One element of `game` or `jvm`: a plain text that always applies, or a
// ruled argument.
using ConditionalArgument = std::variant<std::string, RuledArgument>;
Result<ConditionalArgument> read_conditional_argument(const json::Value& value);

// `arguments`: {"game": [...], "jvm": [...]}; other keys (such as
// "default-user-jvm") are skipped.
struct LaunchArguments {
  std::vector<ConditionalArgument> game;
  std::vector<ConditionalArgument> jvm;
};
Result<LaunchArguments> read_launch_arguments(const json::Record& record);

struct VersionMetadata {
  std::string id;
  std::string main_class;
  std::optional<std::string> inherits_from;
  std::vector<Library> libraries;
  std::optional<LaunchArguments> arguments;
  std::optional<std::string> minecraft_arguments;
  std::optional<VersionDownloads> downloads;
  std::optional<AssetIndexReference> asset_index;
  std::optional<std::string> assets;
  std::optional<JavaVersion> java_version;
  std::optional<LoggingConfiguration> logging;
};
Result<VersionMetadata> read_version_metadata_record(const json::Record& record);
// Reads a whole version metadata document or loader launch profile.
Result<VersionMetadata> read_version_metadata(std::string_view bytes);

}  // namespace kelvo::gamefiles
