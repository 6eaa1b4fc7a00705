// The best (fastest) iteration of each benchmark of a run, and the table of
// ratios printed after it. Each benchmark reports its iterations' seconds
// with Record; a ratio row names two of them and the target it is held to.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tabulo::bench {

inline std::map<std::string, double>& Best() {
  static std::map<std::string, double> best;
  return best;
}

inline void Record(const std::string& name, double secs) {
  auto [it, fresh] = Best().emplace(name, secs);
  if (!fresh && secs < it->second) it->second = secs;
}

// Times one iteration's body (wall clock) into Record.
class IterationTimer {
 public:
  explicit IterationTimer(std::string name) : name_(std::move(name)), start_(Clock::now()) {}
  ~IterationTimer() { Record(name_, std::chrono::duration<double>(Clock::now() - start_).count()); }
  IterationTimer(const IterationTimer&) = delete;
  IterationTimer& operator=(const IterationTimer&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  std::string name_;
  Clock::time_point start_;
};

struct RatioRow {
  const char* what;
  const char* ours;
  const char* theirs;
  // ours/theirs must be at most max_ratio (a time ratio; 1/6 is "6x faster");
  // 0 for a row shown without a target.
  double max_ratio;
  const char* target;
};

inline void PrintSummary(const std::vector<RatioRow>& rows) {
  std::printf("\nbest iterations (ms):\n");
  for (const auto& [name, secs] : Best()) std::printf("  %-28s %10.1f\n", name.c_str(), secs * 1e3);
  std::printf("\n%-38s %9s %9s %9s %9s %9s  %s\n", "comparison (time ratio = ours/other)", "ours ms",
              "other ms", "ratio", "speedup", "target", "met");
  for (const RatioRow& r : rows) {
    const auto a = Best().find(r.ours), b = Best().find(r.theirs);
    if (a == Best().end() || b == Best().end()) {
      std::printf("%-38s (not measured)\n", r.what);
      continue;
    }
    const double ratio = a->second / b->second;
    std::printf("%-38s %9.1f %9.1f %9.3f %8.2fx %9s  %s\n", r.what, a->second * 1e3, b->second * 1e3, ratio,
                1.0 / ratio, r.target, r.max_ratio <= 0 ? "-" : ratio <= r.max_ratio ? "yes" : "NO");
  }
}

}  // namespace tabulo::bench
