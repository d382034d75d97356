#include "discord_presence/icu_library.hpp"

#include <unicode/uvernum.h>

#include "core/lazy_library.hpp"

// ICU gives each function a name with its major version
// (u_hasBinaryProperty_72); the header's renaming spells the one looked up.
#define KELVO_ICU_TEXT_OF(x) #x
#define KELVO_ICU_TEXT(x) KELVO_ICU_TEXT_OF(x)

namespace kelvo::discord_presence {
namespace {

constexpr const char* kIcuSoname = "libicuuc.so." KELVO_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

using HasBinaryProperty = UBool (*)(UChar32, UProperty);

}  // namespace

bool icu_has_binary_property(UChar32 c, UProperty which) {
  static const auto function = reinterpret_cast<HasBinaryProperty>(lazy_library::function(
      lazy_library::open(kIcuSoname), kIcuSoname, KELVO_ICU_TEXT(u_hasBinaryProperty)));
  return function(c, which) != 0;
}

}  // namespace kelvo::discord_presence
