#pragma once
// Reading and copying files the user picked. Unlike the launcher's own files,
// a picked file may be reached through a link, so links are followed here; the
// file itself must still be a regular file within the cap when it is opened
// (checked on the open descriptor, so it cannot be swapped after the check).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace kelvo::instances {

enum class PickedFileFailure {
  unavailable,  // cannot be opened or its attributes read
  not_a_file,   // a folder, device, FIFO, …
  too_large,    // over the cap, also when it grew while being read
  io,           // reading or writing failed
  target_taken, // something already holds the target name
};

// The whole content of a regular file (links followed) of at most `max_bytes`.
std::expected<std::string, PickedFileFailure> read_picked_file(const std::filesystem::path& path,
                                                               std::uint64_t max_bytes);

// Copies a regular file (links followed) of at most `max_bytes` to `target`,
// which must not exist: the bytes go to a unique sibling temporary that then
// takes the name without replacing anything. The temporary is removed on
// every failure, so a failed copy leaves nothing behind.
std::expected<void, PickedFileFailure> copy_picked_file_new(const std::filesystem::path& source,
                                                            const std::filesystem::path& target,
                                                            std::uint64_t max_bytes);

}  // namespace kelvo::instances
