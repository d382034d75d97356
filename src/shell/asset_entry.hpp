#pragma once
// One file of the embedded UI as the build stores it: its path from the root
// of the origin ("/index.html"), its Brotli-compressed bytes and the size it
// decompresses to. The generated asset source defines the table.

#include <cstddef>
#include <span>
#include <string_view>

namespace kelvo::shell {

struct AssetEntry {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// The table built into the program, sorted by path. Defined by the generated
// source of the UI build (empty of the real UI when the UI is not built: then
// it holds only a small page that says so).
std::span<const AssetEntry> embedded_asset_entries();
// True when the table holds the real UI.
bool embedded_ui_built();

}  // namespace kelvo::shell
