/*
 * Performs file operations on a server through an SFTP session and turns the session's answers
 * into Result values with fixed sentences. Entry kinds come from LSTAT answers through kind_of,
 * which single checks, batched checks, hashing and removal share. Hashing many files sorts them by
 * size first, reads small ones in groups and hands the others to the single-file path. Nothing is
 * remembered between calls, so a check describes an entry only at the moment it was made.
 */
#include "servers/remote_files.hpp"

#include <vector>

#include "core/hash.hpp"

namespace kelvo::servers {

namespace {

std::unexpected<Error> general() { return fail(std::string(kSftpFailure)); }

// The type sits in the high bits of the POSIX mode, in octal. Masking 0100644 leaves 0100000, a
// regular file, and 0040755 leaves 0040000, a folder; the permission bits fall away.
constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kFolderType = 0040000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint32_t kFileType = 0100000;

// Writes all of `bytes`, looping over short writes; a write that takes
// nothing ends it.
Status write_all(RemoteFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = file.write(bytes.substr(0, kRemoteChunk));
    // A count of zero would loop forever, and one above the remaining length would make
    // remove_prefix undefined, so both end the write as failures.
    if (!n.has_value() || *n == 0 || *n > bytes.size()) return general();
    bytes.remove_prefix(*n);
  }
  return ok();
}

Result<RemoteEntryKind> kind_of(const RemoteAttributes& attrs) {
  // Without the mode there is no type to read, so the entry is refused instead of being taken for
  // a file. Sockets, devices and pipes are refused by the default case below.
  if (!attrs.permissions) return fail("The SFTP server returned an unsupported file type.");
  switch (*attrs.permissions & kTypeMask) {
    case kFolderType: return RemoteEntryKind::folder;
    case kLinkType: return RemoteEntryKind::link;
    case kFileType: return RemoteEntryKind::file;
    default: return fail("The SFTP server returned an unsupported file type.");
  }
}

Result<std::optional<RemoteEntryKind>> entry_of(const SftpResult<RemoteAttributes>& attrs) {
  if (!attrs.has_value()) {
    // A missing entry is a successful answer with an empty optional. Any other status is a
    // failure, so a caller cannot mistake a lost connection for a free path.
    if (attrs.error().status == SftpStatus::no_such_file) return std::optional<RemoteEntryKind>{};
    return general();
  }
  KELVO_ASSIGN_OR_RETURN(auto kind, kind_of(*attrs));
  return std::optional(kind);
}

}  // namespace

Result<std::optional<RemoteEntryKind>> remote_entry_kind(const SftpResult<RemoteAttributes>& answer) {
  return entry_of(answer);
}

Result<std::optional<RemoteEntryKind>> stat_remote_entry(SftpSession& session, const std::string& path) {
  return entry_of(session.lstat(path));
}

Status each_remote_entry(SftpSession& session, const std::vector<std::string>& paths,
                         const std::function<Result<bool>(std::size_t index, std::optional<RemoteEntryKind> kind)>& each) {
  Status out = ok();
  // The callback can only say whether to go on, so a failure is kept in `out` and false stops the
  // session's loop. When `each` itself answers false, `out` stays ok: stopping early is success.
  session.lstat_each(paths, [&](std::size_t i, const SftpResult<RemoteAttributes>& attrs) {
    auto kind = entry_of(attrs);
    if (!kind.has_value()) {
      out = std::unexpected(kind.error());
      return false;
    }
    auto more = each(i, *kind);
    if (!more.has_value()) {
      out = std::unexpected(more.error());
      return false;
    }
    return *more;
  });
  return out;
}

Result<std::uint64_t> remote_file_size(SftpSession& session, const std::string& path) {
  auto attrs = session.stat(path);
  if (!attrs.has_value()) return general();
  return attrs->size.value_or(0);
}

Result<std::string> read_remote_record(SftpSession& session, const std::string& path) {
  auto file = session.open_read(path);
  if (!file.has_value()) return general();
  std::string out;
  std::vector<char> buffer(kRemoteChunk);
  for (;;) {
    auto n = (*file)->read(buffer);
    if (!n.has_value()) return general();
    if (*n == 0) break;
    out.append(buffer.data(), *n);
    // The check follows the append, so the buffer can pass the limit by up to one chunk before the
    // call fails. A record of exactly 1 MiB is accepted.
    if (out.size() > kRemoteRecordLimit) return fail("The deployment record is too large.");
  }
  return out;
}

Result<std::optional<std::string>> hash_remote_file(SftpSession& session, const std::string& path) {
  // One LSTAT gives the kind and, for a regular file, its size: a STAT
  // after it would follow no link and answer the same size.
  auto attrs = session.lstat(path);
  if (!attrs.has_value()) {
    if (attrs.error().status == SftpStatus::no_such_file) return std::optional<std::string>{};
    return general();
  }
  KELVO_ASSIGN_OR_RETURN(auto kind, kind_of(*attrs));
  if (kind != RemoteEntryKind::file) return fail("Linked files or directories cannot be overwritten.");
  // This refuses a large file before it is opened, but the server may send no size and the file
  // may grow, so the loop below counts the bytes again.
  if (attrs->size && *attrs->size > kRemoteFileLimit) return fail("A remote file exceeds 512 MB.");
  auto file = session.open_read(path);
  if (!file.has_value()) return general();
  hash::Hasher sha(hash::Algorithm::sha256);
  std::vector<char> buffer(kRemoteChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*file)->read(buffer);
    if (!n.has_value()) return general();
    if (*n == 0) break;
    total += *n;
    if (total > kRemoteFileLimit) return fail("A remote file exceeds 512 MB.");
    sha.update(std::string_view(buffer.data(), *n));
  }
  return std::optional(sha.final_hex());
}

namespace {

// Files up to this size are read together, at most this many bytes of them
// at a time; a larger one is streamed on its own.
constexpr std::uint64_t kTogetherFileLimit = 1024 * 1024;
// The two limits meet at an average of 128 KiB, since 64 such files make 8 MiB. Larger files fill
// a group by bytes, eight of 1 MiB for instance, and smaller ones by count.
constexpr std::uint64_t kTogetherBytes = 8 * 1024 * 1024;
constexpr std::size_t kTogetherFiles = 64;

}  // namespace

Result<std::vector<std::optional<std::string>>> hash_remote_files(SftpSession& session,
                                                                  const std::vector<std::string>& paths) {
  // After the LSTATs each path they reported on is in one of three conditions: settled in `out`,
  // small with its length in `sizes`, or marked `alone` because it is above 1 MiB or came without
  // a size.
  std::vector<Result<std::optional<std::string>>> out(paths.size());
  std::vector<std::optional<std::uint64_t>> sizes(paths.size());
  std::vector<bool> alone(paths.size(), false);
  session.lstat_each(paths, [&](std::size_t i, const SftpResult<RemoteAttributes>& attrs) {
    if (!attrs.has_value()) {
      if (attrs.error().status == SftpStatus::no_such_file) out[i] = std::optional<std::string>{};
      else out[i] = general();
      return true;
    }
    auto kind = kind_of(*attrs);
    if (!kind.has_value()) out[i] = std::unexpected(kind.error());
    else if (*kind != RemoteEntryKind::file) out[i] = fail("Linked files or directories cannot be overwritten.");
    else if (attrs->size && *attrs->size > kRemoteFileLimit) out[i] = fail("A remote file exceeds 512 MB.");
    else if (attrs->size && *attrs->size <= kTogetherFileLimit) sizes[i] = *attrs->size;
    else alone[i] = true;
    // A failure does not stop the loop. An earlier path may still fail when its content is read,
    // and that failure has to win, so the choice waits for the final pass.
    return true;
  });
  // The small files, a group at a time.
  std::vector<std::size_t> group;
  std::vector<SftpSession::FileToRead> reads;
  std::uint64_t group_bytes = 0;
  auto read_group = [&] {
    if (group.empty()) return;
    // Results are matched by position: bytes[k] belongs to reads[k] and to path group[k]. The two
    // lists must therefore be filled and cleared together.
    auto bytes = session.read_each(reads, kTogetherFileLimit);
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::size_t i = group[k];
      if (!bytes[k].has_value()) out[i] = general();
      else if (bytes[k]->size() > kTogetherFileLimit) alone[i] = true;  // it grew meanwhile
      else out[i] = std::optional(hash::sha256_hex(*bytes[k]));
    }
    group.clear();
    reads.clear();
    group_bytes = 0;
  };
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!sizes[i]) continue;
    // The group is sent before a file that would not fit is added. Seven files of 1 MiB and an
    // eighth make exactly 8 MiB and stay together; a ninth starts a new group. One small file
    // always fits an empty group.
    if (group.size() == kTogetherFiles || group_bytes + *sizes[i] > kTogetherBytes) read_group();
    group.push_back(i);
    reads.push_back({paths[i], sizes[i]});
    group_bytes += *sizes[i];
  }
  // The last group is usually not full, so the loop has not sent it.
  read_group();
  std::vector<std::optional<std::string>> hashes;
  hashes.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Large files are streamed only now, in path order, so a failure at an earlier path returns
    // before later ones are transferred. hash_remote_file takes its own LSTAT, which checks the
    // entry again.
    if (alone[i]) out[i] = hash_remote_file(session, paths[i]);
    if (!out[i].has_value()) return std::unexpected(out[i].error());
    hashes.push_back(std::move(*out[i]));
  }
  return hashes;
}

namespace {

Status remove_tree_at(SftpSession& session, const std::string& path, unsigned depth) {
  KELVO_ASSIGN_OR_RETURN(auto kind, stat_remote_entry(session, path));
  if (!kind) return ok();
  // The kind comes from LSTAT, so a link to a folder lands here and is deleted as an entry; its
  // target is never listed.
  if (*kind != RemoteEntryKind::folder) {
    if (!session.remove_file(path).has_value()) return general();
    return ok();
  }
  // The top folder has depth 0. A folder at depth 33 fails, while a file at that depth has already
  // been removed above. Whatever was removed before a failure stays removed.
  if (depth > 32) return general();
  // The names are collected in full before anything inside is deleted, so a folder above the
  // listing limit fails with its own content untouched.
  KELVO_ASSIGN_OR_RETURN(auto names, list_remote_folder(session, path));
  for (const auto& name : names) {
    // A name with '/' would point the joined path somewhere other than a direct child. "." and
    // ".." are already left out by list_remote_folder, so the recursion only goes down.
    if (name.find('/') != std::string::npos) return general();
    KELVO_TRY(remove_tree_at(session, path + "/" + name, depth + 1));
  }
  // SFTP removes only empty folders, so this comes after the children.
  if (!session.remove_folder(path).has_value()) return general();
  return ok();
}

}  // namespace

Status remove_remote_tree(SftpSession& session, const std::string& path) { return remove_tree_at(session, path, 0); }

Result<std::vector<std::string>> list_remote_folder(SftpSession& session, const std::string& path) {
  std::vector<std::string> names;
  bool over = false;
  auto read = session.read_folder(path, [&](std::string_view name) {
    if (name == "." || name == "..") return true;
    // 5000 names pass and one more sets the flag. The flag is tested before the read result, so a
    // listing stopped here gets the limit's sentence however the session reports the stop.
    if (names.size() >= kRemoteFolderLimit) {
      over = true;
      return false;
    }
    names.emplace_back(name);
    return true;
  });
  if (over) return fail("The remote folder exceeds the file limit.");
  if (!read.has_value()) return general();
  return names;
}

Status create_remote_folder(SftpSession& session, const std::string& path) {
  if (!session.make_folder(path).has_value()) return general();
  return ok();
}

Status write_remote_file(SftpSession& session, const std::string& path, std::string_view bytes) {
  auto file = session.open_write(path);
  if (!file.has_value()) return general();
  KELVO_TRY(write_all(**file, bytes));
  // A server can report a failed write as late as the close, so success is given only after it.
  if (!(*file)->close().has_value()) return general();
  return ok();
}

Status copy_remote_file(SftpSession& session, const std::string& from, const std::string& to) {
  auto source = session.open_read(from);
  if (!source.has_value()) return general();
  auto target = session.open_write(to);
  if (!target.has_value()) return general();
  std::vector<char> buffer(kRemoteChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = (*source)->read(buffer);
    if (!n.has_value()) return general();
    if (*n == 0) break;
    total += *n;
    // The total is checked before the block is written, so the target never receives more than the
    // limit, though a partial copy remains after a failure.
    if (total > kRemoteFileLimit) return fail("A backup file exceeds 512 MB.");
    KELVO_TRY(write_all(**target, std::string_view(buffer.data(), *n)));
  }
  if (!(*target)->close().has_value()) return general();
  return ok();
}

Status rename_remote_entry(SftpSession& session, const std::string& from, const std::string& to) {
  if (!session.rename(from, to).has_value()) return general();
  return ok();
}

}  // namespace kelvo::servers
