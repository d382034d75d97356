// File digests against the plainest loop that gives the same digest: fread
// of 1 MiB into a freshly allocated buffer and EVP over each piece, on the
// same file, held in the page cache. Interleaved per algorithm (A B A B …),
// the two digests compared every round.
//
//   build/bench/digest_bench
//   KELVO_BENCH_DIGEST_MIB=256 KELVO_BENCH_ROUNDS=9 build/bench/digest_bench
//   KELVO_BENCH_READ_SIZES=1   also times a read loop over one reused buffer of
//                              32 KiB to 1 MiB (SHA-256), the choice behind
//                              the launcher's read size
// The goal: the launcher's digest at least 0.95× the plain loop's speed for
// SHA-1, SHA-256 and SHA-512.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/hash.hpp"
#include "interleaved.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using kelvo::bench::from_env;
using kelvo::hash::Algorithm;

const EVP_MD* md_of(Algorithm a) {
  switch (a) {
    case Algorithm::sha1: return EVP_sha1();
    case Algorithm::sha256: return EVP_sha256();
    case Algorithm::sha512: return EVP_sha512();
  }
  return EVP_sha256();
}

std::string hex(const unsigned char* p, unsigned n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// fread into a fresh 1 MiB buffer, EVP over each piece.
std::string plain_loop(Algorithm a, const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) std::abort();
  char* buffer = static_cast<char*>(std::malloc(1 << 20));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md_of(a), nullptr);
  for (std::size_t n; (n = std::fread(buffer, 1, 1 << 20, f)) > 0;) EVP_DigestUpdate(ctx, buffer, n);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::free(buffer);
  std::fclose(f);
  return hex(md, len);
}

// read(2) into one buffer of `size` reused across runs, EVP over each piece.
void reused_buffer_loop(const std::filesystem::path& path, std::size_t size) {
  static std::vector<char> buffer;
  buffer.resize(size);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for (ssize_t n; (n = ::read(fd, buffer.data(), size)) > 0;) EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  ::close(fd);
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main() {
  const int mib = from_env("KELVO_BENCH_DIGEST_MIB", 256);
  const int rounds = from_env("KELVO_BENCH_ROUNDS", 9);
  const auto path = std::filesystem::temp_directory_path() / ("kelvo-digest-bench-" + std::to_string(::getpid()));
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < mib; ++i) out << kelvo::hash::random_bytes(1024 * 1024);
  }
  plain_loop(Algorithm::sha256, path);  // into the page cache

  if (from_env("KELVO_BENCH_READ_SIZES", 0) != 0) {
    const std::size_t sizes[] = {32 << 10, 64 << 10, 128 << 10, 256 << 10, 512 << 10, 1 << 20};
    std::vector<std::vector<double>> times(std::size(sizes));
    std::vector<double> plain;
    for (int r = 0; r < rounds; ++r) {
      plain.push_back(seconds([&] { plain_loop(Algorithm::sha256, path); }));
      for (std::size_t i = 0; i < std::size(sizes); ++i)
        times[i].push_back(seconds([&] { reused_buffer_loop(path, sizes[i]); }));
    }
    std::printf("SHA-256 of %d MiB, read(2) into one reused buffer: plain fread loop %.1f ms", mib, median(plain) * 1e3);
    for (std::size_t i = 0; i < std::size(sizes); ++i)
      std::printf(", %zu KiB %.1f ms", sizes[i] >> 10, median(times[i]) * 1e3);
    std::printf("\n");
  }

  int missed = 0;
  for (Algorithm a : {Algorithm::sha1, Algorithm::sha256, Algorithm::sha512}) {
    const std::string name(kelvo::hash::algorithm_name(a));
    std::vector<double> plain, ours;
    for (int r = 0; r < rounds; ++r) {
      std::string expected, got;
      plain.push_back(seconds([&] { expected = plain_loop(a, path); }));
      ours.push_back(seconds([&] {
        auto d = kelvo::hash::file_hex_digest(a, path);
        if (!d.has_value()) std::abort();
        got = *d;
      }));
      if (got != expected) {
        std::fprintf(stderr, "digest_bench: %s digests differ\n", name.c_str());
        return 1;
      }
    }
    const double p = median(plain), o = median(ours);
    const double speed = p / o;
    if (speed < 0.95) ++missed;
    std::printf("%s of %d MiB: plain fread + EVP %.1f ms, file_hex_digest %.1f ms\n", name.c_str(), mib, p * 1e3, o * 1e3);
    std::printf("RATIO file-digest-%s-speed-over-plain-loop %.2f goal>=0.95\n", name.c_str(), speed);
    std::fflush(stdout);
  }
  std::error_code ec;
  std::filesystem::remove(path, ec);
  return missed == 0 ? 0 : 2;
}
