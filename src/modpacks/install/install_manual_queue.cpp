/*
 * Parks an install or import job while the player fetches CurseForge files by hand, then wakes it
 * with a single answer. The waiting job registers a request holding a promise and blocks on its
 * future. Each file handed in is checked and copied into the job's staging folder, and a finish
 * call checks the copies again before fulfilling the promise. Cancelling, closing the queue or
 * running out of time ends the wait with a failure instead. Requests live in one table per
 * application behind one mutex, which is released during file copying and hashing, so every step
 * looks its request up again afterwards.
 */
#include "modpacks/install/install_manual_queue.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/pack_paths.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kChunk = 65'536;

// Built by the waiting job and from then on touched only under the queue's mutex. An empty
// `answer` in a listed request means the job was already told to stop.
struct Pending {
  std::optional<std::promise<Status>> answer;  // taken when used: one answer at most
  std::string id;
  std::string download_id;
  std::string title;
  std::vector<CurseForgeManualFile> files;
  stdfs::path mods;  // canonical
  // Set while a finish hashes the staged files without the lock. Providing a file, cancelling or
  // finishing again waits for it to clear; closing the queue and a timed-out wait do not.
  bool finishing = false;
};

}  // namespace

// The queue of one application, made on first use.
class ManualDownloadQueue {
 public:
  // Guards every field below.
  std::mutex mutex;
  std::condition_variable changed;  // a finish ended
  // The transparent comparator lets a request be looked up by string_view without building a
  // string.
  std::map<std::string, Pending, std::less<>> requests;
  std::chrono::milliseconds lifetime = kManualRequestLifetime;
  bool closed = false;  // the launcher is stopping: no request is taken
};

namespace {

// The lookup and the creation share one static mutex. Without it, two first callers could each
// make a queue, and a request in one would be invisible through the other.
std::shared_ptr<ManualDownloadQueue> queue_of(AppHandle& app) {
  static std::mutex made;
  std::lock_guard lock(made);
  auto queue = app.state<ManualDownloadQueue>();
  if (!queue) {
    queue = std::make_shared<ManualDownloadQueue>();
    app.states().manage(queue);
  }
  return queue;
}

// The event carries only null, so a listener has to list the requests to learn what changed.
// Callers emit after letting go of the queue's mutex, since a listener that asks for the list
// needs that same mutex.
void announce(events::EventSink& events) { (void)events.emit(kManualChangedEvent, json::Json(nullptr)); }

// Waits (under `lock`) until no finish runs on the request `id`; the
// request, or null when it went meanwhile.
Pending* settled(ManualDownloadQueue& queue, std::unique_lock<std::mutex>& lock, std::string_view id) {
  // The wait gives up the mutex, so the request may be erased meanwhile and an old iterator would
  // dangle; each round therefore searches again. The returned pointer is good only while the
  // caller keeps `lock`.
  for (;;) {
    auto it = queue.requests.find(id);
    if (it == queue.requests.end()) return nullptr;
    if (!it->second.finishing) return &it->second;
    queue.changed.wait(lock);
  }
}

// Compares component by component, and different lengths are unequal: "/a/b" does not match
// "/a/b/c". It reads no links itself, so callers pass paths that are already canonical.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// A write may take only part of the data, so the loop advances by what was taken. A result of zero
// counts as failure, as retrying it could spin forever.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Opens a file the player picked: the name itself is never followed as a
// link, and a FIFO under it opens without waiting for a writer.
enum class Opened { ok, link, failed };
std::pair<Opened, fs::UniqueFd> open_picked(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  // With O_NOFOLLOW a link as the last path component fails with ELOOP, which is reported apart so
  // the player can be told to pick a regular file. Links in earlier components are still followed.
  if (!fd.valid()) return {errno == ELOOP ? Opened::link : Opened::failed, fs::UniqueFd()};
  return {Opened::ok, std::move(fd)};
}

// Copies the open source into the new temporary `temp` of `folder` while
// hashing it, then moves it to the record's name without replacing anything.
Status stage_file(int source, int folder, const std::string& temp, const CurseForgeManualFile& record) {
  // O_EXCL makes the open fail if the name exists, so the copy never writes into someone else's
  // file.
  fs::UniqueFd out(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return fail("A verified file cannot be staged.");
  hash::Hasher sha1(hash::Algorithm::sha1);
  std::vector<char> buffer(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("The selected file could not be read.");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The size was checked before the copy, but the file can still grow. Stopping here bounds what
    // is written to the recorded size; a file that shrank is caught after the loop. For a record
    // of 100,000 bytes the reads may give 65,536 and 34,464, and the next one returns 0 and ends
    // the loop.
    if (total > record.bytes) return fail("The selected file changed while reading it.");
    sha1.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (!write_all(out.get(), buffer.data(), static_cast<std::size_t>(n)))
      return fail("The selected file could not be staged.");
  }
  if (total != record.bytes || !text::ascii_iequals(sha1.final_hex(), record.sha1))
    return fail("Wrong file or version: the CurseForge checksum does not match.");
  // The data is flushed before the rename, so the final name is not given to content that has yet
  // to reach the disk.
  if (::fsync(out.get()) != 0) return fail("The verified file could not be saved.");
  out.reset();
  struct stat st {};
  // This catches a name already taken, including by a dangling link, which is not followed. A file
  // that appears between this check and the rename is reported by the rename itself as EEXIST.
  if (::fstatat(folder, record.fileName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return fail("The staging file already exists. No existing file was replaced.");
  const int moved = fs::rename_in_folder(folder, temp, record.fileName, true);
  if (moved == EEXIST) return fail("The staging file already exists. No existing file was replaced.");
  if (moved != 0) return fail("The verified file could not be installed.");
  return ok();
}

// Runs on a blocking worker without the queue's lock. The cheap checks (name, file type, size)
// come first, so a wrong pick is refused before anything is created in the staging folder.
Status verify_and_stage(const stdfs::path& source, const stdfs::path& mods, const CurseForgeManualFile& record) {
  KELVO_TRY(validate_curseforge_file_name(record.fileName));
  auto [opened, fd] = open_picked(source);
  if (opened == Opened::link) return fail("Select a regular downloaded file.");
  if (opened != Opened::ok) return fail("The selected file could not be opened.");
  // The checks use the open descriptor rather than the path, so they describe the same file that
  // is later read, even if the name is given to another file.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("The selected file cannot be checked.");
  if (!S_ISREG(st.st_mode)) return fail("Select a regular downloaded file.");
  if (static_cast<std::uint64_t>(st.st_size) != record.bytes)
    return fail("Wrong file size. Download the exact version linked here.");
  // Non-blocking mode was needed only for the open. Now that the file is known to be regular, the
  // reads go back to blocking mode.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The temporary file, the rename and the cleanup all work relative to this descriptor, so they
  // stay in one folder even if its path is changed during the copy.
  fs::UniqueFd folder(::open(mods.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return fail("The install staging folder is unavailable.");
  // The random part keeps two attempts at the same file from sharing a temporary name.
  const std::string temp = ".kelvo-manual-" + hash::uuid_v4() + ".part";
  auto staged = stage_file(fd.get(), folder.get(), temp, record);
  // After success the temporary name is gone through the rename. After a failure it may or may not
  // exist, so the result of the removal is ignored.
  if (!staged.has_value()) ::unlinkat(folder.get(), temp.c_str(), 0);
  return staged;
}

// The staged copy is still the verified file.
Status reverify(const stdfs::path& mods, const CurseForgeManualFile& record) {
  // Opened without following a link, so a link put in place of the copy is reported as missing.
  auto [opened, fd] = open_picked(mods / record.fileName);
  if (opened != Opened::ok) return fail("A verified file is missing. Select it again.");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("A verified file cannot be checked.");
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != record.bytes)
    return fail("A verified file changed. Retry the installation.");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // The whole file is hashed again, because an edit that keeps the length would pass the size
  // check.
  hash::Hasher sha1(hash::Algorithm::sha1);
  std::vector<char> buffer(kChunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("A verified file could not be read.");
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > record.bytes) return fail("A verified file changed.");
    sha1.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  if (total != record.bytes || !text::ascii_iequals(sha1.final_hex(), record.sha1))
    return fail("A verified file changed. Retry the installation.");
  return ok();
}

// Looks only at presence and type, not at content; a link does not count, since lstat does not
// follow it.
bool staged_copy_present(const stdfs::path& mods, const std::string& file_name) {
  struct stat st {};
  return ::lstat((mods / file_name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

json::Json to_json(const CurseForgeManualFile& file) {
  json::Json out = json::Json::object();
  out["projectId"] = file.projectId;
  out["fileId"] = file.fileId;
  out["name"] = file.name;
  out["fileName"] = file.fileName;
  out["bytes"] = file.bytes;
  out["sha1"] = file.sha1;
  out["pageUrl"] = file.pageUrl;
  out["ready"] = file.ready;
  return out;
}

json::Json to_json(const CurseForgeManualRequest& request) {
  json::Json out = json::Json::object();
  out["id"] = request.id;
  out["downloadId"] = request.downloadId;
  out["title"] = request.title;
  json::Json files = json::Json::array();
  for (const auto& f : request.files) files.push_back(to_json(f));
  out["files"] = std::move(files);
  return out;
}

Status validate_curseforge_file_name(std::string_view file_name) {
  if (!is_safe_file_name(file_name)) return fail("A CurseForge file has an unsafe filename.");
  return ok();
}

// Project 12 and file 34 give "/mc-mods/12/files/34" after the configured site address.
std::string default_curseforge_page(std::uint64_t project_id, std::uint64_t file_id) {
  return fmt::format("{}/mc-mods/{}/files/{}", endpoints::current().curseforge_minecraft_site, project_id, file_id);
}

Result<CurseForgeManualFile> build_manual_curseforge_file(std::uint64_t project_id, std::uint64_t file_id,
                                                          std::string name, std::string file_name,
                                                          std::uint64_t bytes, std::string sha1) {
  KELVO_TRY(validate_curseforge_file_name(file_name));
  // A size of zero is refused and the limit itself is still allowed. Size and SHA-1 are the only
  // measures a picked file is later checked against, so a record without usable ones is never
  // queued.
  if (bytes == 0 || bytes > kPackArchiveLimit || !hash::is_hex_digest(hash::Algorithm::sha1, sha1))
    return fail("CurseForge did not provide valid integrity data for a required file.");
  return CurseForgeManualFile{project_id,      file_id,         std::move(name),
                              std::move(file_name), bytes, std::move(sha1),
                              default_curseforge_page(project_id, file_id), false};
}

// Blocks the calling job until the request is answered or its lifetime runs out. `staging` must
// already contain a "mods" folder; an empty list succeeds at once without looking at it.
Status wait_for_manual_curseforge_files(AppHandle& app, events::EventSink& events,
                                        std::vector<CurseForgeManualFile> files, std::string_view download_id,
                                        std::string_view title, const stdfs::path& staging) {
  if (files.empty()) return ok();
  std::error_code ec;
  const stdfs::path root = stdfs::canonical(staging, ec);
  if (ec) return fail("The install staging folder is unavailable.");
  const stdfs::path mods = stdfs::canonical(root / "mods", ec);
  if (ec) return fail("The mods staging folder is unavailable.");
  // Both paths are canonical here, so a "mods" link that leads elsewhere shows up as a different
  // parent. With root "/d/s" and "mods" linked to "/x/mods", the parent is "/x" and the job is
  // refused.
  if (!mods.has_parent_path() || !same_path(mods.parent_path(), root)) return fail("The mods staging folder is linked.");

  auto queue = queue_of(app);
  const std::string id = hash::uuid_v4();
  std::future<Status> answer;
  std::chrono::milliseconds lifetime{};
  {
    std::lock_guard lock(queue->mutex);
    // Checked under the same lock that inserts the request, so none can slip in after closing has
    // answered the existing ones.
    if (queue->closed) return fail(std::string(kInstallCancelled));
    Pending pending;
    pending.answer.emplace();
    // The future is taken before `pending` moves into the table; the moved promise keeps its link
    // to it.
    answer = pending.answer->get_future();
    pending.id = id;
    pending.download_id = std::string(download_id);
    pending.title = std::string(title);
    pending.files = std::move(files);
    pending.mods = mods;
    queue->requests.emplace(id, std::move(pending));
    // Copied under the lock, so a later change of the lifetime affects only later requests.
    lifetime = queue->lifetime;
  }
  // However the wait ends, the request goes with it.
  struct Release {
    ManualDownloadQueue& queue;
    events::EventSink& events;
    const std::string& id;
    // Finish or cancel may have erased the request already, and erasing a missing id does nothing.
    // The notify wakes callers waiting in `settled`, which then find the request gone.
    ~Release() {
      {
        std::lock_guard lock(queue.mutex);
        queue.requests.erase(id);
      }
      queue.changed.notify_all();
      announce(events);
    }
  } release{*queue, events, id};

  report_pack_progress(events, download_id, kWaitingForFilesPercent, kWaitingForFilesDetail);
  announce(events);
  {
    // The player may take half an hour: the wait gives its worker back, so
    // however many installs wait, the other commands (this queue's own
    // included) still run.
    WorkerReleased released;
    // An answer given before this wait begins is not lost, because the future holds it.
    if (answer.wait_for(lifetime) != std::future_status::ready) return fail(std::string(kManualExpired));
  }
  // `get` throws when the promise was destroyed without an answer, which becomes an ordinary
  // failure here.
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return fail("Manual downloads were interrupted.");
  }
}

// Returns copies made under the lock, so the caller can use them after requests change or vanish.
std::vector<CurseForgeManualRequest> list_curseforge_manual_downloads(AppHandle& app) {
  auto queue = queue_of(app);
  std::vector<CurseForgeManualRequest> out;
  {
    std::lock_guard lock(queue->mutex);
    for (const auto& [id, pending] : queue->requests)
      out.push_back(CurseForgeManualRequest{pending.id, pending.download_id, pending.title, pending.files});
  }
  // The table is ordered by id already; sorting keeps that a promise.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

// Works in three steps: copy the record under the lock, verify and stage the file without it, then
// lock again to mark the file ready. Marking comes last, so a failed copy does not make a file
// ready.
Status provide_curseforge_manual_file(AppHandle& app, std::string_view request_id, std::uint64_t file_id,
                                      const stdfs::path& source_path) {
  auto queue = queue_of(app);
  CurseForgeManualFile record;
  stdfs::path mods;
  {
    std::unique_lock lock(queue->mutex);
    // Waits out a running finish, so a file is not staged while the copies are being checked
    // again.
    Pending* pending = settled(*queue, lock, request_id);
    if (pending == nullptr) return fail("This manual download request expired.");
    auto file = std::find_if(pending->files.begin(), pending->files.end(),
                             [&](const CurseForgeManualFile& f) { return f.fileId == file_id; });
    if (file == pending->files.end()) return fail("Unknown CurseForge file.");
    // A ready file is done, unless its staged copy went missing since: then
    // the player may hand it in again.
    if (file->ready && staged_copy_present(pending->mods, file->fileName)) return ok();
    // Copied because the request may be erased once the lock is released.
    record = *file;
    mods = pending->mods;
  }
  std::error_code ec;
  // The folder was canonical when the request was made; resolving it again shows whether a link
  // has since taken its place.
  const stdfs::path now = stdfs::canonical(mods, ec);
  if (ec) return fail("The install staging folder is unavailable.");
  if (!same_path(now, mods)) return fail("The install staging folder is linked.");
  auto staged = run_blocking_and_wait(app, [source_path, mods, record] { return verify_and_stage(source_path, mods, record); });
  if (!staged) return fail("The file verification was interrupted.");
  KELVO_TRY(*staged);
  {
    std::unique_lock lock(queue->mutex);
    // The job may have timed out or been cancelled during the copy, so the earlier pointer cannot
    // be reused.
    auto it = queue->requests.find(request_id);
    if (it == queue->requests.end()) return fail("This manual download request expired.");
    for (auto& f : it->second.files)
      if (f.fileId == file_id) f.ready = true;
  }
  announce(app.events());
  return ok();
}

Status finish_curseforge_manual_downloads(AppHandle& app, std::string_view request_id, bool cancel) {
  auto queue = queue_of(app);
  std::vector<CurseForgeManualFile> files;
  stdfs::path mods;
  {
    std::unique_lock lock(queue->mutex);
    Pending* pending = settled(*queue, lock, request_id);
    if (pending == nullptr) return fail("This manual download request expired.");
    if (cancel) {
      if (!pending->answer) return fail("This installation has already resumed.");
      // The answer is set before the erase destroys the promise; otherwise the job would report an
      // interruption instead of a cancellation.
      pending->answer->set_value(fail(std::string(kInstallCancelled)));
      queue->requests.erase(queue->requests.find(request_id));
      lock.unlock();
      announce(app.events());
      return ok();
    }
    for (const auto& f : pending->files)
      if (!f.ready) return fail("Select every missing file before continuing.");
    // Set before the lock is released, so a second finish, a cancel or a new file waits until this
    // check ends.
    pending->finishing = true;
    files = pending->files;
    mods = pending->mods;
  }
  // Hashing up to 2 GiB per file happens off the queue's lock, so the
  // window keeps listing meanwhile.
  auto verified = run_blocking_and_wait(app, [mods, files]() -> Status {
    for (const auto& f : files) KELVO_TRY(reverify(mods, f));
    return ok();
  });
  std::unique_lock lock(queue->mutex);
  auto it = queue->requests.find(request_id);
  if (it == queue->requests.end()) return fail("This manual download request expired.");
  // Cleared before any of the results below is judged, since returning with it set would leave
  // callers stuck in `settled`. When verification fails the request stays listed, and the player
  // can try again while it lasts.
  it->second.finishing = false;
  queue->changed.notify_all();
  if (!verified) return fail("The file verification was interrupted.");
  KELVO_TRY(*verified);
  // The queue may have been closed during the hashing, which takes the answer away.
  if (!it->second.answer) return fail("This installation has already resumed.");
  it->second.answer->set_value(ok());
  queue->requests.erase(it);
  lock.unlock();
  announce(app.events());
  return ok();
}

void close_manual_download_queue(AppHandle& app) {
  // Made when missing, so running jobs that never waited see the stop too.
  auto queue = queue_of(app);
  // Tracks whether a request was actually answered, so a repeated close announces nothing.
  bool any = false;
  {
    std::lock_guard lock(queue->mutex);
    queue->closed = true;
    for (auto& [id, pending] : queue->requests) {
      if (!pending.answer) continue;
      // The entries stay in the table; each waiting job removes its own when it wakes. Emptying
      // the promise tells a finish or cancel arriving before then that the answer is used up.
      pending.answer->set_value(fail(std::string(kInstallCancelled)));
      pending.answer.reset();
      any = true;
    }
  }
  if (any) announce(app.events());
}

bool modpack_jobs_stopping(AppHandle& app) {
  // Reads the state directly so that asking does not create a queue. No queue means no stop,
  // because closing creates one when it is missing.
  auto queue = app.state<ManualDownloadQueue>();
  if (!queue) return false;
  std::lock_guard lock(queue->mutex);
  return queue->closed;
}

void set_manual_request_lifetime_for_testing(AppHandle& app, std::chrono::milliseconds lifetime) {
  auto queue = queue_of(app);
  std::lock_guard lock(queue->mutex);
  queue->lifetime = lifetime;
}

}  // namespace kelvo::modpacks
