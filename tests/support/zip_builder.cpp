/*
 * Builds ZIP archives in memory by two routes. ZipBuilder queues entries and lets libzip write
 * them, which gives well-formed archives, while RawZipWriter lays down the records field by field,
 * so that sizes, checksums and counts can contradict the data. In both, build() leaves the queue
 * as it is and can be called again, and write() puts its result into a file. Failures that are
 * detected surface as std::runtime_error.
 */
#include "support/zip_builder.hpp"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <stdexcept>

namespace kelvo::testing {

namespace {

[[noreturn]] void zip_failure(const std::string& what, zip_error_t* err) {
  std::string text = what;
  if (err) text += std::string(": ") + zip_error_strerror(err);
  throw std::runtime_error("zip builder: " + text);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has no parent, and there is then no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.good()) throw std::runtime_error("zip builder: cannot write " + path.string());
}

// Raw deflate (no zlib or gzip wrapper), as ZIP stores it.
std::string raw_deflate(const std::string& data) {
  // The negative window size, -15, is what tells zlib to leave out its header and trailer.
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("zip builder: deflateInit2 failed");
  // deflateBound gives room for the worst case, so one deflate call with Z_FINISH must reach
  // Z_STREAM_END; any other result is an error.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (r != Z_STREAM_END) throw std::runtime_error("zip builder: deflate failed");
  return out;
}

// The CRC-32 that ZIP uses, one table lookup per byte, with the table built on the first call.
// Empty data gives 0, since the start value and the final xor cancel out.
std::uint32_t crc32_of(const std::string& data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// ZIP numbers are little-endian, so the low half goes first: 0x04034b50 comes out as the bytes 50
// 4b 03 04, which begin with "PK".
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

}  // namespace

ZipBuilder& ZipBuilder::add(std::string name, std::string content, ZipMethod method) {
  entries_.push_back({std::move(name), std::move(content), method, S_IFREG | 0644, false});
  return *this;
}

// The mask keeps the permission, setuid, setgid and sticky bits. A file type passed in `mode` is
// dropped, and the entry is always a regular file.
ZipBuilder& ZipBuilder::add_with_mode(std::string name, std::string content, std::uint32_t mode,
                                      ZipMethod method) {
  entries_.push_back({std::move(name), std::move(content), method, S_IFREG | (mode & 07777), false});
  return *this;
}

// ZIP marks a folder by the slash at the end of its name, so one is added when it is missing.
ZipBuilder& ZipBuilder::add_directory(std::string name) {
  if (name.empty() || name.back() != '/') name += '/';
  entries_.push_back({std::move(name), {}, ZipMethod::stored, S_IFDIR | 0755, true});
  return *this;
}

// A symlink is an entry whose content is the target path; only the S_IFLNK type in its mode sets
// it apart from a file.
ZipBuilder& ZipBuilder::add_symlink(std::string name, std::string target) {
  entries_.push_back({std::move(name), std::move(target), ZipMethod::stored, S_IFLNK | 0777, false});
  return *this;
}

std::string ZipBuilder::build() const {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) zip_failure("cannot create a buffer", &err);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    zip_failure("cannot open the archive", &err);
  }
  zip_source_keep(src);  // read back after zip_close
  for (const auto& e : entries_) {
    zip_int64_t idx = -1;
    if (e.directory) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The final 0 leaves the buffer with the caller and libzip does not copy it. It is read as
      // late as zip_close, so the entries must stay unchanged until then.
      zip_source_t* data = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      if (!data) zip_failure("cannot add " + e.name, zip_get_error(za));
      // With the overwrite flag, a file name added twice replaces the earlier entry instead of
      // failing.
      idx = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) {
        // The archive owns the source only after a successful add, so it is freed here only on
        // failure.
        zip_source_free(data);
        zip_failure("cannot add " + e.name, zip_get_error(za));
      }
      zip_set_file_compression(
          za, static_cast<zip_uint64_t>(idx),
          e.method == ZipMethod::stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    }
    if (idx < 0) zip_failure("cannot add " + e.name, zip_get_error(za));
    // libzip stamps an entry with the current time, in two-second steps: two
    // builds of one archive either side of a step differ in bytes but not in
    // size, and a fake that published one and serves the other fails a true
    // digest check now and then. The fixed time keeps the bytes a function
    // of the entries.
    if (zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), kZipBuilderEntryTime, 0) != 0)
      zip_failure("cannot date " + e.name, zip_get_error(za));
    // The Unix mode belongs in the upper 16 bits: 0100644 is 0x81A4 and is stored as 0x81A40000.
    if (e.mode)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(*e.mode) << 16);
  }
  if (zip_close(za) != 0) {
    // The message is copied first because zip_discard destroys the archive that holds it. The
    // extra reference to src survives that and is freed separately.
    std::string msg = zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error("zip builder: cannot finish the archive: " + msg);
  }
  std::string out;
  if (zip_source_open(src) != 0) {
    zip_source_free(src);
    throw std::runtime_error("zip builder: cannot read the archive back");
  }
  char buf[16384];
  zip_int64_t n;
  while ((n = zip_source_read(src, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

void ZipBuilder::write(const std::filesystem::path& path) const { write_file(path, build()); }

RawZipWriter& RawZipWriter::add(Entry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

// With the three optional fields empty, build() works out checksum and size from the data and
// records no Unix mode.
RawZipWriter& RawZipWriter::add(std::string name, std::string data) {
  return add(Entry{std::move(name), std::move(data), std::nullopt, std::nullopt, std::nullopt});
}

// Changes only the count in the end record; the entries themselves are still written in full.
RawZipWriter& RawZipWriter::claim_entry_count(std::uint16_t count) {
  claimed_count_ = count;
  return *this;
}

// Cuts from the end of the finished archive. The end record is the last 22 bytes, so a cut of up
// to 22 damages nothing else.
RawZipWriter& RawZipWriter::truncate_tail(std::size_t bytes) {
  truncate_ = bytes;
  return *this;
}

// Local headers and data go straight to `out`, while the matching directory records gather in
// `central` and are appended after the last entry. Claimed values are written without any check.
std::string RawZipWriter::build() const {
  std::string out, central;
  // The month starts at bit 5 and the day at bit 0, which gives 33. A plain 0 would mean month 0,
  // day 0.
  constexpr std::uint32_t kTime = 0, kDate = (1 << 5) | 1;  // 1980-01-01
  for (const auto& e : entries_) {
    // Taken before the local header is written, because the directory record must point at that
    // header's first byte.
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = e.crc32.value_or(crc32_of(e.data));
    const std::uint32_t size = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    const std::string body = e.deflate ? raw_deflate(e.data) : e.data;
    const std::uint32_t method = e.deflate ? 8 : 0;
    // A deflated entry states its true compressed size and can misstate only the unpacked one. A
    // stored entry repeats the claim in both: 5 bytes declared as 100 say 100 twice.
    const std::uint32_t stored_size = e.deflate ? static_cast<std::uint32_t>(body.size()) : size;
    put32(out, 0x04034b50);
    put16(out, 20);      // version needed
    put16(out, 0x0800);  // UTF-8 names
    put16(out, method);
    put16(out, kTime);
    put16(out, kDate);
    put32(out, crc);
    put32(out, stored_size);
    put32(out, size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += body;

    put32(central, 0x02014b50);
    put16(central, e.unix_mode ? (3u << 8) | 20 : 20);  // made by (Unix when a mode is given)
    put16(central, 20);
    put16(central, 0x0800);
    put16(central, method);
    put16(central, kTime);
    put16(central, kDate);
    put32(central, crc);
    put32(central, stored_size);
    put32(central, size);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, e.unix_mode ? *e.unix_mode << 16 : 0);
    put32(central, offset);
    central += e.name;
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  // A claim of 0 is honoured too, since only an absent claim falls back to the real number of
  // entries.
  const std::uint32_t count = claimed_count_.value_or(static_cast<std::uint16_t>(entries_.size()));
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, cd_offset);
  put16(out, 0);
  // Cutting as much as the archive holds, or more, leaves an empty string instead of wrapping
  // below zero.
  if (truncate_ > 0) out.resize(out.size() > truncate_ ? out.size() - truncate_ : 0);
  return out;
}

void RawZipWriter::write(const std::filesystem::path& path) const { write_file(path, build()); }

}  // namespace kelvo::testing
