#pragma once
// The launcher's own two FiveM resources as text assets of the build: the
// files of src/fivem/assets/, embedded by the build in this order
// (kelvo_screenshot's five, then kelvo_freeplay's four).

#include <span>
#include <string_view>

namespace kelvo::fivem {

struct BuiltinAsset {
  std::string_view path;   // relative to the category folder: "kelvo_freeplay/ui/index.html"
  std::string_view bytes;  // written byte for byte
};

std::span<const BuiltinAsset> builtin_fivem_assets();

}  // namespace kelvo::fivem
