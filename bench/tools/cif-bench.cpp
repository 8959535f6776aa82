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
//   cif-bench find-train URI UID, find-calls URI TIPLOC DATE
//                               the bare finds of the candidates planwright-timetable train and
//                               calls read, for bench/timetable: documents and seconds
//   cif-bench explain URI TIPLOC UID DATE
//                               the server's plan for those finds
#include <mongoc/mongoc.h>
#include <simdjson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cif/lines.h"
#include "cif/reader.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

using Clock = std::chrono::steady_clock;

// Minutes after midnight as four digits, with the hour taken modulo 24: 300 gives "0500" and 1372
// gives "2252". Minutes must not be negative, since the sign would upset both halves.
std::string hhmm(int minutes) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d%02d", (minutes / 60) % 24, minutes % 60);
  return b;
}

// Builds one complete JSON object: the shared head, the times that suit the type, then the shared
// tail, which holds the closing brace. "LO" has only departures, "LT" only arrivals, and any other
// type either a pass time or both. The half-minute "H" goes on the working departure, arrival or
// pass, never on a public time: t = 300 with half gives departure "0500H" and public_departure
// "0500".
std::string location(const char* type, int i, int t, bool pass, bool half) {
  // The modulo keeps the code within TPL0 to TPL1999, the TIPLOCs that generate writes, however
  // large i grows: i = 2024 gives TPL24.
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
  // A call stands for one minute, so t = 303 arrives at "0503" and leaves at "0504". Only the
  // departure can take the half minute here; the arrival stays whole.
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
  // The added 1 counts each line's newline.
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
    // The last flush finds nothing when the schedules are an exact multiple of 1,000, and
    // insert_many rejects an empty list.
    if (docs.empty()) return;
    // Must hold as many entries as the batch size that triggers flush below; raise the two
    // together. The pointers refer into docs, so docs is cleared only after the insert.
    const bson_t* list[1000];
    size_t k = 0;
    for (auto& d : docs) list[k++] = d.get();
    bson_error_t err;
    // The clock runs around the insert alone, leaving out reading, conversion and the freeing of
    // documents.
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
    // The id goes in before the service's fields, making _id the first field of the document.
    database::AppendNewId(doc);
    database::AppendService(doc, rec.Schedule);
    if (docs.size() == 1000) flush();
  });
  // Writes the remainder: 2,500 schedules make two full batches and leave 500 for here.
  flush();
  std::printf("bare insert_many loop: %ld schedules in %.1f s = %.0f schedules/s\n", n, timed,
              static_cast<double>(n) / timed);
  // The collection handle belongs to the client, so it is released first.
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return 0;
}

// The documents of a find on daybrook.timetable, read and dropped; the trainUids of each kept
// when uids is given.
long findAll(mongoc_collection_t* coll, const bson_t* filter, const bson_t* opts,
             std::vector<std::string>* uids) {
  mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
  const bson_t* doc = nullptr;
  long n = 0;
  while (mongoc_cursor_next(cursor, &doc)) {
    ++n;
    bson_iter_t it;
    if (uids && bson_iter_init_find(&it, doc, "trainUid") && BSON_ITER_HOLDS_UTF8(&it)) {
      uids->emplace_back(bson_iter_utf8(&it, nullptr));
    }
  }
  bson_error_t err;
  if (mongoc_cursor_error(cursor, &err)) {
    std::fprintf(stderr, "cif-bench: find: %s\n", err.message);
    std::exit(1);
  }
  mongoc_cursor_destroy(cursor);
  return n;
}

// The bare finds of the candidates planwright-timetable reads: a train's schedules by its UID;
// or the trains that stop at a TIPLOC and may run on the date or the day before, then every
// schedule of theirs in those dates. No record of imports, no names, no rules.
int findCandidates(const std::string& uri, const std::string& what, const std::string& key,
                   const std::string& date) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_collection_t* coll = mongoc_client_get_collection(client, "daybrook", "timetable");
  const auto t0 = Clock::now();
  long first = 0;
  long second = 0;
  if (what == "train") {
    bson_t* filter = BCON_NEW("trainUid", BCON_UTF8(key.c_str()));
    first = findAll(coll, filter, nullptr, nullptr);
    bson_destroy(filter);
  } else {
    int y = 0, m = 0, d = 0;
    std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d);
    const int64_t day = database::InstantFromDate(y, m, d).UnixMillis();
    const int64_t before = day - 86400000;
    bson_t* filter = BCON_NEW("stops.tiploc", "{", "$in", "[", BCON_UTF8(key.c_str()), "]", "}",
                              "scheduleStartDate", "{", "$lte", BCON_DATE_TIME(day), "}",
                              "scheduleEndDate", "{", "$gte", BCON_DATE_TIME(before), "}");
    bson_t* opts = BCON_NEW("projection", "{", "trainUid", BCON_INT32(1), "vstp", BCON_INT32(1),
                            "cifGeneration", BCON_INT32(1), "}");
    std::vector<std::string> uids;
    first = findAll(coll, filter, opts, &uids);
    bson_destroy(filter);
    bson_destroy(opts);
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    bson_t all = BSON_INITIALIZER;
    bson_t in, list;
    bson_append_document_begin(&all, "trainUid", -1, &in);
    bson_append_array_begin(&in, "$in", -1, &list);
    for (size_t i = 0; i < uids.size(); ++i) {
      BSON_APPEND_UTF8(&list, std::to_string(i).c_str(), uids[i].c_str());
    }
    bson_append_array_end(&in, &list);
    bson_append_document_end(&all, &in);
    BCON_APPEND(&all, "scheduleStartDate", "{", "$lte", BCON_DATE_TIME(day), "}", "scheduleEndDate",
                "{", "$gte", BCON_DATE_TIME(before), "}");
    second = findAll(coll, &all, nullptr, nullptr);
    bson_destroy(&all);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("bare find: %ld documents (%ld + %ld) in %.3f s\n", first + second, first, second,
              secs);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
  return 0;
}

// The server's plan for the finds above ("queryPlanner"), as relaxed extended JSON.
int explainCandidates(const std::string& uri, const std::string& tiploc, const std::string& uid,
                      const std::string& date) {
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  int y = 0, m = 0, d = 0;
  std::sscanf(date.c_str(), "%d-%d-%d", &y, &m, &d);
  const int64_t day = database::InstantFromDate(y, m, d).UnixMillis();
  const int64_t before = day - 86400000;
  bson_t* train = BCON_NEW("trainUid", BCON_UTF8(uid.c_str()));
  bson_t* stops = BCON_NEW("stops.tiploc", "{", "$in", "[", BCON_UTF8(tiploc.c_str()), "]", "}",
                           "scheduleStartDate", "{", "$lte", BCON_DATE_TIME(day), "}",
                           "scheduleEndDate", "{", "$gte", BCON_DATE_TIME(before), "}");
  bson_t* trains = BCON_NEW("trainUid", "{", "$in", "[", BCON_UTF8(uid.c_str()), "]", "}",
                            "scheduleStartDate", "{", "$lte", BCON_DATE_TIME(day), "}",
                            "scheduleEndDate", "{", "$gte", BCON_DATE_TIME(before), "}");
  for (const auto& [name, filter] :
       {std::pair{"train", train}, std::pair{"calls 1", stops}, std::pair{"calls 2", trains}}) {
    bson_t* cmd = BCON_NEW("explain", "{", "find", BCON_UTF8("timetable"), "filter",
                           BCON_DOCUMENT(filter), "}", "verbosity", BCON_UTF8("queryPlanner"));
    bson_t reply;
    bson_error_t err;
    if (mongoc_client_command_simple(client, "daybrook", cmd, nullptr, &reply, &err)) {
      char* text = bson_as_relaxed_extended_json(&reply, nullptr);
      std::printf("explain %s: %s\n", name, text);
      bson_free(text);
    } else {
      std::printf("explain %s: refused: %s\n", name, err.message);
    }
    bson_destroy(&reply);
    bson_destroy(cmd);
  }
  bson_destroy(train);
  bson_destroy(stops);
  bson_destroy(trains);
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
  if (mode == "find-train" && argc == 4) return findCandidates(argv[2], "train", argv[3], "");
  if (mode == "find-calls" && argc == 5) return findCandidates(argv[2], "calls", argv[3], argv[4]);
  if (mode == "explain" && argc == 6) return explainCandidates(argv[2], argv[3], argv[4], argv[5]);
  std::fprintf(
      stderr,
      "usage: cif-bench generate N FILE | read FILE | insert-loop URI FILE\n"
      "       | find-train URI UID | find-calls URI TIPLOC DATE | explain URI TIPLOC UID DATE\n");
  return 2;
}
