// Modpack updates: the preview and the apply of an update that touches 200
// of 300 mods (200 KiB each), each phase against the plain tools doing the
// work the update must do: `sha256sum` of every byte the phase hashes plus
// `cp` of every byte it copies. Goal: each phase at most 1.3 times its
// baseline. Rounds alternate the two sides; every apply starts from a fresh
// copy of the profile and the staged pack (made outside the clock).
//
//   modpack_update_bench [ROUNDS]

#include <spawn.h>
#include <sys/wait.h>
#include <zip.h>

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "interleaved.hpp"
#include "modpack_updates/update_apply.hpp"
#include "modpack_updates/update_preview.hpp"

// Builds a pristine profile and staged pack once, then measures every round on throwaway copies of
// them, so all rounds start from the same bytes. The file lists for sha256sum and cp are worked
// out before the loop and hold paths, not contents; they stay usable because each fresh copy puts
// the same names back. Within a round the order matters: the plan comes from untouched folders,
// the apply uses that plan, and the folders are renewed before the plain tools copy from them.
// Medians of the kept rounds give the two printed ratios.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// Ends the whole run with status 1, so a failed step never leads to a printed ratio.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "modpack_update_bench: %s\n", what.c_str());
  std::exit(1);
}

// Runs a program found through PATH and waits for it. The pointers in args refer to the caller's
// strings, which outlive the call, and the list must end with a null pointer.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // sha256sum prints a line for each file; sending descriptor 1 to /dev/null keeps those out of
  // the benchmark's own output. Standard error stays connected, so a tool's complaint is still
  // seen.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + argv[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status; 128 stands in, so the callers' test against 0
  // counts it as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// A Fabric mod of 200 KiB: its metadata and one stored entry of noise (a
// jar's classes are compressed already).
std::string jar(std::mt19937_64& random, std::string_view id, int version) {
  std::string data(200 * 1024, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  // Doubled braces are fmt's escape for single ones: id mod007 and version 1 give
  // {"schemaVersion":1,"id":"mod007","version":"1"}.
  const std::string metadata = fmt::format(R"({{"schemaVersion":1,"id":"{}","version":"{}"}})", id, version);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &error);
  if (z == nullptr) die("cannot make a jar");
  // The archive takes over the source and releases it in zip_close. This extra reference keeps the
  // finished bytes readable afterwards, and zip_source_free below gives it back.
  zip_source_keep(out);
  auto add = [&](const char* name, const std::string& bytes, bool store) {
    // The last argument 0 leaves the buffer with the caller, and libzip reads it only when the
    // archive is closed. So data and metadata must live past zip_close, which they do as locals of
    // the function.
    zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    const zip_int64_t index = zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
    if (index < 0) die("cannot add to a jar");
    if (store) zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
  };
  add("fabric.mod.json", metadata, false);
  add("data.bin", data, true);
  if (zip_close(z) != 0) die("cannot finish a jar");
  zip_source_open(out);
  // Seeking to the end and asking for the position gives the archive's size; the source is then
  // rewound for the read.
  zip_source_seek(out, 0, SEEK_END);
  const auto size = zip_source_tell(out);
  zip_source_seek(out, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(out, bytes.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(out);
  zip_source_free(out);
  return bytes;
}

void put(const stdfs::path& path, const std::string& bytes) {
  stdfs::create_directories(path.parent_path());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) die("cannot write " + path.string());
  std::fclose(f);
}

void copy_tree(const stdfs::path& from, const stdfs::path& to) {
  // Clearing the target first drops whatever an earlier round left there, and the recursive copy
  // would report an error on a file that already exists.
  stdfs::remove_all(to);
  stdfs::copy(from, to, stdfs::copy_options::recursive);
}

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::vector<std::string> files_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().string());
  // Directory order is unspecified. With zero-padded names, sorting puts mod000 at index 0 and
  // mod199 at index 199, which the baseline's choice of changed files relies on.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto root = stdfs::temp_directory_path() / fmt::format("kelvo-update-bench-{}", ::getpid());
  const auto pristine = root / "pristine";
  const auto instances = root / "instances";
  // A fixed seed gives the same jar bytes on every run.
  std::mt19937_64 random(21);
  for (int i = 0; i < 300; ++i) {
    const std::string id = fmt::format("mod{:03}", i);
    const std::string old_jar = jar(random, id, 1);
    put(pristine / "profile/mods" / (id + ".jar"), old_jar);
    // The first 200 mods get new noise and version 2; the other 100 are staged byte for byte as in
    // the profile, so they are no change.
    put(pristine / "staged/mods" / (id + ".jar"), i < 200 ? jar(random, id, 2) : old_jar);
  }
  put(pristine / "profile/kelvo-instance.json", R"({"name":"Bench","version":"1","gameVersion":"1.20.1","loader":"Fabric"})");
  put(pristine / "staged/kelvo-instance.json", R"({"name":"Bench","version":"2","gameVersion":"1.20.1","loader":"Fabric"})");

  const std::string plan_id = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  const auto profile = instances / "bench";
  const auto staging = instances / ("update-download-" + plan_id);
  auto fresh = [&] {
    stdfs::create_directories(instances);
    copy_tree(pristine / "profile", profile);
    copy_tree(pristine / "staged", staging);
  };
  // canonical needs both folders to exist, so fresh must have run before.
  auto plan_of = [&] {
    auto plan = kelvo::modpack_updates::build_update_plan(stdfs::canonical(profile), stdfs::canonical(staging),
                                                          plan_id, "bench", "Bench", "2", "1.20.1", "Fabric");
    if (!plan.has_value()) die("preview failed: " + plan.error().message);
    return *plan;
  };

  // What the preview hashes: both snapshots, every file once.
  std::vector<std::string> preview_hashed = {"sha256sum"};
  // What the apply hashes: the profile three times (before staging, after
  // the backup, after the swap), the staged pack once, and every copy.
  std::vector<std::string> apply_hashed = {"sha256sum"};
  const auto copies = root / "copies";
  fresh();
  const auto live_mods = files_in(profile / "mods");
  const auto staged_mods = files_in(staging / "mods");
  for (const auto& f : live_mods) preview_hashed.push_back(f);
  for (const auto& f : staged_mods) preview_hashed.push_back(f);
  for (int pass = 0; pass < 3; ++pass)
    for (const auto& f : live_mods) apply_hashed.push_back(f);
  for (const auto& f : staged_mods) apply_hashed.push_back(f);
  std::vector<std::string> copy_new = {"cp", "-t", (copies / "incoming").string()};
  std::vector<std::string> copy_old = {"cp", "-t", (copies / "original").string()};
  // Indexes 0 to 199 are the changed mods. apply_hashed ends up with 3 x 300 + 300 + 2 x 200 =
  // 1,600 files, about 312 MiB, and the two cp lists hold 400 files together.
  for (int i = 0; i < 200; ++i) {
    copy_new.push_back(staged_mods[static_cast<std::size_t>(i)]);
    copy_old.push_back(live_mods[static_cast<std::size_t>(i)]);
    apply_hashed.push_back((copies / "incoming" / stdfs::path(staged_mods[static_cast<std::size_t>(i)]).filename()).string());
    apply_hashed.push_back((copies / "original" / stdfs::path(live_mods[static_cast<std::size_t>(i)]).filename()).string());
  }

  std::vector<double> preview_ours, preview_base, apply_ours, apply_base;
  for (int r = 0; r < rounds + 1; ++r) {
    fresh();
    auto start = clock_type::now();
    const auto plan = plan_of();
    const double preview_time = seconds_since(start);
    // Guards the comparison: with any other number of changes the cp lists would no longer match
    // the apply's work.
    if (plan.changes.size() != 200) die(fmt::format("the plan has {} changes", plan.changes.size()));
    start = clock_type::now();
    if (run(preview_hashed) != 0) die("sha256sum failed");
    const double preview_baseline = seconds_since(start);

    start = clock_type::now();
    auto applied =
        kelvo::modpack_updates::apply_update_plan(stdfs::canonical(profile), stdfs::canonical(staging), plan, false);
    const double apply_time = seconds_since(start);
    if (!applied.has_value()) die("apply failed: " + applied.error().message);
    // cp -t needs its target folders to exist, and emptying them makes each round write new files
    // instead of overwriting old ones.
    stdfs::remove_all(copies);
    stdfs::create_directories(copies / "incoming");
    stdfs::create_directories(copies / "original");
    // The apply has changed the profile, while the lists need the starting files back under their
    // old paths.
    fresh();
    start = clock_type::now();
    if (run(copy_new) != 0 || run(copy_old) != 0) die("cp failed");
    // Must follow both cp runs, since the list also names the copies they make.
    if (run(apply_hashed) != 0) die("sha256sum failed");
    const double apply_baseline = seconds_since(start);
    if (r == 0) continue;  // caches warmed
    preview_ours.push_back(preview_time);
    preview_base.push_back(preview_baseline);
    apply_ours.push_back(apply_time);
    apply_base.push_back(apply_baseline);
    std::printf("  round %d: preview %.1f ms (sha256sum %.1f ms), apply %.1f ms (sha256sum + cp %.1f ms)\n", r,
                preview_time * 1e3, preview_baseline * 1e3, apply_time * 1e3, apply_baseline * 1e3);
  }
  const double p = kelvo::bench::median(preview_ours), pb = kelvo::bench::median(preview_base);
  const double a = kelvo::bench::median(apply_ours), ab = kelvo::bench::median(apply_base);
  std::printf("preview of 300 mods, 200 changed: %.1f ms, sha256sum of both folders %.1f ms\n", p * 1e3, pb * 1e3);
  std::printf("apply of the same: %.1f ms, sha256sum + cp of the same bytes %.1f ms\n", a * 1e3, ab * 1e3);
  // A ratio of 1.30 means 130 ms against a baseline of 100 ms. The goal is only printed; missing
  // it does not change the exit status.
  std::printf("RATIO update-preview-over-sha256sum %.2f goal<=1.30\n", p / pb);
  std::printf("RATIO update-apply-over-sha256sum-and-cp %.2f goal<=1.30\n", a / ab);
  stdfs::remove_all(root);
  return 0;
}
