#pragma once
// The one fixed application context the shell starts from: identity, the
// window record, the page's security settings with the asset scope, the
// deep-link scheme, the package information, the default icon, the embedded
// asset table and the permission tables. Built once before the event loop
// and only read afterwards, from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_version.hpp"
#include "core/semver.hpp"
#include "shell/assets.hpp"
#include "shell/permissions.hpp"

namespace kelvo::shell {

inline constexpr std::string_view kIdentifier = "dev.kelvo.launcher";
inline constexpr std::string_view kProductName = "Kelvo Launcher";
inline constexpr std::string_view kVersion = core::kBuildVersion;
inline constexpr std::string_view kPackageName = "kelvo-launcher";
inline constexpr std::string_view kDeepLinkScheme = "kelvo";
// The page's origin: the shell's own scheme (never https), fixed so the web
// view keeps the same local storage from one release to the next. It must
// differ from the deep-link scheme, whose links are handed to the page.
inline constexpr std::string_view kAppScheme = "kelvo-app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "kelvo-app://localhost";
// Local files of the launcher data folder, within the asset scope.
inline constexpr std::string_view kAssetScheme = "kelvo-asset";

struct WindowRecord {
  std::string label = "main";
  std::string first_page = "index.html";
  std::string title = std::string(kProductName);
  int width = 1180, height = 720;
  int min_width = 1000, min_height = 620;
  bool centred = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorated = false;
  bool shadow = true;
  bool transparent = false;
  bool visible = true, focused = true;
  bool zoom_hotkeys = false;
  bool file_drop_to_page = false;
  bool private_browsing = false;
  bool autofill = true;
};

struct SecurityRecord {
  bool content_security_policy = false;
  bool freeze_prototype = false;
  bool isolation = false;
  // The two allow-list patterns, relative to the launcher data folder;
  // "**" admits any depth.
  std::vector<std::string> asset_scope = {"skins/**", "instances/**"};
};

struct DevelopmentRecord {
  std::string dev_url = "http://localhost:1420/";
  std::string dist_dir = "../dist";
};

struct AppContext {
  std::string identifier = std::string(kIdentifier);
  std::string product_name = std::string(kProductName);
  std::string version = core::running_version();
  core::SemVer semver;
  std::string package_name = std::string(kPackageName);
  std::string package_authors = "Kelvo";
  std::string package_description = "Kelvo desktop mod launcher frontend";
  WindowRecord window;
  SecurityRecord security;
  DevelopmentRecord development;
  std::vector<std::string> icon_files = {"icons/icon.ico"};
  std::vector<std::string> deep_link_schemes = {std::string(kDeepLinkScheme)};
  // 32 x 32 RGBA, rows from the top, for any window without its own icon.
  std::vector<std::uint8_t> default_icon;
  AssetTable assets;
  PermissionTable permissions;
};

// Builds the context around `assets`. Its inputs are constants; it fails
// only when memory runs out (the exception is left to the caller, which
// ends the program).
std::shared_ptr<const AppContext> build_app_context(AssetTable assets);

}  // namespace kelvo::shell
