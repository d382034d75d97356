// A Thunderstore listing of Lethal Company's size (about 37,000 packages
// with 188,000 versions, some 300 MB of JSON in gzip chunks of about 14 MB)
// served by the loopback HTTPS fake under Thunderstore's host names, and the
// launcher's own terminal door listing the catalogue and preparing a profile
// against it (which fetches, decodes and resolves the whole listing; after
// the first run the profile is reused, so the rounds time the listing and the
// resolution, not package downloads). Every record is read strictly.
//
// Baseline: `gzip -dc` of the same chunk files, six at once. Goals: the
// launcher's wall time at most twice the baseline's, and its peak resident
// memory at most half the uncompressed listing (every chunk in flight
// counted, as they are in the process).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "interleaved.hpp"
#include "spawn.hpp"
#include "support/fake_https.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/zip_builder.hpp"


namespace {

using kelvo::bench::Run;
using kelvo::bench::Shown;
using kelvo::bench::spawn_and_wait;

namespace stdfs = std::filesystem;
using kelvo::testing::Answer;
using kelvo::testing::FakeHttps;

// The prepare request in main names Owner1999-Mod36999, the last package (36999 % 5000 = 1999),
// and Owner1234-Mod21234, so lowering this count removes packages that the bench asks for.
constexpr int kPackages = 37000;
// Measured on the JSON text before gzip, not on the compressed body.
constexpr std::size_t kChunkBytes = 14u << 20;

// Words picked by a small generator, so the text compresses about as well
// as real descriptions do.
std::string words(std::uint32_t seed, int count) {
  static const char* const kWords[] = {"adds", "the", "moon", "ship", "scrap", "monster", "fix", "config", "item",
                                       "player", "more", "suit", "radar", "terminal", "shotgun", "quota", "bracken",
                                       "jester", "dungeon", "light", "voice", "chat", "emote", "lobby", "company",
                                       "weather", "flashlight", "walkie", "ladder", "door", "loot", "credits"};
  std::string out;
  for (int i = 0; i < count; ++i) {
    // Unsigned arithmetic wraps, so one seed yields the same text on every run and the listing is
    // reproducible.
    seed = seed * 1664525u + 1013904223u;
    if (i) out += ' ';
    // The low bits of a generator modulo a power of two repeat quickly, so the index comes from
    // bit 16 up. The 32 must equal the number of entries in kWords.
    out += kWords[(seed >> 16) % 32];
    if ((seed >> 8) % 11 == 0) out += fmt::format(" {}", (seed >> 4) % 1000);
  }
  return out;
}

// One package record in the listing's own shape (with the members the real
// listing has beyond the nine that are read).
void append_package(std::string& out, int i) {
  // This formula is repeated for dependency targets below and for the total in make_listing. All
  // three must change together, or dependencies would name versions that do not exist and the
  // printed total would be wrong.
  const int versions = 1 + (i * 7) % 9;  // 1 … 9, about 5 on average
  const std::string owner = fmt::format("Owner{}", i % 5000);
  // Package 0 is the BepInEx pack. It has a fixed name and owner because the dependency loop and
  // the archive handler both refer to it by that name.
  const std::string name = i == 0 ? "BepInExPack" : fmt::format("Mod{}", i);
  const std::string full = i == 0 ? "BepInEx-BepInExPack" : owner + "-" + name;
  const std::string ns = i == 0 ? "BepInEx" : owner;
  // Doubled braces are literal JSON braces to fmt. The record is left open inside its "versions"
  // array, which the loop below fills.
  fmt::format_to(std::back_inserter(out),
                 R"({{"name":"{}","full_name":"{}","owner":"{}","package_url":"https://thunderstore.io/c/lethal-company/p/{}/{}/",)"
                 R"("donation_link":null,"date_created":"2023-12-{:02}T10:00:00.000000Z","date_updated":"2024-01-{:02}T12:34:56.789012Z",)"
                 R"("uuid4":"{:08x}-0000-4000-8000-000000000000","rating_score":{},"is_pinned":false,"is_deprecated":{},)"
                 R"("has_nsfw_content":false,"categories":["Mods","{}"],"versions":[)",
                 name, full, ns, ns, name, 1 + i % 28, 1 + i % 28, i, i % 300, i % 50 == 0 ? "true" : "false",
                 i % 3 == 0 ? "Tools" : "Client-side");
  for (int v = 0; v < versions; ++v) {
    if (v > 0) out += ',';
    // Versions are written newest first: with three versions the majors run 3, 2, 1. The minor
    // number is i % 10 for all of a package's versions.
    const int major = versions - v;
    fmt::format_to(std::back_inserter(out),
                   R"({{"name":"{}","full_name":"{}-{}.{}.0","description":"{} \"version\" {}.{} – caf\u00e9 {} {}",)"
                   R"("icon":"https://gcdn.thunderstore.io/live/repository/icons/{}-{}.{}.0.png","version_number":"{}.{}.0",)"
                   R"("dependencies":[)",
                   name, full, major, i % 10, name, major, i % 10, i % 97, words(i * 10 + v, 140), full, major, i % 10,
                   major, i % 10);
    // Dependencies on earlier packages' newest versions, and the pack.
    const int deps = i == 0 ? 0 : (i + v) % 4;
    // Package 0 gets no dependencies, which also keeps the modulo by i below from dividing by
    // zero.
    for (int d = 0; d < deps; ++d) {
      // A target is below i, so dependencies point only to earlier packages and cannot form a
      // cycle. For i = 36999 and v = 0 there are three: the pack, then 17 and 34, written as
      // BepInEx-BepInExPack-1.0.0, Owner17-Mod17-3.7.0 and Owner34-Mod34-5.4.0.
      const int target = d == 0 ? 0 : (i * 31 + d * 17) % i;
      // The newest major equals the version count, so recomputing the target's count gives a
      // version that its own record lists.
      const int target_versions = 1 + (target * 7) % 9;
      const std::string tfull = target == 0 ? "BepInEx-BepInExPack" : fmt::format("Owner{}-Mod{}", target % 5000, target);
      fmt::format_to(std::back_inserter(out), R"({}"{}-{}.{}.0")", d ? "," : "", tfull, target_versions, target % 10);
    }
    // The newest version (v = 0) is always active. An older one is inactive when i + v is a
    // multiple of ten, so no dependency written above points to an inactive version.
    fmt::format_to(std::back_inserter(out),
                   R"(],"download_url":"https://thunderstore.io/package/download/{}/{}/{}.{}.0/","downloads":{},)"
                   R"("date_created":"2024-01-{:02}T12:34:56.789012Z","website_url":"https://github.com/{}/{}",)"
                   R"("is_active":{},"uuid4":"{:08x}-{:04x}-4000-8000-000000000000","file_size":{}}})",
                   ns, name, major, i % 10, (i * 131 + v * 7) % 100000, 1 + v % 28, ns, name,
                   (v == 0 || (i + v) % 10 != 0) ? "true" : "false", i, v, 10000 + i % 50000);
  }
  out += "]}";
}

// The two vectors run in parallel: index c is the same chunk in both, one copy for the server to
// send and one for gzip to read.
struct Listing {
  std::vector<std::string> compressed;  // one gzip body per chunk
  std::vector<stdfs::path> files;       // the same bodies on disk
  // Bytes of JSON text over all chunks, the denominator of the peak memory ratios.
  std::uint64_t uncompressed = 0;
  std::uint64_t versions = 0;
};

// Builds all the text on one thread, compresses the chunks on several, then writes them to disk in
// order. The plain texts are freed on return, and only the gzip bodies stay in memory.
Listing make_listing(const stdfs::path& folder) {
  // Package ranges per chunk, cut at about 14 MB of text.
  std::vector<std::string> texts(1);
  std::uint64_t versions = 0;
  std::string* text = &texts.back();
  *text = "[";
  for (int i = 0; i < kPackages; ++i) {
    // The size is checked before a record is added, so a chunk may pass the limit by one record,
    // but no record is split and each chunk is a complete JSON array.
    if (text->size() > kChunkBytes) {
      *text += "]";
      texts.emplace_back("[");
      // Growing the vector can move its strings, so the pointer has to be taken again after each
      // emplace_back.
      text = &texts.back();
    }
    // A size of 1 means only the opening bracket is there, so the first record of a chunk gets no
    // comma before it.
    if (text->size() > 1) *text += ',';
    append_package(*text, i);
    versions += 1 + (i * 7) % 9;
  }
  *text += "]";
  Listing l;
  l.versions = versions;
  // Sized before the workers start, so each thread assigns to its own element and the vector never
  // reallocates under them. No lock is needed.
  l.compressed.resize(texts.size());
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  // hardware_concurrency may return 0 when the count is unknown; the lower bound still gives two
  // workers.
  for (unsigned w = 0; w < std::max(2u, std::thread::hardware_concurrency() / 2); ++w)
    workers.emplace_back([&] {
      // fetch_add hands each index to exactly one worker, and a worker ends when its index passes
      // the last chunk.
      for (std::size_t c; (c = next.fetch_add(1)) < texts.size();) l.compressed[c] = kelvo::testing::gzip(texts[c]);
    });
  for (auto& w : workers) w.join();
  for (std::size_t c = 0; c < texts.size(); ++c) {
    l.uncompressed += texts[c].size();
    l.files.push_back(folder / fmt::format("chunk-{:02}.json.gz", c));
    // The temporary stream is closed at the end of this statement, so the file is written out
    // before gzip is run on it.
    std::ofstream(l.files.back(), std::ios::binary) << l.compressed[c];
  }
  return l;
}

// A process's peak memory counts what it inherited from the process that
// started it, and this one holds the listing. So every measured program is
// started by a small runner forked before anything was made, which takes
// its requests over a pipe.
class Runner {
 public:
  // Call this before the listing is made and before any thread starts, since the child keeps a
  // copy of the memory as it is at the fork.
  void start() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
    if (::fork() == 0) {
      ::close(to[1]);
      ::close(from[0]);
      // Returns once the parent's end of the pipe closes. The child then leaves with _exit, which
      // skips exit handlers and does not flush stdio buffers copied from the parent.
      serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    out_ = to[1];
    in_ = from[0];
  }
  // Sends one request and blocks until the program has ended. The message is a flag byte, the
  // environment list and the argument list, preceded by its length in four bytes.
  Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool show_output = false) {
    std::string msg(1, show_output ? '1' : '0');
    put(msg, env);
    put(msg, argv);
    const std::uint32_t n = static_cast<std::uint32_t>(msg.size());
    write_all(out_, &n, sizeof n);
    write_all(out_, msg.data(), msg.size());
    // The reply is the raw bytes of a Run, which works because both ends are the same forked
    // program. If the pipe closes before a reply, the status stays -1 and the callers see a
    // failure.
    Run r;
    read_all(in_, &r, sizeof r);
    return r;
  }

 private:
  // Writes a count, then each string as length and bytes, so strings may hold spaces or newlines.
  // {"ab"} becomes 4 + 4 + 2 = 10 bytes.
  static void put(std::string& msg, const std::vector<std::string>& list) {
    const std::uint32_t n = static_cast<std::uint32_t>(list.size());
    msg.append(reinterpret_cast<const char*>(&n), sizeof n);
    for (const auto& s : list) {
      const std::uint32_t len = static_cast<std::uint32_t>(s.size());
      msg.append(reinterpret_cast<const char*>(&len), sizeof len);
      msg += s;
    }
  }
  static std::vector<std::string> take(const std::string& msg, std::size_t& at) {
    std::uint32_t n = 0;
    // The lists start after a one-byte flag, so the numbers are not aligned; memcpy reads them
    // correctly anyway.
    std::memcpy(&n, msg.data() + at, sizeof n);
    at += sizeof n;
    std::vector<std::string> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint32_t len = 0;
      std::memcpy(&len, msg.data() + at, sizeof len);
      at += sizeof len;
      out.push_back(msg.substr(at, len));
      at += len;
    }
    return out;
  }
  // One read from a pipe may return only part of the data, hence the loop. False means end of file
  // or an error.
  static bool read_all(int fd, void* p, std::size_t n) {
    auto* c = static_cast<char*>(p);
    while (n > 0) {
      const ssize_t r = ::read(fd, c, n);
      if (r <= 0) return false;
      c += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  static void write_all(int fd, const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = ::write(fd, c, n);
      if (w <= 0) return;
      c += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  static void serve(int in, int out) {
    for (;;) {
      std::uint32_t n = 0;
      if (!read_all(in, &n, sizeof n)) return;
      std::string msg(n, '\0');
      if (!read_all(in, msg.data(), n)) return;
      // Skips the flag byte. The lists must be taken in the order run() put them: environment,
      // then arguments.
      std::size_t at = 1;
      auto env = take(msg, at);
      auto argv = take(msg, at);
      Run r = spawn_and_wait(argv, env, msg[0] == '1' ? Shown::everything : Shown::nothing);
      write_all(out, &r, sizeof r);
    }
  }
  int out_ = -1, in_ = -1;
};

}  // namespace

int main() {
  Runner runner;
  runner.start();
  const stdfs::path root = stdfs::temp_directory_path() / fmt::format("kelvo-thunderstore-bench-{}", ::getpid());
  stdfs::create_directories(root / "chunks");
  // The listing's files and the launcher's data go on every way out.
  struct RemoveRoot {
    stdfs::path root;
    ~RemoveRoot() {
      // The error_code overload reports a failed removal without throwing, which matters inside a
      // destructor.
      std::error_code ec;
      stdfs::remove_all(root, ec);
    }
  } remove_root{root};
  std::printf("making the listing …\n");
  std::fflush(stdout);
  const Listing listing = make_listing(root / "chunks");
  std::uint64_t compressed = 0;
  for (const auto& c : listing.compressed) compressed += c.size();
  std::printf("listing: %d packages, %llu versions, %.1f MB of JSON in %zu chunks (%.1f MB gzip)\n", kPackages,
              static_cast<unsigned long long>(listing.versions), listing.uncompressed / 1e6, listing.files.size(),
              compressed / 1e6);

  FakeHttps server;
  std::vector<std::string> urls;
  for (std::size_t c = 0; c < listing.compressed.size(); ++c) {
    const std::string path = fmt::format("/live/community/lethal-company/chunk-{:02}.json.gz", c);
    server.route(std::string(kelvo::testing::kThunderstoreCdnHost), path,
                 Answer::text(listing.compressed[c], 200, "application/gzip"));
    urls.push_back(FakeHttps::url(kelvo::testing::kThunderstoreCdnHost, path));
  }
  std::string index = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) index += fmt::format("{}\"{}\"", i ? "," : "", urls[i]);
  index += "]";
  server.route(std::string(kelvo::testing::kThunderstoreHost), "/c/lethal-company/api/v1/package-listing-index/",
               Answer::json(index));
  // Every archive: the pack's for the pack, a plugin for the rest.
  const std::string pack = kelvo::testing::bepinex_pack_archive("BepInExPack");
  const std::string plugin = kelvo::testing::ZipBuilder().add("plugins/Mod.dll", "a plugin").build();
  server.route_handler(std::string(kelvo::testing::kThunderstoreHost), "/package/download/",
                       [](const kelvo::testing::RecordedRequest& r) {
                         // For example, /package/download/Owner17/Mod17/3.7.0/ is redirected to
                         // /live/repository/packages/Owner17-Mod17-3.7.0.zip; the last slash has
                         // become a dash and is dropped.
                         std::string rest = r.path.substr(std::string("/package/download/").size());
                         std::replace(rest.begin(), rest.end(), '/', '-');
                         if (!rest.empty() && rest.back() == '-') rest.pop_back();
                         return Answer::redirect(FakeHttps::url(kelvo::testing::kThunderstoreCdnHost,
                                                                "/live/repository/packages/" + rest + ".zip"));
                       },
                       true);
  server.route_handler(std::string(kelvo::testing::kThunderstoreCdnHost), "/live/repository/packages/",
                       [pack, plugin](const kelvo::testing::RecordedRequest& r) {
                         if (r.path.find("BepInEx-BepInExPack") != std::string::npos) return Answer::text(pack);
                         return Answer::text(plugin);
                       },
                       true);

  const std::vector<std::string> env = {
      fmt::format("KELVO_TEST_CONNECT_TO=127.0.0.1:{}", server.port()),
      "KELVO_TEST_CA_FILE=" + server.ca_file().string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "KELVO_SCANNER_COMMAND=/nonexistent-scanner",
  };
  // xargs exits with a nonzero status if a gzip fails, so the status check below covers every
  // chunk.
  std::string gzip_command = "xargs -P6 -n1 gzip -dc > /dev/null <<'EOF'\n";
  for (const auto& f : listing.files) gzip_command += f.string() + "\n";
  gzip_command += "EOF\n";
  const std::vector<std::string> gzip_six = {"/bin/sh", "-c", gzip_command};
  const std::vector<std::string> list = {KELVO_BINARY_PATH, "invoke", "list_lethal_company_catalog", "{}"};
  // A mod with dependencies; after the first run the profile is reused.
  const std::vector<std::string> prepare_pack = {
      KELVO_BINARY_PATH, "invoke", "prepare_lethal_company_modpack",
      R"({"profileId":"bench","packageIds":["Owner1999-Mod36999","Owner1234-Mod21234"]})"};

  // This untimed run creates the profile under root/data that later rounds reuse, with its output
  // shown so that a failure can be read.
  if (auto first = runner.run(prepare_pack, env, true); first.status != 0) {
    std::fprintf(stderr, "the first prepare failed (exit %d)\n", first.status);
    return 1;
  }
  std::vector<double> t_gzip, t_list, t_prepare;
  long peak_list = 0, peak_prepare = 0;
  for (int round = 0; round < 5; ++round) {
    // All three programs run in every round, so a slow spell of the machine affects the baseline
    // as well as the launcher.
    auto g = runner.run(gzip_six, {});
    auto l = runner.run(list, env);
    auto p = runner.run(prepare_pack, env);
    // A failed run may end early, so it stops the bench and never enters the medians.
    if (g.status != 0 || l.status != 0 || p.status != 0) {
      std::fprintf(stderr, "a run failed: gzip %d, list %d, prepare %d\n", g.status, l.status, p.status);
      return 1;
    }
    t_gzip.push_back(g.seconds);
    t_list.push_back(l.seconds);
    t_prepare.push_back(p.seconds);
    // Memory keeps the worst round, while the times are reduced to medians.
    peak_list = std::max(peak_list, l.peak_kib);
    peak_prepare = std::max(peak_prepare, p.peak_kib);
    std::printf("  round %d: gzip -dc x6 %.0f ms, list %.0f ms (%ld MiB), prepare %.0f ms (%ld MiB)\n", round + 1,
                g.seconds * 1e3, l.seconds * 1e3, l.peak_kib / 1024, p.seconds * 1e3, p.peak_kib / 1024);
    std::fflush(stdout);
  }
  const double g = kelvo::bench::median(t_gzip), l = kelvo::bench::median(t_list), p = kelvo::bench::median(t_prepare);
  // This is in MiB, unlike the 1e6-based megabytes printed for the listing earlier. Peaks are in
  // KiB, so dividing by 1024 matches the units: 122,880 KiB against a 300 MiB listing gives 0.40.
  const double mb = listing.uncompressed / double(1u << 20);
  std::printf("RATIO thunderstore-list-wall-over-gzip-dc-x6 %.2f goal<=2.00 (%.0f ms against %.0f ms)\n", l / g, l * 1e3,
              g * 1e3);
  std::printf("RATIO thunderstore-resolve-wall-over-gzip-dc-x6 %.2f goal<=2.00 (%.0f ms against %.0f ms)\n", p / g,
              p * 1e3, g * 1e3);
  std::printf("RATIO thunderstore-list-peak-over-listing %.2f goal<=0.50 (%ld MiB of %.0f MiB)\n",
              peak_list / 1024.0 / mb, peak_list / 1024, mb);
  std::printf("RATIO thunderstore-resolve-peak-over-listing %.2f goal<=0.50 (%ld MiB of %.0f MiB)\n",
              peak_prepare / 1024.0 / mb, peak_prepare / 1024, mb);
  // The goals are only printed; a ratio above its goal does not change the exit code.
  return 0;
}
