/*
 * Builds mod archives and their metadata in memory for tests. Ordinary jars go through ZipBuilder,
 * and put_jar writes what jar_bytes returns; the metadata texts are concatenated, with ids and
 * versions not escaped. The remaining functions lay out ZIP records field by field in
 * little-endian order, so the counts they declare can be chosen freely.
 */
#include "support/mod_jars.hpp"

#include <fmt/format.h>

#include "support/files.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::testing {

std::string jar_bytes(const JarEntries& entries) {
  ZipBuilder b;
  for (const auto& [name, content] : entries) b.add(name, content);
  return b.build();
}

std::filesystem::path put_jar(const std::filesystem::path& path, const JarEntries& entries) {
  return put(path, jar_bytes(entries));
}

std::string fabric_mod(std::string_view id, std::string_view version, std::string_view extra) {
  std::string s = "{\"schemaVersion\":1,\"id\":\"" + std::string(id) + "\",\"version\":\"" + std::string(version) + "\"";
  // The comma is added here, so `extra` must not start with one: `"depends":{}` becomes
  // `,"depends":{}` before the closing brace.
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

std::string toml_mod(std::string_view id, std::string_view version, const std::vector<std::string>& dependencies) {
  std::string s = "modLoader=\"javafml\"\nloaderVersion=\"[1,)\"\nlicense=\"MIT\"\n[[mods]]\nmodId=\"" +
                  std::string(id) + "\"\nversion=\"" + std::string(version) + "\"\n";
  for (const auto& d : dependencies) s += "[[dependencies." + std::string(id) + "]]\n" + d + "\n";
  return s;
}

std::string many_entry_jar(std::uint64_t count, std::string_view comment) {
  auto le = [](std::string& out, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string body, directory;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string name = fmt::format("e{:07}", i);
    // Taken before the local header is appended, because the directory entry must point at its
    // start. Each local entry is 30 bytes of header and 8 of name, so e0000002 starts at 76.
    const std::uint64_t offset = body.size();
    le(body, 0x04034b50, 4);
    le(body, 20, 2);
    le(body, 0, 2);   // flags
    le(body, 0, 2);   // stored
    le(body, 0, 4);   // time, date
    le(body, 0, 4);   // crc of nothing
    le(body, 0, 8);   // sizes
    // The name length is fixed at 8, "e" and seven digits, which holds up to 10,000,000 entries.
    le(body, 8, 2);
    le(body, 0, 2);
    body += name;
    le(directory, 0x02014b50, 4);
    le(directory, 20, 2);
    le(directory, 20, 2);
    le(directory, 0, 2);
    le(directory, 0, 2);
    le(directory, 0, 4);
    le(directory, 0, 4);
    le(directory, 0, 8);
    le(directory, 8, 2);
    le(directory, 0, 2);  // extra
    le(directory, 0, 2);  // comment
    le(directory, 0, 2);  // disk
    le(directory, 0, 2);  // internal attributes
    le(directory, 0, 4);  // external attributes
    le(directory, offset, 4);
    directory += name;
  }
  std::string out = body + directory;
  const std::uint64_t directory_offset = body.size();
  // 0xffff in the 16-bit count means "see the ZIP64 record", so 65,534 is the largest count
  // written directly and 65,535 already needs ZIP64.
  const bool zip64 = count > 0xfffe;
  if (zip64) {
    const std::uint64_t record = out.size();
    le(out, 0x06064b50, 4);
    // The record's size leaves out its signature and this field: 56 - 12 = 44.
    le(out, 44, 8);
    le(out, 45, 2);
    le(out, 45, 2);
    le(out, 0, 4);
    le(out, 0, 4);
    le(out, count, 8);
    le(out, count, 8);
    le(out, directory.size(), 8);
    le(out, directory_offset, 8);
    le(out, 0x07064b50, 4);
    le(out, 0, 4);
    le(out, record, 8);
    le(out, 1, 4);
  }
  le(out, 0x06054b50, 4);
  le(out, 0, 2);
  le(out, 0, 2);
  le(out, zip64 ? 0xffff : count, 2);
  le(out, zip64 ? 0xffff : count, 2);
  le(out, directory.size(), 4);
  le(out, directory_offset, 4);
  // The length field has 16 bits, so the comment must stay within 65,535 bytes.
  le(out, comment.size(), 2);
  out += comment;
  return out;
}

std::string claimed_end_record(std::uint16_t count) {
  std::string out = "PK\x05\x06";
  auto le = [&out](std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  le(0, 2);
  le(0, 2);
  le(count, 2);
  le(count, 2);
  le(0, 4);
  le(0, 4);
  le(0, 2);
  return out;
}

}  // namespace kelvo::testing
