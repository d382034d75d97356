// libssh, opened when the first SSH or SFTP call needs it (see
// core/lazy_library.hpp): the program does not link it, so a start that
// never reaches a server maps neither it nor Kerberos. A function used here
// that is missing from the list is a link error, never a silent gap.

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "core/lazy_library.hpp"

// Lists the libssh calls the program can make as one table, which the macro at the end of the file
// turns into lazily bound functions. Each row gives X a return type, a name, the parameter list
// and the argument names to pass on. The inner parentheses keep commas together, so sftp_write's
// three parameters count as one macro argument. Argument names must follow parameter order:
// swapping from and to in sftp_rename would still compile, as both are const char*, but would
// reverse the rename. Rows are joined by trailing backslashes, so a // comment inside the table
// would swallow all rows after it.
#define KELVO_SSH_FUNCTIONS(X)                                                                          \
  X(int, ssh_init, (void), ())                                                                          \
  X(ssh_session, ssh_new, (void), ())                                                                   \
  X(void, ssh_free, (ssh_session s), (s))                                                               \
  X(int, ssh_options_set, (ssh_session s, enum ssh_options_e type, const void* value), (s, type, value)) \
  X(int, ssh_connect, (ssh_session s), (s))                                                             \
  X(void, ssh_disconnect, (ssh_session s), (s))                                                         \
  X(int, ssh_is_connected, (ssh_session s), (s))                                                        \
  X(int, ssh_get_server_publickey, (ssh_session s, ssh_key * key), (s, key))                            \
  X(void, ssh_key_free, (ssh_key key), (key))                                                           \
  X(int, ssh_pki_export_pubkey_base64, (const ssh_key key, char** b64), (key, b64))                     \
  X(void, ssh_string_free_char, (char* text), (text))                                                   \
  X(int, ssh_userauth_password, (ssh_session s, const char* user, const char* password), (s, user, password)) \
  X(ssh_channel, ssh_channel_new, (ssh_session s), (s))                                                 \
  X(void, ssh_channel_free, (ssh_channel c), (c))                                                       \
  X(int, ssh_channel_open_session, (ssh_channel c), (c))                                                \
  X(int, ssh_channel_request_subsystem, (ssh_channel c, const char* name), (c, name))                   \
  X(int, ssh_channel_is_closed, (ssh_channel c), (c))                                                   \
  X(int, ssh_channel_write, (ssh_channel c, const void* data, uint32_t len), (c, data, len))              \
  X(int, ssh_channel_read_timeout, (ssh_channel c, void* dest, uint32_t count, int is_stderr, int timeout_ms), \
    (c, dest, count, is_stderr, timeout_ms))                                                            \
  X(size_t, ssh_string_len, (ssh_string str), (str))                                                    \
  X(void*, ssh_string_data, (ssh_string str), (str))                                                    \
  X(void, ssh_string_free, (ssh_string str), (str))                                                     \
  X(sftp_session, sftp_new_channel, (ssh_session s, ssh_channel c), (s, c))                             \
  X(int, sftp_init, (sftp_session sftp), (sftp))                                                        \
  X(void, sftp_free, (sftp_session sftp), (sftp))                                                       \
  X(int, sftp_get_error, (sftp_session sftp), (sftp))                                                   \
  X(char*, sftp_canonicalize_path, (sftp_session sftp, const char* path), (sftp, path))                 \
  X(sftp_attributes, sftp_stat, (sftp_session sftp, const char* path), (sftp, path))                    \
  X(sftp_attributes, sftp_lstat, (sftp_session sftp, const char* path), (sftp, path))                   \
  X(void, sftp_attributes_free, (sftp_attributes a), (a))                                               \
  X(int, sftp_mkdir, (sftp_session sftp, const char* path, mode_t mode), (sftp, path, mode))            \
  X(int, sftp_rename, (sftp_session sftp, const char* from, const char* to), (sftp, from, to))          \
  X(int, sftp_unlink, (sftp_session sftp, const char* file), (sftp, file))                              \
  X(int, sftp_rmdir, (sftp_session sftp, const char* directory), (sftp, directory))                     \
  X(sftp_dir, sftp_opendir, (sftp_session sftp, const char* path), (sftp, path))                        \
  X(sftp_attributes, sftp_readdir, (sftp_session sftp, sftp_dir dir), (sftp, dir))                      \
  X(int, sftp_dir_eof, (sftp_dir dir), (dir))                                                           \
  X(int, sftp_closedir, (sftp_dir dir), (dir))                                                          \
  X(sftp_file, sftp_open, (sftp_session sftp, const char* path, int access, mode_t mode), (sftp, path, access, mode)) \
  X(int, sftp_close, (sftp_file f), (f))                                                                \
  X(int, sftp_seek64, (sftp_file f, uint64_t offset), (f, offset))                                      \
  X(ssize_t, sftp_write, (sftp_file f, const void* data, size_t count), (f, data, count))               \
  X(int, sftp_async_read_begin, (sftp_file f, uint32_t len), (f, len))                                  \
  X(int, sftp_async_read, (sftp_file f, void* data, uint32_t len, uint32_t id), (f, data, len, id))

// The list is passed by its bare name: a function-like macro is not expanded until parentheses
// follow it, so KELVO_LAZY_LIBRARY can apply it to a row macro of its own. The library is named
// with its ABI number, 4, because the plain libssh.so name usually comes only with development
// packages, and another ABI number could mean different signatures or structure layouts. Looking
// up a C symbol at run time matches the name alone and checks no types, so the rows have to agree
// with the libssh headers included above. A function added to the table must also exist in the
// libssh.so.4 installed on the player's machine, since building against newer headers does not
// prove that it does.
KELVO_LAZY_LIBRARY("libssh.so.4", KELVO_SSH_FUNCTIONS)
