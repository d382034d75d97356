#pragma once
// The remote file operations of server deployment, over one open SFTP
// session: inspect an entry without following links, read a size, read a
// small record whole, hash a file, list a folder, make a folder, write a
// file, copy a file on the server and rename an entry; and remove the
// launcher's own staging, nothing else. Paths are absolute remote paths, built by the callers; nothing
// here checks, normalises or joins them.
//
// Every protocol or connection problem is the one general sentence
// `kSftpFailure`; the server's own status text is never shown. Hashing and
// copying stream through one 64 KiB buffer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::servers {

inline constexpr std::string_view kSftpFailure =
    "An SFTP file operation failed. Check connectivity and folder permissions.";

inline constexpr std::uint64_t kRemoteRecordLimit = 1024 * 1024;        // read_remote_record
inline constexpr std::uint64_t kRemoteFileLimit = 512ull * 1024 * 1024;  // hash and copy
inline constexpr std::size_t kRemoteFolderLimit = 5000;                 // names per listing
inline constexpr std::size_t kRemoteChunk = 64 * 1024;

enum class RemoteEntryKind { file, folder, link };

// LSTAT: the entry's kind, nothing when the server says there is none.
Result<std::optional<RemoteEntryKind>> stat_remote_entry(SftpSession& session, const std::string& path);
// What one LSTAT answer says of the entry, as stat_remote_entry.
Result<std::optional<RemoteEntryKind>> remote_entry_kind(const SftpResult<RemoteAttributes>& answer);
// stat_remote_entry of each path in order, the LSTATs sent together where
// the session can: `each` sees each kind (or fails) until it answers false
// or fails, and may make requests of its own.
Status each_remote_entry(SftpSession& session, const std::vector<std::string>& paths,
                         const std::function<Result<bool>(std::size_t index, std::optional<RemoteEntryKind> kind)>& each);
// STAT: the size attribute (links followed); 0 when the server sends none.
Result<std::uint64_t> remote_file_size(SftpSession& session, const std::string& path);
// The whole file, at most 1 MiB; a missing file is the general failure.
Result<std::string> read_remote_record(SftpSession& session, const std::string& path);
// SHA-256 of a regular file as 64 lower-case hex digits; nothing when no
// entry exists. A folder or link is refused before anything is read, a file
// above 512 MiB by its size attribute or while it is read.
Result<std::optional<std::string>> hash_remote_file(SftpSession& session, const std::string& path);
// hash_remote_file of each path, in order, with the same refusals: the
// LSTATs sent together and the small files read together (a few round trips
// for many files). The first failure in path order is the answer.
Result<std::vector<std::optional<std::string>>> hash_remote_files(SftpSession& session,
                                                                  const std::vector<std::string>& paths);
// The names of a folder's entries in server order, without "." and "..".
Result<std::vector<std::string>> list_remote_folder(SftpSession& session, const std::string& path);
// MKDIR; an existing folder fails too.
Status create_remote_folder(SftpSession& session, const std::string& path);
// The file holds exactly `bytes` afterwards (write, create, truncate; the
// close is awaited). A failure may leave a partly written file.
Status write_remote_file(SftpSession& session, const std::string& path, std::string_view bytes);
// Copies a file to another path on the same server, 64 KiB at a time; the
// destination is opened only once the source is. At most 512 MiB.
Status copy_remote_file(SftpSession& session, const std::string& from, const std::string& to);
// Removes the folder `path` with everything in it, never through a link (a
// link inside is removed as a link); at most 32 levels deep. Only for the
// launcher's own staging on a server. A missing folder is fine.
Status remove_remote_tree(SftpSession& session, const std::string& path);
// RENAME; whether an existing target is replaced is the server's affair.
Status rename_remote_entry(SftpSession& session, const std::string& from, const std::string& to);

// A fixed sentence as a failure value.
inline Error error_from_message(std::string_view sentence) { return Error(std::string(sentence)); }

}  // namespace kelvo::servers
