// Pack extraction: a 200 MiB pack of 5,000 entries written by the pack
// archive reader (with every check it makes) against `bsdtar -xf` of the same
// archive, interleaved rounds; goal at most 1.3 times bsdtar. Then the peak
// memory of an extraction, each in a fresh process: from a 20 MiB to a
// 200 MiB pack it must grow by less than 32 MiB (entries stream to their
// files; nothing is held whole).
//
//   modpacks_bench                      both measurements
//   modpacks_bench make A               only write the 200 MiB pack to A
//   modpacks_bench extract A DEST PEAK  one extraction, its peak resident
//                                       memory (KiB) written to PEAK (used
//                                       by the memory check)

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "interleaved.hpp"
#include "modpacks/install/pack_archive.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using kelvo::bench::interleave;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "modpacks_bench: %s\n", what.c_str());
  std::exit(1);
}

// `entries` files under overrides/ of `total` bytes together: half of them
// incompressible (jars are compressed already), half text-like, deflated.
void make_pack(const stdfs::path& path, std::size_t entries, std::size_t total) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (z == nullptr) die("cannot create " + path.string());
  std::mt19937_64 random(42);
  const std::size_t each = total / entries;
  for (std::size_t i = 0; i < entries; ++i) {
    std::string data(each, '\0');
    if (i % 2 == 0) {
      for (auto& c : data) c = static_cast<char>(random());
    } else {
      for (std::size_t k = 0; k < data.size(); ++k)
        data[k] = "option.value=true\nkey_binding=forward\n"[(k + random() % 3) % 38];
    }
    // libzip keeps the buffer until the archive is written.
    void* copy = std::malloc(data.size());
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
    const std::string name = fmt::format("overrides/{}/file-{:05}.{}", i % 2 ? "config" : "mods", i, i % 2 ? "toml" : "jar");
    if (zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) die("cannot add " + name);
  }
  if (zip_close(z) != 0) die("cannot write " + path.string());
}

void extract(const stdfs::path& archive, const stdfs::path& dest) {
  stdfs::create_directories(dest);
  auto opened = kelvo::modpacks::PackArchive::open(archive);
  if (!opened.has_value()) die(opened.error().message);
  kelvo::modpacks::PackSizeTotal total;
  auto done = opened->extract_prefix(dest, "overrides", total);
  if (!done.has_value()) die(done.error().message);
}

// This process's peak resident memory in KiB, since its program started
// (VmHWM; a spawned child's rusage would still hold the parent's).
long peak_kib() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) die("cannot read /proc/self/status");
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) die("cannot start " + args[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) die("cannot wait for " + args[0]);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "make") {
    make_pack(argv[2], 5000, 200u << 20);
    return 0;
  }
  if (argc == 5 && std::string(argv[1]) == "extract") {
    extract(argv[2], argv[3]);
    std::FILE* out = std::fopen(argv[4], "w");
    if (out == nullptr) die("cannot write the peak");
    std::fprintf(out, "%ld\n", peak_kib());
    std::fclose(out);
    return 0;
  }
  const auto root = stdfs::temp_directory_path() / fmt::format("kelvo-modpacks-bench-{}", ::getpid());
  stdfs::create_directories(root);
  const auto big = root / "big.zip";
  const auto small = root / "small.zip";
  std::printf("making a 200 MiB pack of 5,000 entries and a 20 MiB one of 500\n");
  std::fflush(stdout);
  make_pack(big, 5000, 200u << 20);
  make_pack(small, 500, 20u << 20);

  const auto ours = root / "ours";
  const auto theirs = root / "bsdtar";
  auto o = interleave(
      "extract 200 MiB, 5,000 entries",
      {"bsdtar -xf",
       [&] {
         stdfs::remove_all(theirs);
         stdfs::create_directories(theirs);
         if (run({"bsdtar", "-xf", big.string(), "-C", theirs.string()}) != 0) die("bsdtar failed");
       }},
      {"pack archive",
       [&] {
         stdfs::remove_all(ours);
         extract(big, ours);
       }},
      5, 1);
  std::printf("RATIO pack-extraction-over-bsdtar %.2f goal<=1.30\n", o.ratio());

  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  stdfs::remove_all(ours);
  auto peak_of = [&](const stdfs::path& archive, const std::string& name) {
    const auto file = root / (name + ".peak");
    if (run({self, "extract", archive.string(), (ours / name).string(), file.string()}) != 0)
      die("the " + name + " extraction failed");
    long kib = 0;
    std::FILE* in = std::fopen(file.c_str(), "r");
    if (in == nullptr || std::fscanf(in, "%ld", &kib) != 1) die("no peak from the " + name + " extraction");
    std::fclose(in);
    return kib;
  };
  const long small_peak = peak_of(small, "small");
  const long big_peak = peak_of(big, "big");
  std::printf("peak memory: 20 MiB pack %ld KiB, 200 MiB pack %ld KiB\n", small_peak, big_peak);
  std::printf("RATIO pack-extraction-peak-growth-mib %.1f goal<32\n", (big_peak - small_peak) / 1024.0);
  stdfs::remove_all(root);
  return 0;
}
