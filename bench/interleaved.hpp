#pragma once
// Two timed runs alternated (A B A B …) so that a shared machine's load
// falls on both alike; prints each round, the medians and their ratio B / A.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace kelvo::bench {

struct Side {
  std::string name;
  std::function<void()> run;  // one iteration
  std::function<void()> prepare = {};  // before each iteration, untimed (a fresh server folder)
};

// Median seconds per iteration of each side, and their ratio (b / a).
struct Outcome {
  double a = 0, b = 0;
  double ratio() const { return b / a; }
};

// A whole number from the environment (a bench's size or its rounds), or
// `fallback` when it is unset or empty.
inline int from_env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// `rounds` rounds; in each, `iterations` iterations of A, then of B.
inline Outcome interleave(const std::string& title, const Side& a, const Side& b, int rounds,
                          int iterations) {
  using clock = std::chrono::steady_clock;
  auto time = [&](const Side& s) {
    clock::duration spent{};
    for (int i = 0; i < iterations; ++i) {
      if (s.prepare) s.prepare();
      auto start = clock::now();
      s.run();
      spent += clock::now() - start;
    }
    return std::chrono::duration<double>(spent).count() / iterations;
  };
  time(a);  // warm caches on both sides first
  time(b);
  std::vector<double> ta, tb;
  for (int r = 0; r < rounds; ++r) {
    ta.push_back(time(a));
    tb.push_back(time(b));
    std::printf("  round %d: %s %.3f ms, %s %.3f ms\n", r + 1, a.name.c_str(), ta.back() * 1e3,
                b.name.c_str(), tb.back() * 1e3);
  }
  Outcome o{median(ta), median(tb)};
  std::printf("%s: %s %.3f ms, %s %.3f ms, ratio %.2f\n", title.c_str(), a.name.c_str(), o.a * 1e3,
              b.name.c_str(), o.b * 1e3, o.ratio());
  std::fflush(stdout);
  return o;
}

}  // namespace kelvo::bench
