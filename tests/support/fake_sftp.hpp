#pragma once
// An in-memory SFTP session for tests of the remote file operations and of
// everything built on them: a tree of files, folders, links and devices,
// scripted faults and a count of every request.
//
// Paths are absolute texts; folders must exist before entries are made in
// them, as on a server. The faults: attributes without a size or without
// permissions, a status answered for one request kind on one path, the Nth
// rename failing, writes that take fewer bytes than offered.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "servers/sftp_session.hpp"

namespace kelvo::testing {

class FakeSftp final : public servers::SftpSession {
 public:
  enum class Request { lstat, stat, realpath, open_read, open_write, read, write, close, read_folder, make_folder,
                       rename, keep_alive };

  FakeSftp();  // holds the root folder "/"

  void add_folder(const std::string& path);
  void add_file(const std::string& path, std::string bytes);
  // A file of `size` bytes all `fill`, held without its bytes (for the
  // half-gibibyte limits).
  void add_filled_file(const std::string& path, std::uint64_t size, char fill = '\0');
  // Writes to `path` keep only their count (see written_size).
  void discard_writes_to(const std::string& path);
  std::uint64_t written_size(const std::string& path) const;
  void add_link(const std::string& path, const std::string& target);
  void add_device(const std::string& path);
  // The bytes of a file, or nothing when no file is there.
  std::optional<std::string> file(const std::string& path) const;
  bool exists(const std::string& path) const;
  bool is_folder(const std::string& path) const;

  // Faults.
  void hide_size(const std::string& path);
  void hide_permissions(const std::string& path);
  void fail(Request request, const std::string& path, servers::SftpStatus status);
  void fail_rename_number(std::size_t n, servers::SftpStatus status = servers::SftpStatus::failure);
  void limit_write_size(std::size_t max_bytes);  // 0: writes take nothing
  // Runs `hook` with the path of every later request of this kind, before
  // the request is answered (another program changing the server meanwhile).
  void on_request(Request request, std::function<void(const std::string& path)> hook);

  std::size_t count(Request request) const;
  std::size_t total_requests() const;

  servers::SftpResult<servers::RemoteAttributes> lstat(const std::string& path) override;
  // As a server answers LSTATs sent together: every answer is taken before
  // `each` sees the first, so what `each` changes meanwhile is not in them.
  void lstat_each(const std::vector<std::string>& paths,
                  const std::function<bool(std::size_t index, const servers::SftpResult<servers::RemoteAttributes>&)>&
                      each) override;
  servers::SftpResult<servers::RemoteAttributes> stat(const std::string& path) override;
  servers::SftpResult<std::string> realpath(const std::string& path) override;
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_read(const std::string& path) override;
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_write(const std::string& path) override;
  servers::SftpResult<void> read_folder(const std::string& path,
                                        const std::function<bool(std::string_view name)>& each) override;
  servers::SftpResult<void> make_folder(const std::string& path) override;
  servers::SftpResult<void> rename(const std::string& from, const std::string& to) override;
  servers::SftpResult<void> keep_alive() override;

  struct Entry {
    enum class Kind { file, folder, link, device } kind = Kind::file;
    std::shared_ptr<std::string> bytes = std::make_shared<std::string>();  // a file's content
    std::optional<std::uint64_t> filled_size;  // add_filled_file: the size, bytes unused
    char fill = '\0';
    std::uint64_t discarded = 0;  // bytes written to a discarding file
    std::string target;  // a link's target
  };

 private:
  friend class FakeRemoteFile;
  std::optional<servers::SftpStatus> take_request(Request request, const std::string& path);
  servers::SftpResult<servers::RemoteAttributes> attributes(const std::string& path, bool follow);
  static std::string parent_of(const std::string& path);

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::set<std::string> no_size_, no_permissions_, discarding_;
  std::map<std::pair<Request, std::string>, servers::SftpStatus> faults_;
  std::map<std::size_t, servers::SftpStatus> rename_faults_;
  std::optional<std::size_t> write_limit_;
  std::map<Request, std::size_t> counts_;
  std::map<Request, std::function<void(const std::string&)>> hooks_;
};

}  // namespace kelvo::testing
