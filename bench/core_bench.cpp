// Throughput of the shared kit's hot paths: the three digests over a large
// buffer (compare with `openssl speed -evp`), and the strict JSON reader
// against a plain nlohmann parse of the same generated document.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <simdjson.h>

#include <cstring>
#include <random>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/hash.hpp"
#include "core/json.hpp"

namespace {

constexpr std::size_t kDigestBytes = 256u * 1024u * 1024u;
constexpr std::size_t kJsonBytes = 16u * 1024u * 1024u;

const std::string& digest_buffer() {
  static const std::string buffer = [] {
    std::string b(kDigestBytes, '\0');
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i + 8 <= b.size(); i += 8) {
      auto v = rng();
      std::memcpy(b.data() + i, &v, 8);
    }
    return b;
  }();
  return buffer;
}

// A document shaped like the large listings the launcher reads: an object
// holding an array of records with strings, numbers, booleans and nested
// arrays, grown until it reaches the target size.
const std::string& json_document() {
  static const std::string doc = [] {
    std::string out = R"({"latest":{"release":"1.20.1","snapshot":"23w31a"},"versions":[)";
    std::mt19937 rng(7);
    for (std::size_t i = 0; out.size() < kJsonBytes - 512; ++i) {
      if (i) out += ',';
      out += fmt::format(
          R"({{"id":"1.{}.{}","type":"{}","url":"https://piston-meta.mojang.com/v1/packages/{:016x}{:016x}/1.{}.{}.json",)"
          R"("time":"2023-07-{:02}T10:{:02}:00+00:00","size":{},"sha1":"{:08x}{:08x}{:08x}{:08x}{:08x}",)"
          R"("complianceLevel":{},"java":{{"major":{},"preview":{}}},"tags":["a\u00e9","b\"q","c"],"ratio":{}.{}}})",
          i % 21, i % 7, (i % 5) ? "release" : "snapshot", rng(), rng(), i % 21, i % 7, 1 + i % 28, i % 60,
          rng() % 100000000, rng(), rng(), rng(), rng(), rng(), i % 2, 8 + i % 14, (i % 3) ? "false" : "true",
          i % 100, rng() % 1000);
    }
    out += "]}";
    return out;
  }();
  return doc;
}

// An asset index: one object of many small members (the shipped index has
// about 4,000; the largest listings the launcher reads have far more).
const std::string& asset_index_document() {
  static const std::string doc = [] {
    std::string out = R"({"objects":{)";
    std::mt19937_64 rng(11);
    for (std::size_t i = 0; i < 150000; ++i) {
      if (i) out += ',';
      out += fmt::format(R"("minecraft/sounds/block/{:06}.ogg":{{"hash":"{:016x}{:016x}{:08x}","size":{}}})", i, rng(),
                         rng(), static_cast<std::uint32_t>(rng()), rng() % 1000000);
    }
    out += "}}";
    return out;
  }();
  return doc;
}

void digest(benchmark::State& state, kelvo::hash::Algorithm a) {
  const auto& buf = digest_buffer();
  for (auto _ : state) {
    kelvo::hash::Hasher h(a);
    // Streamed in 1 MiB pieces, as a download is.
    for (std::size_t at = 0; at < buf.size(); at += 1u << 20)
      h.update(std::string_view(buf).substr(at, 1u << 20));
    benchmark::DoNotOptimize(h.final_hex());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

void BM_Sha1(benchmark::State& s) { digest(s, kelvo::hash::Algorithm::sha1); }
void BM_Sha256(benchmark::State& s) { digest(s, kelvo::hash::Algorithm::sha256); }
void BM_Sha512(benchmark::State& s) { digest(s, kelvo::hash::Algorithm::sha512); }

void BM_StrictReader(benchmark::State& state) {
  const auto& doc = json_document();
  kelvo::json::Limits limits{.max_bytes = doc.size(), .max_depth = kelvo::json::kDefaultMaxDepth};
  for (auto _ : state) {
    auto parsed = kelvo::json::parse(doc, limits);
    if (!parsed.has_value()) {
      state.SkipWithError(parsed.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_StrictReaderAssetIndex(benchmark::State& state) {
  const auto& doc = asset_index_document();
  kelvo::json::Limits limits{.max_bytes = doc.size(), .max_depth = kelvo::json::kDefaultMaxDepth};
  for (auto _ : state) {
    auto parsed = kelvo::json::parse(doc, limits);
    if (!parsed.has_value()) {
      state.SkipWithError(parsed.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_PlainNlohmannAssetIndex(benchmark::State& state) {
  const auto& doc = asset_index_document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_PlainNlohmann(benchmark::State& state) {
  const auto& doc = json_document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_PlainNlohmannOrdered(benchmark::State& state) {
  const auto& doc = json_document();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

BENCHMARK(BM_Sha1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha512)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StrictReader)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainNlohmann)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainNlohmannOrdered)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_StrictReaderAssetIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PlainNlohmannAssetIndex)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The strict reader, a plain nlohmann parse (the ordered one searches its
// members linearly on every insertion, quadratic on the asset index) and a simdjson DOM parse
// of the same bytes, run in turn (A B C A B C ...) so that a change in the
// machine's load hits all three alike; prints medians and the ratios.
void compare_json(const char* shape, const std::string& doc, int rounds) {
  using Clock = std::chrono::steady_clock;
  kelvo::json::Limits limits{.max_bytes = doc.size(), .max_depth = kelvo::json::kDefaultMaxDepth};
  simdjson::dom::parser parser;
  std::vector<double> strict, plain, simd;
  auto time = [](auto&& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  for (int r = 0; r < rounds; ++r) {
    strict.push_back(time([&] {
      auto parsed = kelvo::json::parse(doc, limits);
      if (!parsed.has_value()) std::fprintf(stderr, "strict reader: %s\n", parsed.error().message.c_str());
      benchmark::DoNotOptimize(parsed);
    }));
    plain.push_back(time([&] { benchmark::DoNotOptimize(nlohmann::json::parse(doc)); }));
    simd.push_back(time([&] {
      simdjson::dom::element root;
      if (parser.parse(doc).get(root) != simdjson::SUCCESS) std::fprintf(stderr, "simdjson refused the document\n");
      benchmark::DoNotOptimize(root);
    }));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double mib = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
  double s = median(strict), p = median(plain), d = median(simd);
  std::printf("JSON %-15s %6.1f MiB: strict %7.1f ms (%6.0f MiB/s), nlohmann %7.1f ms (%6.0f MiB/s), "
              "simdjson DOM %6.1f ms (%6.0f MiB/s); strict speed = %.2fx simdjson DOM, %.2fx nlohmann\n",
              shape, mib, s * 1e3, mib / s, p * 1e3, mib / p, d * 1e3, mib / d, d / s, p / s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  compare_json("version listing", json_document(), 11);
  compare_json("asset index", asset_index_document(), 11);
  std::fflush(stdout);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
