// Modpack export: an instance of 300 mods (1 GiB, incompressible like real
// jars) and 10,000 small config files, exported as an own pack archive
// (zipped straight from the instance, every check made) against
// `zip -r -q -n .jar:.zip` of the same five folders, interleaved rounds;
// goal at most 1.1 times zip. A 2 GiB `saves` folder lies beside them: it
// must add nothing to the archive or the time.
//
//   export_bench [FOLDER]   work in FOLDER (default: a new folder in /tmp);
//                           about 3 GiB are written there and removed after

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/command.hpp"
#include "interleaved.hpp"
#include "modpacks/export/export_archive.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using kelvo::bench::interleave;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_file(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path.string());
}

void make_instance(const stdfs::path& instance) {
  std::mt19937_64 random(7);
  const std::size_t mod_bytes = (1024u * 1024u * 1024u) / 300u;
  std::string data(mod_bytes, '\0');
  for (int i = 0; i < 300; ++i) {
    auto* words = reinterpret_cast<std::uint64_t*>(data.data());
    for (std::size_t k = 0; k < data.size() / 8; ++k) words[k] = random();
    write_file(instance / fmt::format("mods/mod-{:03}.jar", i), data);
  }
  for (int i = 0; i < 10'000; ++i) {
    std::string config = fmt::format("# config {}\n", i);
    for (int line = 0; line < 30; ++line) config += fmt::format("option_{} = {}\n", line, (i * 31 + line) % 97);
    const char* folder = i % 10 == 0 ? "defaultconfigs" : "config";
    write_file(instance / fmt::format("{}/mod{:03}/file-{:05}.toml", folder, i % 300, i), config);
  }
  write_file(instance / "resourcepacks/pack.zip", std::string(4 * 1024 * 1024, 'r'));
  write_file(instance / "shaderpacks/shader.zip", std::string(2 * 1024 * 1024, 's'));
  write_file(instance / ".kelvo-content.json", R"({"version":1,"items":[]})");
  // The world: sparse, so it takes no disk, but any reader would pay for it.
  write_file(instance / "saves/world/region/r.0.0.mca", "");
  stdfs::resize_file(instance / "saves/world/region/r.0.0.mca", 2ull * 1024 * 1024 * 1024);
}

void run_zip(const stdfs::path& instance, const stdfs::path& out) {
  stdfs::remove(out);
  std::vector<std::string> args = {"zip", "-r", "-q", "-n", ".jar:.zip", out.string(), "mods", "config",
                                   "defaultconfigs", "resourcepacks", "shaderpacks", ".kelvo-content.json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, instance.c_str());
  pid_t pid = 0;
  if (posix_spawnp(&pid, "zip", &actions, nullptr, argv.data(), environ) != 0) die("cannot start zip");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("zip failed");
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path work = argc > 1 ? stdfs::path(argv[1]) : stdfs::temp_directory_path() / fmt::format("kelvo-export-bench-{}", getpid());
  stdfs::create_directories(work);
  const stdfs::path data = work / "data";
  const stdfs::path instance = data / "instances/bench";
  std::printf("making the instance in %s…\n", instance.c_str());
  make_instance(instance);

  kelvo::AppHandle app(1, 1);
  app.set_data_folder_resolver([&]() -> kelvo::Result<stdfs::path> { return data; });
  const kelvo::modpacks::ExportRequest request{"bench", "Bench", "1.0", "1.20.1", "fabric"};
  const stdfs::path zip_out = work / "zip.zip";
  const stdfs::path export_out = work / "export.zip";

  auto o = interleave(
      "export of 300 mods (1 GiB) and 10,000 configs",
      {"zip -r -n .jar:.zip", [&] { run_zip(instance, zip_out); }},
      {"export_modpack", [&] {
         auto written = kelvo::modpacks::export_modpack_archive(app, request, export_out.string());
         if (!written.has_value()) die(written.error().message);
       }},
      3, 1);
  std::printf("archive sizes: zip %ju bytes, export %ju bytes\n", static_cast<std::uintmax_t>(stdfs::file_size(zip_out)),
              static_cast<std::uintmax_t>(stdfs::file_size(export_out)));
  std::printf("RATIO export-over-zip %.2f goal<=1.10\n", o.ratio());

  // The world adds nothing: the same export without it.
  stdfs::remove_all(instance / "saves");
  auto w = interleave(
      "the same export with and without a 2 GiB saves folder",
      {"without saves", [&] { (void)kelvo::modpacks::export_modpack_archive(app, request, export_out.string()); }},
      {"with saves", [&] {
         stdfs::create_directories(instance / "saves/world/region");
         { std::ofstream(instance / "saves/world/region/r.0.0.mca"); }
         stdfs::resize_file(instance / "saves/world/region/r.0.0.mca", 2ull * 1024 * 1024 * 1024);
         (void)kelvo::modpacks::export_modpack_archive(app, request, export_out.string());
         stdfs::remove_all(instance / "saves");
       }},
      3, 1);
  std::printf("RATIO export-with-saves-over-without %.2f goal<=1.02\n", w.ratio());
  stdfs::remove_all(work);
  return 0;
}
