// Plan files: what reading and listing cost, for a typical plan and for the
// worst files the bounds let through (the largest file, and an alias fan-out
// that stops at the text bound). Read the "_median" rows.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "guest/plans.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
constexpr int REPETITIONS = 5;

std::string write_temp(const std::string& name, const std::string& text) {
  fs::path p = fs::temp_directory_path() / ("ostrel-plans-bench-" + std::to_string(getpid()) + "-" + name);
  std::ofstream(p) << text;
  return p.string();
}

void read_and_list(benchmark::State& state, const std::string& path) {
  for (auto _ : state) {
    try {
      YAML::Node doc = plans::read_plan(path);
      benchmark::DoNotOptimize(plans::listing(path, doc));
    } catch (const plans::PlanError&) {
    }
  }
  fs::remove(path);
}

// Two phases, five blocks of ten commands.
void BM_TypicalPlan(benchmark::State& state) {
  std::string text;
  for (const char* phase : {"before-reboot", "after-reboot"}) {
    text += std::string(phase) + ":\n";
    for (int b = 0; b < 5; ++b) {
      text += "  block" + std::to_string(b) + ":\n";
      for (int c = 0; c < 10; ++c) text += "    - apt-get install -y package-" + std::to_string(c) + "\n";
    }
  }
  read_and_list(state, write_temp("typical.yml", text));
}
BENCHMARK(BM_TypicalPlan)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);

// Close to 1 MiB of 40-byte commands (about 25,000).
void BM_LargestFile(benchmark::State& state) {
  std::string text = "before-reboot:\n  all:\n";
  while (text.size() + 48 < plans::MAX_FILE_BYTES) text += "    - echo 0123456789012345678901234567890\n";
  read_and_list(state, write_temp("large.yml", text));
}
BENCHMARK(BM_LargestFile)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);

// Nine levels of ten aliases: 10^9 words once written out; the listing
// stops at MAX_TEXT_BYTES.
void BM_AliasFanOutToTheBound(benchmark::State& state) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c, ++prev) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
  }
  read_and_list(state, write_temp("bomb.yml", text + "before-reboot: {b: [*i]}\n"));
}
BENCHMARK(BM_AliasFanOutToTheBound)->Unit(benchmark::kMillisecond)->Repetitions(REPETITIONS);

}  // namespace

BENCHMARK_MAIN();
