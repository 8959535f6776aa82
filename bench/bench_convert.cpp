// One message end to end (read, convert, encode to BSON) at the production log level, against
// simdjson's bare DOM parse of the same bytes. Prints ns per message for both, their ratio and
// messages per second on one core. Goals: full path at most 3x the bare parse, and at least
// 200,000 messages per second.
#include <benchmark/benchmark.h>
#include <bson/bson.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "helpers/config.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "support/sample.h"
#include "vstp/parser.h"

namespace {

void fullPath(benchmark::State& state, const std::string* body) {
  for (auto _ : state) {
    database::Service s = unmarshalData(*body);
    bson_t doc;
    bson_init(&doc);
    database::AppendService(&doc, s);
    benchmark::DoNotOptimize(bson_get_data(&doc));
    bson_destroy(&doc);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body->size()));
}

void bareParse(benchmark::State& state, const std::string* body) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(*body);
  for (auto _ : state) {
    simdjson::dom::element root;
    auto err = parser.parse(padded).get(root);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(root);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body->size()));
}

// Keeps the median and the fastest repetition of each benchmark, in ns per message, to print
// the comparison after the usual table. The fastest is the figure least disturbed by other
// work on a shared machine; the median is the typical one.
struct Recorder : benchmark::ConsoleReporter {
  std::map<std::string, double> NsPerMessage;  // "name/median", "name/min"
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Aggregate) continue;
      if (r.aggregate_name != "median" && r.aggregate_name != "min") continue;
      NsPerMessage[r.run_name.function_name + "/" + r.aggregate_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  InitRuntime();
  InitLogger();
  Msg.threshold = Level::Info;

  static const std::string pretty = Fixture("vstp-create-speed.json");
  if (pretty.empty()) {
    std::fprintf(stderr, "sample body not found under %s\n", FIXTURES_DIR);
    return 1;
  }
  static std::string compact;
  {
    simdjson::padded_string p(pretty);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(p).get(root) != simdjson::SUCCESS) return 1;
    compact = simdjson::minify(root);
  }

  const std::pair<const char*, const std::string*> bodies[] = {{"pretty", &pretty},
                                                               {"compact", &compact}};
  for (const auto& [name, body] : bodies) {
    for (auto* b :
         {benchmark::RegisterBenchmark((std::string("FullPath/") + name).c_str(), fullPath, body),
          benchmark::RegisterBenchmark((std::string("BareParse/") + name).c_str(), bareParse,
                                       body)}) {
      b->Unit(benchmark::kNanosecond)
          ->Repetitions(7)
          ->ReportAggregatesOnly(true)
          ->ComputeStatistics("min", fastest);
    }
  }

  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  std::printf("\n%-8s %-6s %8s %12s %12s %7s %12s\n", "body", "stat", "bytes", "full ns/msg",
              "parse ns/msg", "ratio", "full msgs/s");
  for (const auto& [name, body] : bodies) {
    for (const char* stat : {"median", "min"}) {
      auto full = rec.NsPerMessage.find(std::string("FullPath/") + name + "/" + stat);
      auto bare = rec.NsPerMessage.find(std::string("BareParse/") + name + "/" + stat);
      if (full == rec.NsPerMessage.end() || bare == rec.NsPerMessage.end()) continue;
      double ratio = full->second / bare->second;
      double rate = 1e9 / full->second;
      std::printf("%-8s %-6s %8zu %12.0f %12.0f %7.2f %12.0f   %s\n", name, stat, body->size(),
                  full->second, bare->second, ratio, rate,
                  ratio <= 3.0 && rate >= 200000 ? "goals met" : "GOAL MISSED (<=3x, >=200k/s)");
    }
  }
  return 0;
}
