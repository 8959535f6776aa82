// cif-bench: the measuring half of bench/cif-import.
//
//   cif-bench generate N FILE   writes a full SCHEDULE file of N schedules shaped like the
//                               feed's: about 25 locations each (origin, calls, passing points,
//                               terminus), nulls, half minutes, 3% planned cancellations (no
//                               locations), TIPLOCs, one association for every ten
//                               schedules, and its EOF line
//   cif-bench read FILE         reading and conversion alone, no database: MB/s of JSON through
//                               the importer's reader and the BSON writer, then the bare
//                               simdjson parse of the same lines
//   cif-bench insert-loop URI FILE
//                               the bare loop: the file's schedules converted batch by batch
//                               (not timed) and written with insert_many of 1,000 through
//                               libmongoc (timed); prints schedules/s
#include <mongoc/mongoc.h>
#include <simdjson.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "cif/lines.h"
#include "cif/reader.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string hhmm(int minutes) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d%02d", (minutes / 60) % 24, minutes % 60);
  return b;
}

std::string location(const char* type, int i, int t, bool pass, bool half) {
  std::string tip =
      "\"tiploc_code\":\"TPL" + std::to_string(i % 2000) + "\",\"tiploc_instance\":null,";
  std::string common =
      "\"platform\":" + std::string(i % 3 ? "\"1\"" : "null") +
      ",\"line\":null,\"path\":null,\"engineering_allowance\":null,\"pathing_allowance\":" +
      (i % 5 ? "null" : "\"1\"") + ",\"performance_allowance\":null}";
  std::string l = std::string("{\"location_type\":\"") + type + "\",\"record_identity\":\"" + type +
                  "\"," + tip;
  const std::string h = half ? "H" : "";
  if (std::string(type) == "LO") {
    return l + "\"departure\":\"" + hhmm(t) + h + "\",\"public_departure\":\"" + hhmm(t) + "\"," +
           common;
  }
  if (std::string(type) == "LT") {
    return l + "\"arrival\":\"" + hhmm(t) + h + "\",\"public_arrival\":\"" + hhmm(t) + "\"," +
           common;
  }
  if (pass) {
    return l + "\"arrival\":null,\"departure\":null,\"pass\":\"" + hhmm(t) + h +
           "\",\"public_arrival\":null,\"public_departure\":null," + common;
  }
  return l + "\"arrival\":\"" + hhmm(t) + "\",\"departure\":\"" + hhmm(t + 1) + h +
         "\",\"pass\":null,\"public_arrival\":\"" + hhmm(t) + "\",\"public_departure\":\"" +
         hhmm(t + 1) + "\"," + common;
}

// The UID and start date of the file's schedule s.
std::string uid(long s) {
  char b[16];
  std::snprintf(b, sizeof b, "G%05ld", s % 100000);
  return b;
}
std::string startDate(long s) {
  char b[16];
  std::snprintf(b, sizeof b, "2025-%02ld-%02ld", 1 + (s / 100000) % 12, 1 + s % 28);
  return b;
}

int generate(long n, const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << R"({"JsonTimetableV1":{"classification":"public","timestamp":1747526400,"owner":"Network Rail","Sender":{"organisation":"Rockshore","application":"NTROD","component":"SCHEDULE"},"Metadata":{"type":"full","sequence":5000}}})"
      << "\n";
  for (int i = 0; i < 2000; ++i) {
    out << R"({"TiplocV1":{"transaction_type":"Create","tiploc_code":"TPL)" << i
        << R"(","nalco":"123456","stanox":"12345","crs_code":)" << (i % 4 ? "null" : "\"ABC\"")
        << R"(,"description":null,"tps_description":"Timing point )" << i << "\"}}\n";
  }
  // One association for every ten schedules, between two of the file's trains, on the main
  // one's start date: mostly next workings, some joins and divides, a few over midnight, an
  // overlay now and then and a cancellation (blank but for its key) more rarely.
  for (long a = 0; a < n / 10; ++a) {
    const long s = a * 10;
    const bool cancel = a % 29 == 0;
    const char* stp = cancel ? "C" : (a % 9 == 0 ? "O" : "P");
    const char* category = a % 5 == 0 ? "JJ" : (a % 5 == 1 ? "VV" : "NP");
    const char* indicator = a % 13 == 0 ? "N" : (a % 17 == 0 ? "P" : "S");
    // A place on the main train's route.
    const std::string location = "TPL" + std::to_string((s + 1 + a % 23) % 2000);
    out << R"({"JsonAssociationV1":{"transaction_type":"Create","main_train_uid":")" << uid(s)
        << R"(","assoc_train_uid":")" << uid(s + 1 + a % 7) << R"(","assoc_start_date":")"
        << startDate(s) << R"(T00:00:00Z","assoc_end_date":"2025-12-12T00:00:00Z","assoc_days":")"
        << (a % 3 ? "1111100" : "0000011") << R"(","category":)"
        << (cancel ? "null" : "\"" + std::string(category) + "\"") << R"(,"date_indicator":)"
        << (cancel ? "null" : "\"" + std::string(indicator) + "\"") << R"(,"location":")"
        << location << R"(","base_location_suffix":null,"assoc_location_suffix":)"
        << (a % 11 == 0 ? "\"2\"" : "null") << R"(,"diagram_type":"T","CIF_stp_indicator":")" << stp
        << "\"}}\n";
  }
  for (long s = 0; s < n; ++s) {
    const bool cancel = s % 33 == 0;
    const char* stp = cancel ? "C" : (s % 7 == 0 ? "O" : "P");
    std::string line =
        std::string(R"({"JsonScheduleV1":{"CIF_bank_holiday_running":null,"CIF_stp_indicator":")") +
        stp + R"(","CIF_train_uid":")" + uid(s) + R"(","applicable_timetable":"Y","atoc_code":")" +
        (s % 11 ? "ZZ" : "") +
        R"(","new_schedule_segment":{"traction_class":"","uic_code":""},"schedule_days_runs":"1111100","schedule_end_date":"2025-12-12","schedule_segment":{"signalling_id":")" +
        (cancel ? "" : "2Z01") +
        R"(","CIF_train_category":"OO","CIF_headcode":"","CIF_course_indicator":1,"CIF_train_service_code":"21700001","CIF_business_sector":null,"CIF_power_type":"EMU","CIF_timing_load":"375","CIF_speed":"100","CIF_operating_characteristics":null,"CIF_train_class":"B","CIF_sleepers":null,"CIF_reservations":null,"CIF_connection_indicator":null,"CIF_catering_code":null,"CIF_service_branding":"")";
    if (!cancel) {
      line += R"(,"schedule_location":[)";
      int t = 300 + static_cast<int>(s % 1000);
      line += location("LO", static_cast<int>(s), t, false, s % 2);
      for (int k = 1; k < 24; ++k) {
        t += 3;
        line += "," + location("LI", static_cast<int>(s) + k, t, k % 5 < 2, k % 3 == 0);
      }
      line += "," + location("LT", static_cast<int>(s) + 24, t + 4, false, false) + "]";
    }
    line += R"(},"schedule_start_date":")" + startDate(s) +
            R"(","train_status":"P","transaction_type":"Create"}})";
    out << line << "\n";
  }
  out << "{\"EOF\":true}\n";
  return out ? 0 : 1;
}

// Runs f on every line of the file; gives the bytes of JSON seen.
template <class F>
uint64_t eachLine(const std::string& path, F f) {
  auto lines = CifLines::Open(path);
  if (!lines) {
    std::fprintf(stderr, "cif-bench: %s\n", lines.Error().c_str());
    std::exit(1);
  }
  uint64_t bytes = 0;
  CifLine line;
  while (true) {
    auto more = lines->Next(line);
    if (!more || !*more) break;
    bytes += line.Length + 1;
    f(line.Text);
  }
  return bytes;
}

int read(const std::string& path) {
  CifReader reader;
  CifRecord rec;
  long schedules = 0;
  auto t0 = Clock::now();
  uint64_t bytes = eachLine(path, [&](std::string_view text) {
    reader.Read(text, rec);
    if (rec.Kind == CifKind::Schedule) {
      database::Document doc;
      database::AppendService(doc.get(), rec.Schedule);
      ++schedules;
    } else if (rec.Kind == CifKind::Association) {
      database::Document doc;
      database::AppendAssociation(doc.get(), rec.Association);
    }
  });
  double convert = std::chrono::duration<double>(Clock::now() - t0).count();
  simdjson::dom::parser parser;
  long parsed = 0;
  t0 = Clock::now();
  eachLine(path, [&](std::string_view text) {
    simdjson::dom::element e;
    if (parser.parse(text.data(), text.size(), false).get(e) == simdjson::SUCCESS) ++parsed;
  });
  double bare = std::chrono::duration<double>(Clock::now() - t0).count();
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("read+convert: %.1f MB in %.2f s = %.0f MB/s (%ld schedules, %.1f us each)\n", mb,
              convert, mb / convert, schedules, convert * 1e6 / static_cast<double>(schedules));
  std::printf("bare simdjson parse (with line reading): %.0f MB/s (%ld lines)\n", mb / bare,
              parsed);
  return 0;
}

int insertLoop(const std::string& uri, const std::string& path) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", "timetable");
  CifReader reader;
  CifRecord rec;
  std::deque<database::Document> docs;
  double timed = 0;
  long n = 0;
  auto flush = [&] {
    if (docs.empty()) return;
    const bson_t* list[1000];
    size_t k = 0;
    for (auto& d : docs) list[k++] = d.get();
    bson_error_t err;
    auto t0 = Clock::now();
    if (!mongoc_collection_insert_many(coll, list, k, nullptr, nullptr, &err)) {
      std::fprintf(stderr, "cif-bench: insert_many: %s\n", err.message);
      std::exit(1);
    }
    timed += std::chrono::duration<double>(Clock::now() - t0).count();
    n += static_cast<long>(docs.size());
    docs.clear();
  };
  eachLine(path, [&](std::string_view text) {
    reader.Read(text, rec);
    if (rec.Kind != CifKind::Schedule) return;
    bson_t* doc = docs.emplace_back().get();
    database::AppendNewId(doc);
    database::AppendService(doc, rec.Schedule);
    if (docs.size() == 1000) flush();
  });
  flush();
  std::printf("bare insert_many loop: %ld schedules in %.1f s = %.0f schedules/s\n", n, timed,
              static_cast<double>(n) / timed);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // As the command runs it: the conversion's debugging detail off.
  Msg.threshold = Level::Info;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(std::atol(argv[2]), argv[3]);
  if (mode == "read" && argc == 3) return read(argv[2]);
  if (mode == "insert-loop" && argc == 4) return insertLoop(argv[2], argv[3]);
  std::fprintf(stderr, "usage: cif-bench generate N FILE | read FILE | insert-loop URI FILE\n");
  return 2;
}
