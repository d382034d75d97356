/*
 * Builds a ZIP through libzip, which puts off most of the work: adding an entry only registers a
 * source, and the sources are read when `finish` closes the archive. `create` reserves the name
 * and opens the archive, the add methods queue entries, and `finish` writes them out, after which
 * the writer has no open archive to add to. The shared state therefore keeps in-memory entries
 * alive until the close, and takes down the first failure met by the callback that streams listed
 * files from disk.
 */
#include "modpacks/export/export_zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

struct ZipWriter::State {
  stdfs::path path;
  zip_t* zip = nullptr;
  std::uint64_t entries = 0;
  bool finished = false;
  // The bytes of `add_bytes` entries: libzip reads them only when it writes.
  std::vector<std::unique_ptr<std::string>> buffers;
  // The first listed file that could not be read as listed, and why.
  std::shared_ptr<std::string> source_failure = std::make_shared<std::string>();

  // The body runs before the members are destroyed, so `buffers` still exist while libzip drops
  // the sources that point into them.
  ~State() {
    if (zip != nullptr) zip_discard(zip);
    // Also reached with a null `zip`: when the flush fails after a good close, the written archive
    // is removed here.
    if (!finished) {
      std::error_code ec;
      stdfs::remove(path, ec);
    }
  }

  std::string error_text() const {
    zip_error_t* e = zip_get_error(zip);
    return e != nullptr ? zip_error_strerror(e) : "unknown error";
  }
};

namespace {

// The bytes of one listed file, opened only when libzip asks for them so an
// archive of 50,000 files never holds more than one of them open.
struct LazyFile {
  ListedFile listed;
  // Shared with the writer's state, because libzip deletes this object and the reason must still
  // be readable after that.
  std::shared_ptr<std::string> failure;
  int fd = -1;
  std::uint64_t read = 0;
  zip_error_t error{};

  LazyFile() { zip_error_init(&error); }
  ~LazyFile() {
    if (fd >= 0) ::close(fd);
    zip_error_fini(&error);
  }

  // Gives libzip the -1 it expects and keeps the code for its ZIP_SOURCE_ERROR question. Only the
  // first failure is put into words, so a later one never hides the cause.
  zip_int64_t fail(int zip_code, int sys_code) {
    zip_error_set(&error, zip_code, sys_code);
    if (failure && failure->empty())
      *failure = fmt::format("{}: {}", listed.relative,
                             zip_code == ZIP_ER_CHANGED ? "changed while it was read" : std::strerror(sys_code));
    return -1;
  }

  zip_int64_t open() {
    const stdfs::path relative(listed.relative);
    const stdfs::path parent = relative.parent_path();
    auto folder = fs::open_folder_beneath(listed.root, parent, false);
    if (!folder.has_value()) return fail(ZIP_ER_OPEN, ELOOP);
    const std::string name = relative.filename().string();
    // Opened relative to the parent's descriptor, so a folder renamed or swapped meanwhile cannot
    // redirect this last step.
    fd = ::openat(folder->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(ZIP_ER_OPEN, errno);
    struct stat st {};
    // Asks the open descriptor, not the path, so the file that is checked is the very one that is
    // read.
    if (::fstat(fd, &st) != 0) return fail(ZIP_ER_OPEN, errno);
    // Swapped for something else since it was listed.
    if (!S_ISREG(st.st_mode) || st.st_dev != listed.device || st.st_ino != listed.inode ||
        static_cast<std::uint64_t>(st.st_size) != listed.size)
      return fail(ZIP_ER_CHANGED, 0);
    read = 0;
    return 0;
  }

  zip_int64_t read_into(void* data, zip_uint64_t length) {
    // Cannot wrap below zero, since no read asks for more than what is left. An empty file starts
    // with 0 left and goes straight to the probe.
    const std::uint64_t left = listed.size - read;
    if (left == 0) {
      // The listed size is what the entry declares: a file that grew while
      // it was read would otherwise be cut silently.
      char probe = 0;
      const ssize_t more = ::read(fd, &probe, 1);
      if (more < 0) return fail(ZIP_ER_READ, errno);
      if (more > 0) return fail(ZIP_ER_CHANGED, 0);
      return 0;
    }
    // Stops at the listed size even if the buffer is larger: with size 10, 8 bytes read and a
    // length of 4096, it asks for 2.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    for (;;) {
      const ssize_t n = ::read(fd, data, want);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(ZIP_ER_READ, errno);
      if (n == 0) return fail(ZIP_ER_CHANGED, 0);  // shrank
      read += static_cast<std::uint64_t>(n);
      return n;
    }
  }
};

// libzip's single entry point for a listed file; `userdata` is the LazyFile. Once the source
// exists it owns that object, and ZIP_SOURCE_FREE is where it is deleted.
zip_int64_t lazy_file_callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* file = static_cast<LazyFile*>(userdata);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      return file->open();
    case ZIP_SOURCE_READ:
      return file->read_into(data, length);
    case ZIP_SOURCE_CLOSE:
      if (file->fd >= 0) ::close(file->fd);
      // Reset so that the destructor does not close the same descriptor number a second time.
      file->fd = -1;
      return 0;
    // Answered from the listing without opening the file; `read_into` then holds the file to this
    // size.
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = file->listed.size;
      st->mtime = file->listed.mtime;
      st->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&file->error, data, length);
    case ZIP_SOURCE_FREE:
      delete file;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The list ends at -1. Seeking is not offered, so libzip can only read the file from front
      // to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&file->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here and not in the header, because destroying the `unique_ptr` needs the full
// definition of State.
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::create(const stdfs::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  state->finished = true;  // nothing of ours to remove until the name is reserved
  {
    fs::UniqueFd reserved(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!reserved.valid()) return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  }
  state->finished = false;
  int code = 0;
  // ZIP_TRUNCATE makes libzip ignore the contents of the reserved file, which is empty and not yet
  // an archive.
  state->zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (state->zip == nullptr) {
    // Without an archive handle there is nothing for `error_text` to ask, so the message is built
    // from the bare code. Returning drops the state, which removes the reserved file.
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(fmt::format("cannot open {} as an archive: {}", path.string(), why));
  }
  return ZipWriter(std::move(state));
}

std::uint64_t ZipWriter::entries() const { return state_->entries; }

const std::string& ZipWriter::failed_source() const { return *state_->source_failure; }

namespace {

Status set_compression(zip_t* zip, zip_int64_t index, ZipCompression compression) {
  const zip_int32_t method = compression == ZipCompression::store ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), method, 0) != 0)
    return fail("cannot set an entry's compression");
  return ok();
}

}  // namespace

Status ZipWriter::add_bytes(std::string_view name, std::string bytes, ZipCompression compression,
                            std::optional<std::uint32_t> dos_time) {
  // libzip copies nothing: the buffer lives as long as the archive.
  auto* buffer = new std::string(std::move(bytes));
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the data, which belongs to the string.
  zip_source_t* source = zip_source_buffer_create(buffer->data(), buffer->size(), 0, &error);
  zip_error_fini(&error);
  if (source == nullptr) {
    delete buffer;
    return fail("cannot make an entry source");
  }
  const std::string entry(name);
  const zip_int64_t index = zip_file_add(state_->zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes the source over only when the add succeeds; until then it has to be freed here.
    zip_source_free(source);
    delete buffer;
    return fail(fmt::format("cannot add {}: {}", entry, state_->error_text()));
  }
  // The vector holds pointers, so its growth never moves a string. Short strings keep their bytes
  // inside the object, and moving one would leave libzip with a stale address.
  state_->buffers.push_back(std::unique_ptr<std::string>(buffer));
  KELVO_TRY(set_compression(state_->zip, index, compression));
  // The low half is the time and the high half the date: `kZipEpochDosTime` splits into time 0 and
  // date 33, which is month 1 (1 << 5) plus day 1.
  if (dos_time.has_value() &&
      zip_file_set_dostime(state_->zip, static_cast<zip_uint64_t>(index), static_cast<zip_uint16_t>(*dos_time & 0xffff),
                           static_cast<zip_uint16_t>(*dos_time >> 16), 0) != 0)
    return fail("cannot set an entry's time");
  ++state_->entries;
  return ok();
}

Status ZipWriter::add_folder(std::string_view name) {
  std::string entry(name);
  while (!entry.empty() && entry.back() == '/') entry.pop_back();
  // libzip appends the slash itself, so "config//" is trimmed to "config" and stored as "config/".
  if (zip_dir_add(state_->zip, entry.c_str(), ZIP_FL_ENC_UTF_8) < 0)
    return fail(fmt::format("cannot add the folder {}: {}", entry, state_->error_text()));
  ++state_->entries;
  return ok();
}

// The file is not touched here: one that has vanished or changed makes `finish` fail, not this
// call.
Status ZipWriter::add_file(std::string_view name, const ListedFile& file, ZipCompression compression) {
  auto* lazy = new LazyFile();
  lazy->listed = file;
  lazy->failure = state_->source_failure;
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_function_create(lazy_file_callback, lazy, &error);
  zip_error_fini(&error);
  if (source == nullptr) {
    // Deleted by hand only while no source owns it; past this point that would free it twice.
    delete lazy;
    return fail("cannot make an entry source");
  }
  const std::string entry(name);
  const zip_int64_t index = zip_file_add(state_->zip, entry.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);  // frees `lazy` through ZIP_SOURCE_FREE
    return fail(fmt::format("cannot add {}: {}", entry, state_->error_text()));
  }
  KELVO_TRY(set_compression(state_->zip, index, compression));
  ++state_->entries;
  return ok();
}

// A failed close leaves the handle valid, so its error text can still be read and the destructor
// discards it.
Status ZipWriter::finish() {
  if (zip_close(state_->zip) != 0) {
    std::string why = state_->error_text();
    return fail(fmt::format("cannot write {}: {}", state_->path.string(), why));
  }
  // A successful close has freed the handle; left set, it would be discarded again by the
  // destructor.
  state_->zip = nullptr;
  // libzip renamed its temporary onto the reserved name; make it durable
  // before anyone renames it further.
  fs::UniqueFd written(::open(state_->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!written.valid() || ::fsync(written.get()) != 0)
    return fail(fmt::format("cannot flush {}: {}", state_->path.string(), std::strerror(errno)));
  state_->finished = true;
  return ok();
}

// Goes by the ending alone: "Mod.JAR" is true, "mod.jar.disabled" is false.
bool is_compressed_file_name(std::string_view name) {
  const std::string lower = text::ascii_lower(name);
  return lower.ends_with(".jar") || lower.ends_with(".zip");
}

}  // namespace kelvo::modpacks
