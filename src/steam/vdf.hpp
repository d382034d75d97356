#pragma once
// A reader of Steam's nested key-value text (config/config.vdf,
// toolmanifest.vdf, compatibilitytool.vdf), for the files whose meaning is in
// their blocks:
//
//   "InstallConfigStore" { "Software" { "Valve" { "Steam" {
//     "CompatToolMapping" { "1966720" { "name" "proton_9" "config" "" "priority" "250" } }
//   } } } }
//
// Keys are quoted (or bare) tokens, values are quoted tokens or blocks in
// braces; `//` starts a comment; inside quotes \\, \", \n and \t are escapes.
// Steam is not consistent about the case of its keys ("Valve", "valve"), so
// lookups ignore ASCII case. Text that does not parse gives nothing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::steam {

struct VdfNode {
  std::string key;
  std::string value;            // for a leaf
  std::vector<VdfNode> children;  // for a block
  bool is_block = false;

  // The first child named `key` (ASCII case ignored), or null.
  const VdfNode* child(std::string_view key) const;
  // The child reached through `keys` in turn, or null.
  const VdfNode* find(std::initializer_list<std::string_view> keys) const;
  // The text of the leaf child `key`, or nothing.
  std::optional<std::string> text(std::string_view key) const;
};

// The top-level entries of `text` as the children of one block; nothing when
// the text is not Steam's notation (an unclosed block or quote, a key
// without a value).
std::optional<VdfNode> parse_vdf(std::string_view text);

}  // namespace kelvo::steam
