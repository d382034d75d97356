// Packs files into a jar (a ZIP archive) with fixed timestamps and no extra
// fields, so the same inputs always give the same bytes: the managed client
// profile compares the installed jar with the bundled one byte for byte, and
// a rebuild must not look like a new client mod.
//
// Usage: kelvo_pack_jar OUTPUT ENTRY=FILE...

#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTPUT ENTRY=FILE...\n", argv[0]);
    return 2;
  }
  // ZIP keeps local DOS times; fixing the zone keeps the bytes the same on
  // every build machine.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string output = argv[1];
  const std::string temp = output + ".tmp";
  std::remove(temp.c_str());

  int error = 0;
  zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (archive == nullptr) {
    std::fprintf(stderr, "cannot create %s\n", temp.c_str());
    return 1;
  }
  std::vector<std::string> contents;  // zip_source_buffer borrows the bytes
  contents.reserve(static_cast<std::size_t>(argc));
  const std::time_t fixed = 1704067200;  // 2024-01-01 00:00:00 UTC
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "not ENTRY=FILE: %s\n", arg.c_str());
      zip_discard(archive);
      return 2;
    }
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", arg.substr(eq + 1).c_str());
      zip_discard(archive);
      return 1;
    }
    contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    zip_source_t* source = zip_source_buffer(archive, contents.back().data(), contents.back().size(), 0);
    zip_int64_t index = source ? zip_file_add(archive, arg.substr(0, eq).c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0 || zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), fixed, 0) != 0 ||
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9) != 0 ||
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         0100644u << 16) != 0) {
      if (source && index < 0) zip_source_free(source);
      std::fprintf(stderr, "cannot add %s: %s\n", arg.c_str(), zip_strerror(archive));
      zip_discard(archive);
      return 1;
    }
  }
  if (zip_close(archive) != 0) {
    std::fprintf(stderr, "cannot write %s: %s\n", temp.c_str(), zip_strerror(archive));
    zip_discard(archive);
    return 1;
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::fprintf(stderr, "cannot move %s into place\n", temp.c_str());
    return 1;
  }
  return 0;
}
