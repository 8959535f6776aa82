/*
 * Builds the input of the CIF tests as JSON lines, by pasting arguments into fixed JSON text, and
 * moves such lines to and from files. The builders escape nothing, so an argument must already be
 * fit for a JSON string, and they return a line without its newline, which WriteLines adds. No
 * state is kept between calls, so equal arguments give equal lines.
 */
#include "cif_files.h"

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/sample.h"

std::vector<std::string> FixtureLines(const std::string& name) {
  std::istringstream in(Fixture(name));
  std::vector<std::string> lines;
  // A final newline adds no empty line, but blank lines inside count: "a\n\nb\n" gives three.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string HeaderLine(bool full, long long sequence) {
  return std::string(R"({"JsonTimetableV1":{"classification":"public","timestamp":1747526400,)") +
         R"("owner":"Network Rail","Metadata":{"type":")" + (full ? "full" : "update") +
         R"(","sequence":)" + std::to_string(sequence) + "}}}";
}

// Working and public times differ at the origin (0712H, 0712) and the terminus (0731, 0732), so
// mixing them up shows. The end date is fixed, so start should not fall after 2025-12-12.
std::string CreateLine(const std::string& uid, const std::string& stp, const std::string& start,
                       const std::string& headcode) {
  return R"({"JsonScheduleV1":{"CIF_stp_indicator":")" + stp + R"(","CIF_train_uid":")" + uid +
         R"(","atoc_code":"ZZ","schedule_days_runs":"1111100","schedule_end_date":"2025-12-12",)"
         R"("schedule_segment":{"signalling_id":")" +
         headcode +
         R"(","CIF_power_type":"EMU","CIF_speed":"100","schedule_location":[)"
         R"({"location_type":"LO","tiploc_code":"XMPLTWN","departure":"0712H","public_departure":"0712"},)"
         R"({"location_type":"LI","tiploc_code":"XMPLMID","arrival":"0724","departure":"0725H",)"
         R"("public_arrival":"0724","public_departure":"0725"},)"
         R"({"location_type":"LI","tiploc_code":"XMPLJN","pass":"0728"},)"
         R"({"location_type":"LT","tiploc_code":"XMPLCTY","arrival":"0731","public_arrival":"0732"}]},)"
         R"("schedule_start_date":")" +
         start + R"(","train_status":"P","transaction_type":"Create"}})";
}

// Carries just the uid, start date and STP indicator, so give the values the CreateLine had.
std::string DeleteLine(const std::string& uid, const std::string& stp, const std::string& start) {
  return R"({"JsonScheduleV1":{"CIF_train_uid":")" + uid + R"(","schedule_start_date":")" + start +
         R"(","CIF_stp_indicator":")" + stp + R"(","transaction_type":"Delete"}})";
}

std::string AssociationLine(const std::string& type, const std::string& main,
                            const std::string& assoc, const std::string& start,
                            const std::string& location, const std::string& stp,
                            const std::string& more) {
  // start is a bare date: "2025-05-19" becomes "2025-05-19T00:00:00Z". more follows a closed
  // value, so it must bring its own leading comma.
  return R"({"JsonAssociationV1":{"transaction_type":")" + type + R"(","main_train_uid":")" + main +
         R"(","assoc_train_uid":")" + assoc + R"(","assoc_start_date":")" + start +
         R"(T00:00:00Z","location":")" + location + R"(","CIF_stp_indicator":")" + stp + "\"" +
         more + "}}";
}

std::string WriteLines(const std::string& dir, const std::string& name,
                       const std::vector<std::string>& lines, bool gzip) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string path = dir + "/" + name;
  if (gzip) {
    gzFile f = gzopen(path.c_str(), "wb");
    gzwrite(f, text.data(), static_cast<unsigned>(text.size()));
    // Closing writes the buffered data and the gzip trailer, so the file is complete before its
    // path is returned.
    gzclose(f);
  } else {
    // The temporary stream closes at the end of this statement, which flushes the text.
    std::ofstream(path, std::ios::binary) << text;
  }
  return path;
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, just as an empty one does.
  while (dirent* e = d ? readdir(d) : nullptr) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  if (d) closedir(d);
  // readdir promises no order.
  std::sort(out.begin(), out.end());
  return out;
}
