#include "jux_utils/package_utils/database/listed_line_scan.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "jux_utils/package_utils/database/files_list_reader.h"

namespace jux {

namespace {

constexpr size_t kMostThreads = 8;
constexpr size_t kRecordsPerThread = 64;
constexpr size_t kMostRecordsPerStretch = 16;
// How many stretches the readers may hold ready ahead of the visitor, per
// thread: enough that none waits on a slow one, few enough that what they
// hold stays small.
constexpr size_t kStretchesAheadPerThread = 4;

size_t coresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
    return static_cast<size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t threadsFor(size_t records) {
  const size_t wanted = (records + kRecordsPerThread - 1) / kRecordsPerThread;
  return std::clamp<size_t>(wanted, 1, std::min(kMostThreads, coresAvailable()));
}

// The lines of one stretch of records that passed the test, copied one
// after another into one text.
struct PassedLines {
  struct Line {
    size_t record;  // index into the scanned records
    size_t end;     // where the line ends in text
  };
  std::string text;
  std::vector<Line> lines;

  void add(size_t record, std::string_view line) {
    text.append(line);
    lines.push_back({record, text.size()});
  }
  void clear() {
    text.clear();
    lines.clear();
  }
};

// The records of a scan, cut into stretches that the threads claim one at a
// time, in order. A reader claims a stretch only while fewer than window
// stretches wait for the visitor; the visitor takes them in order.
class Stretches {
 public:
  enum class State { Unclaimed, Reading, Ready, Failed };

  Stretches(size_t records, size_t threads) : records_(records) {
    perStretch_ = std::clamp<size_t>(records / (threads * kStretchesAheadPerThread), 1,
                                     kMostRecordsPerStretch);
    count_ = (records + perStretch_ - 1) / perStretch_;
    slots_.resize(std::min(count_, threads * kStretchesAheadPerThread));
  }

  size_t count() const { return count_; }
  size_t firstRecord(size_t stretch) const { return stretch * perStretch_; }
  size_t endRecord(size_t stretch) const { return std::min(records_, (stretch + 1) * perStretch_); }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

  // A reader's next stretch; nullopt once there is none left or the scan
  // stopped.
  std::optional<size_t> claim() {
    std::unique_lock lock(mutex_);
    changed_.wait(
        lock, [this] { return stopped() || next_ >= count_ || next_ < consumed_ + slots_.size(); });
    if (stopped() || next_ >= count_)
      return std::nullopt;
    slotOf(next_).state = State::Reading;
    return next_++;
  }

  // Whether the visitor may read the stretch itself: no reader claimed it.
  bool claimForVisitor(size_t stretch) {
    std::lock_guard lock(mutex_);
    if (next_ != stretch)
      return false;
    ++next_;
    return true;
  }

  // A reader's lines, or its failure to read them.
  void deliver(size_t stretch, PassedLines& lines, bool read) {
    {
      std::lock_guard lock(mutex_);
      Slot& slot = slotOf(stretch);
      std::swap(slot.lines, lines);
      slot.state = read ? State::Ready : State::Failed;
    }
    changed_.notify_all();
  }

  // Waits for a claimed stretch; its lines are swapped into lines. False
  // when its reader failed and the visitor must read it itself.
  bool take(size_t stretch, PassedLines& lines) {
    std::unique_lock lock(mutex_);
    Slot& slot = slotOf(stretch);
    changed_.wait(lock, [&] { return slot.state == State::Ready || slot.state == State::Failed; });
    std::swap(slot.lines, lines);
    return slot.state == State::Ready;
  }

  // The visitor is done with the stretch: its slot is free for another.
  void consumed(size_t stretch) {
    {
      std::lock_guard lock(mutex_);
      slotOf(stretch).state = State::Unclaimed;
      consumed_ = stretch + 1;
    }
    changed_.notify_all();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_.store(true, std::memory_order_relaxed);
    }
    changed_.notify_all();
  }

 private:
  struct Slot {
    State state = State::Unclaimed;
    PassedLines lines;
  };
  Slot& slotOf(size_t stretch) { return slots_[stretch % slots_.size()]; }

  size_t records_;
  size_t perStretch_ = 1;
  size_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  size_t next_ = 0;      // the first stretch nobody claimed
  size_t consumed_ = 0;  // stretches the visitor is done with
  std::atomic<bool> stopped_ = false;
};

// The reading threads; whatever way the scan ends, they are stopped and
// joined before the stretches they work on go.
class Readers {
 public:
  explicit Readers(Stretches& stretches) : stretches_(stretches) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  ~Readers() {
    stretches_.stop();
    for (std::thread& thread : threads_)
      thread.join();
  }

  // Starts up to count threads running body(i), i counting them from 0; one
  // that cannot be started leaves its work to the others.
  template <class Body>
  void start(size_t count, const Body& body) {
    threads_.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      try {
        threads_.emplace_back(body, i);
      } catch (const std::system_error&) {
        return;
      }
    }
  }

 private:
  Stretches& stretches_;
  std::vector<std::thread> threads_;
};

// What every thread of one scan reads, and how.
class ScanWork {
 public:
  ScanWork(int installedDir, const std::vector<const std::string*>& records,
           const NameTailFilter* names)
      : installedDir_(installedDir), records_(records), names_(names) {}

  // Hands each line of the records [first, end) that passes the test to
  // pass(record, line), until pass returns false or the scan stops; false
  // then.
  template <class Pass>
  bool read(size_t first, size_t end, FilesListReader& reader, const ListedLineTest& test,
            const Stretches& stretches, const Pass& pass) const {
    for (size_t record = first; record < end; ++record) {
      if (stretches.stopped())
        return false;
      const std::string& name = *records_[record];
      if (!isValidRecordName(name) || !opensList(record, reader))
        continue;
      // A damaged record owns nothing. Its other entries are looked at once
      // it has a line that matters, so that the scan costs nothing more for
      // the many records that have none.
      bool checked = false;
      while (auto line = nextEntry(reader)) {
        if (!test(*line))
          continue;
        if (!checked) {
          checked = true;
          if (!recordSoundBesideItsList(installedDir_, name)) {
            noteDamaged(record);
            break;
          }
        }
        if (!pass(record, *line))
          return false;
      }
    }
    return true;
  }

  const std::string& name(size_t record) const { return *records_[record]; }

  // The damaged records met, in record order, each once.
  std::vector<std::string> damaged() const {
    std::lock_guard lock(damagedMutex_);
    std::vector<size_t> records = damaged_;
    std::sort(records.begin(), records.end());
    records.erase(std::unique(records.begin(), records.end()), records.end());
    std::vector<std::string> names;
    for (size_t record : records)
      names.push_back(*records_[record]);
    return names;
  }

 private:
  // The next line that may matter, cleaned: the name filter, which any
  // spelling of a name passes, rules most out before they are.
  std::optional<std::string_view> nextEntry(FilesListReader& reader) const {
    if (names_ == nullptr)
      return reader.nextLine();
    while (auto raw = reader.nextRawLine()) {
      if (names_->mayMatch(*raw))
        return reader.entryOf(*raw);
    }
    return std::nullopt;
  }

  // Opens the record's list; a record whose list cannot be its own (a link,
  // a FIFO, a record that is no directory) is noted as damaged.
  bool opensList(size_t record, FilesListReader& reader) const {
    const std::string& name = *records_[record];
    if (reader.openAt(installedDir_, name + "/files"))
      return true;
    using Stop = FilesListReader::Stop;
    const bool damaged =
        reader.stop() == Stop::NotAList ||
        (reader.stop() == Stop::OpenFailed && reader.errorCode() == ENOTDIR) ||
        (reader.stop() == Stop::NoList && !recordSoundBesideItsList(installedDir_, name));
    if (damaged)
      noteDamaged(record);
    return false;
  }

  void noteDamaged(size_t record) const {
    std::lock_guard lock(damagedMutex_);
    damaged_.push_back(record);
  }

  int installedDir_;
  const std::vector<const std::string*>& records_;
  const NameTailFilter* names_;
  mutable std::mutex damagedMutex_;
  mutable std::vector<size_t> damaged_;
};

// A reading thread: claims stretches until none is left. Nothing it does
// may throw out of it; a stretch it fails to read is read by the visitor.
void readStretches(const ScanWork& work, const ListedLineTest& test, Stretches& stretches) {
  std::optional<size_t> stretch;
  try {
    FilesListReader reader;
    PassedLines lines;
    while ((stretch = stretches.claim())) {
      lines.clear();
      work.read(stretches.firstRecord(*stretch), stretches.endRecord(*stretch), reader, test,
                stretches, [&](size_t record, std::string_view line) {
                  lines.add(record, line);
                  return true;
                });
      stretches.deliver(*stretch, lines, true);
      stretch.reset();
    }
  } catch (const std::exception&) {
    if (stretch) {
      PassedLines none;
      stretches.deliver(*stretch, none, false);
    }
  }
}

Status scanRecords(Database& database, const std::vector<const std::string*>& records,
                   const ListedLineTestMaker& makeTest, const ListedLineVisitor& visit,
                   std::vector<std::string>* damaged, const NameTailFilter* names) {
  if (records.empty())
    return {};
  const int installedDir = database.installedDir();
  if (installedDir < 0)
    return {};  // no database, so no lists
  const size_t threads = threadsFor(records.size());
  Stretches stretches(records.size(), threads);
  const ScanWork work(installedDir, records, names);
  // Taken however the scan ends, once every reader has stopped.
  struct DamagedOut {
    const ScanWork& work;
    std::vector<std::string>* out;
    ~DamagedOut() {
      try {
        if (out != nullptr)
          *out = work.damaged();
      } catch (const std::exception&) {
        // No room to name them: the scan itself stands.
      }
    }
  } damagedOut{work, damaged};
  // Every reader's test is made before any thread starts; they outlive the
  // readers.
  std::vector<ListedLineTest> tests;
  tests.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    tests.push_back(makeTest());
  Readers readers(stretches);
  readers.start(threads - 1,
                [&](size_t reader) { readStretches(work, tests[reader + 1], stretches); });

  std::optional<FilesListReader> ownReader;
  PassedLines lines;
  const auto visitNow = [&](size_t record, std::string_view line) {
    return visit(line, work.name(record));
  };
  for (size_t stretch = 0; stretch < stretches.count(); ++stretch) {
    bool goOn = true;
    if (stretches.claimForVisitor(stretch) || !stretches.take(stretch, lines)) {
      if (!ownReader)
        ownReader.emplace();
      goOn = work.read(stretches.firstRecord(stretch), stretches.endRecord(stretch), *ownReader,
                       tests.front(), stretches, visitNow);
    } else {
      size_t begin = 0;
      for (const PassedLines::Line& line : lines.lines) {
        const std::string_view text(lines.text.data() + begin, line.end - begin);
        begin = line.end;
        if (!visitNow(line.record, text)) {
          goOn = false;
          break;
        }
      }
    }
    if (!goOn)
      return {};
    stretches.consumed(stretch);
  }
  return {};
}

}  // namespace

Status scanListedLines(Database& database, const std::vector<std::string>& records,
                       const ListedLineTest& test, const ListedLineVisitor& visit,
                       std::vector<std::string>* damaged) {
  return scanListedLines(
      database, records, [&test]() -> ListedLineTest { return std::cref(test); }, visit, damaged);
}

Status scanListedLines(Database& database, const std::vector<std::string>& records,
                       const ListedLineTestMaker& makeTest, const ListedLineVisitor& visit,
                       std::vector<std::string>* damaged, const NameTailFilter* names) {
  try {
    std::vector<const std::string*> scanned;
    scanned.reserve(records.size());
    for (const std::string& name : records)
      scanned.push_back(&name);
    return scanRecords(database, scanned, makeTest, visit, damaged, names);
  } catch (const std::exception& e) {
    return fail("read files lists in " + database.installedPath() + ": " + e.what());
  }
}

Status scanListedLines(Database& database, const std::string& except, const ListedLineTest& test,
                       const ListedLineVisitor& visit) {
  auto names = database.names();
  if (!names)
    return fail(names.error());
  std::erase(*names, except);
  return scanListedLines(database, *names, test, visit);
}

}  // namespace jux
