// libarchive, opened when the first archive call needs it (see
// core/lazy_library.hpp): the program does not link it, so a start that
// unpacks nothing maps neither it nor libxml2 and its compressors. A
// function used here that is missing from the list is a link error, never
// a silent gap.

#include <archive.h>
#include <archive_entry.h>

#include "core/lazy_library.hpp"

// One entry for each libarchive function, as X(return type, name, parameters, arguments). The last
// two are in parentheses so that their commas do not split the macro's own arguments. Together
// they suffice to write a function of the same name that passes its call on:
// archive_write_disk_set_options takes (struct archive * a, int flags) and hands on (a, flags).
// The argument names must therefore repeat the parameter names in the same order, and the types
// must agree with archive.h and archive_entry.h. Each line but the last needs its closing
// backslash, or the list ends early.
#define KELVO_ARCHIVE_FUNCTIONS(X)                                                                      \
  X(struct archive*, archive_read_new, (void), ())                                                      \
  X(int, archive_read_support_filter_all, (struct archive * a), (a))                                    \
  X(int, archive_read_support_format_all, (struct archive * a), (a))                                    \
  X(int, archive_read_support_format_zip, (struct archive * a), (a))                                    \
  X(int, archive_read_support_format_tar, (struct archive * a), (a))                                    \
  X(int, archive_read_support_format_7zip, (struct archive * a), (a))                                   \
  X(int, archive_read_open_filename, (struct archive * a, const char* name, size_t block), (a, name, block)) \
  X(int, archive_read_next_header, (struct archive * a, struct archive_entry * *entry), (a, entry))     \
  X(int, archive_read_data_block, (struct archive * a, const void** buffer, size_t* size, la_int64_t* offset), \
    (a, buffer, size, offset))                                                                          \
  X(int, archive_read_free, (struct archive * a), (a))                                                  \
  X(struct archive*, archive_write_disk_new, (void), ())                                                \
  X(int, archive_write_disk_set_options, (struct archive * a, int flags), (a, flags))                   \
  X(int, archive_write_header, (struct archive * a, struct archive_entry * entry), (a, entry))          \
  X(la_ssize_t, archive_write_data_block, (struct archive * a, const void* buffer, size_t size, la_int64_t offset), \
    (a, buffer, size, offset))                                                                          \
  X(int, archive_write_finish_entry, (struct archive * a), (a))                                         \
  X(int, archive_write_close, (struct archive * a), (a))                                                \
  X(int, archive_write_free, (struct archive * a), (a))                                                 \
  X(const char*, archive_error_string, (struct archive * a), (a))                                       \
  X(__LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))                               \
  X(__LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))                                   \
  X(const char*, archive_entry_pathname, (struct archive_entry * e), (e))                               \
  X(const char*, archive_entry_pathname_utf8, (struct archive_entry * e), (e))                          \
  X(void, archive_entry_set_pathname, (struct archive_entry * e, const char* name), (e, name))          \
  X(const char*, archive_entry_symlink, (struct archive_entry * e), (e))                                \
  X(const char*, archive_entry_hardlink, (struct archive_entry * e), (e))

// The list is handed over by name, without parentheses after it, so it is not expanded here and
// the receiving macro can apply an X of its own. The number in the file name is the library's ABI
// version: a libarchive with another number is not what this name asks for, and the signatures in
// the list must fit this one. When the number changes, check them against the matching headers.
KELVO_LAZY_LIBRARY("libarchive.so.13", KELVO_ARCHIVE_FUNCTIONS)
