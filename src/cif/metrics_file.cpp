/*
 * Renders a run's figures as Prometheus text and puts them in place with one rename.
 * WriteCifMetricsFile reads the file it is about to replace first, because CifMetricsText takes
 * from it, through sampleIn, the two figures a run may be unable to supply itself: the last
 * success time and the last sequence. The other figures come from the run alone.
 */
#include "cif/metrics_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/digits.h"
#include "base/fd_io.h"
#include "base/file.h"
#include "base/unique_fd.h"

namespace {

// Both names are written and also looked up in the earlier file, so after a renaming the first run
// finds nothing to carry over.
constexpr const char* kLastSuccess = "planwright_cif_last_success_timestamp_seconds";
constexpr const char* kLastSequence = "planwright_cif_last_sequence";

// The value of an unlabelled sample in a file this module wrote, if it is there.
std::optional<int64_t> sampleIn(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The name must be followed by a space, which passes over longer names and labelled samples;
    // the HELP and TYPE lines fail already at their leading #.
    if (line.size() <= name.size() || line.compare(0, name.size(), name) != 0 ||
        line[name.size()] != ' ')
      continue;
    std::string_view v = std::string_view(line).substr(name.size() + 1);
    bool negative = !v.empty() && v[0] == '-';
    if (negative) v.remove_prefix(1);
    // The cap keeps the figure within int64_t, so neither the cast nor the negation can overflow.
    auto n = dyb::ParseDigits(v, static_cast<uint64_t>(INT64_MAX));
    if (!n) return std::nullopt;
    return negative ? -static_cast<int64_t>(*n) : static_cast<int64_t>(*n);
  }
  return std::nullopt;
}

void gauge(std::string& out, const char* name, const char* help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n";
}

}  // namespace

std::string CifMetricsText(const CifRunMetrics& m, const std::string& previous) {
  const int64_t lastSuccess =
      m.Success ? m.FinishedSeconds : sampleIn(previous, kLastSuccess).value_or(0);
  // A known sequence of 0 is written as 0; the earlier file counts only when the run has no value
  // at all.
  const int64_t lastSequence =
      m.LastSequence ? *m.LastSequence : sampleIn(previous, kLastSequence).value_or(0);
  std::string out;
  gauge(out, kLastSuccess, "Unix time the last successful planwright-cif run ended.");
  out += std::string(kLastSuccess) + " " + std::to_string(lastSuccess) + "\n";
  gauge(out, kLastSequence, "Sequence of the last complete SCHEDULE import.");
  out += std::string(kLastSequence) + " " + std::to_string(lastSequence) + "\n";
  gauge(out, "planwright_cif_schedules", "Schedules the last run wrote, by operation.");
  for (auto [op, n] :
       {std::pair{"created", m.Counts.Created}, std::pair{"replaced", m.Counts.Replaced},
        std::pair{"deleted", m.Counts.Deleted}}) {
    out += std::string("planwright_cif_schedules{operation=\"") + op + "\"} " + std::to_string(n) +
           "\n";
  }
  gauge(out, "planwright_cif_associations", "Associations the last run wrote, by operation.");
  for (auto [op, n] : {std::pair{"created", m.Counts.AssociationsCreated},
                       std::pair{"replaced", m.Counts.AssociationsReplaced},
                       std::pair{"deleted", m.Counts.AssociationsDeleted}}) {
    out += std::string("planwright_cif_associations{operation=\"") + op + "\"} " +
           std::to_string(n) + "\n";
  }
  gauge(out, "planwright_cif_lines_skipped", "Lines the last run could not read.");
  out += "planwright_cif_lines_skipped " + std::to_string(m.Counts.Skipped) + "\n";
  gauge(out, "planwright_cif_duration_seconds", "How long the last run took.");
  char secs[32];
  std::snprintf(secs, sizeof secs, "%.3f", m.DurationSeconds);
  out += std::string("planwright_cif_duration_seconds ") + secs + "\n";
  gauge(out, "planwright_cif_last_run_success", "1 when the last run succeeded, else 0.");
  out += std::string("planwright_cif_last_run_success ") + (m.Success ? "1" : "0") + "\n";
  return out;
}

dyb::Result<> WriteCifMetricsFile(const std::string& path, const CifRunMetrics& m) {
  const std::string text = CifMetricsText(m, dyb::ReadWholeFile(path).value_or(""));
  // Beside the target because rename works only within one file system. mkostemp writes the name
  // it chose over the X's, so tmp then names the real file.
  std::string tmp = path + ".XXXXXX";
  dyb::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    return dyb::Fail("cannot write the metrics file " + path + ": " + std::strerror(errno));
  }
  // The collector runs as another user; the figures are no secret.
  bool ok = ::fchmod(fd.Get(), 0644) == 0;
  ok = ok && dyb::WriteAll(fd.Get(), text.data(), text.size());
  // Flushed before the rename, so that a crash does not leave the final name on a file whose
  // contents never reached the disk.
  ok = ok && ::fsync(fd.Get()) == 0;
  // Kept now because closing may change errno. Below, err explains a failed step up to here, and
  // errno a failed rename.
  const int err = errno;
  fd.Reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int why = ok ? errno : err;
    ::unlink(tmp.c_str());
    return dyb::Fail("cannot write the metrics file " + path + ": " + std::strerror(why));
  }
  return {};
}
