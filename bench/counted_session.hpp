/*
 * Wraps an SFTP session so that each counted call first adds to a tally under its kind and then
 * goes to the real session, whose result comes back unchanged. Files opened through the wrapper
 * are wrapped too and add to the same tally. Because counting comes before the call, requests that
 * fail are counted as well. The tally is held by reference: it must outlive the session and its
 * files, and calls sharing it must not overlap across threads, as nothing locks it.
 */
#pragma once
// An SFTP session that counts every request it passes on by kind (a file's
// reads, writes and close too), for the benches that report requests per
// file.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "servers/sftp_session.hpp"

namespace kelvo::bench {

namespace servers = kelvo::servers;

// Every request of the session counted by kind; a file's reads and close too.
struct Counts {
  // Kinds appear on first use, since operator[] starts a missing one at zero, and iterate in name
  // order.
  std::map<std::string, std::size_t> by_kind;
  // Writing 40 files in one batch adds 40 to "write each (files)" and 1 to "write each", so the
  // total grows by 1.
  std::size_t total() const {
    std::size_t n = 0;
    // A batch's file count is not a request of its own.
    for (const auto& [k, v] : by_kind)
      if (!k.ends_with("(files)")) n += v;
    return n;
  }
};

// Counts calls, not bytes: a caller that sends the rest after a short write adds one more "write".
// Destroying the file without close() adds no "close".
class CountedFile final : public servers::RemoteFile {
 public:
  CountedFile(std::unique_ptr<servers::RemoteFile> real, Counts& counts) : real_(std::move(real)), counts_(counts) {}
  servers::SftpResult<std::size_t> read(std::span<char> buffer) override {
    ++counts_.by_kind["read"];
    return real_->read(buffer);
  }
  servers::SftpResult<std::size_t> write(std::string_view bytes) override {
    ++counts_.by_kind["write"];
    return real_->write(bytes);
  }
  servers::SftpResult<void> close() override {
    ++counts_.by_kind["close"];
    return real_->close();
  }

 private:
  std::unique_ptr<servers::RemoteFile> real_;
  Counts& counts_;
};

class CountedSession final : public servers::SftpSession {
 public:
  CountedSession(std::unique_ptr<servers::SftpSession> real, Counts& counts) : real_(std::move(real)), c_(counts) {}
  servers::SftpResult<servers::RemoteAttributes> lstat(const std::string& p) override {
    ++c_.by_kind["lstat"];
    return real_->lstat(p);
  }
  // Counted per path ("lstat") and per batch sent together ("lstat batch").
  void lstat_each(const std::vector<std::string>& paths,
                  const std::function<bool(std::size_t, const servers::SftpResult<servers::RemoteAttributes>&)>& each)
      override {
    c_.by_kind["lstat"] += paths.size();
    ++c_.by_kind["lstat batch"];
    real_->lstat_each(paths, each);
  }
  // Files written or read together: counted per file and per batch.
  std::vector<servers::SftpResult<void>> write_each(const std::vector<FileToWrite>& files) override {
    // The real session handles the batch itself, so its files add nothing to "open", "write" or
    // "close" here.
    c_.by_kind["write each (files)"] += files.size();
    ++c_.by_kind["write each"];
    return real_->write_each(files);
  }
  std::vector<servers::SftpResult<std::string>> read_each(const std::vector<FileToRead>& files,
                                                          std::uint64_t limit) override {
    c_.by_kind["read each (files)"] += files.size();
    ++c_.by_kind["read each"];
    return real_->read_each(files, limit);
  }
  servers::SftpResult<servers::RemoteAttributes> stat(const std::string& p) override {
    ++c_.by_kind["stat"];
    return real_->stat(p);
  }
  servers::SftpResult<std::string> realpath(const std::string& p) override {
    ++c_.by_kind["realpath"];
    return real_->realpath(p);
  }
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_read(const std::string& p) override {
    ++c_.by_kind["open"];
    auto f = real_->open_read(p);
    // A refused open has been counted but yields no file to wrap; the error passes through as it
    // came.
    if (!f.has_value()) return std::unexpected(f.error());
    // The wrapper takes ownership of the real file and shares this session's tally.
    return std::unique_ptr<servers::RemoteFile>(std::make_unique<CountedFile>(std::move(*f), c_));
  }
  servers::SftpResult<std::unique_ptr<servers::RemoteFile>> open_write(const std::string& p) override {
    ++c_.by_kind["open"];
    auto f = real_->open_write(p);
    if (!f.has_value()) return std::unexpected(f.error());
    return std::unique_ptr<servers::RemoteFile>(std::make_unique<CountedFile>(std::move(*f), c_));
  }
  servers::SftpResult<void> read_folder(const std::string& p,
                                        const std::function<bool(std::string_view)>& each) override {
    // One per call, however many entries reach the callback.
    ++c_.by_kind["readdir"];
    return real_->read_folder(p, each);
  }
  servers::SftpResult<void> make_folder(const std::string& p) override {
    ++c_.by_kind["mkdir"];
    return real_->make_folder(p);
  }
  servers::SftpResult<void> rename(const std::string& a, const std::string& b) override {
    ++c_.by_kind["rename"];
    return real_->rename(a, b);
  }
  // Passed on uncounted, so keep-alives never enter the requests per file.
  servers::SftpResult<void> keep_alive() override { return real_->keep_alive(); }

 private:
  std::unique_ptr<servers::SftpSession> real_;
  Counts& c_;
};

}  // namespace kelvo::bench
