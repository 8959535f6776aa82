#include "cif/sync.h"

#include <algorithm>

#include "cif/reader.h"
#include "dbAccess/cif_imports.h"
#include "log/log.h"

namespace {

void add(CifCounts& sum, const CifCounts& c) {
  sum.Created += c.Created;
  sum.Replaced += c.Replaced;
  sum.Deleted += c.Deleted;
  sum.Tiplocs += c.Tiplocs;
  sum.Associations += c.Associations;
  sum.Skipped += c.Skipped;
}

// The update file's sequence, or none when its first line is no update file's header.
std::optional<int64_t> updateSequence(const std::string& line) {
  std::string text = line;
  text.reserve(text.size() + kCifLinePadding);  // the reader's parser reads ahead
  CifReader reader;
  CifRecord rec;
  reader.Read(text, rec);
  if (rec.Kind != CifKind::Header || rec.Header.Full) return std::nullopt;
  return rec.Header.Sequence;
}

}  // namespace

CifSyncPlan PlanCifSync(std::optional<int64_t> lastSequence, const std::vector<CifSlot>& slots) {
  CifSyncPlan plan;
  if (!lastSequence) {
    plan.Why = "nothing has been imported yet";
    return plan;
  }
  std::vector<CifSlot> newer;
  for (const CifSlot& s : slots) {
    if (s.Sequence > *lastSequence) newer.push_back(s);
  }
  std::stable_sort(newer.begin(), newer.end(),
                   [](const CifSlot& a, const CifSlot& b) { return a.Sequence < b.Sequence; });
  if (newer.empty()) {
    plan.Step = CifSyncStep::Current;
    plan.Why = "no update file is newer than sequence " + std::to_string(*lastSequence);
    return plan;
  }
  int64_t next = *lastSequence + 1;
  for (const CifSlot& s : newer) {
    if (s.Sequence == next - 1) continue;  // the same file in two slots: applied once
    if (s.Sequence != next) {
      plan.Step = CifSyncStep::Full;
      plan.Days.clear();
      plan.Why = "the chain of updates is broken: sequence " + std::to_string(next) +
                 " is in no update file, but " + std::to_string(s.Sequence) + " is";
      return plan;
    }
    plan.Days.push_back(s.Day);
    ++next;
  }
  plan.Step = CifSyncStep::Updates;
  plan.Why = std::to_string(plan.Days.size()) + " update files follow sequence " +
             std::to_string(*lastSequence);
  return plan;
}

dyb::Result<CifRunResult> FetchAndImportCif(const CifRunSettings& s, const std::string& day) {
  CifFetchOptions fetch = s.Fetch;
  fetch.Url = CifFileUrl(s.BaseUrl, day);
  fetch.Name = CifFileName(day);
  dyb::Result<CifDownload> got = DownloadCifFile(fetch, s.StateDir);
  if (!got) return dyb::Fail("cannot download " + fetch.Name + ": " + got.Error());
  CifImportOptions import = s.Import;
  import.Source = fetch.Name + " from " + CifUrlOrigin(fetch.Url);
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
  std::optional<int64_t> lastSequence;
  if (*last) lastSequence = (*last)->Sequence;

  CifRunResult result;
  std::vector<CifSlot> slots;
  if (lastSequence) {
    for (const char* day : kCifDays) {
      CifFetchOptions fetch = s.Fetch;
      fetch.Url = CifFileUrl(s.BaseUrl, day);
      fetch.Name = CifFileName(day);
      dyb::Result<CifFirstLine> first = FetchCifFirstLine(fetch);
      if (!first)
        return dyb::Fail("cannot read the header of " + fetch.Name + ": " + first.Error());
      result.HeaderBytes += first->BytesRead;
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
  }

  const CifSyncPlan plan = PlanCifSync(lastSequence, slots);
  switch (plan.Step) {
    case CifSyncStep::Current:
      Msg.Info("CIF timetable is current: ", plan.Why);
      return result;
    case CifSyncStep::Full: {
      Msg.Info("CIF sync imports the full file: ", plan.Why);
      dyb::Result<CifRunResult> done = FetchAndImportCif(s, "");
      if (!done) return done;
      done->HeaderBytes = result.HeaderBytes;
      return done;
    }
    case CifSyncStep::Updates:
      Msg.Info("CIF sync applies ", plan.Why);
      for (const std::string& day : plan.Days) {
        dyb::Result<CifRunResult> done = FetchAndImportCif(s, day);
        if (!done) return done;
        add(result.Counts, done->Counts);
        ++result.Imported;
      }
      return result;
  }
  return result;
}
