// Core of the base library: the one lock type, its scoped hold, the clocks
// and the process's log file.
#ifndef JLIB_BCORE_H
#define JLIB_BCORE_H

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>

#include "thread_annotations.h"

// Where a lock stands in the process's lock order: a thread that holds
// locks takes only a lock of a greater order (further in), and never one
// of a rank that is apart from a held one's.
struct LockRank {
  int order;
  const char* name;
  int apartFrom = 0;  // the order of the rank never held with this one; 0: none
};

// The lock order of both libraries, outermost first. Locks never held
// together may stand anywhere; the order still puts each in one place.
namespace lockrank {
constexpr LockRank kPortSearch{100, "RTPex::woStaticPortSearch"};
constexpr LockRank kRegistry{200, "RTPex::woStatic"};
constexpr LockRank kDispatcher{300, "dispatcher"};
constexpr LockRank kDispatchThread{400, "receive thread"};
// A leg's: one leg's at a time, and never with the registry's.
constexpr LockRank kLeg{500, "addrLock", kRegistry.order};
constexpr LockRank kSrtp{600, "SRTPInfo::wo"};
constexpr LockRank kLog{700, "woLog"};
constexpr LockRank kEventQueue{800, "event queue"};
// A lock under which no other is taken.
constexpr LockRank kLeaf{900, "leaf"};
}  // namespace lockrank

// A recursive mutex with one condition variable. A failed or destroyed
// object answers every call with its negative status and locks nothing.
// Although the mutex is recursive, no code takes one it holds already: a
// function that needs the lock held says so (REQUIRES, a ...Locked name).
//
// Built with JLIB_LOCK_ORDER (every test build), each object knows its
// holder and each thread the locks it holds, and a lock taken out of rank
// order, or taken again by its holder when it is not re-entrant, aborts
// the process with both locks named. Without it the rank is only stored.
class CAPABILITY("mutex") WaitObject {
 public:
  static constexpr int WO_OK = 0;
  static constexpr int WO_ERROR_MUTEX_INIT = -100;
  static constexpr int WO_ERROR_COND_INIT = -101;
  static constexpr int WO_ERROR_UNINIT = -200;

  // Whether the holder may take the lock again.
  enum Reentry { kNotReentrant, kReentrant };

  explicit WaitObject(LockRank rank = lockrank::kLeaf, Reentry reentry = kNotReentrant);
  ~WaitObject();
  WaitObject(const WaitObject&) = delete;
  WaitObject& operator=(const WaitObject&) = delete;

  int lock() ACQUIRE();
  int unlock() RELEASE();
  // Waits until notified or until ms milliseconds of wall time have passed
  // (ms <= 0: no limit). Returns 0 when woken, ETIMEDOUT at the deadline.
  int wait(int ms) REQUIRES(this);
  int wait() REQUIRES(this);
  void notify();
  // Wakes every thread waiting now.
  void notifyAll();

#ifdef _WIN32
  int getStatus() const { return WO_OK; }
#else
  int getStatus() const { return status; }
#endif

 private:
  // The order check around the platform's calls; empty without
  // JLIB_LOCK_ORDER. Status and holder are tested before the mutex is
  // touched, the records changed while it is held.
  void checkBeforeLock();
  void noteLocked();
  void noteUnlocking();
  void noteWaiting();
  void noteWoken();

  const LockRank rank;
  const Reentry reentry;
  std::atomic<const void*> holder;  // the holding thread's record; null: free
  int depth;                        // the holder's holds, changed by it alone

#ifdef _WIN32
  CRITICAL_SECTION section;
  HANDLE event;  // manual-reset, made by the first wait
  int waiters;   // threads inside a wait
#else
  pthread_mutex_t mutex;
  pthread_mutexattr_t mutexAttr;
  pthread_cond_t cond;
  int status;
#endif
};

// Holds a WaitObject for the length of a scope.
class SCOPED_CAPABILITY Synchronized {
 public:
  explicit Synchronized(WaitObject* wo) ACQUIRE(wo) : wo(wo) { wo->lock(); }
  virtual ~Synchronized() RELEASE() { wo->unlock(); }
  Synchronized(const Synchronized&) = delete;
  Synchronized& operator=(const Synchronized&) = delete;

 private:
  WaitObject* wo;
};

class TimeUtil {
 public:
  static int64_t currentTimeMillis();
  static int64_t currentTimeNanos();
};

// ---- log file ----------------------------------------------------------

extern WaitObject* woLog;
extern std::ofstream logdump GUARDED_BY(woLog);
extern int LOG_FILE_SIZE;
extern std::string trace_file_name;

void InitTrace(const std::string& path);
bool logInit();
bool log_open() REQUIRES(woLog);
void log_filebackup();
const char* getCurrentTime();

// Test-only: the file names set by InitTrace.
const std::string& logFileName();
const std::string& logBackupFileName();

namespace jlog {

// How long a rotation that is due waits for the records of several blocks
// still open in the file. A record that outlasts it (its thread stopped part
// way) is let go: its later blocks go to the new file.
const int kRotationWaitMs = 1000;

// Counts a record of several blocks as open in the file its first block went
// to, from that block until the record is done, also when it is abandoned
// part way. Belongs to the one thread that writes the record.
class RecordScope {
 public:
  RecordScope() = default;
  ~RecordScope() EXCLUDES(woLog);
  RecordScope(const RecordScope&) = delete;
  RecordScope& operator=(const RecordScope&) = delete;

  // Called by the record's first block once it is written.
  void opened() REQUIRES(woLog);

 private:
  bool counted = false;      // the first block was written
  unsigned long file = 0;    // the file it went to (rotations before it)
};

// Makes the file ready for a record's first block: opens it when closed and
// rotates it when it is above LOG_FILE_SIZE, first waiting (releasing woLog,
// at most kRotationWaitMs) until no record of several blocks is open in it.
// While a rotation waits, every other record's start waits too, so the file
// grows past the limit by the open records' later blocks only. False drops
// the block, as it does for every block once the library's statics are being
// destroyed (exit or unload).
bool recordReady() REQUIRES(woLog);
// Opens the log for a later block of a record when it is closed; no size
// test, no rotation.
bool blockReady() REQUIRES(woLog);
// Ends a record: line end, flush, close. Called with woLog held.
void endRecord() REQUIRES(woLog);
// The name of a source file without its directories.
const char* baseName(const char* path);

inline void put() REQUIRES(woLog) {}
template <class T, class... R>
inline void put(const T& first, const R&... rest) REQUIRES(woLog) {
  logdump << first;
  put(rest...);
}

// A record's first block; a record of several blocks (record not null) is
// counted open from here. False when the block was dropped.
template <class... P>
bool firstBlockLocked(RecordScope* record, const P&... pieces) REQUIRES(woLog) {
  if (!recordReady()) return false;
  if (record != nullptr) record->opened();
  put(pieces...);
  return true;
}

// The first block of a record of several blocks.
template <class... P>
void firstBlock(RecordScope* record, const P&... pieces) EXCLUDES(woLog) {
  if (woLog == nullptr) return;  // before InitTrace: the record is skipped
  Synchronized hold(woLog);
  firstBlockLocked(record, pieces...);
}

// A later block, not the last, of a record of several blocks.
template <class... P>
void laterBlock(const P&... pieces) EXCLUDES(woLog) {
  if (woLog == nullptr) return;
  Synchronized hold(woLog);
  if (blockReady()) put(pieces...);
}

// Third block of an exception record: "--- time:", the asctime text, line end.
void timeBlock() EXCLUDES(woLog);

template <class V>
void exceptionRecord(const char* file, int line, const char* place, const V& value) {
  try {
    RecordScope record;
    firstBlock(&record, "Exception. ");
    laterBlock(place, value, "\r\n--- ", baseName(file), "(", line, ")");
    timeBlock();
  } catch (...) {
    // nothing raised while logging leaves the handler
  }
}

}  // namespace jlog

// A plain record, written within a hold of woLog taken by the caller: the
// pieces, then a line end. While a rotation waits (jlog::recordReady) woLog
// is released for that time.
template <class... P>
void logRecordLocked(const P&... pieces) REQUIRES(woLog) {
  if (jlog::firstBlockLocked(nullptr, pieces...)) jlog::endRecord();
}

// The same, under a hold of its own.
template <class... P>
void logRecord(const P&... pieces) EXCLUDES(woLog) {
  if (woLog == nullptr) return;  // before InitTrace: the record is skipped
  Synchronized hold(woLog);
  logRecordLocked(pieces...);
}

// The exception record of a catch-all handler: "Exception. " place value,
// "\r\n--- " file "(" line ")", "--- time:" asctime text, line end.
#define LOG_EXCEPTION(place) jlog::exceptionRecord(__FILE__, __LINE__, (place), "")
#define LOG_EXCEPTION_V(place, value) jlog::exceptionRecord(__FILE__, __LINE__, (place), (value))

#endif  // JLIB_BCORE_H
