/*
 * Answers SFTP requests from a map keyed by absolute path text, guarded by one mutex. Each request
 * first passes through take_request, which runs the hook, counts the request and may return a
 * scripted fault; only then is the map locked and consulted. Opening a file yields a
 * FakeRemoteFile that calls back into the same session for its own requests, so reads, writes and
 * closes are counted and can fail too. The add_ methods change the map directly, without counting
 * a request or checking that a parent folder exists.
 */
#include "support/fake_sftp.hpp"

#include <algorithm>
#include <vector>

namespace kelvo::testing {

using servers::RemoteAttributes;
using servers::RemoteFile;
using servers::sftp_error;
using servers::SftpResult;
using servers::SftpStatus;

// Holds a reference to its session, so the FakeSftp must outlive every handle it gave out. A
// reader works from the entry captured at opening, while a writer looks its path up in the map
// again on each write.
class FakeRemoteFile final : public RemoteFile {
 public:
  FakeRemoteFile(FakeSftp& owner, std::string path, bool writing, FakeSftp::Entry content)
      : owner_(owner), path_(std::move(path)), writing_(writing), content_(std::move(content)) {}

  SftpResult<std::size_t> read(std::span<char> buffer) override {
    if (auto s = owner_.take_request(FakeSftp::Request::read, path_)) return sftp_error(*s);
    if (writing_) return sftp_error(SftpStatus::permission_denied);
    const std::uint64_t size = content_.filled_size ? *content_.filled_size : content_.bytes->size();
    // position_ cannot pass size, because stored bytes only grow by appending, so the subtraction
    // does not wrap. With 10 bytes and a buffer of 4, successive reads return 4, 4, 2 and then 0,
    // which marks the end.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - position_));
    if (content_.filled_size)
      std::fill_n(buffer.data(), n, content_.fill);
    else
      std::copy_n(content_.bytes->data() + position_, n, buffer.data());
    position_ += n;
    return n;
  }

  SftpResult<std::size_t> write(std::string_view bytes) override {
    if (auto s = owner_.take_request(FakeSftp::Request::write, path_)) return sftp_error(*s);
    if (!writing_) return sftp_error(SftpStatus::permission_denied);
    std::size_t n = bytes.size();
    {
      std::lock_guard lock(owner_.mutex_);
      // A short write is still a success: with a limit of 4 and 10 bytes offered, 4 are taken and
      // 4 is returned, so the caller has to offer the other 6 again.
      if (owner_.write_limit_) n = std::min(n, *owner_.write_limit_);
      // Found by path on each write, so a file renamed while open answers no_such_file from then
      // on.
      auto it = owner_.entries_.find(path_);
      if (it == owner_.entries_.end()) return sftp_error(SftpStatus::no_such_file);
      if (owner_.discarding_.count(path_))
        it->second.discarded += n;
      else
        it->second.bytes->append(bytes.substr(0, n));
    }
    return n;
  }

  SftpResult<void> close() override {
    closed_ = true;
    if (auto s = owner_.take_request(FakeSftp::Request::close, path_)) return sftp_error(*s);
    return {};
  }

 private:
  FakeSftp& owner_;
  std::string path_;
  bool writing_;
  FakeSftp::Entry content_;  // what a reader saw when it opened (shared bytes, not copied)
  std::uint64_t position_ = 0;
  bool closed_ = false;
};

namespace {

FakeSftp::Entry entry_of(FakeSftp::Entry::Kind kind, std::string bytes = {}, std::string target = {}) {
  FakeSftp::Entry e;
  e.kind = kind;
  e.bytes = std::make_shared<std::string>(std::move(bytes));
  e.target = std::move(target);
  return e;
}

}  // namespace

// parent_of answers "/" for top-level paths, so without this entry open_write and make_folder
// would refuse everything.
FakeSftp::FakeSftp() { entries_["/"] = entry_of(Entry::Kind::folder); }

// "/a/b" gives "/a"; "/a", and a text with no slash at all, give "/".
std::string FakeSftp::parent_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

void FakeSftp::add_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  entries_[path] = entry_of(Entry::Kind::folder);
}
void FakeSftp::add_file(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  entries_[path] = entry_of(Entry::Kind::file, std::move(bytes));
}
void FakeSftp::add_filled_file(const std::string& path, std::uint64_t size, char fill) {
  std::lock_guard lock(mutex_);
  auto e = entry_of(Entry::Kind::file);
  e.filled_size = size;
  e.fill = fill;
  entries_[path] = std::move(e);
}
// The mark belongs to the path, not the entry, so it holds even when open_write replaces the
// entry.
void FakeSftp::discard_writes_to(const std::string& path) {
  std::lock_guard lock(mutex_);
  discarding_.insert(path);
}
// Adds counted and stored bytes, since a path may be marked after some were already stored.
// Opening the path for writing again starts from a new entry, and so from 0.
std::uint64_t FakeSftp::written_size(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return 0;
  return it->second.discarded + it->second.bytes->size();
}
void FakeSftp::add_link(const std::string& path, const std::string& target) {
  std::lock_guard lock(mutex_);
  entries_[path] = entry_of(Entry::Kind::link, {}, target);
}
void FakeSftp::add_device(const std::string& path) {
  std::lock_guard lock(mutex_);
  entries_[path] = entry_of(Entry::Kind::device);
}

std::optional<std::string> FakeSftp::file(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  // A filled file has a size but no stored bytes, so it answers nothing here rather than an empty
  // string.
  if (it == entries_.end() || it->second.kind != Entry::Kind::file || it->second.filled_size) return std::nullopt;
  return *it->second.bytes;
}
bool FakeSftp::exists(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return entries_.count(path) > 0;
}
bool FakeSftp::is_folder(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  return it != entries_.end() && it->second.kind == Entry::Kind::folder;
}

void FakeSftp::hide_size(const std::string& path) {
  std::lock_guard lock(mutex_);
  no_size_.insert(path);
}
void FakeSftp::hide_permissions(const std::string& path) {
  std::lock_guard lock(mutex_);
  no_permissions_.insert(path);
}
// A fault stays in force for every later matching request, and setting it again replaces the
// status. The path must equal the request's text exactly; for a rename it is the source.
void FakeSftp::fail(Request request, const std::string& path, SftpStatus status) {
  std::lock_guard lock(mutex_);
  faults_[{request, path}] = status;
}
void FakeSftp::fail_rename_number(std::size_t n, SftpStatus status) {
  std::lock_guard lock(mutex_);
  rename_faults_[n] = status;
}
void FakeSftp::limit_write_size(std::size_t max_bytes) {
  std::lock_guard lock(mutex_);
  write_limit_ = max_bytes;
}

// Requests answered with a scripted fault are included.
std::size_t FakeSftp::count(Request request) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(request);
  return it == counts_.end() ? 0 : it->second;
}
std::size_t FakeSftp::total_requests() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto [_, c] : counts_) n += c;
  return n;
}

void FakeSftp::on_request(Request request, std::function<void(const std::string& path)> hook) {
  std::lock_guard lock(mutex_);
  hooks_[request] = std::move(hook);
}

// Takes the mutex itself, so callers must not hold it yet. The returned status, if there is one,
// is the answer the caller must give without touching the tree.
std::optional<SftpStatus> FakeSftp::take_request(Request request, const std::string& path) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied out and run unlocked, because it may call this session's own methods, and
    // the mutex is not recursive.
    if (auto it = hooks_.find(request); it != hooks_.end()) hook = it->second;
  }
  if (hook) hook(path);
  std::lock_guard lock(mutex_);
  // Counted after the hook, so a hook that asks for count() does not see the current request.
  // Numbering starts at 1 and includes failed renames; a fault by number wins over one by path.
  const std::size_t n = ++counts_[request];
  if (request == Request::rename) {
    if (auto it = rename_faults_.find(n); it != rename_faults_.end()) return it->second;
  }
  if (auto it = faults_.find({request, path}); it != faults_.end()) return it->second;
  return std::nullopt;
}

SftpResult<RemoteAttributes> FakeSftp::attributes(const std::string& path, bool follow) {
  std::lock_guard lock(mutex_);
  std::string at = path;
  // Eight lookups at most: seven links ending in a file still resolve, while a circle of links
  // ends in failure instead of looping forever.
  for (int hops = 0; hops < 8; ++hops) {
    auto it = entries_.find(at);
    if (it == entries_.end()) return sftp_error(SftpStatus::no_such_file);
    if (follow && it->second.kind == Entry::Kind::link) {
      // The target is used as a whole key, so it has to be an absolute path as stored in the map.
      at = it->second.target;
      continue;
    }
    RemoteAttributes a;
    // Hidden attributes are matched against the path asked for, not the one a link led to.
    if (!no_permissions_.count(path)) {
      switch (it->second.kind) {
        // These octal values carry the POSIX file type in the high bits and the access mode in the
        // low ones: 0100000 is a regular file, 040000 a folder, 0120000 a link and 020000 a
        // character device.
        case Entry::Kind::file: a.permissions = 0100644; break;
        case Entry::Kind::folder: a.permissions = 040755; break;
        case Entry::Kind::link: a.permissions = 0120777; break;
        case Entry::Kind::device: a.permissions = 020666; break;
      }
    }
    if (!no_size_.count(path)) a.size = it->second.filled_size ? *it->second.filled_size : it->second.bytes->size();
    return a;
  }
  return sftp_error(SftpStatus::failure);
}

void FakeSftp::lstat_each(const std::vector<std::string>& paths,
                          const std::function<bool(std::size_t index, const SftpResult<RemoteAttributes>&)>& each) {
  std::vector<SftpResult<RemoteAttributes>> answers;
  answers.reserve(paths.size());
  // Every path is counted as an lstat request, even when `each` stops early.
  for (const auto& path : paths) answers.push_back(lstat(path));
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (!each(i, answers[i])) return;
}

SftpResult<RemoteAttributes> FakeSftp::lstat(const std::string& path) {
  if (auto s = take_request(Request::lstat, path)) return sftp_error(*s);
  return attributes(path, false);
}

SftpResult<RemoteAttributes> FakeSftp::stat(const std::string& path) {
  if (auto s = take_request(Request::stat, path)) return sftp_error(*s);
  return attributes(path, true);
}

// Resolves the text alone, without following links: "/a/./b/../c" becomes "/a/c", ".." at the root
// stays there, and a relative path starts from "/". The result must exist in the tree.
SftpResult<std::string> FakeSftp::realpath(const std::string& path) {
  if (auto s = take_request(Request::realpath, path)) return sftp_error(*s);
  std::vector<std::string> parts;
  std::size_t start = 0;
  const std::string full = path.starts_with("/") ? path : "/" + path;
  while (start <= full.size()) {
    auto end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) out = "/";
  std::lock_guard lock(mutex_);
  if (!entries_.count(out)) return sftp_error(SftpStatus::no_such_file);
  return out;
}

SftpResult<std::unique_ptr<RemoteFile>> FakeSftp::open_read(const std::string& path) {
  if (auto s = take_request(Request::open_read, path)) return sftp_error(*s);
  std::lock_guard lock(mutex_);
  std::string at = path;
  for (int hops = 0; hops < 8; ++hops) {
    auto it = entries_.find(at);
    if (it == entries_.end()) return sftp_error(SftpStatus::no_such_file);
    if (it->second.kind == Entry::Kind::link) {
      at = it->second.target;
      continue;
    }
    if (it->second.kind != Entry::Kind::file) return sftp_error(SftpStatus::failure);
    // The handle gets the resolved path, so read and close faults for a file opened through a link
    // must name the target.
    return std::unique_ptr<RemoteFile>(std::make_unique<FakeRemoteFile>(*this, at, false, it->second));
  }
  return sftp_error(SftpStatus::failure);
}

SftpResult<std::unique_ptr<RemoteFile>> FakeSftp::open_write(const std::string& path) {
  if (auto s = take_request(Request::open_write, path)) return sftp_error(*s);
  std::lock_guard lock(mutex_);
  auto parent = entries_.find(parent_of(path));
  if (parent == entries_.end() || parent->second.kind != Entry::Kind::folder)
    return sftp_error(SftpStatus::no_such_file);
  auto it = entries_.find(path);
  if (it != entries_.end() && it->second.kind != Entry::Kind::file) return sftp_error(SftpStatus::failure);
  // A new entry with its own string, so readers already open keep the old content. Links are not
  // followed for writing; one at this path has already been refused above.
  entries_[path] = entry_of(Entry::Kind::file);  // truncated
  return std::unique_ptr<RemoteFile>(std::make_unique<FakeRemoteFile>(*this, path, true, entry_of(Entry::Kind::file)));
}

SftpResult<void> FakeSftp::read_folder(const std::string& path, const std::function<bool(std::string_view)>& each) {
  if (auto s = take_request(Request::read_folder, path)) return sftp_error(*s);
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(path);
    if (it == entries_.end()) return sftp_error(SftpStatus::no_such_file);
    if (it->second.kind != Entry::Kind::folder) return sftp_error(SftpStatus::failure);
    names = {".", ".."};
    // The root needs its own case, as "/" plus "/" would match nothing. For "/a", the entry "/a/b"
    // leaves "b" and is listed, while "/a/b/c" leaves "b/c" and is skipped.
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [p, e] : entries_) {
      if (p == path || !p.starts_with(prefix)) continue;
      std::string rest = p.substr(prefix.size());
      if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(rest);
    }
  }
  // Called after the lock is released, so `each` may send requests of its own; the names are those
  // found beforehand.
  for (const auto& n : names)
    if (!each(n)) break;
  return {};
}

SftpResult<void> FakeSftp::make_folder(const std::string& path) {
  if (auto s = take_request(Request::make_folder, path)) return sftp_error(*s);
  std::lock_guard lock(mutex_);
  if (entries_.count(path)) return sftp_error(SftpStatus::failure);
  auto parent = entries_.find(parent_of(path));
  if (parent == entries_.end() || parent->second.kind != Entry::Kind::folder)
    return sftp_error(SftpStatus::no_such_file);
  entries_[path] = entry_of(Entry::Kind::folder);
  return {};
}

SftpResult<void> FakeSftp::rename(const std::string& from, const std::string& to) {
  if (auto s = take_request(Request::rename, from)) return sftp_error(*s);
  std::lock_guard lock(mutex_);
  if (!entries_.count(from)) return sftp_error(SftpStatus::no_such_file);
  if (entries_.count(to)) return sftp_error(SftpStatus::failure);  // as OpenSSH's plain rename
  std::map<std::string, Entry> moved;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The added slash keeps siblings out: renaming "/a" to "/b" turns "/a/x" into "/b/x" but
    // leaves "/ab" alone. Moved entries wait in a separate map so the loop cannot meet them again
    // under their new names.
    if (it->first == from || it->first.starts_with(from + "/")) {
      moved[to + it->first.substr(from.size())] = std::move(it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  entries_.merge(moved);
  return {};
}

SftpResult<void> FakeSftp::keep_alive() {
  // There is no path here, so a fault for this request has to be set on ".".
  if (auto s = take_request(Request::keep_alive, ".")) return sftp_error(*s);
  return {};
}

}  // namespace kelvo::testing
