#pragma once
// Mod files for tests: JARs from name → bytes entries, the smallest metadata
// files the loaders read (fabric.mod.json, mods.toml), and hand-written
// archives with more entries than a sound tool would write.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::testing {

using JarEntries = std::vector<std::pair<std::string, std::string>>;

// A JAR with the given entries (name → bytes).
std::string jar_bytes(const JarEntries& entries);
// Writes that JAR to `path` (creating parents) and returns the path.
std::filesystem::path put_jar(const std::filesystem::path& path, const JarEntries& entries);

// A minimal fabric.mod.json; `extra` is spliced in as further members.
std::string fabric_mod(std::string_view id, std::string_view version, std::string_view extra = "");

// A minimal Forge/NeoForge mods.toml with one mod and its dependencies
// (each a TOML table body such as `modId="forge"\nmandatory=true`).
std::string toml_mod(std::string_view id, std::string_view version, const std::vector<std::string>& dependencies = {});

// A JAR of `count` empty stored entries ("e0000000", …), written by hand so it
// can declare more than 65,535 entries (a ZIP64 end record then carries the
// count). `comment` goes into the end record's comment.
std::string many_entry_jar(std::uint64_t count, std::string_view comment = "");

// An end record claiming `count` entries of a directory that is not there,
// for planting in a comment.
std::string claimed_end_record(std::uint16_t count);

}  // namespace kelvo::testing
