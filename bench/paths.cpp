/*
 * Drives the benchmark's streams along two routes: the relay engine's endpoints, and a poll-based
 * forwarder that copies datagrams between loopback sockets. RelayPath opens endpoints two at a
 * time through a PortCursor. It makes each endpoint the other's sender and aims each at the
 * opposite far end, and can set up SRTP on the first side. An EngineWorker must be alive while
 * endpoints exist, since it drains the engine's two event queues. BarePath binds four sockets per
 * call and splits them into groups of kSocketsPerThread, running one forwarding thread per group
 * until close sets stop_ and joins them.
 */
#include "paths.h"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "RTPex.h"
#include "SRTPInfo.h"

namespace bench {

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // If the affinity mask cannot be read, this falls back to the machine's count, which the
  // standard allows to be 0.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return static_cast<int>(std::thread::hardware_concurrency());
  }
  return CPU_COUNT(&set);
}

namespace {

// serve returns when it takes an event of this type, so the destructor posts one to each queue.
const int kStopEvent = 9999;
const char kLoopback[] = "127.0.0.1";

void setTarget(RTPex* ep, int port) {
  std::string ip = kLoopback;
  ep->setTarget(ip, port, 0, false);
}

}  // namespace

// ---- engine worker ------------------------------------------------------------------

EngineWorker::EngineWorker() : gc_([this] { serve(0); }), events_([this] { serve(1); }) {}

// Each serve loop ends only on kStopEvent, so both stops must be posted before either join, or the
// join would block for good.
EngineWorker::~EngineWorker() {
  RTPex::evQ[0]->post(kStopEvent, 0, static_cast<void*>(nullptr));
  RTPex::evQ[1]->post(kStopEvent, 0, static_cast<void*>(nullptr));
  gc_.join();
  events_.join();
}

// Queue 0 acts only on delete retries, and queue 1 releases the pin each event holds; every other
// event is taken and dropped.
void EngineWorker::serve(int queue) {
  for (;;) {
    EventObj ev = RTPex::evQ[queue]->waitForEvent();
    if (ev.type == kStopEvent) return;
    RTPex* ep = static_cast<RTPex*>(ev.data);
    if (queue == 0 && ev.type == RTPex::EV_DELETE_RETRY) {
      RTPex::handleDeleteRetry(RTPex::evQ[0], ep);
    } else if (queue == 1 && ep != nullptr) {
      RTPex::unpin(ep);  // an event carries a pin
    }
  }
}

// ---- relay ------------------------------------------------------------------------

void RelayPath::setUpEngine(const std::string& logPath) {
  InitTrace(logPath);
  RTPex::initEngine();
  srtp_init();
}

// The id's low 32 bits hold the port that was opened, as ports() reads them. On failure the cursor
// stays put, so the next call searches from the same place.
int64_t PortCursor::open(int64_t sid) {
  int64_t id = RTPex::newInstance(sid, 0, min_, max_, next_, 0, 0, "bench", 512, 512, 0, 0, 0,
                                  kLoopback, 0);
  if (id == 0) return 0;
  // Steps past the port just opened and the one after it; for example, 47000 moves the cursor to
  // 47002.
  next_ = static_cast<int>(id & 0xFFFFFFFF) + 2;
  // Wraps once the cursor passes max_ - 1; with 47000..52999, an open at 52998 gives 53000, which
  // wraps to 47000.
  if (next_ > max_ - 1) next_ = min_;
  return id;
}

// Returns false if either endpoint can no longer be found. With far ends, each endpoint sends to
// the opposite far end, and each far end sends to its own endpoint's local port.
bool RelayPath::pair(int64_t idA, int64_t idB, FarEnd* farA, FarEnd* farB, bool srtp) {
  RTPexPin a = RTPexPin::find(idA);
  RTPexPin b = RTPexPin::find(idB);
  if (!a || !b) return false;
  // Without far ends (churn) both point at the discard port.
  setTarget(a.get(), farB != nullptr ? portOf(farB->fd) : 9);
  setTarget(b.get(), farA != nullptr ? portOf(farA->fd) : 9);
  a->setSender(b.get());
  b->setSender(a.get());
  if (farA != nullptr) farA->to = loopbackAddr(a->localPort);
  if (farB != nullptr) farB->to = loopbackAddr(b->localPort);
  if (!srtp) return true;

  // farA speaks SRTP: the relay removes it towards farB and adds it back.
  unsigned char sendKey[SRTPInfo::KEY_LEN];
  // createCryptoToSend writes a's outbound key into sendKey. farA unprotects with that key, while
  // a freshly drawn key is both b's receive key and farA's protect key.
  a->createCryptoToSend(0, sendKey);
  unsigned char farKey[SRTPInfo::KEY_LEN];
  SRTPInfo::drawKey(farKey);
  b->createCryptoToRecv(0, reinterpret_cast<signed char*>(farKey), sizeof(farKey));
  RTPex::startSrtp(a.get(), b.get());
  farA->unprotect = makeSrtp(sendKey, false);
  farA->protect = makeSrtp(farKey, true);
  // Succeeds only when a's srtpMode reads 2 after startSrtp and both of farA's contexts were made.
  return a->srtpMode.load() == 2 && farA->unprotect != nullptr && farA->protect != nullptr;
}

// Ends are taken two at a time with sids i+1 and i+2; an odd last end is left out.
bool RelayPath::open(const std::vector<FarEnd*>& ends, bool srtp) {
  for (size_t i = 0; i + 1 < ends.size(); i += 2) {
    int64_t idA = ports_.open(static_cast<int64_t>(i + 1));
    int64_t idB = ports_.open(static_cast<int64_t>(i + 2));
    // Ids are recorded before pairing is checked, so a later close() deletes endpoints of a
    // half-opened call too.
    if (idA != 0) ids_.push_back(idA);
    if (idB != 0) ids_.push_back(idB);
    if (idA == 0 || idB == 0 || !pair(idA, idB, ends[i], ends[i + 1], srtp)) return false;
  }
  return true;
}

std::vector<int> RelayPath::ports() const {
  std::vector<int> out;
  // Keeps the low 32 bits, which hold the port that PortCursor::open opened.
  for (int64_t id : ids_) out.push_back(static_cast<int>(id & 0xffffffff));
  return out;
}

void RelayPath::close() {
  for (int64_t id : ids_) RTPex::closeAndDelete(id);
  // Clearing the list keeps the destructor's close() from deleting the same endpoints again.
  ids_.clear();
}

// Uses the caller's cursor, not ports_, so churn endpoints draw on their own port range. Both
// endpoints are closed whether or not pairing worked.
bool RelayPath::churnOnce(PortCursor* ports) {
  int64_t idA = ports->open(900001);
  // B is tried only when A opened, so a failure opens at most one endpoint.
  int64_t idB = idA != 0 ? ports->open(900002) : 0;
  bool ok = idA != 0 && idB != 0 && pair(idA, idB, nullptr, nullptr, false);
  if (idA != 0) RTPex::closeAndDelete(idA);
  if (idB != 0) RTPex::closeAndDelete(idB);
  return ok;
}

// ---- bare forwarder ------------------------------------------------------------

bool BarePath::open(const std::vector<FarEnd*>& ends, bool srtp) {
  if (srtp) return false;  // it forwards only
  std::vector<Socket> all;
  bool ok = true;
  for (size_t i = 0; i + 1 < ends.size(); i += 2) {
    // If any bind fails, open returns false, but the calls are still built and the threads still
    // started; close skips negative fds.
    int fds[4];
    for (int& fd : fds) {
      fd = bindLoopback(0);
      ok = ok && fd >= 0;
    }
    // A's RTP socket, A's RTCP socket, B's RTP socket, B's RTCP socket.
    all.push_back(Socket{fds[0], fds[2], loopbackAddr(portOf(ends[i + 1]->fd))});
    all.push_back(Socket{fds[1], -1, loopbackAddr(0)});
    all.push_back(Socket{fds[2], fds[0], loopbackAddr(portOf(ends[i]->fd))});
    all.push_back(Socket{fds[3], -1, loopbackAddr(0)});
    // Each far end sends to its own side's RTP socket.
    ends[i]->to = loopbackAddr(portOf(fds[0]));
    ends[i + 1]->to = loopbackAddr(portOf(fds[2]));
  }
  stop_ = false;
  // Splits the sockets into groups of kSocketsPerThread; 64 calls make 256 sockets, which gives 4
  // groups and 4 threads.
  for (size_t at = 0; at < all.size(); at += kSocketsPerThread) {
    size_t end = std::min(all.size(), at + kSocketsPerThread);
    // Each group lives on the heap, so the pointer a thread holds stays valid while groups_ grows.
    groups_.emplace_back(new std::vector<Socket>(all.begin() + at, all.begin() + end));
  }
  for (auto& g : groups_) threads_.emplace_back([this, p = g.get()] { forward(p); });
  return ok;
}

// A 200 ms poll timeout means a set stop_ is seen within about that long even when no traffic
// arrives. Datagrams longer than buf are cut short.
void BarePath::forward(const std::vector<Socket>* group) {
  std::vector<pollfd> fds;
  for (const Socket& s : *group) fds.push_back(pollfd{s.fd, POLLIN, 0});
  char buf[2048];
  while (!stop_.load(std::memory_order_relaxed)) {
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const Socket& s = (*group)[i];
      sockaddr_storage from;
      socklen_t fromLen = sizeof(from);
      ssize_t n = ::recvfrom(s.fd, buf, sizeof(buf), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
      // RTCP sockets (partner -1) are read so their queues drain, but nothing is forwarded.
      if (n > 0 && s.partner >= 0) {
        ::sendto(s.partner, buf, static_cast<size_t>(n), 0,
                 reinterpret_cast<const sockaddr*>(&s.dest), sizeof(s.dest));
      }
    }
  }
}

void BarePath::close() {
  // Threads are joined before any socket closes, so no thread polls or sends on a closed fd.
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  // Sockets are reached through groups_, so every socket a call bound is closed here, RTCP ones
  // included.
  for (auto& g : groups_) {
    for (const Socket& s : *g) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  groups_.clear();
}

}  // namespace bench
