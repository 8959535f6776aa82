/*
 * Imports one CIF timetable file into the database in batches and keeps a record of the import
 * beside the data. run reads the header, takes back a full import that never finished, checks the
 * sequence number and saves a running record; then readRecords feeds add, which fills batch_, and
 * flush writes it. Document ids come from ids_ and sort after those of earlier imports, so one id,
 * FirstId, divides new from old: a complete full file sweeps away what is older, a failed one what
 * is from there on. ids_ must be set before add runs.
 */
#include "cif/import.h"

#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cif/lines.h"
#include "cif/reader.h"
#include "dbAccess/cif_store.h"
#include "dbAccess/client.h"
#include "dbAccess/dead_letters.h"
#include "dbAccess/index.h"
#include "log/log.h"
#include "pkg/database/bson.h"
#include "pkg/database/document.h"

namespace {

using Clock = std::chrono::steady_clock;

// A dead letter keeps a line's text up to the service's own limit on a message body.
constexpr uint64_t kKeepLineText = uint64_t{1} << 20;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The writes of one batch. Each key (a schedule's, or a TIPLOC's code) appears in it once.
struct Batch {
  std::deque<database::Document> Services, Tiplocs;
  std::vector<database::DeleteQuery> Deletes;   // Delete records
  std::vector<database::DeleteQuery> Replaces;  // the keys of an update's Creates
  std::vector<std::string> TiplocCodes;         // TIPLOCs to remove before the inserts
  // add flushes before a key could come twice here, because flush does not keep the records'
  // order.
  std::unordered_set<std::string> Keys;
  size_t Records = 0;

  void clear() {
    Services.clear();
    Tiplocs.clear();
    Deletes.clear();
    Replaces.clear();
    TiplocCodes.clear();
    Keys.clear();
    Records = 0;
  }
};

// One object imports one file, in a single call of run: counters and ids are not reset. The
// options are held by reference and must outlive it.
class Importer {
 public:
  Importer(std::string path, const CifImportOptions& o, CifLines lines)
      : path_(std::move(path)), o_(o), lines_(std::move(lines)) {}

  dyb::Result<CifImportResult> run();

 private:
  dyb::Result<CifHeader> readHeader();
  dyb::Result<> takeBackUnfinished(const std::optional<CifImportRecord>& latest);
  dyb::Result<bool> sequenceAllows(const CifHeader& h);
  dyb::Result<> readRecords();
  dyb::Result<> add(CifRecord& rec);
  dyb::Result<> flush();
  void skip(const CifLine& line, const std::string& why);
  void progress(bool force);
  dyb::Result<> fail(std::string why);

  std::string path_;
  const CifImportOptions& o_;
  CifLines lines_;
  CifReader reader_;
  CifRecord rec_;
  CifImportRecord record_;
  std::optional<CifIdSequence> ids_;
  Batch batch_;
  bool sawEnd_ = false;
  uint64_t lineNumber_ = 0;
  int64_t written_ = 0;
  Clock::time_point started_ = Clock::now();
  Clock::time_point nextProgress_ = started_ + o_.ProgressEvery;
};

// Blank lines at the top are passed over; the first line with content must be the header. Nothing
// has been written yet, so a wrong file fails without a trace in the database.
dyb::Result<CifHeader> Importer::readHeader() {
  CifLine line;
  for (;;) {
    dyb::Result<bool> more = lines_.Next(line);
    if (!more) return dyb::Fail(more.Error());
    if (!*more) return dyb::Fail(path_ + " is empty: no JsonTimetableV1 header");
    lineNumber_ = line.Number;
    if (line.Length > 0) break;
  }
  if (line.TooLong) return dyb::Fail(path_ + " is not a SCHEDULE file: its first line is too long");
  reader_.Read(line.Text, rec_);
  if (rec_.Kind != CifKind::Header) {
    std::string why = rec_.Kind == CifKind::Unreadable ? " (" + rec_.Why + ")" : "";
    return dyb::Fail(
        path_ + " is not a SCHEDULE file: its first line is not a JsonTimetableV1 header" + why);
  }
  return rec_.Header;
}

// An earlier full import that never finished (the process stopped, or the database went away
// before it could take back its own) leaves what it added: that goes first.
dyb::Result<> Importer::takeBackUnfinished(const std::optional<CifImportRecord>& latest) {
  // Removing an update's ids would not undo it, since it has already deleted the schedules it
  // replaced; it stays as it is.
  if (!latest || !latest->Full) return {};
  // A record still marked running is taken for one whose process died, so two imports must not run
  // at once.
  if (latest->Outcome != kCifRunning && latest->Outcome != kCifFailed) return {};
  dyb::Result<int64_t> gone = SweepCif(latest->FirstId, CifSweep::FromOn);
  if (!gone)
    return dyb::Fail("cannot remove what an unfinished full import added: " + gone.Error());
  Msg.Info("Removed what the unfinished full import of ", latest->File, " had added: ", *gone,
           " schedules");
  CifImportRecord taken = *latest;
  taken.Outcome = kCifRolledBack;
  if (taken.Error.empty()) taken.Error = "it did not finish";
  if (taken.FinishedMillis == 0) taken.FinishedMillis = nowMillis();
  return SaveCifImport(taken);
}

// True when the update is to be applied; false when it was applied already.
dyb::Result<bool> Importer::sequenceAllows(const CifHeader& h) {
  if (h.Full) return true;
  // Only complete imports count, so an update that failed can be run again from the same file.
  dyb::Result<std::optional<CifImportRecord>> last = LatestCifImport(true);
  if (!last) return dyb::Fail("cannot read the record of imports: " + last.Error());
  const std::string seq = std::to_string(h.Sequence);
  if (!*last) {
    if (o_.Force) return true;
    return dyb::Fail("update " + seq +
                     " has no complete import before it: a full import is needed first "
                     "(or --force)");
  }
  const int64_t lastSeq = (*last)->Sequence;
  // With 100 as the last complete import, 100 and below are already applied, 101 is next, and 102
  // fails because 101 is missing. Force lets them all through.
  if (h.Sequence <= lastSeq && !o_.Force) {
    Msg.Info("Update ", h.Sequence, " already applied: the last complete import is ", lastSeq);
    return false;
  }
  if (h.Sequence > lastSeq + 1 && !o_.Force) {
    return dyb::Fail("update " + seq + " does not follow the last complete import, " +
                     std::to_string(lastSeq) + ": a file is missing, and a full import is needed " +
                     "(or --force)");
  }
  return true;
}

// A bad line is counted and logged and the import goes on, even when the dead letter cannot be
// stored.
void Importer::skip(const CifLine& line, const std::string& why) {
  ++record_.Counts.Skipped;
  Msg.Error("CIF line ", line.Number, " skipped: ", why);
  if (!o_.KeepDeadLetters) return;
  DeadLetter letter;
  letter.ReceivedAtMillis = nowMillis();
  letter.Reason = kUnreadableCifLine;
  letter.Error = "line " + std::to_string(line.Number) + " of " + path_ + ": " + why;
  if (!line.TooLong && line.Length <= kKeepLineText) {
    letter.Body = std::string(line.Text);
  } else {
    letter.BodyLength = line.Length;
  }
  if (PutDeadLetter(letter)) Msg.Info("Line kept in dead letters: ", kUnreadableCifLine);
}

dyb::Result<> Importer::add(CifRecord& rec) {
  const bool full = record_.Full;
  std::string key;
  if (rec.Kind == CifKind::Schedule) {
    key = CifKeyText(rec.Schedule);
  } else {
    // Both kinds share one set, so the prefix sets a TIPLOC's code apart from a schedule's key.
    key = "\x1eTIPLOC " + rec.Tiploc.TiplocCode;
  }
  // A second record for a key in this batch waits until the first one is written.
  if (batch_.Keys.contains(key)) {
    if (dyb::Result<> done = flush(); !done) return done;
  }
  batch_.Keys.insert(std::move(key));
  ++batch_.Records;
  if (rec.Kind == CifKind::Schedule) {
    database::Service& s = rec.Schedule;
    if (rec.Action == CifAction::Delete) {
      batch_.Deletes.push_back({s.TrainUid, s.ScheduleStartDate, s.StpIndicator});
    } else {
      // An update's Create first removes what is stored under its key. In a full file the earlier
      // schedule has to stay until the closing sweep.
      if (!full) batch_.Replaces.push_back({s.TrainUid, s.ScheduleStartDate, s.StpIndicator});
      bson_t* doc = batch_.Services.emplace_back().get();
      const bson_oid_t id = ids_->Next();
      BSON_APPEND_OID(doc, "_id", &id);
      database::AppendService(doc, s);
    }
  } else {
    ++record_.Counts.Tiplocs;
    if (rec.Action == CifAction::Delete || !full)
      batch_.TiplocCodes.push_back(rec.Tiploc.TiplocCode);
    if (rec.Action == CifAction::Create) {
      bson_t* doc = batch_.Tiplocs.emplace_back().get();
      const bson_oid_t id = ids_->Next();
      BSON_APPEND_OID(doc, "_id", &id);
      database::AppendTiploc(doc, rec.Tiploc);
    }
  }
  // Checked after adding, so a batch holds at most BatchSize records, or one if BatchSize is 0.
  if (batch_.Records >= o_.BatchSize) return flush();
  return {};
}

// Deletes go first, else a replaced key would lose its new document. The batch is cleared once
// everything is written; an error on the way ends the import, and what was written by then is not
// undone here.
dyb::Result<> Importer::flush() {
  if (batch_.Records == 0) return {};
  // A full file's deletes reach only what it wrote itself: the earlier services go as a whole
  // once it is complete, and must stay whole until then.
  const bson_oid_t* since = record_.Full ? &ids_->First() : nullptr;
  CifCounts& c = record_.Counts;
  dyb::Result<int64_t> deleted = DeleteCifServices(batch_.Deletes, since);
  if (!deleted) return dyb::Fail("cannot delete schedules: " + deleted.Error());
  c.Deleted += *deleted;
  dyb::Result<int64_t> replaced = DeleteCifServices(batch_.Replaces);
  if (!replaced) return dyb::Fail("cannot replace schedules: " + replaced.Error());
  if (dyb::Result<> in = InsertDocuments(kTimetableCollection, batch_.Services); !in) {
    return dyb::Fail("cannot insert schedules: " + in.Error());
  }
  const auto inserted = static_cast<int64_t>(batch_.Services.size());
  // Removed documents are matched with inserted ones. With 10 inserted, 4 removed give 4 replaced
  // and 6 created; 12 removed are capped at 10 replaced and 0 created.
  c.Replaced += std::min(*replaced, inserted);
  c.Created += inserted - std::min(*replaced, inserted);
  written_ += inserted;
  if (dyb::Result<int64_t> t = DeleteTiplocs(batch_.TiplocCodes, since); !t) {
    return dyb::Fail("cannot delete TIPLOCs: " + t.Error());
  }
  if (dyb::Result<> in = InsertDocuments(kTiplocsCollection, batch_.Tiplocs); !in) {
    return dyb::Fail("cannot insert TIPLOCs: " + in.Error());
  }
  batch_.clear();
  if (o_.AfterBatch) o_.AfterBatch(c);
  return {};
}

void Importer::progress(bool force) {
  const Clock::time_point now = Clock::now();
  if (!force && now < nextProgress_) return;
  nextProgress_ = now + o_.ProgressEvery;
  const double secs = std::chrono::duration<double>(now - started_).count();
  const auto rate = static_cast<int64_t>(secs > 0 ? static_cast<double>(written_) / secs : 0);
  Msg.Info("CIF import: ", lineNumber_, " lines read, ", written_, " schedules written, ", rate,
           " schedules/s, ", lines_.BytesRead() >> 20, " MiB of ", lines_.FileSize() >> 20,
           " MiB read");
}

// Success here means neither that the file was whole nor that the last batch is written: run
// flushes and then checks sawEnd_.
dyb::Result<> Importer::readRecords() {
  CifLine line;
  for (;;) {
    dyb::Result<bool> more = lines_.Next(line);
    if (!more) return dyb::Fail(more.Error());
    if (!*more) return {};
    lineNumber_ = line.Number;
    // Looks at the clock on every 64th line. It stands before the skips below, so blank and bad
    // lines count as well.
    if ((line.Number & 63) == 0) progress(false);
    if (line.Length == 0) continue;
    if (line.TooLong) {
      skip(line, "longer than " + std::to_string(kMaxCifLine >> 20) + " MiB (" +
                     std::to_string(line.Length) + " bytes)");
      continue;
    }
    reader_.Read(line.Text, rec_);
    switch (rec_.Kind) {
      case CifKind::End:
        sawEnd_ = true;
        return {};
      case CifKind::Unreadable:
        skip(line, rec_.Why);
        break;
      case CifKind::Header:
        skip(line, "a second JsonTimetableV1 header");
        break;
      case CifKind::Association:
        ++record_.Counts.Associations;
        break;
      case CifKind::Tiploc:
      case CifKind::Schedule:
        if (dyb::Result<> done = add(rec_); !done) return done;
        break;
    }
  }
}

dyb::Result<CifImportResult> Importer::run() {
  dyb::Result<CifHeader> header = readHeader();
  if (!header) return dyb::Fail(header.Error());
  const CifHeader h = *header;
  const std::string what = std::string(h.Full ? "full" : "update") + " file " + path_ +
                           ", sequence " + std::to_string(h.Sequence);

  dyb::Result<std::optional<CifImportRecord>> latest = LatestCifImport(false);
  if (!latest) return dyb::Fail("cannot read the record of imports: " + latest.Error());
  // Comes before the sequence check, so leftovers go even when this file is then refused.
  if (dyb::Result<> taken = takeBackUnfinished(*latest); !taken) return dyb::Fail(taken.Error());
  dyb::Result<bool> allowed = sequenceAllows(h);
  if (!allowed) return dyb::Fail(allowed.Error());
  CifImportResult result;
  result.Full = h.Full;
  result.Sequence = h.Sequence;
  if (!*allowed) {
    result.Outcome = CifImportOutcome::AlreadyApplied;
    return result;
  }

  // With no import recorded before and nothing of CIF's stored, a full file has nothing to
  // replace: its closing sweep, which FerretDB serves by reading the whole collection, is left
  // out.
  bool sweepOld = h.Full;
  if (h.Full && !*latest) {
    dyb::Result<bool> any = AnyCifStored();
    if (!any) return dyb::Fail("cannot read the timetable: " + any.Error());
    sweepOld = *any;
  }

  // This import's ids sort after those of every import before it, even one in the same second.
  // The one before may have given ids ahead of the clock (its own first id was held past the
  // import before it), so its first id's second counts as well as its times: else a full file
  // right after quick updates would sweep away none of what they wrote.
  int64_t notBefore = 0;
  if (*latest) {
    // If the import before started at 5000900 ms, finished at 5003200 ms and had its first id in
    // second 5010, the highest is 5010 and notBefore becomes 5011. The extra second is needed
    // because ids made within one second need not sort by import.
    notBefore = std::max({(*latest)->StartedMillis / 1000, (*latest)->FinishedMillis / 1000,
                          static_cast<int64_t>(bson_oid_get_time_t(&(*latest)->FirstId))}) +
                1;
  }
  ids_.emplace(notBefore);
  bson_oid_init(&record_.Id, nullptr);
  record_.File = path_;
  record_.Full = h.Full;
  record_.Sequence = h.Sequence;
  record_.HeaderTimeMillis = h.Timestamp * 1000;
  record_.StartedMillis = nowMillis();
  record_.Outcome = kCifRunning;
  record_.FirstId = ids_->First();
  // Saved ahead of the first batch: if the process dies, the next import finds the record still
  // running and learns from FirstId what to remove.
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    return dyb::Fail("cannot record the import: " + saved.Error());
  }
  Msg.Info("CIF import of ", what, " started");
  EnsureTimetableIndex("");

  dyb::Result<> done = readRecords();
  if (done) done = flush();
  // Has to come before the sweep, or a full file cut short would remove the earlier schedules.
  if (done && !sawEnd_) done = dyb::Fail("the file ends without its EOF line: it is incomplete");
  if (done && sweepOld) {
    dyb::Result<int64_t> old = SweepCif(record_.FirstId, CifSweep::OlderThan);
    if (old) {
      // Assigned, not added: a full file's batches queue no replacements, so the swept schedules
      // are the whole count.
      record_.Counts.Replaced = *old;
    } else {
      done = dyb::Fail("cannot remove the earlier CIF schedules: " + old.Error());
    }
  }
  if (!done) return dyb::Fail(fail(done.Error()).Error());

  record_.Outcome = kCifComplete;
  record_.FinishedMillis = nowMillis();
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    return dyb::Fail("imported, but the record of the import could not be written: " +
                     saved.Error());
  }
  progress(true);
  const CifCounts& c = record_.Counts;
  const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
  Msg.Info("CIF import of ", what, " complete: ", c.Created, " created, ", c.Replaced,
           " replaced, ", c.Deleted, " deleted, ", c.Tiplocs, " TIPLOCs, ", c.Associations,
           " associations, ", c.Skipped, " lines skipped, in ", static_cast<int64_t>(secs * 1000),
           " ms");
  result.Counts = c;
  return result;
}

// Ends a failed import: a full file takes back what it wrote, and the record says how it ended.
dyb::Result<> Importer::fail(std::string why) {
  Msg.Error("CIF import of ", path_, " failed: ", why);
  // Failed is what makes the next import take back a full file, so it gives way to rolled back
  // only when the removal works.
  record_.Outcome = kCifFailed;
  // An update keeps the batches it wrote; a second run deletes those keys before inserting them
  // again.
  if (record_.Full) {
    dyb::Result<int64_t> gone = SweepCif(record_.FirstId, CifSweep::FromOn);
    if (gone) {
      record_.Outcome = kCifRolledBack;
      Msg.Info("Removed what the failed import had added; the earlier CIF schedules stay");
    } else {
      why += "; what it added stays until the next import removes it (" + gone.Error() + ")";
    }
  }
  record_.Error = why;
  record_.FinishedMillis = nowMillis();
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    Msg.Error("Unable to record the failed import: ", saved.Error());
  }
  return dyb::Fail(why);
}

}  // namespace

dyb::Result<CifImportResult> ImportCifFile(const std::string& path,
                                           const CifImportOptions& options) {
  // A file that cannot be opened fails before an Importer exists, so it leaves no record and
  // nothing is taken back.
  dyb::Result<CifLines> lines = CifLines::Open(path);
  if (!lines) return dyb::Fail(lines.Error());
  // Source, when given, stands for the path in messages and in the record.
  Importer importer(options.Source.empty() ? path : options.Source, options,
                    std::move(lines).Value());
  return importer.run();
}
