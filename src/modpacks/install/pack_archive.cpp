/*
 * Opens a zip archive once, checks its directory, then serves text reads and folder extraction
 * from the same handle. `open` counts the entries twice, by its own parse of the central directory
 * and through libzip, and refuses the archive when the counts differ or a name repeats. The shared
 * `State` holds the libzip handle, the copy buffer, the NUL flags by entry index and the archive's
 * device and inode. `read_entry_text` and `extract_prefix` both stream entry data through
 * `State::inflate`, which holds it to the declared size and a cap. Extraction also puts names
 * below its folder through `resolve_entry_path` before it touches the disk.
 */
#include "modpacks/install/pack_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kUnsafePath = "The archive contains an unsafe path.";
constexpr std::size_t kCopyBuffer = 256u * 1024u;

std::unexpected<Error> processed(std::string what) {
  return fail("The modpack archive could not be processed: " + what);
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

// What a name is shown as inside a sentence.
std::string shown(std::string_view name) { return text::shorten_for_quote(text::lossy_utf8(name), 120); }

// An empty view counts as blank, which is how `extract_prefix` recognises the folder's own entry
// once the prefix is cut off.
bool is_blank(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();)
    if (!text::is_white_space(text::next_scalar(s, pos))) return false;
  return true;
}

// Unpaired surrogates and an odd last byte each become U+FFFD, so no surrogate reaches
// `append_scalar`.
void append_utf16(std::string& out, std::string_view bytes, bool big_endian) {
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (a << 8 | b) : (b << 8 | a);
  };
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    char32_t c = unit(i);
    // A pair needs four bytes from `i`. A high half at the very end fails this test and is
    // replaced below.
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    // Still a surrogate here means it had no partner. The unit after an unpaired high half was not
    // consumed, so the next pass decodes it normally.
    text::append_scalar(out, (c >= 0xD800 && c <= 0xDFFF) ? U'\uFFFD' : c);
  }
  if (bytes.size() % 2 != 0) text::append_scalar(out, U'\uFFFD');
}

void append_utf32(std::string& out, std::string_view bytes, bool big_endian) {
  for (std::size_t i = 0; i + 3 < bytes.size(); i += 4) {
    std::uint32_t c = 0;
    for (int k = 0; k < 4; ++k) {
      // `c` is built from the most significant byte down, so little-endian units are read
      // backwards: 41 00 00 00 gives 0x41.
      const auto byte = static_cast<unsigned char>(bytes[i + (big_endian ? k : 3 - k)]);
      c = c << 8 | byte;
    }
    text::append_scalar(out, (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) ? U'\uFFFD' : char32_t(c));
  }
  if (bytes.size() % 4 != 0) text::append_scalar(out, U'\uFFFD');
}

// Text as a reader that honours byte-order marks decodes it, UTF-8 when
// there is none; ill-formed input is replaced, never refused.
std::string decode_text(std::string_view bytes) {
  using namespace std::string_view_literals;
  std::string out;
  // Must be tested before the UTF-16 mark FF FE, which is a prefix of this one. The `sv` literals
  // keep the zero bytes in the marks; a plain C string would end at the first of them.
  if (bytes.starts_with("\xFF\xFE\x00\x00"sv)) {
    append_utf32(out, bytes.substr(4), false);
  } else if (bytes.starts_with("\x00\x00\xFE\xFF"sv)) {
    append_utf32(out, bytes.substr(4), true);
  } else if (bytes.starts_with("\xEF\xBB\xBF"sv)) {
    out = text::lossy_utf8(bytes.substr(3));
  } else if (bytes.starts_with("\xFF\xFE"sv)) {
    append_utf16(out, bytes.substr(2), false);
  } else if (bytes.starts_with("\xFE\xFF"sv)) {
    append_utf16(out, bytes.substr(2), true);
  } else {
    out = text::is_valid_utf8(bytes) ? std::string(bytes) : text::lossy_utf8(bytes);
  }
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// One `write` may take only part of the data, so the loop goes on from where it stopped. On false,
// `errno` is still that of the failed call, and the caller puts it in its message.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Little-endian fields, as the zip format stores them: 50 4B 05 06 reads as 0x06054b50. Nothing is
// bounds-checked here, so the caller must hold enough bytes.
std::uint32_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (std::uint64_t(le32(p + 4)) << 32); }

// Uses `pread`, so the descriptor's position stays where it was for libzip. Reaching the end of
// the file before `size` bytes is a failure, never a short result.
bool read_at(int fd, std::uint64_t offset, std::size_t size, std::vector<unsigned char>& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Which entries of the central directory have a NUL in their stored name.
// libzip shows such a byte as a space, so the names are read here from the
// directory itself; nullopt when its layout cannot be followed.
std::optional<std::vector<bool>> names_with_nul(int fd, std::uint64_t file_size) {
  constexpr std::size_t kEndRecord = 22;
  if (file_size < kEndRecord) return std::nullopt;
  // The end record is 22 bytes plus a comment whose length is a 16-bit field, so it has to start
  // within the last 65557 bytes.
  const std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndRecord + 65535));
  std::vector<unsigned char> tail;
  if (!read_at(fd, file_size - tail_size, tail_size, tail)) return std::nullopt;
  std::optional<std::size_t> end;
  // Searches backwards from the last place the record fits, down to index 0. The signature could
  // also occur inside a comment, so the record's comment must end exactly at the end of the file
  // as well.
  for (std::size_t i = tail_size - kEndRecord + 1; i-- > 0;)
    if (le32(&tail[i]) == 0x06054b50 && i + kEndRecord + le16(&tail[i + 20]) == tail_size) {
      end = i;
      break;
    }
  if (!end) return std::nullopt;
  const std::uint64_t end_offset = file_size - tail_size + *end;
  std::uint64_t count = le16(&tail[*end + 10]);
  std::uint64_t cd_size = le32(&tail[*end + 12]);
  std::uint64_t cd_end = end_offset;
  // A field at its maximum means the real value is in the ZIP64 record, found through the 20-byte
  // locator directly in front of the end record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || le32(&tail[*end + 16]) == 0xFFFFFFFF) {
    std::vector<unsigned char> locator, record;
    if (end_offset < 20 || !read_at(fd, end_offset - 20, 20, locator) || le32(locator.data()) != 0x07064b50)
      return std::nullopt;
    const std::uint64_t record_offset = le64(&locator[8]);
    if (!read_at(fd, record_offset, 56, record) || le32(record.data()) != 0x06064b50) return std::nullopt;
    count = le64(&record[32]);
    cd_size = le64(&record[40]);
    // The directory is now taken to end where the ZIP64 record starts, not at the end record.
    cd_end = record_offset;
  }
  // Measured back from its end, as an archive may have bytes in front.
  if (cd_size > cd_end || cd_size > (1ull << 30)) return std::nullopt;
  // The directory is read into memory whole; the check above keeps that to 1 GiB at most.
  std::vector<unsigned char> cd;
  if (!read_at(fd, cd_end - cd_size, static_cast<std::size_t>(cd_size), cd)) return std::nullopt;
  std::vector<bool> out;
  std::size_t at = 0;
  // `count` comes from the archive, but a false one cannot keep this going: each pass needs a
  // 46-byte header with its signature and moves `at` past it, so running out of bytes ends in
  // nullopt.
  while (out.size() < count) {
    if (at + 46 > cd.size() || le32(&cd[at]) != 0x02014b50) return std::nullopt;
    const std::size_t name_size = le16(&cd[at + 28]);
    const std::size_t next = at + 46 + name_size + le16(&cd[at + 30]) + le16(&cd[at + 32]);
    if (next > cd.size()) return std::nullopt;
    // Pushed in directory order, so the position is the entry index that `extract_prefix` looks
    // up.
    out.push_back(std::memchr(&cd[at + 46], 0, name_size) != nullptr);
    at = next;
  }
  return out;
}

}  // namespace

// `a\b/../c.txt` gives `a/c.txt`, while `a/../../b` gives none because the second ".." finds
// nothing left to take away. A result has no leading, trailing or doubled '/', so callers can cut
// it at slashes without further checks.
std::optional<std::string> resolve_entry_path(std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::string name(relative);
  for (char& c : name)
    if (c == '\\') c = '/';
  // Absolute, a drive ("C:x" is relative to a drive's own folder) or a
  // stream name: never a place below the destination.
  if (name.starts_with('/') || name.find(':') != std::string::npos) return std::nullopt;
  // These are views into `name`, so the result has to be joined into its own string before
  // returning.
  std::vector<std::string_view> pieces;
  for (std::string_view piece : text::split(name, "/")) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (pieces.empty()) return std::nullopt;
      pieces.pop_back();
      continue;
    }
    pieces.push_back(piece);
  }
  // Reached by names such as `.` or `a/..`, which mean the folder itself and cannot be a file.
  if (pieces.empty()) return std::nullopt;
  std::string out;
  for (std::string_view piece : pieces) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

// `zip` stays null until `open` has succeeded with libzip, and from then on the handle owns the
// archive's descriptor.
struct PackArchive::State {
  stdfs::path path;
  zip_t* zip = nullptr;
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<bool> nul_names;  // by entry index
  // Allocated on the first `inflate` and reused by later ones, so a sink must not start another
  // `inflate` on the same state.
  std::vector<char> buffer;

  // Discarding closes the archive without writing anything back to it.
  ~State() {
    if (zip != nullptr) zip_discard(zip);
  }

  std::string zip_error_text() const {
    zip_error_t* e = zip_get_error(zip);
    return e != nullptr ? zip_error_strerror(e) : "unknown error";
  }

  // Streams entry `index` into `sink` (false stops), at most `cap` bytes;
  // the byte count, or the sentence of what went wrong.
  template <class Sink>
  Result<std::uint64_t> inflate(zip_uint64_t index, std::string_view name, std::uint64_t declared,
                                std::uint64_t cap, std::string_view too_large, Sink&& sink) {
    ZipFile file(zip_fopen_index(zip, index, 0));
    if (!file) return processed(fmt::format("The entry \"{}\" could not be opened ({}).", shown(name), zip_error_text()));
    if (buffer.empty()) buffer.resize(kCopyBuffer);
    std::uint64_t got = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0)
        return processed(fmt::format("The entry \"{}\" could not be read ({}).", shown(name),
                                     zip_file_strerror(file.get())));
      if (n == 0) break;
      // Both limits are tested before the sink sees the piece. With 10 bytes declared and reads of
      // 8 and 4, the second makes `got` 12 and fails, and the sink has received only the first 8.
      got += static_cast<std::uint64_t>(n);
      // Declared sizes can lie: the bytes themselves are held to the limit
      // and to what the archive declared.
      if (got > cap) return processed(std::string(too_large));
      if (got > declared)
        return processed(fmt::format("The entry \"{}\" holds more data than it declares.", shown(name)));
      // The view points into `buffer` and is overwritten by the next read, so the sink must use or
      // copy it at once.
      KELVO_TRY(sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))));
    }
    // With this check, a successful return equals the declared size exactly.
    if (got != declared)
      return processed(fmt::format("The entry \"{}\" holds less data than it declares.", shown(name)));
    return got;
  }
};

// The special members are defined here because `State` is incomplete in the header and
// `unique_ptr` needs the full type to delete it.
PackArchive::PackArchive(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from archive has a null `state_`; it may be destroyed or assigned to, but its other
// methods would dereference null.
PackArchive::PackArchive(PackArchive&&) noexcept = default;
PackArchive& PackArchive::operator=(PackArchive&&) noexcept = default;
PackArchive::~PackArchive() = default;

const stdfs::path& PackArchive::path() const { return state_->path; }

Result<PackArchive> PackArchive::open(const stdfs::path& path) {
  auto state = std::make_unique<State>();
  state->path = path;
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return processed(fmt::format("The archive could not be opened ({}).", errno_text(errno)));
  // Asks the open descriptor rather than the path, so the answer is about the very file that will
  // be read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return processed("The archive is not a file.");
  // Reads of a regular file never block; the flag only kept a FIFO from
  // holding the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  // Kept so that extraction can recognise the archive itself under another name, such as a hard
  // link.
  state->device = st.st_dev;
  state->inode = st.st_ino;
  // Done while the descriptor is still ours; its result is judged only once libzip has given its
  // own count.
  auto nul_names = names_with_nul(fd.get(), static_cast<std::uint64_t>(st.st_size));
  int error = 0;
  state->zip = zip_fdopen(fd.get(), 0, &error);
  if (state->zip == nullptr) {
    // There is no archive handle to ask after a failed open, so the code is turned into text
    // through a temporary error. The text is copied before `zip_error_fini` releases it.
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return processed(fmt::format("The archive could not be read ({}).", why));
  }
  (void)fd.release();  // libzip owns it now

  const zip_int64_t count = zip_get_num_entries(state->zip, 0);
  // The NUL flags are looked up by libzip's index, so they are usable only if both readings found
  // the same number of entries.
  if (!nul_names || nul_names->size() != static_cast<std::uint64_t>(std::max<zip_int64_t>(count, 0)))
    return processed("The archive could not be read (its directory is inconsistent).");
  state->nul_names = std::move(*nul_names);
  // Holds views of names that libzip owns, which is enough because the set does not outlive this
  // call.
  std::unordered_set<std::string_view> names;
  names.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw form compares the names as stored, before any conversion of their encoding.
    const char* name = zip_get_name(state->zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (name == nullptr) return processed(fmt::format("An entry name could not be read ({}).", state->zip_error_text()));
    if (!names.insert(name).second)
      return processed(fmt::format("The archive holds two entries named \"{}\".", shown(name)));
  }
  return PackArchive(std::move(state));
}

Result<std::string> PackArchive::read_entry_text(std::string_view name) {
  State& s = *state_;
  const std::string wanted(name);
  // `c_str()` would end at a NUL and could find a different, shorter name, so such a name is
  // reported as missing.
  const zip_int64_t index = wanted.find('\0') == std::string::npos ? zip_name_locate(s.zip, wanted.c_str(), 0) : -1;
  if (index < 0) return processed(fmt::format("Required entry '{}' is missing.", name));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(s.zip, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0)
    return processed(fmt::format("The entry \"{}\" could not be read ({}).", shown(name), s.zip_error_text()));
  constexpr std::string_view kTooLarge = "The manifest is unexpectedly large.";
  // Tested before the reserve below, so a huge declared size cannot cause a huge allocation.
  if (st.size > kManifestEntryLimit) return processed(std::string(kTooLarge));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.size));
  auto got = s.inflate(static_cast<zip_uint64_t>(index), name, st.size, kManifestEntryLimit, kTooLarge,
                       [&](std::string_view piece) -> Status {
                         bytes.append(piece);
                         return ok();
                       });
  if (!got.has_value()) return fail(std::move(got).error());
  return decode_text(bytes);
}

// Opens the entry and closes it again without reading its content, so true does not promise that
// `read_entry_text` will succeed.
bool PackArchive::entry_opens(std::string_view name) {
  const std::string wanted(name);
  if (wanted.find('\0') != std::string::npos) return false;
  const zip_int64_t index = zip_name_locate(state_->zip, wanted.c_str(), 0);
  if (index < 0) return false;
  ZipFile file(zip_fopen_index(state_->zip, static_cast<zip_uint64_t>(index), 0));
  return static_cast<bool>(file);
}

// Walks the path piece by piece. `.KELVO-icon` matches in any letter case, but only as the first
// piece; the temporary-name test applies at every depth.
bool is_launcher_bookkeeping_path(std::string_view resolved) {
  std::size_t start = 0;
  bool top = true;
  while (start <= resolved.size()) {
    const auto slash = resolved.find('/', start);
    const std::string_view piece =
        resolved.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (fs::is_temporary_name(piece)) return true;
    if (top) {
      if (text::ascii_iequals(piece, "kelvo-instance.json")) return true;
      if (piece.size() >= 7 && text::ascii_iequals(piece.substr(0, 7), ".kelvo-")) return true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
    top = false;
  }
  return false;
}

Result<PackArchive::Extracted> PackArchive::extract_prefix(const stdfs::path& destination, std::string_view prefix,
                                                           PackSizeTotal& total) {
  State& s = *state_;
  std::string folder(prefix);
  for (char& c : folder)
    if (c == '\\') c = '/';
  while (folder.starts_with('/')) folder.erase(0, 1);
  while (folder.ends_with('/')) folder.pop_back();
  // The closing slash keeps `overrides` from also matching `overrides-extra/a.txt`.
  folder += '/';

  Extracted out;
  // Folders stay open for the files that follow (a pack has a few hundred;
  // past the bound they are closed and opened again as needed).
  constexpr std::size_t kOpenFolders = 64;
  // Keyed by the parent path inside the destination; the empty key is the destination itself.
  std::unordered_map<std::string, fs::UniqueFd> folders;
  const zip_int64_t count = zip_get_num_entries(s.zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(s.zip, index, 0, &st) != 0 || st.name == nullptr || (st.valid & ZIP_STAT_SIZE) == 0)
      return processed(fmt::format("An entry could not be read ({}).", s.zip_error_text()));
    std::string name = st.name;
    for (char& c : name)
      if (c == '\\') c = '/';
    if (!name.starts_with(folder)) continue;
    const std::string_view relative = std::string_view(name).substr(folder.size());
    if (is_blank(relative) || relative.ends_with('/')) continue;

    // libzip shows a NUL as a space, so `resolve_entry_path` could not notice it in this name; the
    // flag from the directory decides.
    const auto resolved = s.nul_names[index] ? std::nullopt : resolve_entry_path(relative);
    if (!resolved) return processed(std::string(kUnsafePath));
    const auto slash = resolved->rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : resolved->substr(0, slash);
    const std::string file_name = slash == std::string::npos ? *resolved : resolved->substr(slash + 1);
    // The job's own archive sits at the root of the staging folder; writing
    // over it would truncate what is being read.
    if (parent.empty() && text::ascii_iequals(file_name, kPackArchiveFile)) return processed(std::string(kUnsafePath));
    // A pack that brought its own content list could hide the jars it ships
    // from the window, or point their icons anywhere; the job writes the
    // launcher's files itself.
    if (is_launcher_bookkeeping_path(*resolved)) continue;

    // Declared sizes first, before anything of this entry is written.
    if (out.bytes + st.size < out.bytes || out.bytes + st.size > kPackSizeLimit)
      return processed("The extracted files exceed 12 GB.");
    // `total` does not yet include this folder's files, as they are added only at the end, so the
    // whole running sum is passed and not just this entry's size.
    KELVO_TRY(total.check_room(out.bytes + st.size));

    auto folder = folders.find(parent);
    if (folder == folders.end()) {
      auto opened = fs::open_folder_beneath(destination, parent, true);
      if (!opened.has_value()) {
        if (opened.error().kind == fs::BeneathFailure::unsafe) return processed(std::string(kUnsafePath));
        return processed(fmt::format("The folder of \"{}\" could not be created.", shown(*resolved)));
      }
      // Closes all the held folders together, before the new one is stored, so at most 64 are kept
      // open.
      if (folders.size() >= kOpenFolders) folders.clear();
      folder = folders.emplace(parent, std::move(*opened)).first;
    }
    // There is no O_TRUNC here: the target could be the archive itself, and it must not be emptied
    // before the checks below. A link as the last piece fails with ELOOP, and O_NONBLOCK keeps a
    // FIFO from holding the open.
    fs::UniqueFd file(::openat(folder->second.get(), file_name.c_str(),
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!file.valid()) {
      if (errno == ELOOP) return processed(std::string(kUnsafePath));
      return processed(fmt::format("The file \"{}\" could not be written ({}).", shown(*resolved), errno_text(errno)));
    }
    struct stat target {};
    if (::fstat(file.get(), &target) != 0 || !S_ISREG(target.st_mode))
      return processed(fmt::format("The file \"{}\" could not be written (not a regular file).", shown(*resolved)));
    // Only device and inode together identify a file. This catches the archive under names that
    // the comparison with `kPackArchiveFile` cannot.
    if (target.st_dev == s.device && target.st_ino == s.inode) return processed(std::string(kUnsafePath));
    // An existing file is emptied first, or a shorter replacement would leave the old tail behind.
    if (target.st_size != 0 && ::ftruncate(file.get(), 0) != 0)
      return processed(fmt::format("The file \"{}\" could not be written ({}).", shown(*resolved), errno_text(errno)));
    auto written = s.inflate(index, name, st.size, kPackSizeLimit, "The extracted files exceed 12 GB.",
                             [&](std::string_view piece) -> Status {
                               if (!write_all(file.get(), piece.data(), piece.size()))
                                 return processed(fmt::format("The file \"{}\" could not be written ({}).",
                                                              shown(*resolved), errno_text(errno)));
                               return ok();
                             });
    if (!written.has_value()) return fail(std::move(written).error());
    // `inflate` returns exactly `st.size`, so the sum stays within the limit checked before the
    // entry was written.
    out.bytes += *written;
    ++out.files;
  }
  // Reached only when the whole loop has succeeded; after an earlier failure nothing from this
  // call is added to `total`.
  KELVO_TRY(total.add(out.bytes));
  return out;
}

}  // namespace kelvo::modpacks
