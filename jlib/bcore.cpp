#include "bcore.h"

#ifndef _WIN32
#include <sys/time.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// ---- WaitObject ----------------------------------------------------------

#ifdef JLIB_LOCK_ORDER

namespace {

// The locks a thread holds, in the order taken; ranks rise from the first.
struct HeldLocks {
  static const int kMax = 16;
  const WaitObject* lock[kMax];
  const LockRank* rank[kMax];
  int count = 0;
};

thread_local HeldLocks heldLocks;

// Written with stdio alone and flushed: the process ends here, perhaps
// inside a JVM whose streams are not ours.
[[noreturn]] void lockOrderBroken(const char* what, const LockRank& taking, const void* lock,
                                  const LockRank& held, const void* heldLock) {
  std::fprintf(stderr, "lock order: %s: %s (%p, rank %d) while holding %s (%p, rank %d)\n", what,
               taking.name, lock, taking.order, held.name, heldLock, held.order);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void WaitObject::checkBeforeLock() {
  HeldLocks& held = heldLocks;
  if (holder.load(std::memory_order_relaxed) == &held) {
    if (reentry != kReentrant) lockOrderBroken("taken again", rank, this, rank, this);
    return;
  }
  if (held.count == HeldLocks::kMax) {
    const int last = held.count - 1;
    lockOrderBroken("too many locks", rank, this, *held.rank[last], held.lock[last]);
  }
  // The last taken has the greatest rank of those held.
  if (held.count > 0 && held.rank[held.count - 1]->order >= rank.order) {
    const int last = held.count - 1;
    lockOrderBroken("out of order", rank, this, *held.rank[last], held.lock[last]);
  }
  for (int i = 0; i < held.count; i++) {
    const LockRank& other = *held.rank[i];
    if (other.order == rank.apartFrom || other.apartFrom == rank.order) {
      lockOrderBroken("held together", rank, this, other, held.lock[i]);
    }
  }
}

void WaitObject::noteLocked() {
  HeldLocks& held = heldLocks;
  if (holder.load(std::memory_order_relaxed) == &held) {
    depth++;
    return;
  }
  holder.store(&held, std::memory_order_relaxed);
  depth = 1;
  held.lock[held.count] = this;
  held.rank[held.count] = &rank;
  held.count++;
}

void WaitObject::noteUnlocking() {
  HeldLocks& held = heldLocks;
  if (holder.load(std::memory_order_relaxed) != &held) {
    lockOrderBroken("released by a thread that does not hold it", rank, this, rank, this);
  }
  if (--depth > 0) return;
  holder.store(nullptr, std::memory_order_relaxed);
  // Usually the last taken; a scope may end out of turn.
  int at = held.count - 1;
  while (held.lock[at] != this) at--;
  for (int i = at; i + 1 < held.count; i++) {
    held.lock[i] = held.lock[i + 1];
    held.rank[i] = held.rank[i + 1];
  }
  held.count--;
}

// A wait gives the lock up once: held more often, nobody could take it to
// notify. The thread keeps its place in its record; others may take the
// lock meanwhile.
void WaitObject::noteWaiting() {
  if (holder.load(std::memory_order_relaxed) != &heldLocks || depth != 1) {
    lockOrderBroken("waited on without being held once", rank, this, rank, this);
  }
  holder.store(nullptr, std::memory_order_relaxed);
}

// Others that held the lock meanwhile left their own count behind.
void WaitObject::noteWoken() {
  holder.store(&heldLocks, std::memory_order_relaxed);
  depth = 1;
}

#define LOCK_ORDER_CHECK(call) call
#else
#define LOCK_ORDER_CHECK(call) \
  do {                         \
  } while (0)
#endif  // JLIB_LOCK_ORDER

#ifdef _WIN32

WaitObject::WaitObject(LockRank rank, Reentry reentry)
    : rank(rank), reentry(reentry), holder(nullptr), depth(0), event(nullptr), waiters(0) {
  InitializeCriticalSection(&section);
}

WaitObject::~WaitObject() {
  DeleteCriticalSection(&section);
  if (event != nullptr) CloseHandle(event);
}

int WaitObject::lock() {
  LOCK_ORDER_CHECK(checkBeforeLock());
  EnterCriticalSection(&section);
  LOCK_ORDER_CHECK(noteLocked());
  return 0;
}

int WaitObject::unlock() {
  LOCK_ORDER_CHECK(noteUnlocking());
  LeaveCriticalSection(&section);
  return 0;
}

// notify sets the manual-reset event, which wakes every thread waiting then.
int WaitObject::wait(int ms) {
  if (event == nullptr) {
    event = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (event == nullptr) return 0;
  }
  waiters++;
  ResetEvent(event);
  LOCK_ORDER_CHECK(noteWaiting());
  LeaveCriticalSection(&section);
  WaitForSingleObject(event, ms > 0 ? static_cast<DWORD>(ms) : INFINITE);
  EnterCriticalSection(&section);
  LOCK_ORDER_CHECK(noteWoken());
  waiters--;
  return 0;
}

int WaitObject::wait() { return wait(0); }

void WaitObject::notify() {
  if (event != nullptr && waiters > 0) SetEvent(event);
}

void WaitObject::notifyAll() { notify(); }

#else

namespace {

const int kLockSpins = 200;

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The relay's holds are short (an SRTP call, a few fields, a send): a
// contended lock is usually free again within the few microseconds of the
// spin, sooner than a sleep in the kernel and the wake-up that follows.
int spinThenLock(pthread_mutex_t* mutex) {
  for (int i = 0; i < kLockSpins; i++) {
    if (pthread_mutex_trylock(mutex) == 0) return 0;
    spinPause();
  }
  return pthread_mutex_lock(mutex);
}

int condWait(pthread_cond_t* cond, pthread_mutex_t* mutex, int ms) {
  if (ms <= 0) return pthread_cond_wait(cond, mutex);
  // The deadline is taken from the wall clock, as every time-out of the system.
  struct timeval now;
  gettimeofday(&now, nullptr);
  long sec = now.tv_sec + ms / 1000;
  long usec = now.tv_usec + (ms % 1000) * 1000L;
  sec += usec / 1000000;
  usec %= 1000000;
  struct timespec deadline;
  deadline.tv_sec = sec;
  deadline.tv_nsec = usec * 1000;
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

}  // namespace

WaitObject::WaitObject(LockRank rank, Reentry reentry)
    : rank(rank), reentry(reentry), holder(nullptr), depth(0), status(WO_OK) {
  if (pthread_mutexattr_init(&mutexAttr) != 0) {
    status = WO_ERROR_MUTEX_INIT;
    return;
  }
  if (pthread_mutexattr_settype(&mutexAttr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
      pthread_mutex_init(&mutex, &mutexAttr) != 0) {
    pthread_mutexattr_destroy(&mutexAttr);
    status = WO_ERROR_MUTEX_INIT;
    return;
  }
  if (pthread_cond_init(&cond, nullptr) != 0) {
    status = WO_ERROR_COND_INIT;
    pthread_mutex_destroy(&mutex);
    pthread_mutexattr_destroy(&mutexAttr);
  }
}

WaitObject::~WaitObject() {
  if (status != WO_OK) return;
  status = WO_ERROR_UNINIT;
  pthread_cond_destroy(&cond);
  pthread_mutex_destroy(&mutex);
  pthread_mutexattr_destroy(&mutexAttr);
}

int WaitObject::lock() {
  if (status < 0) return status;
  LOCK_ORDER_CHECK(checkBeforeLock());
  int rc = spinThenLock(&mutex);
  if (rc == 0) LOCK_ORDER_CHECK(noteLocked());
  return rc;
}

int WaitObject::unlock() {
  if (status < 0) return status;
  LOCK_ORDER_CHECK(noteUnlocking());
  return pthread_mutex_unlock(&mutex);
}

int WaitObject::wait(int ms) {
  if (status < 0) return status;
  LOCK_ORDER_CHECK(noteWaiting());
  int rc = condWait(&cond, &mutex, ms);
  LOCK_ORDER_CHECK(noteWoken());
  return rc;
}

int WaitObject::wait() {
  if (status < 0) return status;
  return wait(0);
}

void WaitObject::notify() {
  if (status < 0) return;
  pthread_cond_signal(&cond);
}

void WaitObject::notifyAll() {
  if (status < 0) return;
  pthread_cond_broadcast(&cond);
}

#endif  // _WIN32

// ---- clocks --------------------------------------------------------------

#ifdef _WIN32

namespace {

// 100-nanosecond units since 1970-01-01 00:00 UTC.
int64_t fileTimeSinceEpoch() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  return static_cast<int64_t>(t.QuadPart) - 116444736000000000LL;
}

}  // namespace

int64_t TimeUtil::currentTimeMillis() { return fileTimeSinceEpoch() / 10000; }

int64_t TimeUtil::currentTimeNanos() { return fileTimeSinceEpoch(); }

#else

int64_t TimeUtil::currentTimeMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t TimeUtil::currentTimeNanos() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec) * 1000;
}

#endif  // _WIN32

// ---- log file ------------------------------------------------------------

static std::string logfilename;
static std::string logbackupfilename;
std::ofstream logdump;
WaitObject* woLog = nullptr;
int LOG_FILE_SIZE = 2097152;
std::string trace_file_name = "l.txt";

namespace {

// Set once the statics above are about to be destroyed (process exit or
// library unload); from then on no block is written.
std::atomic<bool> logUnloading(false);

// Rotations so far: which file a record's first block went to.
unsigned long rotations GUARDED_BY(woLog) = 0;
// Records of several blocks begun in the current file and not yet done.
int openRecords GUARDED_BY(woLog) = 0;

// Defined after the log's statics, so destroyed before them: waits for the
// block being written and stops every later one, so that no thread still
// writing touches the stream or the names while they go, or stdio while the
// exit clears it.
struct LogUnloadGuard {
  ~LogUnloadGuard() {
    if (woLog == nullptr) {
      logUnloading = true;
      return;
    }
    Synchronized hold(woLog);
    logUnloading = true;
    woLog->notifyAll();  // a rotation waiting gives up now
  }
} logUnloadGuard;

}  // namespace

void InitTrace(const std::string& path) {
  if (woLog == nullptr) woLog = new WaitObject(lockrank::kLog);
  logfilename = path;
  logbackupfilename = path + "_bak";
}

bool logInit() { return !logfilename.empty(); }

const std::string& logFileName() { return logfilename; }
const std::string& logBackupFileName() { return logbackupfilename; }

bool log_open() {
  if (logfilename.empty()) return false;
  logdump.open(logfilename.c_str(), std::ios::out | std::ios::app | std::ios::ate);
  if (logdump.is_open()) {
    logdump.clear();
  } else {
    logdump.setstate(std::ios::failbit);
  }
  return logdump.is_open();
}

void log_filebackup() {
  if (logfilename.empty()) return;
  std::remove(logbackupfilename.c_str());
  std::rename(logfilename.c_str(), logbackupfilename.c_str());
}

const char* getCurrentTime() {
  time_t now = time(nullptr);
  return asctime(localtime(&now));
}

namespace jlog {

namespace {

bool tooLarge() REQUIRES(woLog) {
  return static_cast<long long>(logdump.tellp()) > LOG_FILE_SIZE;
}

// Starts a new file. Records still open in the old one are no longer
// counted: only those that outlasted the wait can be.
bool rotate() REQUIRES(woLog) {
  logdump.close();
  log_filebackup();
  rotations++;
  openRecords = 0;
  woLog->notifyAll();
  return log_open();
}

}  // namespace

// The size is tested at every record's start, also when another record has
// the file open: with many writers one nearly always has.
bool recordReady() {
  const int64_t deadline = TimeUtil::currentTimeMillis() + kRotationWaitMs;
  for (;;) {
    if (logUnloading) return false;
    if (!logdump.is_open() && !log_open()) return false;
    if (!tooLarge()) return true;
    const int64_t left = deadline - TimeUtil::currentTimeMillis();
    if (openRecords == 0 || left <= 0) return rotate();
    woLog->wait(static_cast<int>(left));
  }
}

bool blockReady() {
  if (logUnloading) return false;
  return logdump.is_open() || log_open();
}

void RecordScope::opened() {
  counted = true;
  file = rotations;
  openRecords++;
}

RecordScope::~RecordScope() {
  if (!counted) return;
  Synchronized hold(woLog);
  if (file != rotations) return;  // let go by a rotation
  if (--openRecords == 0) woLog->notifyAll();
}

void endRecord() {
  logdump << std::endl;
  logdump.close();
}

const char* baseName(const char* path) {
#ifdef _WIN32
  return path;  // the full path, as the compiler gives it
#else
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
#endif
}

void timeBlock() {
  if (woLog == nullptr) return;
  Synchronized hold(woLog);
  if (!blockReady()) return;
  logdump << "--- time:" << getCurrentTime();
  endRecord();
}

}  // namespace jlog
