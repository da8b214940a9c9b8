// The relay engine: endpoints and their registry, the port-pair search, the
// receive threads, and the datagram roads of the RTP and RTCP ports with the
// learning of where a far end sends from. Start-up, teardown, the event
// worker and the status text are in RTPexStatic.cpp.
#include "RTPex.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <mmsystem.h>
#else
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#endif

#include <srtp2/srtp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "SRTPInfo.h"
#include "jlang.h"
#include "jniutils.h"

// ---- statics ------------------------------------------------------------------

uint32_t ID_SEC = 0;

int RTexDispatcher::maxRunnerInThread = 64;

RTexDispatcher* RTex::dispatcher = nullptr;
long RTex::timeoutSocket = 200;
long RTex::TIMEOUT_RECV = 1;
#ifdef _WIN32
bool RTex::BIND_TO_DEVICE = true;
#else
bool RTex::BIND_TO_DEVICE = false;
#endif

WaitObject* RTPex::woStatic = nullptr;
WaitObject* RTPex::woStaticPortSearch = nullptr;
RTPexMap* RTPex::mapIDObj = nullptr;
std::atomic<int> RTPex::bShutdown(0);
EventQueue* RTPex::evQ[2] = {nullptr, nullptr};

int RTPex::STUN_INTERVAL = 2000;
bool RTPex::SEND_BEHINDNAT = false;
int RTPex::PACKET_SIZE_DTLS = 1500;
#ifdef _WIN32
int RTPex::RECV_BUF_SIZE = 20000;
#else
int RTPex::RECV_BUF_SIZE = -1;
#endif
int RTPex::BLOCK_RTCP = 0;
int RTPex::BLOCK_STUN = 0;
int RTPex::BLOCK_DTLS = 0;
int RTPex::BLOCK_UNKNOWN = 0;
std::map<std::string, std::string> RTPex::smIpIf;
const char* const RTPex::REVISION = "1";

namespace {

const int kMaxSocketsPerThread = SocketSelector::MAX_SOCKETS;
const int64_t kSweepPeriodMs = 200;
const int kIdleWaitMs = 3000;
const int kPauseAfterFailureMs = 80;
// The highest RTP port whose RTCP port P + 1 is still a port.
const int kHighestPairStart = 65534;

bool sameRecord(const InetAddrPort& a, const InetAddrPort& b) {
  return sameSource(a, b) && a.scopeId == b.scopeId;
}

}  // namespace

// ---- legs -------------------------------------------------------------------

RTex::RTex()
    : recvBuf(nullptr),
      recvBufSize(0),
      cntPacket(0),
      initialBufSize(0),
      firstBufRefused(false),
      behindNatEnabled(false),
      pollDesc(NO_SOCKET),
      gotData(0),
      held(false),
      rtcpOnRtpPort(false) {}

RTex::~RTex() {
  delete[] recvBuf;
  recvBuf = nullptr;
  // The records, udpSender (closing the socket), udpReceiver (which only
  // borrows it) and addrLock go with the members.
}

void RTex::received(int64_t now) {}

void RTex::unreceived(int64_t now) {}

void RTex::resetLeg() {
  lastFrom = socketDest = InetAddrPort();
  target = LegTarget();
  learning.reset();
  held = false;
  rtcpOnRtpPort = false;
  cntPacket = 0;
  gotData = 0;
  setSendTo(InetAddrPort());
  aim.invalidate();
  publishParty();  // the target's forms are gone too
}

void RTex::setLearning(bool on) {
  Synchronized hold(&addrLock);
  behindNatEnabled = on;
  // Armed afresh: only what is sent from now on counts. A held leg learns
  // nothing until Java gives it a target again.
  if (on && !held) {
    learning.arm();
  } else {
    learning.stop();
  }
  aimAtFarEnd();
}

void RTex::forgetLearned() {
  Synchronized hold(&addrLock);
  learning.forget();
  aimAtFarEnd();
}

void RTPex::forgetFarEndSources() {
  forgetLearned();
  rtcp.forgetLearned();
}

void RTex::publishParty() {
  RTPex* ep = endpoint();
  if (ep == nullptr) return;
  Synchronized hold(SRTPInfo::wo);
  ep->party.setLeg(ep != this, sendTo, target.v4, target.v6);
}

void RTex::setSendTo(const InetAddrPort& next) {
  if (sameRecord(next, sendTo)) return;
  sendTo = next;
  aim.invalidate();
  publishParty();
}

RTCPex::RTCPex() : owner(nullptr) {}

RTCPex::~RTCPex() {}

// ---- endpoint life ----------------------------------------------------------

RTPex::RTPex()
    : sessionTimeout(0),
      lastRecvTime(0),
      sid(0),
      hostByte(0),
      countedConcurrent(false),
      localPort(0),
      ipv6(0),
      sender(nullptr),
      startTime(0),
      cryptoSend(nullptr),
      cryptoRecv(nullptr),
      stunState(STUN_NONE),
      stunCandidates(nullptr),
      stunCandidateCount(0),
      closing(0),
      referCounter(0),
      requestedBufSize(0),
      refusedBufSize(0),
      payloadType(-1),
      srtpMode(SRTP_PLAIN),
      scopeId(0) {
  rtcp.owner = this;
}

RTPex::~RTPex() {
  delete cryptoSend;
  delete cryptoRecv;
  cryptoSend = nullptr;
  cryptoRecv = nullptr;
  freeStunCandidates();
}

void RTPex::freeStunCandidates() {
  if (stunCandidates != nullptr) {
    // The array is zero-filled when made, so unused slots are null.
    for (int i = 0; i < STUN_CANDIDATE_MAX; i++) delete stunCandidates[i];
    delete[] stunCandidates;
  }
  stunCandidates = nullptr;
  stunCandidateCount = 0;
}

void RTPex::dropCrypto() {
  // Deleted once the hold is released: a context's destructor takes the lock.
  std::unique_ptr<SRTPInfo> send;
  std::unique_ptr<SRTPInfo> recv;
  Synchronized hold(SRTPInfo::wo);
  send.reset(cryptoSend);
  recv.reset(cryptoRecv);
  cryptoSend = nullptr;
  cryptoRecv = nullptr;
}

void RTPex::keepFormerSources(const InetAddrPort* sources) {
  Synchronized hold(SRTPInfo::wo);
  std::copy(sources, sources + SRTPInfo::FORMER_SOURCES, formerSources);
}

void RTPex::initEngine() {
  woStatic = new WaitObject(lockrank::kRegistry);
  SRTPInfo::initStatic();
  woStaticPortSearch = new WaitObject(lockrank::kPortSearch);
  mapIDObj = new RTPexMap();
  evQ[0] = new EventQueue();
  evQ[1] = new EventQueue();
  RTex::dispatcher = new RTexDispatcher();
}

int64_t RTPex::newInstance(int64_t sid, unsigned char hostByte, int portMin, int portMax,
                           int portStart, int tos, int64_t sessionTimeout,
                           const std::string& hostText, int rtpBufSize, int rtcpBufSize,
                           unsigned char behindNat, int16_t ipv6, unsigned char srtpPending,
                           const std::string& bindIp, int scopeId) {
  if (bShutdown.load() != 0) return 0;
  RTPex* ep = new RTPex();
  ep->sid = sid;
  ep->hostByte = hostByte;
  ep->bindIp = bindIp;
  ep->scopeId = scopeId;
  ep->initialBufSize = rtpBufSize;
  ep->rtcp.initialBufSize = rtcpBufSize;
  try {
    ep->initialize(portMin, portMax, portStart, tos, ipv6);
  } catch (...) {
    // Legs that reached a receive thread make the delete wait for it.
    ep->close();
    deleteNowOrLater(ep, 0);
    throw;
  }
  if (ep->localPort == 0) {
    deleteNowOrLater(ep, 0);
    return 0;
  }
  ep->sessionTimeout = sessionTimeout;
  ep->lastRecvTime = 0;
  ep->hostText = hostText;
  for (RTex* leg : {static_cast<RTex*>(ep), static_cast<RTex*>(&ep->rtcp)}) {
    Synchronized hold(&leg->addrLock);
    leg->behindNatEnabled = behindNat != 0;
  }
  ep->srtpMode = srtpPending != 0 ? SRTP_PENDING : SRTP_PLAIN;

  Synchronized hold(woStatic);
  int64_t id = nextId(ep->localPort);
  ep->referCounter = 1;
  (*mapIDObj)[id] = ep;
  return id;
}

int64_t RTPex::nextId(int32_t port) {
  uint64_t seq = ID_SEC++;
  return static_cast<int64_t>((seq << 32) | static_cast<uint32_t>(port));
}

RTPex* RTPex::idToObj(int64_t id) {
  if (woStatic == nullptr) return nullptr;  // before start-up: nothing is registered
  Synchronized hold(woStatic);
  if (bShutdown.load() != 0) return nullptr;
  RTPexMap::iterator it = mapIDObj->find(id);
  if (it == mapIDObj->end()) return nullptr;
  it->second->referCounter++;
  return it->second;
}

void RTPex::pin(RTPex* ep) {
  Synchronized hold(woStatic);
  pinLocked(ep);
}

void RTPex::unpin(RTPex* ep) {
  Synchronized hold(woStatic);
  unpinLocked(ep);
}

void RTPex::pinLocked(RTPex* ep) { ep->referCounter++; }

void RTPex::unpinLocked(RTPex* ep) { ep->referCounter--; }

RTPexPin RTPexPin::take(RTPex* ep) {
  if (ep != nullptr) RTPex::pin(ep);
  return RTPexPin(ep);
}

RTPexPin RTPexPin::takeLocked(RTPex* ep) {
  if (ep != nullptr) RTPex::pinLocked(ep);
  return RTPexPin(ep);
}

void RTPex::setSender(RTPex* other) {
  {
    Synchronized hold(woStatic);
    if (closing != 0) return;
    if (sender != other) {
      if (sender != nullptr) sender->referCounter--;
      other->referCounter++;
      sender = other;
    }
  }
  lastRecvTime = JLangSystem::currentTimeMillis();
}

void RTPex::releaseSender() {
  {
    Synchronized hold(woStatic);
    if (sender != nullptr) sender->referCounter--;
    sender = nullptr;
  }
  lastRecvTime = 0;
  Synchronized hold(SRTPInfo::wo);
  if (countedConcurrent) {
    countedConcurrent = false;
    SRTPInfo::addConcurrent(-1);
  }
}

void RTPex::close() {
  releaseSender();
  RTex::dispatcher->removeRunner(&rtcp);
  RTex::dispatcher->removeRunner(this);
}

bool RTPex::legsStillPolled() { return !isSafeToDelete() || !rtcp.isSafeToDelete(); }

// The legs are tested first: once their threads have moved on, a pin that an
// old pass took (an event posted from it) is seen by the count read after.
int RTPex::prepareDelete() {
  if (legsStillPolled()) return 0;
  return referCounter.load() != 0 ? 0 : 1;
}

std::string RTPex::reasonCannotDelete() {
  std::string text = "sid " + std::to_string(sid.load());
  int pins = referCounter.load();
  if (pins > 0) text += ";referCounter=" + std::to_string(pins);
  if (!isSafeToDelete()) {
    text += ";removeRequestTID==thrd->id(" + std::to_string(removeRequestTID) + ")";
  }
  if (!rtcp.isSafeToDelete()) {
    text += ";rtcp.removeRequestTID==rtcp.thrd->id(" + std::to_string(rtcp.removeRequestTID) + ")";
  }
  return text;
}

void RTPex::deleteNowOrLater(RTPex* ep, int64_t param) {
  if (ep->prepareDelete() == 1) {
    delete ep;
    return;
  }
  evQ[0]->schedule(EV_DELETE_RETRY, param, ep, DELETE_RETRY_FIRST_MS);
}

int RTPex::closeAndDelete(int64_t id) {
  RTPex* ep = nullptr;
  try {
    Synchronized hold(woStatic);
    RTPexMap::iterator it = mapIDObj->find(id);
    if (it == mapIDObj->end()) return 0;
    ep = it->second;
    mapIDObj->erase(it);
    ep->closing = 1;
  } catch (...) {
    LOG_EXCEPTION_V("RTPex::closeAndDelete(", std::to_string(id) + ") 1");
    if (ep == nullptr) return 0;
  }
  try {
    ep->close();
    unpin(ep);  // the registry's pin
    deleteNowOrLater(ep, id);
  } catch (...) {
    LOG_EXCEPTION_V("RTPex::closeAndDelete(", std::to_string(id) + ") 2");
  }
  return 1;
}

void RTPex::handleDeleteRetry(EventQueue* queue, RTPex* ep) {
  if (ep->prepareDelete() == 1) {
    delete ep;
    return;
  }
  if (queue->totalEventCount() % 100 > 97) {
    logRecord("RTPex::workerThread() could not delete RTPex");
    if (woLog != nullptr) {
      // The queue is counted again while its record is written.
      Synchronized hold(woLog);
      logRecordLocked("--- Count:", queue->totalEventCount());
    }
    logRecord("--- Reason:", ep->reasonCannotDelete());
  }
  logRecord("RTPex::workerThread() RTPex could not be deleted ", ep->sid.load());
  queue->schedule(EV_DELETE_RETRY, ep->localPort, ep, DELETE_RETRY_MS);
}

// Takes each leg's address lock in turn (never both): the legs' receive
// threads may be reading their records.
void RTPex::reinit(const RTPexSession& next) {
  // The previous call's far end as it last sent: it may go on until its BYE.
  InetAddrPort former[SRTPInfo::FORMER_SOURCES];
  {
    Synchronized hold(&rtcp.addrLock);
    former[1] = rtcp.lastFrom;
    rtcp.resetLeg();
  }
  {
    Synchronized hold(&addrLock);
    former[0] = lastFrom;
    resetLeg();
    freeStunCandidates();
    stunState = STUN_NONE;
    lastRecvTime = 0;
    startTime = 0;
    payloadType = -1;
    refusedBufSize = 0;
    dropCrypto();
    keepFormerSources(former);
    sid = next.sid;
    hostByte = next.hostByte;
    sessionTimeout = next.sessionTimeout;
    hostText = next.hostText;
    initialBufSize = next.rtpBufSize;
    udpSender.setTOS(next.tos);
    behindNatEnabled = next.behindNat;
    srtpMode = next.srtpPending ? SRTP_PENDING : SRTP_PLAIN;
    bindIp = next.bindIp;
    scopeId = next.scopeId;
  }
  Synchronized hold(&rtcp.addrLock);
  rtcp.initialBufSize = next.rtcpBufSize;
  rtcp.behindNatEnabled = next.behindNat;
  rtcp.udpSender.setTOS(next.tos);
}

// ---- port pair search -------------------------------------------------------

int RTPex::initialize(int portMin, int portMax, int portStart, int tos, short ipv6) {
  this->ipv6 = ipv6;
  int found;
  {
    Synchronized hold(woStaticPortSearch);
    found = bindPort(static_cast<unsigned short>(portMin), static_cast<unsigned short>(portMax),
                     static_cast<unsigned short>(portStart), tos, ipv6, bindIp, scopeId);
  }
  if (found == 0) {
    localPort = 0;
    return 0;
  }
  for (RTex* leg : {static_cast<RTex*>(this), static_cast<RTex*>(&rtcp)}) {
    leg->pollDesc = leg->udpSender.getDesc();
    leg->udpReceiver.setSameSocket(&leg->udpSender);
  }
  if (RECV_BUF_SIZE > 0) udpReceiver.setBufferSize(RECV_BUF_SIZE);
  addLegsOrUndo();
  return localPort != 0 ? 1 : 0;
}

// A leg that no receive thread took would never be read: the endpoint is
// then given up (localPort 0) rather than left half served.
void RTPex::addLegsOrUndo() {
  if (RTex::dispatcher->addRunner(this) != 0 && RTex::dispatcher->addRunner(&rtcp) != 0) return;
  RTex::dispatcher->removeRunner(&rtcp);
  RTex::dispatcher->removeRunner(this);
  logRecord("************************* port open failed: no receive thread, port:", localPort);
  localPort = 0;
}

namespace {

#ifdef _WIN32

void setRecvTimeout(UDPsender* sock, const char* text) {
  DWORD ms = static_cast<DWORD>(RTex::TIMEOUT_RECV);
  if (setsockopt(sock->getDesc(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                 sizeof(ms)) == SOCKET_ERROR) {
    logRecord(text, "err=", WSAGetLastError());
  }
}

#else

void bindToDevice(UDPsender* sock, const std::string& dev, const char* text) {
  if (setsockopt(sock->getDesc(), SOL_SOCKET, SO_BINDTODEVICE, dev.data(),
                 static_cast<socklen_t>(dev.size())) != 0) {
    int err = errno;
    logRecord(text, err);
    logRecord(dev);
  }
}

void setRecvTimeout(UDPsender* sock, const char* text) {
  uint64_t ms = static_cast<uint64_t>(RTex::TIMEOUT_RECV);
  timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  if (setsockopt(sock->getDesc(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
    JNIUtils::dumpErrorString(text + std::to_string(errno));
  }
}

#endif  // _WIN32

// The two sockets of one search and the error of the last failed bind.
struct PairSearch {
  UDPsender* rtp;
  UDPsender* rtcp;
  bool useV6;
  std::string bindAddr;  // the bind address as a number (empty: any)
  int scopeId;
  int lastBindError;

  // Sets bindAddr from bindIp. A name is looked up here, once, rather than
  // at every bind of the search; false when it does not resolve, with the
  // resolver's error as the search's error (no bind was tried).
  bool resolve(const std::string& bindIp) {
    bindAddr.clear();
    return bindIp.empty() || rtp->numericAddress(bindIp, &bindAddr, &lastBindError);
  }

  // 1: both ports bound; 0: try the next; -1: gave up (record written).
  int attempt(int p, bool secondPass) {
    if (!rtp->setLocalAddrPort(bindAddr, static_cast<unsigned short>(p), scopeId)) {
      lastBindError = SocketCore::getError();
      rtp->close();
      rtp->open(useV6);
      if (!rtp->isOpened()) {
        rtcp->close();
        logRecord("************************* port open failed 3.3");
        return -1;
      }
      return 0;
    }
    if (rtcp->setLocalAddrPort(bindAddr, static_cast<unsigned short>(p + 1), scopeId)) return 1;
    lastBindError = SocketCore::getError();
    rtp->close();
    rtcp->close();
    rtp->open(useV6);
    if (!rtp->isOpened()) {
      logRecord(secondPass ? "************************* port open failed 4.1"
                           : "************************* port open failed 3.1");
      return -1;
    }
    rtcp->open(useV6);
    if (!rtcp->isOpened()) {
      rtp->close();
      logRecord(secondPass ? "************************* port open failed4.2"
                           : "************************* port open failed 3.2");
      return -1;
    }
    return 0;
  }

  // Opens both sockets; false when one cannot be opened (record written).
  bool openBoth() {
    rtp->open(useV6);
    if (!rtp->isOpened()) {
      logRecord("************************* port open failed 1");
      return false;
    }
    rtcp->open(useV6);
    if (!rtcp->isOpened()) {
      rtp->close();
      logRecord("************************* port open failed 2");
      return false;
    }
    return true;
  }

  // Binds the first free pair from portStart (made even) when it is in the
  // range, else from portMin, up to the top, then from portMin up to the
  // start. The pair's RTP port, or 0: a failed search closes both sockets
  // and writes its record.
  int search(unsigned short portMin, unsigned short portMax, unsigned short portStart,
             const std::string& bindIp) {
    int start = portMin;
    if (portMin <= portStart && portStart <= portMax) start = portStart + (portStart & 1);
    // A range reaching the top of the port space ends with the last pair
    // that fits below it.
    int top = std::min(static_cast<int>(portMax), kHighestPairStart);
    int found = 0;
    int rc = 0;
    if (resolve(bindIp)) {
      for (int p = start; rc == 0 && p <= top; p += 2) {
        rc = attempt(p, false);
        if (rc == 1) found = p;
      }
      for (int p = portMin; rc == 0 && p < start && p <= top; p += 2) {
        rc = attempt(p, true);
        if (rc == 1) found = p;
      }
    }
    if (rc < 0) return 0;
    if (found == 0) {
      rtp->close();
      rtcp->close();
      logRecord("************************* port open all failed min:", portMin, " max:", portMax,
                " errno:", lastBindError, "; bindIp:", bindIp, ",ScopeID:", scopeId,
                ",ipv6:", useV6 ? 1 : 0);
    }
    return found;
  }

  // Gives the bound pair its TOS, its device and its receive time-out.
  void finish(int tos, const std::string& bindIp) {
    rtp->setTOS(tos);
    rtcp->setTOS(tos);
#ifndef _WIN32
    if (RTex::BIND_TO_DEVICE && !bindIp.empty()) {
      std::map<std::string, std::string>::iterator it = RTPex::smIpIf.find(bindIp);
      if (it != RTPex::smIpIf.end() && !it->second.empty()) {
        bindToDevice(rtp, it->second, "************************ setsockopt SO_BINDTODEVICE errno=");
        bindToDevice(rtcp, it->second,
                     "************************ setsockopt SO_BINDTODEVICE 2 errno=");
      }
    }
#endif
    setRecvTimeout(rtp, "Failed to set SO_RCVTIMEO 1,");
    setRecvTimeout(rtcp, "Failed to set SO_RCVTIMEO 2,");
  }
};

}  // namespace

int RTPex::bindPort(unsigned short portMin, unsigned short portMax, unsigned short portStart,
                    int tos, int ipv6, std::string& bindIp, int scopeId) {
  if (portMin == 0) return 0;
  PairSearch s{&udpSender, &rtcp.udpSender, ipv6 == 1, std::string(), scopeId, 0};
  try {
    if (!s.openBoth()) return 0;
  } catch (...) {
    LOG_EXCEPTION("RTPex::bindPort() 1");
  }
  try {
    int found = s.search(portMin, portMax, portStart, bindIp);
    if (found == 0) return 0;
    localPort = found;
    s.finish(tos, bindIp);
    return 1;
  } catch (...) {
    LOG_EXCEPTION("RTPex::bindPort() 2");
    return 0;
  }
}

// ---- receive threads --------------------------------------------------------

RTexDispatcher::RTexDispatcher()
    : ThreadDispatcher<RTex>(std::min(maxRunnerInThread, kMaxSocketsPerThread)) {}

const char* RTexDispatcher::getDispacherName() { return "RTPreceiverDispatcher"; }

DispatchThread<RTex>* RTexDispatcher::newDispatchThread() { return new RTexDispatchThread(); }

RTexDispatchThread::RTexDispatchThread() {}

RTexDispatchThread::~RTexDispatchThread() {
  join();  // run() ends before the selector goes
}

void RTexDispatchThread::run() {
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
#endif
  int changed = 0;
  int64_t lastSweep = 0;
  while (stopFlag.load() == 0) {
    try {
      if (adoptRunners()) changed = 1;
      if (changed == 1) {
        selector.clear();
        for (int i = 0; i < countInUse; i++) selector.add(runnersInUse[i]->pollDesc);
      }
      if (countInUse == 0) {
        waitForWork(kIdleWaitMs);
      } else {
        try {
          serve(&lastSweep);
        } catch (...) {
          LOG_EXCEPTION("RTexDispatchThread::run()");
          JLangThread::sleep(kPauseAfterFailureMs);
        }
      }
      changed = 0;
    } catch (...) {
      LOG_EXCEPTION("RTexDispatchThread::run() 2");
      JLangThread::sleep(kPauseAfterFailureMs);
    }
  }
}

void RTexDispatchThread::serve(int64_t* lastSweep) {
  if (selector.select(RTex::timeoutSocket)) {
    int64_t now = JLangSystem::currentTimeMillis();
    for (int i = 0; i < countInUse; i++) {
      if (!selector.isSelectedOfIndex(i)) continue;
      RTex* leg = runnersInUse[i];
      leg->gotData = 1;
      leg->received(now);
    }
  }
  int64_t t = JLangSystem::currentTimeMillis();
  if (t <= *lastSweep + kSweepPeriodMs) return;
  *lastSweep = t;  // a failing unreceived still counts the sweep as done
  for (int i = 0; i < countInUse; i++) {
    RTex* leg = runnersInUse[i];
    if (leg->gotData != 0) {
      leg->gotData = 0;
    } else {
      leg->unreceived(t);
    }
  }
}

// ==== datagram roads ==========================================================

namespace {

const int kGrowStep = 200;
const int kMaxBufSize = 20000;
const unsigned char kStunCookie[4] = {0x21, 0x12, 0xA4, 0x42};

// The buffer size of a leg given 0 or less, and the one a leg falls back
// to when its first size cannot be allocated.
const int kDefaultBufSize = 1500;

// A size below 1 would read every datagram as empty and relay nothing.
int usableSize(int size) { return size > 0 ? size : kDefaultBufSize; }

// The old buffer stays when the new one cannot be allocated (bad_alloc).
void replaceBuffer(RTex* leg, int size) {
  signed char* fresh = new signed char[usableSize(size)];
  delete[] leg->recvBuf;
  leg->recvBuf = fresh;
  leg->recvBufSize = usableSize(size);
}

// Gives a leg without a buffer its first one. A size that cannot be
// allocated is logged once (the place of record) and the leg takes the
// default size instead; false when not even that can be had.
bool takeFirstBuffer(RTex* leg, const char* place) {
  if (!leg->firstBufRefused) {
    try {
      replaceBuffer(leg, leg->initialBufSize);
      return true;
    } catch (const std::bad_alloc&) {
      leg->firstBufRefused = true;
      LOG_EXCEPTION(place);
    }
  }
  try {
    replaceBuffer(leg, kDefaultBufSize);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Reads the waiting datagram of a leg that has no buffer and drops it: left
// unread, it would make the socket readable again at once, for ever.
void dropDatagram(RTex* leg) {
  signed char scrap[1];
  Synchronized hold(&leg->addrLock);
  leg->udpReceiver.recv(scrap, sizeof(scrap));
}

// Grows a leg's buffer by one step, up to the ceiling, after a datagram did
// not fit; false when it is at the ceiling already.
bool growBuffer(RTex* leg) {
  int size = leg->recvBufSize;
  if (size >= kMaxBufSize) return false;
  replaceBuffer(leg, size + kGrowStep > kMaxBufSize ? kMaxBufSize : size + kGrowStep);
  return true;
}

// Posts an event for ep on the "EVENT" queue; the event carries the pin.
void postPinned(RTPexPin* pinned, int kind) {
  RTPex* ep = pinned->get();
  RTPex::evQ[1]->post(kind, ep->sid.load(), static_cast<void*>(ep));
  pinned->release();
}

void postEvent(RTPex* ep, int kind) {
  RTPexPin self = RTPexPin::take(ep);
  postPinned(&self, kind);
}

// The partner of ep, looked up and pinned under one hold of woStatic.
RTPexPin pinnedPartner(RTPex* ep) {
  Synchronized hold(RTPex::woStatic);
  RTPex* partner = ep->sender;
  if (partner == nullptr) return RTPexPin();
  partner->referCounter++;
  return RTPexPin(partner);
}

// Pins ep and gives the partner's pin back under one hold of woStatic.
RTPexPin swapPin(RTPex* ep, RTPexPin* partner) {
  Synchronized hold(RTPex::woStatic);
  partner->resetLocked();
  return RTPexPin::takeLocked(ep);
}

// ---- learning: which source a leg's destination comes from ------------------

// How closely from matches the target Java set for leg's far end.
SourceRank rankOf(const RTex* leg, const InetAddrPort& from) REQUIRES(leg->addrLock) {
  if (!leg->target.isAt(from.addr)) return SourceRank::kElsewhere;
  return from.port == leg->target.port ? SourceRank::kSignalled : SourceRank::kSignalledAddress;
}

// Offers from, a source of the far end that leg's destination serves, to
// leg's learning (the rule is Learning's). The lock is taken only while
// the learning can still move: a settled leg costs one load per datagram.
void offerSource(RTex* leg, const InetAddrPort& from, SourceKind kind, int64_t now) {
  Learning::Phase phase = leg->learningPhase();
  if (phase == Learning::kSettled) return;
  if (phase == Learning::kOff && kind != SourceKind::kStun) return;
  Synchronized hold(&leg->addrLock);
  if (leg->held) return;
  if (leg->learning.offer(from, rankOf(leg, from), kind, now)) leg->aimAtFarEnd();
}

// Whether leg drops what it receives: its learning awaits a first source
// and nothing goes to the target meanwhile.
bool awaitsSource(const RTex* leg) {
  return !RTPex::SEND_BEHINDNAT && leg->learningPhase() == Learning::kAwaiting;
}

// Copies leg's sendTo for the partner leg's socket, of family. While sendTo
// is the target, it becomes the target's form for that family first (the
// forms were looked up when the target was set); a target without one is
// no far end through that socket. False when there is nothing to apply, or
// the copy has port 0 and such a destination is not to be used.
bool takeDestination(RTex* leg, int family, InetAddrPort* dest, bool portZeroUsable) {
  Synchronized hold(&leg->addrLock);
  // SDP's unspecified address means "do not send": a datagram sent there
  // would reach this host, another call's port perhaps.
  if (leg->held) return false;
  if (leg->sendsToTarget()) {
    const InetAddrPort* form = leg->target.formFor(family);
    if (form == nullptr) return false;
    leg->setSendTo(*form);
  }
  // A leg without a far end sends nothing: the partner's socket keeps the
  // destination that another leg gave it, which is not this leg's.
  if (leg->sendTo.addr[0] == '\0') return false;
  if (!portZeroUsable && leg->sendTo.port == 0) return false;
  *dest = leg->sendTo;
  return true;
}

// ---- aim: whether the partner's socket points at this leg's far end -------

// Whether via's socket still points where leg last aimed it; called with
// via's addrLock held.
bool stillAimed(const RTex* leg, const RTex* via) REQUIRES(via->addrLock) {
  return sameRecord(via->socketDest, leg->aim.lastApplied);
}

// Aims via's socket at dest for leg; called with via's addrLock held. dest
// is numeric and only parsed: no name is looked up on a receive thread.
// False when the socket cannot take it (an address of the other family,
// learned through an earlier partner): it keeps the far end another leg
// gave it, so nothing of this leg's may leave through it.
bool aimSocket(RTex* leg, RTex* via, const InetAddrPort& dest) REQUIRES(via->addrLock) {
  leg->aim.lastApplied = dest;
  leg->aim.applied = true;
  if (!via->udpSender.setNumericDestination(dest.addr, dest.port, dest.scopeId)) return false;
  via->socketDest = dest;
  return true;
}

// A sendTo that changed while the older one was being applied is applied
// by a later datagram.
void confirmAim(RTex* leg, const InetAddrPort& applied) {
  Synchronized hold(&leg->addrLock);
  if (!sameRecord(leg->sendTo, applied)) leg->aim.invalidate();
}

// ---- the road out -----------------------------------------------------------

// How SRTP applies to a datagram on its way: not at all (STUN, DTLS,
// unknown), as SRTP, as SRTCP on the RTCP port, or as SRTCP multiplexed on
// the RTP port.
enum class Protection { kNone, kRtp, kRtcp, kRtcpMux };

// Every kind that SRTP protects names its protection here; any other kind
// passes as it is.
Protection protectionOf(int kind, bool rtcpPort) {
  switch (kind) {
    case KIND_RTP:
      return Protection::kRtp;
    case KIND_RTCP:
      return rtcpPort ? Protection::kRtcp : Protection::kRtcpMux;
    default:
      return Protection::kNone;
  }
}

bool isMedia(int kind) { return protectionOf(kind, false) != Protection::kNone; }

bool isRtcpLeg(RTex* leg) { return leg->endpoint() != leg; }

// The road of one datagram out, chosen once: the partner leg whose socket
// carries it, that leg's endpoint, whose SRTP mode and contexts apply, and
// how SRTP applies.
struct Route {
  RTex* via;
  RTPex* out;
  Protection protection;
};

Route routeThrough(RTex* via, int kind) {
  return Route{via, via->endpoint(), protectionOf(kind, isRtcpLeg(via))};
}

// Media and RTCP hold the STUN state for good; stored only when it changes,
// as the partner's thread reads it for every datagram it relays.
void holdStunForGood(RTPex* ep) {
  if (ep->stunState.load() != STUN_MEDIA) ep->stunState = STUN_MEDIA;
}

// Where a datagram came from and what the relay made of it on arrival.
struct Arrival {
  Arrival(int k, int mode) : kind(k), inMode(mode) {}
  int kind;
  InetAddrPort from;
  int inMode;             // the receiving endpoint's SRTP mode when it arrived
  bool verified = false;  // SRTP removed by a context that authenticated it
  bool latched = false;   // STUN latching took its source as the newest
};

// Removes SRTP from a datagram of a converting side with the inbound
// context of the endpoint through which it leaves. False when it must be
// dropped.
bool unprotectArrival(const Route& r, Arrival* a, signed char* buf, int* len) {
  if (r.protection == Protection::kNone || a->inMode != SRTP_CONVERTING) return true;
  return r.protection == Protection::kRtp ? unprotectRTP(r.out, buf, len, &a->verified)
                                          : unprotectRTCP(r.out, buf, len, &a->verified);
}

// Protects media for the far end of r.out and sends it. Called with the
// sending leg's addrLock held.
void sendProtected(const Route& r, const Arrival& a, signed char* buf, int len) {
  // The contexts are read again under SRTPInfo::wo by the senders.
  switch (r.protection) {
    case Protection::kRtp:
      sendSRTP(r.out, buf, len, &a.from, a.verified);
      break;
    case Protection::kRtcp:
      sendSRTCP(r.out, buf, len, &a.from, a.verified);
      break;
    case Protection::kRtcpMux:
      sendSRTCPMux(r.out, buf, len, &a.from, a.verified);
      break;
    case Protection::kNone:
      break;  // relayOut sends it as it is
  }
}

// Sends a datagram, SRTP already removed by its arrival's mode, through r's
// socket, adding SRTP by r.out's mode. A pending side's own media goes
// nowhere, and nothing of any kind goes to a pending side. Called with
// r.via's addrLock held.
void relayOut(const Route& r, const Arrival& a, signed char* buf, int len) {
  int outMode = r.out->srtpMode.load();
  bool media = r.protection != Protection::kNone;
  if (media && a.inMode == SRTP_PENDING) return;
  if (outMode == SRTP_PENDING) return;
  if (media && outMode == SRTP_CONVERTING) {
    sendProtected(r, a, buf, len);
    return;
  }
  r.via->udpSender.send(buf, len);
}

// Relays a datagram that arrived on leg along r, aiming r.via's socket at
// leg's sendTo first when that is due.
void handOver(RTex* leg, const Route& r, const Arrival& a, signed char* buf, int len) {
  RTex* via = r.via;
  if (leg->aim.applied) {
    Synchronized hold(&via->addrLock);
    if (stillAimed(leg, via)) {
      relayOut(r, a, buf, len);
      return;
    }
  }
  InetAddrPort dest;
  // The RTCP port also takes a destination of port 0. The socket's family
  // stays while its endpoint lives.
  if (!takeDestination(leg, via->udpSender.getFamily(), &dest, isRtcpLeg(via))) return;
  {
    Synchronized hold(&via->addrLock);
    if (aimSocket(leg, via, dest)) relayOut(r, a, buf, len);
  }
  confirmAim(leg, dest);
}

// Offers the source of a datagram that arrived on leg, a source of leg's
// far end, to the learning of learner (and of also, media only), whose
// destination is that far end; null: none. On a side that converts only
// what a context verified counts, and becomes leg's lastFrom here (a plain
// side's was kept on arrival); on a pending side nothing counts: junk sent
// to the SRTP side must not move where the other side's media goes.
void offerArrival(RTex* leg, const Arrival& a, int64_t now, RTex* learner, RTex* also = nullptr) {
  bool stun = a.kind == KIND_STUN;
  if (stun ? !a.latched : !isMedia(a.kind)) return;
  if (a.inMode != SRTP_PLAIN) {
    if (!a.verified) return;
    Synchronized hold(&leg->addrLock);
    leg->lastFrom = a.from;
  }
  SourceKind kind = stun ? SourceKind::kStun : SourceKind::kMedia;
  if (learner != nullptr) offerSource(learner, a.from, kind, now);
  if (also != nullptr && !stun) offerSource(also, a.from, kind, now);
}

// Whether state is a hold-until time rather than none or a hold for good.
bool timedHold(int64_t state) { return state > STUN_NONE; }

// Whether the newest candidate holds at now: answered or media (for good),
// or within its time.
bool holding(int64_t state, int64_t now) {
  return state < STUN_NONE || (timedHold(state) && now <= state);
}

// Index of the first candidate equal to s, oldest first; -1 when none.
int findCandidate(const RTPex* ep, const InetAddrPort& s) REQUIRES(ep->addrLock) {
  for (int i = 0; i < ep->stunCandidateCount; i++) {
    if (sameSource(*ep->stunCandidates[i], s)) return i;
  }
  return -1;
}

// Appends s as the newest candidate; a full list is emptied first. Records
// are kept for reuse and freed with the list.
void appendCandidate(RTPex* ep, const InetAddrPort& s) REQUIRES(ep->addrLock) {
  if (ep->stunCandidates == nullptr) {
    ep->stunCandidates = new InetAddrPort*[RTPex::STUN_CANDIDATE_MAX]();
    ep->stunCandidateCount = 0;
  }
  if (ep->stunCandidateCount >= RTPex::STUN_CANDIDATE_MAX) ep->stunCandidateCount = 0;
  InetAddrPort*& slot = ep->stunCandidates[ep->stunCandidateCount];
  if (slot == nullptr) slot = new InetAddrPort();
  *slot = s;
  ep->stunCandidateCount++;
}

// STUN latching of the datagram just received; true when it is accepted.
// Its source goes into a; a->latched when latching took it as the source.
bool latchStun(RTPex* ep, int64_t now, bool answer, Arrival* a) {
  Synchronized hold(&ep->addrLock);
  InetAddrPort& s = a->from;
  ep->udpReceiver.getRemoteAddrAndPortOfLast(&s);
  int64_t state = ep->stunState.load();
  int at = findCandidate(ep, s);
  int newest = ep->stunCandidateCount - 1;
  if (holding(state, now)) {
    if (at < 0 || at != newest) return false;
    if (answer && timedHold(state)) ep->stunState = STUN_ANSWERED;
    return true;
  }
  if (at >= 0 && at == newest) {
    if (answer) ep->stunState = STUN_ANSWERED;
    ep->lastFrom = s;
    a->latched = true;
    return true;
  }
  if (at >= 0) {
    std::swap(ep->stunCandidates[at], ep->stunCandidates[newest]);
    ep->stunState = answer ? STUN_ANSWERED : now + RTPex::STUN_INTERVAL;
    return true;
  }
  appendCandidate(ep, s);
  ep->stunState = now + RTPex::STUN_INTERVAL;
  ep->lastFrom = s;
  a->latched = true;
  return true;
}

}  // namespace

namespace {

// The shortest datagram the relay classifies: an RTCP header with its SSRC.
const int kMinClassified = 8;

bool hasRtpVersion2(unsigned char first) { return first >= 0x80 && first <= 0xBF; }

// The second byte of an RTP-like header without the marker bit.
int typeOf(const unsigned char* b) { return b[1] & 0x7F; }

// RTCP packet types 200 to 207 (SR, RR, SDES, BYE, APP, RTPFB, PSFB, XR) as
// typeOf gives them: the RTCP port passes these only.
bool isRtcpReportType(int type) { return type >= 72 && type <= 79; }

// The old FIR and NACK types 192 and 193: RTCP too when multiplexed on the
// RTP port.
bool isRtcpFeedbackType(int type) { return type == 64 || type == 65; }

}  // namespace

int classifyDatagram(const signed char* buf, int len) {
  if (len < kMinClassified) return KIND_UNKNOWN;
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
  if (hasRtpVersion2(b[0])) {
    int type = typeOf(b);
    bool rtcp = isRtcpFeedbackType(type) || isRtcpReportType(type);
    return rtcp ? KIND_RTCP : KIND_RTP;
  }
  if (b[0] >= 20 && b[0] <= 63) return KIND_DTLS;
  if ((b[0] & 0xC0) == 0 && std::memcmp(b + 4, kStunCookie, sizeof(kStunCookie)) == 0) {
    return KIND_STUN;
  }
  return KIND_UNKNOWN;
}

// ---- destination ------------------------------------------------------------

TargetText TargetText::resolve(const std::string& text) {
  TargetText t;
  t.text = text;
  if (!text.empty()) SocketCore::numericForms(text, &t.v4, &t.v6);
  return t;
}

bool LegTarget::isAt(const char* source) const {
  for (const InetAddrPort* form : {&v4, &v6}) {
    if (form->addr[0] != '\0' && std::strncmp(form->addr, source, InetAddrPort::ADDR_SIZE) == 0) {
      return true;
    }
  }
  return false;
}

const InetAddrPort* LegTarget::formFor(int family) const {
  const InetAddrPort* form = family == AF_INET ? &v4 : family == AF_INET6 ? &v6 : nullptr;
  return form != nullptr && form->addr[0] != '\0' ? form : nullptr;
}

namespace {

void storeForm(const std::string& numeric, const LegTarget& t, InetAddrPort* form) {
  *form = InetAddrPort();
  // A numeric text as getIPStrAndPort writes it: at most 39 characters.
  if (numeric.size() >= sizeof(form->addr)) return;
  std::memcpy(form->addr, numeric.c_str(), numeric.size() + 1);
  form->port = t.port;
  form->scopeId = t.scopeId;
}

void storeForms(const TargetText& addr, LegTarget* t) {
  storeForm(addr.v4, *t, &t->v4);
  storeForm(addr.v6, *t, &t->v6);
}

// Whether t is the unspecified address (SDP's hold), in any form.
bool isUnspecified(const LegTarget& t) {
  for (const char* zero : {"0.0.0.0", "::", "::ffff:0.0.0.0"}) {
    if (std::strcmp(t.v4.addr, zero) == 0 || std::strcmp(t.v6.addr, zero) == 0) return true;
  }
  return false;
}

// The record sendTo takes for the target: the form for family (the leg's
// own socket, most often the partner's family too), else the other one;
// without either, no address and the target's port.
InetAddrPort aimAt(const LegTarget& t, int family) {
  const InetAddrPort* form = t.formFor(family);
  if (form == nullptr) form = t.formFor(family == AF_INET ? AF_INET6 : AF_INET);
  if (form != nullptr) return *form;
  InetAddrPort none;
  none.port = t.port;
  none.scopeId = t.scopeId;
  return none;
}

}  // namespace

bool RTex::sendsToTarget() const {
  if (sendTo.port != target.port) return false;
  if (sendTo.addr[0] == '\0') return target.formFor(AF_INET) == nullptr &&
                                      target.formFor(AF_INET6) == nullptr;
  return sameRecord(sendTo, target.v4) || sameRecord(sendTo, target.v6);
}

void RTex::setTarget(std::string& addr, int port, int scopeId, bool behindNat) {
  setTarget(TargetText::resolve(addr), port, scopeId, behindNat);
}

bool RTex::isRtpTarget(const TargetText& addr, int port) {
  RTPex* ep = endpoint();
  if (ep == nullptr || ep == this) return false;
  Synchronized hold(&ep->addrLock);
  return ep->target.port == static_cast<uint16_t>(port) && ep->target.text == addr.text;
}

void RTex::setTarget(const TargetText& addr, int port, int scopeId, bool behindNat) {
  // Before this leg's lock: never two address locks at once.
  bool onRtpPort = isRtpTarget(addr, port);
  Synchronized hold(&addrLock);
  rtcpOnRtpPort = onRtpPort;
  bool learn = behindNat && behindNatEnabled;
  if (port == target.port && addr.text == target.text) {
    // A name may name other addresses now (or resolve at last): a sendTo
    // that is the target follows. Re-armed, the learned source stays while
    // it still sends; another one may replace it only once it is quiet.
    storeForms(addr, &target);
    Learning::Phase phase = learning.phase();
    if (learn && !held && (phase == Learning::kOff || phase == Learning::kSettled)) {
      learning.rearm();
      aim.invalidate();
    }
    // Armed with nothing learned, sendTo stays as it is: nothing is sent
    // until a source is.
    if (!awaitsSource(this)) aimAtFarEnd();
    publishParty();
    return;
  }
  target.text = addr.text;
  target.port = static_cast<uint16_t>(port);
  target.scopeId = scopeId >= 0 ? static_cast<unsigned long>(scopeId) : 0;
  storeForms(addr, &target);
  held = isUnspecified(target);
  // A new far end is learned afresh, also when it sends from the source
  // learned before (a phone behind NAT after hold and resume).
  if (learn && !held) {
    learning.arm();
  } else {
    learning.reset();
  }
  aim.invalidate();
  aimAtFarEnd();
}

void RTex::aimAtFarEnd() {
  InetAddrPort next;
  if (learning.hasSource()) {
    next = learning.source();
  } else if (learning.phase() == Learning::kAwaiting && !RTPex::SEND_BEHINDNAT) {
    next = sendTo;
    next.port = 0;  // nowhere yet; the text and scope stay
  } else {
    next = aimAt(target, udpSender.getFamily());
  }
  setSendTo(next);
}

std::string RTPex::targetText() {
  int family = udpSender.getFamily();
  {
    Synchronized hold(woStatic);
    if (sender != nullptr) family = sender->udpSender.getFamily();
  }
  Synchronized hold(&addrLock);  // no half-written record
  if (sendTo.port == 0 || sendTo.addr[0] == '\0') return std::string();
  std::string addr = sendTo.addr;
  if (sendsToTarget()) {
    if (target.formFor(family) == nullptr) return std::string();
    addr = target.text;
  }
  return addr + ":" + std::to_string(static_cast<int>(sendTo.port));
}

// ---- RTP port -----------------------------------------------------------------

namespace {

// The steps of a datagram on the RTP port, each on the receive thread of
// the endpoint ep that received it.

// Reads the waiting datagram into ep's buffer and classifies it; its
// length, below 1 when there is none. A datagram too long for the buffer
// grows it. A plain side's media source is kept under the same hold; a
// converting side's once a context verified it (offerArrival).
int readDatagram(RTPex* ep, Arrival* a) {
  int len;
  int err = 0;
  {
    Synchronized hold(&ep->addrLock);
    len = ep->udpReceiver.recv(ep->recvBuf, ep->recvBufSize);
    if (len < 0) err = SocketCore::getError();
    if (len > 0) a->kind = classifyDatagram(ep->recvBuf, len);
    if (isMedia(a->kind)) ep->udpReceiver.getRemoteAddrAndPortOfLast(&a->from);
    if (isMedia(a->kind) && a->inMode == SRTP_PLAIN) ep->lastFrom = a->from;
  }
  if (len < 1 && err == SOCKET_EMSGSIZE && ep->recvBufSize < kMaxBufSize) {
    int size = ep->recvBufSize + kGrowStep;
    replaceBuffer(ep, size > kMaxBufSize ? kMaxBufSize : size);
    postEvent(ep, RTPex::EV_BUFFER_SIZE);
  }
  return len;
}

// Admits a datagram: media holds the STUN state for good, configuration
// may block its kind and STUN latching may drop it. An admitted datagram
// is counted and noted; the partner that relays it, pinned, or none when
// it goes no further.
RTPexPin admitDatagram(RTPex* ep, int64_t now, Arrival* a) {
  bool blocked = false;
  switch (a->kind) {
    case KIND_RTP:
      holdStunForGood(ep);
      break;
    case KIND_RTCP:
      holdStunForGood(ep);
      blocked = RTPex::BLOCK_RTCP != 0;
      break;
    case KIND_DTLS:
      blocked = RTPex::BLOCK_DTLS != 0;
      break;
    case KIND_STUN:
      blocked = RTPex::BLOCK_STUN != 0;
      if (!blocked && !latchStun(ep, now, ep->recvBuf[0] != 0, a)) return RTPexPin();
      break;
    default:
      blocked = RTPex::BLOCK_UNKNOWN != 0;
      break;
  }
  if (blocked) {
    ep->lastRecvTime = now;
    return RTPexPin();
  }

  ep->cntPacket++;
  ep->lastRecvTime = now;
  RTPexPin partner = pinnedPartner(ep);
  if (!partner) return partner;
  if (a->kind == KIND_DTLS) {
    partner->requestedBufSize = RTPex::PACKET_SIZE_DTLS;
    ep->requestedBufSize = RTPex::PACKET_SIZE_DTLS;
  } else if (a->kind == KIND_RTP && ep->payloadType.load() == -1) {
    ep->payloadType = ep->recvBuf[1] & 0x7F;
  }
  return partner;
}

// A datagram that filled the buffer may have been cut: it is not relayed,
// and the buffer grows up to the ceiling, with an event. True when the
// datagram goes no further.
bool growFilledBuffer(RTPex* ep, RTPexPin* partner, int len) {
  if (len < ep->recvBufSize) return false;
  if (ep->recvBufSize >= kMaxBufSize) return true;
  int size = len + kGrowStep;
  replaceBuffer(ep, size > kMaxBufSize ? kMaxBufSize : size);
  RTPexPin self = swapPin(ep, partner);
  postPinned(&self, RTPex::EV_BUFFER_SIZE);
  return true;
}

// Removes SRTP, offers the far end's source to the learning of b, and
// relays through b unless ep's learning still awaits its first source.
void relayDatagram(RTPex* ep, RTPex* b, Arrival* a, int len, int64_t now) {
  // The offer comes before the learning gate: the far end's source must
  // count even while nothing is relayed, or two sides that both learn wait
  // for each other.
  Route route = routeThrough(b, a->kind);
  if (!unprotectArrival(route, a, ep->recvBuf, &len)) return;
  // A far end that takes RTCP on its RTP port sends it from there too.
  offerArrival(ep, *a, now, b, b->rtcp.rtcpOnRtpPort ? &b->rtcp : nullptr);

  if (awaitsSource(ep)) return;
  handOver(ep, route, *a, ep->recvBuf, len);
}

}  // namespace

void RTPex::received(int64_t now) {
  try {
    int32_t requested = requestedBufSize.load();
    if (requested != 0 && requested > recvBufSize.load()) {
      // Cleared first: the leg goes on with the buffer it has when the
      // size cannot be allocated.
      requestedBufSize = 0;
      applyRequestedSize(requested);
    }
    if (recvBuf == nullptr && !takeFirstBuffer(this, "RTPex::received()")) {
      dropDatagram(this);
      return;
    }

    Arrival a(KIND_UNKNOWN, srtpMode.load());
    int len = readDatagram(this, &a);
    if (len < 1) return;
    RTPexPin partner = admitDatagram(this, now, &a);
    if (!partner) return;
    if (growFilledBuffer(this, &partner, len)) return;
    relayDatagram(this, partner.get(), &a, len, now);
  } catch (...) {
    LOG_EXCEPTION("RTPex::received()");
  }
}

// A size that could not be allocated is tried once per session: anyone's
// DTLS datagrams request it again at their own rate, and each failure
// would write a record. The leg keeps the buffer it has (or takes its
// first one) and reads the datagram.
void RTPex::applyRequestedSize(int32_t size) {
  int32_t refused = refusedBufSize.load();
  if (refused != 0 && size >= refused) return;
  try {
    replaceBuffer(this, size);
  } catch (const std::bad_alloc&) {
    refusedBufSize = size;
    LOG_EXCEPTION("RTPex::received()");
    return;
  }
  postEvent(this, EV_BUFFER_SIZE);
}

void RTPex::unreceived(int64_t now) {
  try {
    int64_t limit = sessionTimeout.load();
    int64_t last = lastRecvTime.load();
    if (limit <= 0 || last == 0 || now - last <= limit) return;
    // A datagram counted meanwhile keeps the timer armed.
    if (!lastRecvTime.compare_exchange_strong(last, 0)) return;
    postEvent(this, EV_SESSION_TIMEOUT);
  } catch (...) {
    LOG_EXCEPTION("RTPex::unreceived()");
  }
}

// ---- RTCP port ------------------------------------------------------------------

void RTCPex::received(int64_t now) {
  try {
    if (recvBuf == nullptr && !takeFirstBuffer(this, "RTCPex::received()")) {
      dropDatagram(this);
      return;
    }
    int len;
    int err = 0;
    {
      Synchronized hold(&addrLock);
      len = udpReceiver.recvWhole(recvBuf, recvBufSize);
      if (len < 0) err = SocketCore::getError();
    }
    // A report longer than the buffer is dropped rather than forwarded cut
    // with a length field that claims more; the next one of its size fits.
    // Java is told only of the RTP port's size: no event here.
    if (err == SOCKET_EMSGSIZE) growBuffer(this);
    if (len <= 0) return;
    receivedSub(now, len, recvBuf);
  } catch (...) {
    LOG_EXCEPTION("RTCPex::received()");
  }
}

void RTCPex::receivedSub(int64_t now, int len, signed char* buf) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(buf);
  if (len < kMinClassified || !hasRtpVersion2(b[0]) || !isRtcpReportType(typeOf(b))) return;

  owner->lastRecvTime = now;
  cntPacket++;
  RTPexPin partner = pinnedPartner(owner);
  if (!partner) return;
  RTCPex* out = &partner->rtcp;
  Arrival a(KIND_RTCP, owner->srtpMode.load());
  {
    Synchronized hold(&addrLock);
    udpReceiver.getRemoteAddrAndPortOfLast(&a.from);
    if (a.inMode == SRTP_PLAIN) lastFrom = a.from;
  }

  Route route = routeThrough(out, a.kind);
  if (!unprotectArrival(route, &a, buf, &len)) return;
  // A partner leg whose far end multiplexes learns from the RTP port.
  offerArrival(this, a, now, out->rtcpOnRtpPort ? nullptr : out);
  if (awaitsSource(this)) return;
  handOver(this, route, a, buf, len);
}
