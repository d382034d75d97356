/*
 * Decides which local files the page may load, and reads them. The constructor turns the patterns
 * into root folders below the data folder; check() tests a path first as text and then against the
 * disk, and read() opens only what check() returned, up to kMaxAssetFileBytes. Each refusal
 * carries a kind and a message. Both methods are const and work on the folders fixed at
 * construction.
 */
#include "shell/asset_protocol.hpp"

#include <fmt/format.h>

#include "bridge/server.hpp"
#include "core/fs.hpp"
#include "shell/assets.hpp"

namespace kelvo::shell {

namespace {
std::unexpected<AssetProtocolError> refuse(AssetRefusal kind, std::string message) {
  return std::unexpected<AssetProtocolError>(AssetProtocolError{kind, std::move(message)});
}
}  // namespace

AssetScope::AssetScope(std::filesystem::path data_folder, const std::vector<std::string>& patterns)
    : data_folder_(std::move(data_folder)) {
  for (const auto& p : patterns) {
    std::string_view v(p);
    if (!v.ends_with("/**")) continue;
    roots_.push_back(data_folder_ / std::string(v.substr(0, v.size() - 3)));
  }
}

std::expected<std::filesystem::path, AssetProtocolError> AssetScope::check(std::string_view text) const {
  // File system calls end a name at NUL, so the name checked and the name opened could differ.
  if (text.empty() || text.find('\0') != std::string_view::npos)
    return refuse(AssetRefusal::forbidden, "The path is empty or holds a NUL character.");
  std::filesystem::path path{std::string(text)};
  if (!path.is_absolute()) return refuse(AssetRefusal::forbidden, "The path is not absolute.");
  // A trailing slash gives an empty last component, so it is refused here too.
  for (const auto& part : path.relative_path())
    if (part == "." || part == ".." || part.empty())
      return refuse(AssetRefusal::forbidden, "The path holds a `.` or `..` component.");

  // The client bridge's announcement holds the token that lets a program
  // act as the player; it lies in an instance, but the page never needs it.
  const std::string name = path.filename().string();
  if (name == bridge::kAnnouncementFile || fs::is_temporary_of(name, bridge::kAnnouncementFile))
    return refuse(AssetRefusal::forbidden, "The client bridge's token file is not served.");

  for (const auto& root : roots_) {
    // Strictly below the scope folder, lexically first.
    auto rel = path.lexically_relative(root);
    // With root /d/skins, /d/skins/a.png gives "a.png" and goes on; /d/skins2/a.png gives
    // "../skins2/a.png" and is skipped; the root itself gives ".".
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    std::error_code ec;
    // symlink_status does not follow a link at the path itself, so a dangling link counts as
    // existing and goes on to the link test.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
      return refuse(AssetRefusal::not_found, "The file does not exist.");
    if (fs::has_link_below(data_folder_, path))
      return refuse(AssetRefusal::forbidden, "The path passes a symbolic link.");
    if (!fs::is_within(root, path))
      return refuse(AssetRefusal::forbidden, "The path leaves the asset scope.");
    return path;
  }
  return refuse(AssetRefusal::forbidden,
                fmt::format("The path {} is outside the asset scope.", path.string()));
}

std::expected<LocalFile, AssetProtocolError> AssetScope::read(std::string_view text) const {
  auto path = check(text);
  if (!path.has_value()) return std::unexpected(path.error());
  auto body = fs::read_capped(*path, kMaxAssetFileBytes);
  if (!body.has_value()) {
    // Each case returns, so the code after the switch may rely on `body` holding a value; a new
    // ReadFailure kind needs its own case.
    switch (body.error().kind) {
      case fs::ReadFailure::missing:
        return refuse(AssetRefusal::not_found, "The file does not exist.");
      case fs::ReadFailure::not_regular:
        return refuse(AssetRefusal::forbidden, "The path is not a regular file.");
      case fs::ReadFailure::too_large:
        return refuse(AssetRefusal::forbidden, "The file is too large.");
      case fs::ReadFailure::io:
        return refuse(AssetRefusal::not_found, "The file could not be read.");
    }
  }
  return LocalFile{std::move(*body), std::string(mime_type_for(path->string()))};
}

}  // namespace kelvo::shell
