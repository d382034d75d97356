/*
 * Moves whole files one after another through a session's own open, read, write and close, putting
 * each outcome at its file's index so a failure stays with that file.
 */
#include "servers/sftp_session.hpp"

namespace kelvo::servers {

namespace {

SftpResult<void> write_whole(SftpSession& session, const SftpSession::FileToWrite& f) {
  auto file = session.open_write(f.path);
  if (!file.has_value()) return std::unexpected(file.error());
  std::string_view rest = f.bytes;
  while (!rest.empty()) {
    auto n = (*file)->write(rest.substr(0, 64 * 1024));
    if (!n.has_value()) return std::unexpected(n.error());
    // A count of 0 would repeat this loop forever, and one above what is left would take
    // remove_prefix past the end.
    if (*n == 0 || *n > rest.size()) return sftp_error(SftpStatus::failure);
    rest.remove_prefix(*n);
  }
  // An empty file comes straight here, having only been opened.
  return (*file)->close();
}

SftpResult<std::string> read_whole(SftpSession& session, const SftpSession::FileToRead& f, std::uint64_t limit) {
  auto file = session.open_read(f.path);
  if (!file.has_value()) return std::unexpected(file.error());
  std::string out;
  char buffer[64 * 1024];
  while (out.size() <= limit) {
    auto n = (*file)->read(buffer);
    if (!n.has_value()) return std::unexpected(n.error());
    if (*n == 0) break;
    // Keeps at most limit + 1 bytes: with limit 10 and 8 held, a read of 5 adds 3, and 11 ends the
    // loop.
    out.append(buffer, std::min<std::uint64_t>(*n, limit + 1 - out.size()));
  }
  return out;
}

}  // namespace

std::vector<SftpResult<void>> SftpSession::write_each(const std::vector<FileToWrite>& files) {
  std::vector<SftpResult<void>> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(write_whole(*this, f));
  return out;
}

std::vector<SftpResult<std::string>> SftpSession::read_each(const std::vector<FileToRead>& files,
                                                            std::uint64_t limit) {
  std::vector<SftpResult<std::string>> out;
  out.reserve(files.size());
  for (const auto& f : files) out.push_back(read_whole(*this, f, limit));
  return out;
}

}  // namespace kelvo::servers
