// One message end to end (read, convert, encode to BSON) at the production log level, against
// simdjson's bare DOM parse of the same bytes. Prints ns per message for both, their ratio and
// messages per second on one core. Goals: full path at most 2.5x the bare parse, and at least
// 200,000 messages per second for the sample. Bodies of 1, 50 and 1,000 locations, made from
// the sample's, show that the cost grows with the locations as the parse does.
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

// The compact sample with its segment's locations replaced by n of them, taken from the
// sample's own in turn.
std::string withLocations(const std::string& compact, size_t n) {
  simdjson::padded_string p(compact);
  simdjson::dom::parser parser;
  simdjson::dom::array locations;
  if (parser.parse(p)
          .at_pointer("/VSTPCIFMsgV1/schedule/schedule_segment/0/schedule_location")
          .get(locations) != simdjson::SUCCESS) {
    return {};
  }
  std::vector<std::string> each;
  for (simdjson::dom::element l : locations) each.push_back(simdjson::minify(l));
  const std::string open = "\"schedule_location\":[";
  const size_t start = compact.find(open) + open.size();
  const size_t end = compact.find(']', start);  // a location holds no list
  std::string body = compact.substr(0, start);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += each[i % each.size()];
  }
  return body + compact.substr(end);
}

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

  static const std::string loc1 = withLocations(compact, 1);
  static const std::string loc50 = withLocations(compact, 50);
  static const std::string loc1000 = withLocations(compact, 1000);
  if (loc1.empty()) {
    std::fprintf(stderr, "sample body has no locations\n");
    return 1;
  }

  const std::pair<const char*, const std::string*> bodies[] = {{"pretty", &pretty},
                                                               {"compact", &compact},
                                                               {"loc1", &loc1},
                                                               {"loc50", &loc50},
                                                               {"loc1000", &loc1000}};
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
      // The rate goal is the sample's; a body of many locations is slower by its size.
      const bool sample = body == &pretty || body == &compact;
      const char* verdict =
          sample ? (ratio <= 2.5 && rate >= 200000 ? "goals met" : "GOAL MISSED (<=2.5x, >=200k/s)")
                 : (ratio <= 2.5 ? "goal met" : "GOAL MISSED (<=2.5x)");
      std::printf("%-8s %-6s %8zu %12.0f %12.0f %7.2f %12.0f   %s\n", name, stat, body->size(),
                  full->second, bare->second, ratio, rate, verdict);
    }
  }

  // Linear cost: each location beyond the first costs the same in a body of 50 as of 1,000.
  for (const char* stat : {"median", "min"}) {
    auto one = rec.NsPerMessage.find(std::string("FullPath/loc1/") + stat);
    auto fifty = rec.NsPerMessage.find(std::string("FullPath/loc50/") + stat);
    auto thousand = rec.NsPerMessage.find(std::string("FullPath/loc1000/") + stat);
    if (one == rec.NsPerMessage.end() || fifty == rec.NsPerMessage.end() ||
        thousand == rec.NsPerMessage.end()) {
      continue;
    }
    std::printf("ns per added location (%s): %.0f at 50, %.0f at 1000\n", stat,
                (fifty->second - one->second) / 49, (thousand->second - one->second) / 999);
  }
  return 0;
}
