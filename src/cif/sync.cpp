/*
 * Decides which feed files the timetable needs, then downloads and imports them one at a time. The
 * decision is a pure function of the recorded imports, the clock and the update files' sequences,
 * so it does no I/O and can be asked twice: first without any slots, then with the headers read.
 * Each file, full or update, goes through the same fetch and import step, and the first failure
 * ends the run with an error.
 */
#include "cif/sync.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cif/reader.h"
#include "dbAccess/cif_imports.h"
#include "log/log.h"

namespace {

// The update file's sequence, or none when its first line is no update file's header.
std::optional<int64_t> updateSequence(const std::string& line) {
  // A copy, because its capacity can be grown to hold the padding; the view given to the reader
  // still ends at the line's own length.
  std::string text = line;
  text.reserve(text.size() + kCifLinePadding);  // the reader's parser reads ahead
  CifReader reader;
  CifRecord rec;
  reader.Read(text, rec);
  if (rec.Kind != CifKind::Header || rec.Header.Full) return std::nullopt;
  return rec.Header.Sequence;
}

constexpr int64_t kDayMillis = int64_t{24} * 60 * 60 * 1000;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Why the full file is due by the age of the last one, or none while it is not.
std::optional<std::string> fullFileDue(const CifSyncState& s) {
  if (s.FullEveryDays <= 0) return std::nullopt;
  const std::string limit = " (cif_full_every_days is " + std::to_string(s.FullEveryDays) + ")";
  if (!s.LastFullMillis) return "no full import is recorded" + limit;
  // With a limit of 7 days, an age of exactly 604800000 ms gives (age - 1) / kDayMillis = 6 and is
  // not due; one millisecond more gives 7 and is. Leaving out the product means a huge setting
  // cannot overflow. An age of zero or less, as after the clock was set back, is not due.
  const int64_t age = s.NowMillis - *s.LastFullMillis;
  // Older than the limit: age > days * kDayMillis, asked without the product.
  if (age <= 0 || (age - 1) / kDayMillis < s.FullEveryDays) return std::nullopt;
  char days[32];
  std::snprintf(days, sizeof days, "%.1f", static_cast<double>(age) / kDayMillis);
  return std::string("the last full import is ") + days + " days old" + limit;
}

}  // namespace

CifSyncPlan PlanCifSync(const CifSyncState& state, const std::vector<CifSlot>& slots) {
  // Step starts as Full, so every return below that leaves it alone asks for the full file.
  CifSyncPlan plan;
  if (!state.LastSequence) {
    plan.Why = "nothing has been imported yet";
    return plan;
  }
  const int64_t last = *state.LastSequence;
  std::vector<CifSlot> newer;
  for (const CifSlot& s : slots) {
    if (s.Sequence > last) newer.push_back(s);
  }
  // Stable, so of two slots with the same sequence the one given first is applied.
  std::stable_sort(newer.begin(), newer.end(),
                   [](const CifSlot& a, const CifSlot& b) { return a.Sequence < b.Sequence; });
  // The sequence the next file must have. With last = 10 and sequences 11, 11, 12, the first 11 is
  // taken, the second equals next - 1 and is skipped, and 12 follows. With 11 and 13, next is 12
  // when 13 comes up, so the chain is broken.
  int64_t next = last + 1;
  for (const CifSlot& s : newer) {
    if (s.Sequence == next - 1) continue;  // the same file in two slots: applied once
    if (s.Sequence != next) {
      // Days found before the gap are dropped too, since the full file takes their place.
      plan.Days.clear();
      plan.Why = "the chain of updates is broken: sequence " + std::to_string(next) +
                 " is in no update file, but " + std::to_string(s.Sequence) + " is";
      return plan;
    }
    plan.Days.push_back(s.Day);
    ++next;
  }
  // Checked after the chain, so a gap is the reason logged when both hold, and before the Current
  // return, so an old full import is renewed even with no newer update.
  if (std::optional<std::string> due = fullFileDue(state)) {
    plan.Days.clear();
    plan.Why = *due;
    return plan;
  }
  if (plan.Days.empty()) {
    plan.Step = CifSyncStep::Current;
    plan.Why = "no update file is newer than sequence " + std::to_string(last);
    return plan;
  }
  plan.Step = CifSyncStep::Updates;
  plan.Why =
      std::to_string(plan.Days.size()) + " update files follow sequence " + std::to_string(last);
  return plan;
}

dyb::Result<CifRunResult> FetchAndImportCif(const CifRunSettings& s, const std::string& day) {
  // A copy, so that the caller's settings keep no file's Url or Name and serve for the next file.
  CifFetchOptions fetch = s.Fetch;
  fetch.Url = CifFileUrl(s.BaseUrl, day);
  fetch.Name = CifFileName(day);
  dyb::Result<CifDownload> got = DownloadCifFile(fetch, s.StateDir);
  if (!got) return dyb::Fail("cannot download " + fetch.Name + ": " + got.Error());
  CifImportOptions import = s.Import;
  import.Source = fetch.Name + " from " + CifUrlOrigin(fetch.Url);
  // got stays in scope until the import has returned, as the path belongs to its File.
  dyb::Result<CifImportResult> done = ImportCifFile(got->File.Path(), import);
  if (!done) return dyb::Fail("import failed: " + done.Error());
  CifRunResult r;
  r.Counts = done->Counts;
  r.Imported = 1;
  return r;
}

dyb::Result<CifRunResult> SyncCif(const CifRunSettings& s) {
  dyb::Result<std::optional<CifImportRecord>> last = LatestCifImport(true);
  if (!last) return dyb::Fail("cannot read the record of imports: " + last.Error());
  dyb::Result<std::optional<CifImportRecord>> full = LatestCompleteFullCifImport();
  if (!full) return dyb::Fail("cannot read the record of imports: " + full.Error());
  CifSyncState state;
  if (*last) state.LastSequence = (*last)->Sequence;
  if (*full) state.LastFullMillis = (*full)->StartedMillis;
  state.NowMillis = nowMillis();
  state.FullEveryDays = s.FullEveryDays;

  CifRunResult result;
  // The full file, when it is due whatever the update files hold, needs none of their headers.
  CifSyncPlan plan = PlanCifSync(state, {});
  if (plan.Step != CifSyncStep::Full) {
    std::vector<CifSlot> slots;
    for (const char* day : kCifDays) {
      CifFetchOptions fetch = s.Fetch;
      fetch.Url = CifFileUrl(s.BaseUrl, day);
      fetch.Name = CifFileName(day);
      dyb::Result<CifFirstLine> first = FetchCifFirstLine(fetch);
      if (!first)
        return dyb::Fail("cannot read the header of " + fetch.Name + ": " + first.Error());
      result.HeaderBytes += first->BytesRead;
      // A slot left out does not fail the run. If it held a sequence that is needed, the gap shows
      // once a later one is found, and the plan turns to the full file.
      if (first->Missing) {
        Msg.Warn("The feed has no ", fetch.Name, "; it is left out");
        continue;
      }
      std::optional<int64_t> seq = updateSequence(first->Line);
      if (!seq) {
        Msg.Warn("The first line of ", fetch.Name, " is no update file's header; it is left out");
        continue;
      }
      slots.push_back({day, *seq});
    }
    Msg.Info("Read the headers of ", slots.size(), " update files: ", result.HeaderBytes, " bytes");
    plan = PlanCifSync(state, slots);
  }

  switch (plan.Step) {
    case CifSyncStep::Current:
      Msg.Info("CIF timetable is current: ", plan.Why);
      return result;
    case CifSyncStep::Full: {
      Msg.Info("CIF sync imports the full file: ", plan.Why);
      dyb::Result<CifRunResult> done = FetchAndImportCif(s, "");
      if (!done) return done;
      // The import's result is a fresh one, so the bytes spent on headers are carried over; they
      // are 0 when the first plan already asked for the full file.
      done->HeaderBytes = result.HeaderBytes;
      return done;
    }
    case CifSyncStep::Updates:
      Msg.Info("CIF sync applies ", plan.Why);
      // Order matters, as each update builds on the one before it. A failure stops the loop, so no
      // later day is applied over a missing one; the days already imported are not undone here,
      // and their counts are not returned.
      for (const std::string& day : plan.Days) {
        dyb::Result<CifRunResult> done = FetchAndImportCif(s, day);
        if (!done) return done;
        result.Counts += done->Counts;
        ++result.Imported;
      }
      return result;
  }
  return result;
}
