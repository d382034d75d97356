#pragma once
// ICU's common library, opened when the first name is checked instead of
// linked, so a start that shows no presence maps neither it nor its data
// library (core/lazy_library.hpp). Called through this function rather than
// a forwarder with ICU's own name: the window's WebKit links ICU and must
// keep calling its own.

#include <unicode/uchar.h>

namespace kelvo::discord_presence {

// u_hasBinaryProperty of the installed ICU.
bool icu_has_binary_property(UChar32 c, UProperty which);

}  // namespace kelvo::discord_presence
