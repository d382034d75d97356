// ICU's common library, opened when the first name is checked (see
// core/lazy_library.hpp): the program does not link it, so a start that
// shows no presence maps neither it nor its data library. ICU gives each
// function a name with its major version (u_hasBinaryProperty_72); the
// header's renaming gives both the name defined here and the one looked up.

#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include "core/lazy_library.hpp"

#define KELVO_ICU_TEXT_OF(x) #x
#define KELVO_ICU_TEXT(x) KELVO_ICU_TEXT_OF(x)

namespace {

constexpr const char* kIcuSoname = "libicuuc.so." KELVO_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

using HasBinaryProperty = UBool (*)(UChar32, UProperty);

HasBinaryProperty has_binary_property() {
  static const auto function = reinterpret_cast<HasBinaryProperty>(kelvo::lazy_library::function(
      kelvo::lazy_library::open(kIcuSoname), kIcuSoname, KELVO_ICU_TEXT(u_hasBinaryProperty)));
  return function;
}

}  // namespace

// The program exports it (the window module resolves the program's symbols),
// so WebKit's own ICU calls in a window come here too; they reach the same
// library, which it has loaded already.
extern "C" UBool u_hasBinaryProperty(UChar32 c, UProperty which) { return has_binary_property()(c, which); }
