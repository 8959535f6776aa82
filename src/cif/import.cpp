#include "cif/import.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cif/lines.h"
#include "cif/progress_line.h"
#include "cif/reader.h"
#include "cif/stop.h"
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

bool noStop() { return CifStopRequested() == CifStopCause::None; }
bool always() { return true; }

// 64-bit hashes of the keys a full file gave so far, in one flat table with linear probing: a
// national file's 500,000 keys take 8 MiB here, against about 30 MiB in a std::unordered_set.
class KeyHashes {
 public:
  // False when h was there already.
  bool Insert(uint64_t h) {
    if (h == 0) h = 1;  // 0 marks a free slot
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (!place(slots_, h)) return false;
    ++count_;
    return true;
  }

 private:
  static bool place(std::vector<uint64_t>& slots, uint64_t h) {
    const size_t mask = slots.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots[i] == h) return false;
      if (slots[i] == 0) {
        slots[i] = h;
        return true;
      }
    }
  }
  void grow() {
    std::vector<uint64_t> bigger(slots_.empty() ? 1024 : slots_.size() * 2, 0);
    for (uint64_t h : slots_) {
      if (h != 0) place(bigger, h);
    }
    slots_.swap(bigger);
  }

  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// The writes of one batch. Each key (a schedule's, a TIPLOC's code, an association's six that a
// delete carries) appears in it once.
struct Batch {
  std::deque<database::Document> Services, Tiplocs, Associations;
  std::vector<database::DeleteQuery> Deletes;   // Delete records
  std::vector<database::DeleteQuery> Replaces;  // keys a Create replaces
  std::vector<std::string> TiplocCodes;         // TIPLOCs to remove before the inserts
  std::vector<database::Association> AssociationDeletes, AssociationReplaces;
  // add flushes before a key could come twice here, because flush does not keep the records'
  // order.
  std::unordered_set<std::string> Keys;
  size_t Records = 0;

  void clear() {
    Services.clear();
    Tiplocs.clear();
    Associations.clear();
    Deletes.clear();
    Replaces.clear();
    TiplocCodes.clear();
    AssociationDeletes.clear();
    AssociationReplaces.clear();
    Keys.clear();
    Records = 0;
  }
};

// What an association record touches, for the batch: the six keys a delete carries, so that a
// Delete and a Create it may reach never share a batch.
std::string associationTouches(const database::Association& a) {
  std::string key = "\036ASSOC ";
  for (const std::string* part :
       {&a.MainTrainUid, &a.AssocTrainUid, &a.Location, &a.BaseLocationSuffix, &a.StpIndicator}) {
    key += *part;
    key += '\x1f';
  }
  key += std::to_string(a.StartDate.UnixMillis());
  return key;
}

// A new ObjectId under "_id", then the record's keys, then its generation's.
template <class Record, class Append>
void appendCifDocument(bson_t* doc, const Record& r, Append append, const bson_oid_t& generation,
                       int32_t batch) {
  bson_oid_t id;
  bson_oid_init(&id, nullptr);
  BSON_APPEND_OID(doc, "_id", &id);
  append(doc, r);
  AppendCifGeneration(doc, generation, batch);
}

class Importer {
 public:
  Importer(std::string path, const CifImportOptions& o, CifLines lines)
      : path_(std::move(path)), o_(o), lines_(std::move(lines)) {}

  dyb::Result<CifImportResult> run();

 private:
  dyb::Result<CifHeader> readHeader();
  dyb::Result<> sweepLeftovers(const std::vector<CifImportRecord>& records, CifFileType type,
                               CifSwept* gone);
  dyb::Result<bool> sequenceAllows(const CifHeader& h);
  dyb::Result<> begin(const CifHeader& h);
  dyb::Result<> readRecords();
  dyb::Result<> add(CifRecord& rec);
  bool seenBefore(const std::string& key);
  dyb::Result<> nextGroup();
  dyb::Result<> flush();
  dyb::Result<> fullFileGaveEnough() const;
  dyb::Result<> commit();
  void skip(const CifLine& line, const std::string& why);
  void progress(bool force);
  dyb::Result<> fail(std::string why);

  bool full() const { return record_.Full; }

  std::string path_;
  const CifImportOptions& o_;
  CifLines lines_;
  CifReader reader_;
  CifRecord rec_;
  CifImportRecord record_;
  bool sweepOutside_ = false;  // CIF data of an earlier version is stored: it goes at the commit
  int64_t inGroup_ = 0;        // documents in the current sweep group
  // A full file's keys so far, hashed: a hit is looked at in the database, so a collision only
  // costs a statement.
  KeyHashes seen_;
  int64_t schedules_ = 0;  // schedule records read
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

// Sweeps every generation but the current one (and, for a full file, its own): what an earlier
// full import that never finished added, and what a complete one replaced but could not remove
// yet. Marks their records swept; an unfinished one is then rolled back.
dyb::Result<> Importer::sweepLeftovers(const std::vector<CifImportRecord>& records,
                                       CifFileType type, CifSwept* gone) {
  const CifWritePlan plan = PlanCifWrites(records, type, record_.Id);
  for (const CifSweepStep& step : plan.Sweeps) {
    const CifImportRecord* unfinished = nullptr;
    for (size_t i : step.Records) {
      if (records[i].Outcome != kCifComplete && unfinished == nullptr) unfinished = &records[i];
    }
    dyb::Result<CifSwept> n = SweepCifGeneration(step, noStop, o_.Connections);
    if (!n) return dyb::Fail(n.Error());
    if (!noStop()) return dyb::Fail(CifStopText(CifStopRequested()));
    gone->Schedules += n->Schedules;
    gone->Associations += n->Associations;
    // The schedules' lines keep their words (alerts read them); the associations have their own.
    if (unfinished) {
      Msg.Info("Removed what the unfinished full import of ", unfinished->File,
               " had added: ", n->Schedules, " schedules");
    } else {
      Msg.Info("Removed the CIF schedules of the generation replaced: ", n->Schedules,
               " schedules");
    }
    if (n->Associations > 0) Msg.Info("Removed with them: ", n->Associations, " associations");
    for (size_t i : step.Records) {
      CifImportRecord r = records[i];
      r.Swept = true;
      if (r.Outcome == kCifRunning || r.Outcome == kCifFailed) {
        r.Outcome = kCifRolledBack;
        if (r.Error.empty()) r.Error = "it did not finish";
      }
      if (r.FinishedMillis == 0) r.FinishedMillis = nowMillis();
      if (dyb::Result<> saved = SaveCifImport(r); !saved) return saved;
    }
  }
  return {};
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

// Records the import as running, in the generation the plan gives, after the leftovers of
// earlier runs are gone.
dyb::Result<> Importer::begin(const CifHeader& h) {
  bson_oid_init(&record_.Id, nullptr);
  record_.Full = h.Full;
  const CifFileType type = h.Full ? CifFileType::Full : CifFileType::Update;
  dyb::Result<std::vector<CifImportRecord>> records = ListCifImports();
  if (!records) return dyb::Fail("cannot read the record of imports: " + records.Error());
  CifSwept gone;
  if (dyb::Result<> swept = sweepLeftovers(*records, type, &gone); !swept) {
    return dyb::Fail("cannot remove what an unfinished full import added: " + swept.Error());
  }
  const CifWritePlan plan = PlanCifWrites(*records, type, record_.Id);
  // CIF data of an earlier version can be stored only until a full import has completed and
  // removed it; looking for it later would cost FerretDB a read of every CIF schedule. A commit
  // whose sweeps did not finish says so in its record, and the next full import looks again.
  const auto complete = std::find_if(records->rbegin(), records->rend(), [](const auto& r) {
    return r.Outcome == kCifComplete && r.Full;
  });
  const bool clean =
      complete != records->rend() && HasCifGeneration(*complete) && complete->Error.empty();
  if (h.Full && !clean) {
    dyb::Result<bool> any = AnyCifOutsideGenerations();
    if (!any) return dyb::Fail("cannot read the timetable: " + any.Error());
    sweepOutside_ = *any;
  }
  record_.Generation = plan.Generation;
  record_.BatchFrom = plan.FirstBatch;
  record_.BatchTo = plan.FirstBatch + 1;  // recorded before any document is in it
  record_.File = path_;
  record_.Sequence = h.Sequence;
  record_.HeaderTimeMillis = h.Timestamp * 1000;
  record_.StartedMillis = nowMillis();
  record_.Outcome = kCifRunning;
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    return dyb::Fail("cannot record the import: " + saved.Error());
  }
  return {};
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

bool Importer::seenBefore(const std::string& key) {
  return !seen_.Insert(std::hash<std::string>{}(key));
}

// The next documents go in a new sweep group, recorded before the first of them is written.
dyb::Result<> Importer::nextGroup() {
  if (dyb::Result<> done = flush(); !done) return done;
  inGroup_ = 0;
  ++record_.BatchTo;
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    return dyb::Fail("cannot record the import: " + saved.Error());
  }
  return {};
}

dyb::Result<> Importer::add(CifRecord& rec) {
  const bool schedule = rec.Kind == CifKind::Schedule;
  const bool association = rec.Kind == CifKind::Association;
  const char* what = schedule ? "schedule" : association ? "association" : "TIPLOC";
  const std::string named = schedule      ? CifKeyText(rec.Schedule)
                            : association ? CifKeyText(rec.Association)
                                          : rec.Tiploc.TiplocCode;
  // The key a full file gives once, and what the record touches in a batch.
  std::string key = schedule ? named : (association ? "\036ASSOC " : "\036TIPLOC ") + named;
  std::string touches = association ? associationTouches(rec.Association) : key;
  // A second record for a key in this batch waits until the first one is written.
  if (batch_.Keys.contains(touches)) {
    if (dyb::Result<> done = flush(); !done) return done;
  }
  if (rec.Action == CifAction::Create && inGroup_ >= o_.SweepGroup) {
    if (dyb::Result<> done = nextGroup(); !done) return done;
  }
  // A full file writes what it does not hold yet: a key it gave before replaces that document.
  const bool repeated = full() && rec.Action == CifAction::Create && seenBefore(key);
  if (repeated) {
    Msg.Warn("CIF line ", lineNumber_, " gives ", what, " ", named,
             " again: the later line replaces the earlier");
  }
  ++batch_.Records;
  if (association) {
    ++record_.Counts.Associations;
    database::Association& a = rec.Association;
    if (rec.Action == CifAction::Delete) {
      batch_.AssociationDeletes.push_back(std::move(a));
    } else {
      appendCifDocument(batch_.Associations.emplace_back().get(), a, database::AppendAssociation,
                        record_.Generation, record_.BatchTo - 1);
      ++inGroup_;
      if (!full() || repeated) batch_.AssociationReplaces.push_back(std::move(a));
    }
  } else if (schedule) {
    ++schedules_;
    database::Service& s = rec.Schedule;
    database::DeleteQuery k{s.TrainUid, s.ScheduleStartDate, s.StpIndicator};
    if (rec.Action == CifAction::Delete) {
      batch_.Deletes.push_back(std::move(k));
    } else {
      if (!full() || repeated) batch_.Replaces.push_back(std::move(k));
      appendCifDocument(batch_.Services.emplace_back().get(), s, database::AppendService,
                        record_.Generation, record_.BatchTo - 1);
      ++inGroup_;
    }
  } else {
    ++record_.Counts.Tiplocs;
    if (rec.Action == CifAction::Delete || !full() || repeated) {
      batch_.TiplocCodes.push_back(rec.Tiploc.TiplocCode);
    }
    if (rec.Action == CifAction::Create) {
      appendCifDocument(batch_.Tiplocs.emplace_back().get(), rec.Tiploc, database::AppendTiploc,
                        record_.Generation, record_.BatchTo - 1);
      ++inGroup_;
    }
  }
  batch_.Keys.insert(std::move(touches));
  if (batch_.Records >= (full() ? o_.BatchSize : o_.UpdateBatchSize)) return flush();
  return {};
}

dyb::Result<> Importer::flush() {
  if (batch_.Records == 0) return {};
  if (CifStopCause stop = CifStopRequested(); stop != CifStopCause::None) {
    return dyb::Fail(CifStopText(stop));
  }
  // A full file's deletes and repeats reach only what it wrote itself: the earlier generation
  // goes as a whole once the file is complete, and must stay whole until then.
  const bson_oid_t* onlyIn = full() ? &record_.Generation : nullptr;
  CifCounts& c = record_.Counts;
  dyb::Result<int64_t> deleted = DeleteCifServices(batch_.Deletes, onlyIn, o_.Connections);
  if (!deleted) return dyb::Fail("cannot delete schedules: " + deleted.Error());
  c.Deleted += *deleted;
  dyb::Result<int64_t> replaced = DeleteCifServices(batch_.Replaces, onlyIn, o_.Connections);
  if (!replaced) return dyb::Fail("cannot replace schedules: " + replaced.Error());
  if (dyb::Result<> in = InsertDocuments(kTimetableCollection, batch_.Services); !in) {
    return dyb::Fail("cannot insert schedules: " + in.Error());
  }
  const auto inserted = static_cast<int64_t>(batch_.Services.size());
  const int64_t again = std::min(*replaced, inserted);
  // A full file's repeats replace its own documents: its Replaced counts the earlier ones it
  // sweeps at the end.
  if (!full()) c.Replaced += again;
  c.Created += inserted - again;
  written_ += inserted;
  if (dyb::Result<int64_t> t = DeleteTiplocs(batch_.TiplocCodes, onlyIn); !t) {
    return dyb::Fail("cannot delete TIPLOCs: " + t.Error());
  }
  if (dyb::Result<> in = InsertDocuments(kTiplocsCollection, batch_.Tiplocs); !in) {
    return dyb::Fail("cannot insert TIPLOCs: " + in.Error());
  }
  dyb::Result<int64_t> gone =
      DeleteAssociations(batch_.AssociationDeletes, database::AssociationMatch::AsDeleteCarries,
                         onlyIn, o_.Connections);
  if (!gone) return dyb::Fail("cannot delete associations: " + gone.Error());
  c.AssociationsDeleted += *gone;
  dyb::Result<int64_t> overwritten = DeleteAssociations(
      batch_.AssociationReplaces, database::AssociationMatch::WholeKey, onlyIn, o_.Connections);
  if (!overwritten) return dyb::Fail("cannot replace associations: " + overwritten.Error());
  if (dyb::Result<> in = InsertDocuments(kAssociationsCollection, batch_.Associations); !in) {
    return dyb::Fail("cannot insert associations: " + in.Error());
  }
  const auto added = static_cast<int64_t>(batch_.Associations.size());
  const int64_t assocAgain = std::min(*overwritten, added);
  if (!full()) c.AssociationsReplaced += assocAgain;
  c.AssociationsCreated += added - assocAgain;
  batch_.clear();
  if (o_.AfterBatch) o_.AfterBatch(c);
  return {};
}

void Importer::progress(bool force) {
  const Clock::time_point now = Clock::now();
  ShowCifProgress({.Work = CifProgressWork::Import,
                   .Bytes = lines_.BytesRead(),
                   .Size = lines_.FileSize(),
                   .Schedules = written_,
                   .Elapsed = now - started_});
  if (!force && now < nextProgress_) return;
  nextProgress_ = now + o_.ProgressEvery;
  const double secs = std::chrono::duration<double>(now - started_).count();
  const auto rate = static_cast<int64_t>(secs > 0 ? static_cast<double>(written_) / secs : 0);
  Msg.Info("CIF import: ", lineNumber_, " lines read, ", written_, " schedules written, ", rate,
           " schedules/s, ", lines_.BytesRead() >> 20, " MiB of ", lines_.FileSize() >> 20,
           " MiB read");
}

dyb::Result<> Importer::readRecords() {
  CifLine line;
  for (;;) {
    dyb::Result<bool> more = lines_.Next(line);
    if (!more) return dyb::Fail(more.Error());
    if (!*more) return {};
    lineNumber_ = line.Number;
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
      case CifKind::Tiploc:
      case CifKind::Association:
      case CifKind::Schedule:
        if (dyb::Result<> done = add(rec_); !done) return done;
        break;
    }
  }
}

// A full file replaces the whole timetable: one that gives no schedule, or whose schedule lines
// could mostly not be read, would leave it empty or gutted, so it is refused.
dyb::Result<> Importer::fullFileGaveEnough() const {
  if (!full()) return {};
  const int64_t skipped = record_.Counts.Skipped;
  if (written_ == 0) {
    return dyb::Fail("the full file gives no schedule (" + std::to_string(skipped) +
                     " lines skipped): the timetable is left as it was");
  }
  const auto lines = static_cast<double>(schedules_ + skipped);
  if (static_cast<double>(skipped) > o_.MaxSkippedShare * lines) {
    return dyb::Fail(std::to_string(skipped) + " of its " + std::to_string(schedules_ + skipped) +
                     " schedule lines could not be read, more than " +
                     std::to_string(o_.MaxSkippedShare * 100).substr(0, 4) +
                     "%: the timetable is left as it was");
  }
  return {};
}

// The import is complete: its generation is now the current one, and the one it replaces goes.
dyb::Result<> Importer::commit() {
  record_.Outcome = kCifComplete;
  record_.FinishedMillis = nowMillis();
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    return dyb::Fail("imported, but the record of the import could not be written: " +
                     saved.Error());
  }
  if (!full()) return {};
  dyb::Result<std::vector<CifImportRecord>> records = ListCifImports();
  if (!records) return dyb::Fail(records.Error());
  CifSwept gone;
  dyb::Result<> swept = sweepLeftovers(*records, CifFileType::Full, &gone);
  if (swept && sweepOutside_) {
    dyb::Result<int64_t> n = SweepCifOutsideGenerations();
    if (n) gone.Schedules += *n;
    if (!n) swept = dyb::Fail(n.Error());
  }
  record_.Counts.Replaced = gone.Schedules;
  record_.Counts.AssociationsReplaced = gone.Associations;
  if (!swept) {
    // Complete all the same: the next run goes on with the sweep.
    swept = dyb::Fail("cannot remove the earlier CIF schedules: " + swept.Error() +
                      "; the import is complete, and the next run goes on removing them");
    record_.Error = swept.Error();
  }
  if (dyb::Result<> saved = SaveCifImport(record_); !saved) {
    return dyb::Fail("imported, but the record of the import could not be written: " +
                     saved.Error());
  }
  return swept;
}

dyb::Result<CifImportResult> Importer::run() {
  dyb::Result<CifHeader> header = readHeader();
  if (!header) return dyb::Fail(header.Error());
  const CifHeader h = *header;
  const std::string what = std::string(h.Full ? "full" : "update") + " file " + path_ +
                           ", sequence " + std::to_string(h.Sequence);

  dyb::Result<bool> allowed = sequenceAllows(h);
  if (!allowed) return dyb::Fail(allowed.Error());
  CifImportResult result;
  if (!*allowed) {
    result.Outcome = CifImportOutcome::AlreadyApplied;
    return result;
  }
  if (dyb::Result<> begun = begin(h); !begun) return dyb::Fail(begun.Error());
  Msg.Info("CIF import of ", what, " started");
  EnsureTimetableIndex("");
  EnsureCifIndexes();

  dyb::Result<> done = readRecords();
  if (done) done = flush();
  if (done && !sawEnd_) done = dyb::Fail("the file ends without its EOF line: it is incomplete");
  if (done) done = fullFileGaveEnough();
  if (!done) return dyb::Fail(fail(done.Error()).Error());
  if (dyb::Result<> committed = commit(); !committed) {
    Msg.Error("CIF import of ", path_, " complete, but: ", committed.Error());
    return dyb::Fail(committed.Error());
  }

  progress(true);
  const CifCounts& c = record_.Counts;
  const double secs = std::chrono::duration<double>(Clock::now() - started_).count();
  Msg.Info("CIF associations of ", what, ": ", c.AssociationsCreated, " created, ",
           c.AssociationsReplaced, " replaced, ", c.AssociationsDeleted, " deleted");
  Msg.Info("CIF import of ", what, " complete: ", c.Created, " created, ", c.Replaced,
           " replaced, ", c.Deleted, " deleted, ", c.Tiplocs, " TIPLOCs, ", c.Associations,
           " associations, ", c.Skipped, " lines skipped, in ", static_cast<int64_t>(secs * 1000),
           " ms");
  result.Counts = c;
  return result;
}

// Ends a failed or stopped import: a full file takes back what it wrote, and the record says
// how it ended.
dyb::Result<> Importer::fail(std::string why) {
  const CifStopCause stop = CifStopRequested();
  Msg.Error("CIF import of ", path_, " failed: ", why);
  record_.Outcome = stop == CifStopCause::None ? kCifFailed : kCifStopped;
  if (full()) {
    const CifSweepStep own{record_.Generation, record_.BatchTo, {}};
    dyb::Result<CifSwept> gone = SweepCifGeneration(own, always, o_.Connections);
    if (gone) {
      record_.Swept = true;
      if (stop == CifStopCause::None) record_.Outcome = kCifRolledBack;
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
  dyb::Result<CifLines> lines = CifLines::Open(path);
  if (!lines) return dyb::Fail(lines.Error());
  Importer importer(options.Source.empty() ? path : options.Source, options,
                    std::move(lines).Value());
  dyb::Result<CifImportResult> done = importer.run();
  EndCifProgress();
  return done;
}
