// libzip, opened when the first ZIP call needs it (see
// core/lazy_library.hpp): the program does not link it, so a start that
// reads no jar and writes no pack maps neither it nor libbz2. A function
// used here that is missing from the list is a link error, never a silent
// gap.

#include <zip.h>

#include <cstdarg>

#include "core/lazy_library.hpp"

// One row per forwarded libzip function: return type, name, parameter list with names, then the
// same names as a call's arguments. Both lists stand in their own parentheses so that their commas
// do not split them into further macro arguments. The two must agree in order, because a swap of
// two arguments of compatible types, such as ze and se in zip_error_set, would still compile. The
// types must follow the declarations in zip.h. A file that starts calling another libzip function
// needs a row here first.
#define KELVO_ZIP_FUNCTIONS(X)                                                                              \
  X(int, zip_close, (zip_t * z), (z))                                                                       \
  X(zip_int64_t, zip_dir_add, (zip_t * z, const char* name, zip_flags_t f), (z, name, f))                  \
  X(void, zip_discard, (zip_t * z), (z))                                                                    \
  X(int, zip_error_code_zip, (const zip_error_t* e), (e))                                                   \
  X(void, zip_error_fini, (zip_error_t * e), (e))                                                           \
  X(void, zip_error_init, (zip_error_t * e), (e))                                                           \
  X(void, zip_error_init_with_code, (zip_error_t * e, int code), (e, code))                                 \
  X(void, zip_error_set, (zip_error_t * e, int ze, int se), (e, ze, se))                                    \
  X(const char*, zip_error_strerror, (zip_error_t * e), (e))                                                \
  X(zip_int64_t, zip_error_to_data, (const zip_error_t* e, void* data, zip_uint64_t n), (e, data, n))       \
  X(int, zip_fclose, (zip_file_t * f), (f))                                                                 \
  X(zip_t*, zip_fdopen, (int fd, int flags, int* error), (fd, flags, error))                                \
  X(zip_int64_t, zip_file_add, (zip_t * z, const char* name, zip_source_t* s, zip_flags_t f), (z, name, s, f)) \
  X(int, zip_file_get_external_attributes,                                                                  \
    (zip_t * z, zip_uint64_t i, zip_flags_t f, zip_uint8_t* os, zip_uint32_t* attributes), (z, i, f, os, attributes)) \
  X(int, zip_file_set_dostime, (zip_t * z, zip_uint64_t i, zip_uint16_t t, zip_uint16_t d, zip_flags_t f),   \
    (z, i, t, d, f))                                                                                        \
  X(const char*, zip_file_strerror, (zip_file_t * f), (f))                                                  \
  X(zip_file_t*, zip_fopen, (zip_t * z, const char* name, zip_flags_t f), (z, name, f))                     \
  X(zip_file_t*, zip_fopen_index, (zip_t * z, zip_uint64_t i, zip_flags_t f), (z, i, f))                    \
  X(zip_int64_t, zip_fread, (zip_file_t * f, void* buffer, zip_uint64_t n), (f, buffer, n))                 \
  X(zip_error_t*, zip_get_error, (zip_t * z), (z))                                                          \
  X(const char*, zip_get_name, (zip_t * z, zip_uint64_t i, zip_flags_t f), (z, i, f))                       \
  X(zip_int64_t, zip_get_num_entries, (zip_t * z, zip_flags_t f), (z, f))                                   \
  X(zip_int64_t, zip_name_locate, (zip_t * z, const char* name, zip_flags_t f), (z, name, f))               \
  X(zip_t*, zip_open, (const char* path, int flags, int* error), (path, flags, error))                      \
  X(zip_t*, zip_open_from_source, (zip_source_t * s, int flags, zip_error_t* e), (s, flags, e))             \
  X(int, zip_set_file_compression, (zip_t * z, zip_uint64_t i, zip_int32_t method, zip_uint32_t level),     \
    (z, i, method, level))                                                                                  \
  X(zip_source_t*, zip_source_buffer_create, (const void* data, zip_uint64_t n, int free_data, zip_error_t* e), \
    (data, n, free_data, e))                                                                                \
  X(void, zip_source_free, (zip_source_t * s), (s))                                                         \
  X(zip_source_t*, zip_source_function_create, (zip_source_callback cb, void* user, zip_error_t* e), (cb, user, e)) \
  X(int, zip_stat, (zip_t * z, const char* name, zip_flags_t f, zip_stat_t* st), (z, name, f, st))           \
  X(int, zip_stat_index, (zip_t * z, zip_uint64_t i, zip_flags_t f, zip_stat_t* st), (z, i, f, st))         \
  X(void, zip_stat_init, (zip_stat_t * st), (st))                                                           \
  X(const char*, zip_strerror, (zip_t * z), (z))

// Hands the whole table to the lazy loader together with the library's file name. The number in
// that name is the library's binary interface version, so the signatures in the table have to fit
// that version; moving to another number means checking every row against its header.
KELVO_LAZY_LIBRARY("libzip.so.4", KELVO_ZIP_FUNCTIONS)

// Variadic, so it cannot be forwarded; it only builds a mask of the
// commands listed up to the closing -1, as libzip documents it.
extern "C" zip_int64_t zip_source_make_command_bitmap(zip_source_cmd_t first, ...) {
  // The first command goes into the mask before the loop and is not compared with the terminator,
  // so it must be a real command. Each command sets the bit at its own number: commands 0, 1 and 2
  // followed by -1 give 1 | 2 | 4 = 7.
  zip_int64_t bitmap = ZIP_SOURCE_MAKE_COMMAND_BITMASK(first);
  va_list commands;
  va_start(commands, first);
  // Arguments are read as int so that the closing -1 shows up as negative; any negative value ends
  // the list. The caller must supply it, because a variadic function cannot tell how many
  // arguments it got and would read past the last one. Command 0 is valid, which is why the test
  // is >= 0. A command listed twice changes nothing, as its bit is already set.
  for (int command = va_arg(commands, int); command >= 0; command = va_arg(commands, int))
    bitmap |= ZIP_SOURCE_MAKE_COMMAND_BITMASK(command);
  va_end(commands);
  return bitmap;
}
