// Where A's media go while the relay learns where A's far end really sends
// from, call flow by call flow: strangers before and after, an old source
// that sends on after an answer or a re-INVITE, reuse of the endpoints,
// re-INVITEs with the same SDP, hold at the unspecified address, an SRTP
// far end and an ICE far end. Through real endpoints and their receive
// threads; RTP and RTCP together; "rtp.behindnat.send" both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "SRTPtest.h"
#include "learningtest.h"
#include "pathtest.h"

namespace {

using learningtest::Leg;
using learningtest::Party;
using learningtest::Tally;
using learningtest::aim;
using learningtest::drain;
using learningtest::handled;
using learningtest::kRtcpLeg;
using learningtest::kRtpLeg;
using learningtest::reuse;
using pathtest::FarEnd;
using pathtest::Options;

// The learning's times: an equal source takes over once the current one
// has been quiet this long, and a source not at the target settles after
// sending media this long.
const int kQuietMs = static_cast<int>(Learning::kQuietMs);
const int kSettleMs = static_cast<int>(Learning::kSettleMs);
// Added to a wait for either: the relay stamps a datagram when it reads
// it, which is before the test sees it counted.
const int kMarginMs = 50;
const int kTickMs = 20;  // a far end's pace
const int kStunIntervalMs = 100;
const int kMaxTicks = 200;  // bound of every paced loop
// A's datagrams awaited per leg once the flow has its answer.
const int kRounds = 8;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void sleepUntil(int64_t ms) {
  int64_t left = ms - nowMs();
  if (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(left));
}

// ---- rows -----------------------------------------------------------------------

enum class Flow {
  kAtTarget,       // the far end sends from its target; strangers before, between, after
  kBehindNat,      // the far end sends from another address; nobody else
  kEarlyMedia,     // early media from G at its target, answered by P behind a NAT
  kNewNatAddress,  // a re-INVITE to a new NAT address
  kNewPort,        // a re-INVITE to a new port at the target's address
  kReuse,          // the endpoints reused for call 2 of a trunk on one address
  kSameSdp,        // a re-INVITE with the same SDP while the learned source sends
  kSettled,        // learned from a NAT source and settled; the signalled address sends
  kHold,           // hold at the unspecified address, then resume
  kSrtp,           // an SRTP far end behind a NAT; a stranger first
  kIce,            // STUN first from the far end; a stranger's STUN after the window
};

const char* const kFlowNames[] = {"AtTarget", "BehindNat", "EarlyMedia", "NewNatAddress",
                                  "NewPort",  "Reuse",     "SameSdp",    "Settled",
                                  "Hold",     "Srtp",      "Ice"};

// The SRTP side when the stranger sends: converting, opened pending, or
// opened plain and converting only from srtpStart0 on.
enum class SrtpSide { kConverting, kPending, kPlainUntilStart };
const char* const kSrtpSideNames[] = {"Converting", "Pending", "PlainUntilStart"};

// What the stranger sends to the SRTP side.
enum class Kind { kStun, kRtp, kRtcp };
const char* const kKindNames[] = {"Stun", "Rtp", "Rtcp"};

struct Row {
  Flow flow;
  bool learn;
  bool sendBehindNat;
  int lingerMs = 0;            // the old source sends on this long (0: once more)
  int reinvites = 1;           // kSameSdp: 1 a refresh, 2 a sendonly hold and its resume
  const char* hold = nullptr;  // kHold: the unspecified address ("::": a call on ::1)
  bool newNatPort = false;     // kHold: the phone resumes from a new port
  SrtpSide srtp = SrtpSide::kConverting;
  Kind stranger = Kind::kStun;
};

std::string nameOf(const Row& r) {
  std::string n = learningtest::nameIn(kFlowNames, r.flow);
  switch (r.flow) {
    case Flow::kEarlyMedia:
    case Flow::kNewNatAddress:
    case Flow::kNewPort:
    case Flow::kReuse:
      n += "_Linger" + std::to_string(r.lingerMs) + "ms";
      break;
    case Flow::kSameSdp:
      n += r.reinvites == 1 ? "_Refresh" : "_HoldAndResume";
      break;
    case Flow::kHold:
      n += std::string(r.hold) == "0.0.0.0" ? "_Ipv4Any"
           : std::string(r.hold) == "::"    ? "_Ipv6Any"
                                            : "_MappedAny";
      n += r.newNatPort ? "_NewPort" : "_SamePort";
      break;
    case Flow::kSrtp:
      n += std::string("_") + learningtest::nameIn(kSrtpSideNames, r.srtp) + "_Stranger" +
           learningtest::nameIn(kKindNames, r.stranger);
      break;
    default:
      break;
  }
  return n + (r.learn ? "_Learn" : "_NoLearn") + (r.sendBehindNat ? "_SendBehindNat" : "");
}

void PrintTo(const Row& r, std::ostream* os) { *os << nameOf(r); }

std::vector<Row> rows() {
  std::vector<Row> out;
  for (bool send : {false, true}) {
    auto add = [&](Flow f, bool learn) {
      out.push_back(Row{f, learn, send});
      return &out.back();
    };
    for (bool learn : {true, false}) add(Flow::kAtTarget, learn);
    add(Flow::kBehindNat, true);
    for (Flow f : {Flow::kEarlyMedia, Flow::kNewNatAddress}) {
      for (int linger : {0, 20, 100, 300}) add(f, true)->lingerMs = linger;
    }
    for (int linger : {60, 150}) add(Flow::kNewPort, true)->lingerMs = linger;
    add(Flow::kReuse, true)->lingerMs = 200;
    for (int n : {1, 2}) add(Flow::kSameSdp, true)->reinvites = n;
    add(Flow::kSettled, true);
    for (bool newPort : {false, true}) {
      for (bool learn : {true, false}) {
        Row* r = add(Flow::kHold, learn);
        r->hold = "0.0.0.0";
        r->newNatPort = newPort;
        r = add(Flow::kHold, learn);
        r->hold = "::";
        r->newNatPort = newPort;
      }
      // Only an IPv6 form: an IPv4 socket has nowhere to send it unless
      // learning finds somewhere.
      Row* r = add(Flow::kHold, true);
      r->hold = "::ffff:0.0.0.0";
      r->newNatPort = newPort;
    }
    // Junk RTP and RTCP sent to a converting or pending side are other
    // tests' rows.
    for (SrtpSide side : {SrtpSide::kConverting, SrtpSide::kPending, SrtpSide::kPlainUntilStart}) {
      for (Kind k : {Kind::kStun, Kind::kRtp, Kind::kRtcp}) {
        if (k != Kind::kStun && side != SrtpSide::kPlainUntilStart) continue;
        Row* r = add(Flow::kSrtp, true);
        r->srtp = side;
        r->stranger = k;
      }
    }
    for (bool learn : {true, false}) add(Flow::kIce, learn);
  }
  return out;
}

// ---- fixture --------------------------------------------------------------------

// A call: A, at its target, sends to toFar, whose destination is A's far
// end and is what the learning finds; fromFar takes the far end's
// datagrams and relays them to A.
class LearningFlowsTest : public pathtest::PathTest, public ::testing::WithParamInterface<Row> {
 protected:
  void SetUp() override {
    srtptest::setUp();
    pathtest::PathTest::SetUp();
    RTPex::SEND_BEHINDNAT = GetParam().sendBehindNat;
    RTPex::STUN_INTERVAL = kStunIntervalMs;
  }

  bool openCall(const char* ip = "127.0.0.1") {
    near.reset(new Party(ip, ip));
    Options o;
    o.behindNat = GetParam().learn;
    toFar = open(ip, 501, o);
    fromFar = open(ip, 502, o);
    if (!near->ok() || toFar == nullptr || fromFar == nullptr) return false;
    aim(fromFar, *near, false);
    pair(toFar, fromFar);
    return true;
  }

  // toFar aimed at target's ports, at target's address or at addr.
  void aimFar(const Party& target, const char* addr = nullptr) {
    aim(toFar, target, GetParam().learn, addr);
  }

  // p sends one datagram on each leg to fromFar, each counted before the
  // next is sent.
  void farSends(const Party& p, const std::string& tag) {
    for (const Leg& leg : legs) handled(leg.socket(p), leg, fromFar, leg.packet(tag));
  }

  // p and then q send one datagram on each leg to fromFar, back to back:
  // the relay reads them one right after the other.
  void bothSend(const Party& p, const Party& q, const std::string& tag) {
    for (const Leg& leg : legs) {
      RTex* l = leg.of(fromFar);
      int before = l->cntPacket.load();
      ASSERT_TRUE(leg.socket(p).sendTo(leg.port(fromFar), leg.packet(tag + "p")));
      ASSERT_TRUE(leg.socket(q).sendTo(leg.port(fromFar), leg.packet(tag + "q")));
      ASSERT_TRUE(relaytest::waitUntil([&] { return l->cntPacket.load() >= before + 2; },
                                       pathtest::kWaitMs))
          << "the relay did not count both datagrams";
    }
  }

  // A sends one datagram on each leg, each counted; with at, each is due
  // there and awaited.
  void nearSends(const Party* at) {
    drain(*near);
    std::string tag = "A" + std::to_string(++nearSeq);
    for (const Leg& leg : legs) {
      std::string d = leg.packet(tag);
      handled(leg.socket(*near), leg, toFar, d);
      if (at == nullptr) continue;
      due.insert(d);
      tally.arrived(leg.socket(*at), d);
    }
  }

  // Every datagram that was due reached at, and none reached the others.
  void expectAllAt(const char* name, std::initializer_list<const Party*> others) {
    EXPECT_EQ(static_cast<int>(due.size()), tally.count) << "of A's datagrams reached " << name;
    for (const Party* o : others) {
      std::vector<std::string> got;
      drain(o->media, &got);
      drain(o->control, &got);
      int misled = 0;
      for (const std::string& d : got) misled += due.count(d) != 0 ? 1 : 0;
      EXPECT_EQ(0, misled) << "of A's datagrams due at " << name << " went elsewhere";
    }
  }

  // Far ends and A send in ticks of kTickMs: each tick fresh sends, then
  // old while it lingers (lingerMs after the first tick), then A (its
  // datagrams due at dueAt when given). Ends once old has been quiet for
  // quietMs since its last datagram was counted: the relay read it before.
  void linger(const Party& fresh, const Party& old, const Party* dueAt, int quietMs) {
    int64_t start = nowMs();
    int64_t oldLast = start;
    for (int i = 0; i < kMaxTicks; i++) {
      int64_t tick = nowMs();
      std::string t = std::to_string(i);
      farSends(fresh, "new" + t);
      if (tick - start <= GetParam().lingerMs) {
        farSends(old, "old" + t);
        oldLast = nowMs();
      } else if (tick >= oldLast + quietMs) {
        break;
      }
      nearSends(dueAt);
      sleepUntil(tick + kTickMs);
    }
  }

  void atTarget();
  void behindNat();
  void handOver();
  void samePortMove();
  void sameSdp();
  void settled();
  void hold();
  void srtp();
  void ice();

  std::unique_ptr<Party> near;
  RTPex* toFar = nullptr;
  RTPex* fromFar = nullptr;
  std::vector<Leg> legs{kRtpLeg, kRtcpLeg};
  int nearSeq = 0;
  std::set<std::string> due;
  Tally tally;
};

// The far end at its target; strangers elsewhere and at the target's
// address send RTP, RTCP and STUN before it, between its first datagram
// and A's next, and after. The first stranger's STUN comes before any
// media, and A sends right after it.
void LearningFlowsTest::atTarget() {
  ASSERT_TRUE(openCall());
  Party far("127.0.0.1");
  Party elsewhere("127.0.0.2");
  Party atAddress("127.0.0.1");
  ASSERT_TRUE(far.ok() && elsewhere.ok() && atAddress.ok());
  aimFar(far);
  nearSends(nullptr);
  handled(elsewhere.media, kRtpLeg, fromFar, pathtest::stun(false, "first"));
  nearSends(nullptr);
  // A STUN that may be dropped is dealt with once the RTP after it is.
  auto strangers = [&](const std::string& tag) {
    for (const Party* s : {&elsewhere, &atAddress}) {
      ASSERT_TRUE(s->media.sendTo(fromFar->localPort, pathtest::stun(false, tag)));
      farSends(*s, tag);
    }
  };
  strangers("before");
  nearSends(nullptr);
  farSends(far, "far0");
  for (int i = 1; i <= kRounds; i++) {
    strangers("s" + std::to_string(i));
    nearSends(&far);
    farSends(far, "far" + std::to_string(i));
  }
  expectAllAt("the far end at its target", {&elsewhere, &atAddress});
}

// The far end sends from another address than its target: A's datagrams
// follow it from its first datagram on.
void LearningFlowsTest::behindNat() {
  ASSERT_TRUE(openCall());
  Party far("127.0.0.3");
  Party signalled("127.0.0.1");
  ASSERT_TRUE(far.ok() && signalled.ok());
  aimFar(signalled);
  nearSends(nullptr);
  for (int i = 0; i < kRounds; i++) {
    farSends(far, "far" + std::to_string(i));
    nearSends(&far);
  }
  expectAllAt("the far end", {&signalled});
}

// Early media: G at its target (then the answer: P's signalled ports, P
// behind a NAT). A re-INVITE: the phone learned at its NAT source (then
// new signalled ports at a new address, the phone at a new NAT source).
// The old source sends on after the change; once it has been quiet for
// the quiet time, A's datagrams reach the new source, and none the old.
void LearningFlowsTest::handOver() {
  const bool early = GetParam().flow == Flow::kEarlyMedia;
  ASSERT_TRUE(openCall());
  Party old(early ? "127.0.0.4" : "127.0.0.3");
  Party oldTarget("127.0.0.1");
  Party fresh("127.0.0.5");
  Party freshTarget(early ? "127.0.0.1" : "127.0.0.6");
  ASSERT_TRUE(old.ok() && oldTarget.ok() && fresh.ok() && freshTarget.ok());
  aimFar(early ? old : oldTarget);
  for (int i = 0; i < 3; i++) {
    farSends(old, "before" + std::to_string(i));
    nearSends(&old);
  }
  ASSERT_EQ(static_cast<int>(due.size()), tally.count) << "the first far end did not get A's media";
  due.clear();
  tally = Tally();

  aimFar(freshTarget);
  linger(fresh, old, nullptr, kQuietMs + kMarginMs);
  for (int i = 0; i < kRounds; i++) {
    farSends(fresh, "after" + std::to_string(i));
    nearSends(&fresh);
  }
  expectAllAt("the new source", {&old, &oldTarget, &freshTarget});
}

// The far end sends from its target's ports, then moves to a new port at
// the same address: by a re-INVITE, or as call 2 of a trunk on the reused
// endpoints. The old port sends on; A's datagrams reach the new port from
// its first datagram on.
void LearningFlowsTest::samePortMove() {
  ASSERT_TRUE(openCall());
  Party old("127.0.0.1");
  Party fresh("127.0.0.1");
  ASSERT_TRUE(old.ok() && fresh.ok());
  aimFar(old);
  for (int i = 0; i < 3; i++) {
    farSends(old, "before" + std::to_string(i));
    nearSends(&old);
  }
  ASSERT_EQ(static_cast<int>(due.size()), tally.count) << "the old port did not get A's media";
  due.clear();
  tally = Tally();

  if (GetParam().flow == Flow::kReuse) {
    reuse(toFar, 503, true);
    reuse(fromFar, 504, true);
    aim(fromFar, *near, false);
    pair(toFar, fromFar);
  }
  aimFar(fresh);
  linger(fresh, old, &fresh, 0);
  for (int i = 0; i < kRounds; i++) {
    farSends(fresh, "after" + std::to_string(i));
    nearSends(&fresh);
  }
  expectAllAt("the new port", {&old});
}

// The phone, learned at its NAT source, keeps sending through one or two
// re-INVITEs with the same SDP; a stranger's datagram comes 300 ms after
// the first, right after one of the phone's.
void LearningFlowsTest::sameSdp() {
  ASSERT_TRUE(openCall());
  Party phone("127.0.0.3");
  Party signalled("127.0.0.1");
  Party stranger("127.0.0.2");
  ASSERT_TRUE(phone.ok() && signalled.ok() && stranger.ok());
  aimFar(signalled);
  nearSends(nullptr);
  for (int i = 0; i < 3; i++) {
    farSends(phone, "before" + std::to_string(i));
    nearSends(&phone);
  }
  aimFar(signalled);
  int64_t start = nowMs();
  bool strangerSent = false;
  int after = 0;
  for (int i = 0; i < kMaxTicks && after < kRounds; i++) {
    int64_t tick = nowMs();
    std::string t = "t" + std::to_string(i);
    if (GetParam().reinvites == 2 && i == 5) aimFar(signalled);  // the resume
    if (!strangerSent && tick - start >= 300) {
      bothSend(phone, stranger, t);
      strangerSent = true;
    } else {
      farSends(phone, t);
    }
    if (strangerSent) after++;
    nearSends(&phone);
    sleepUntil(tick + kTickMs);
  }
  EXPECT_TRUE(strangerSent);
  expectAllAt("the phone", {&stranger, &signalled});
}

// The phone, learned at its NAT source, sends media for longer than the
// settling time; then one datagram on each leg from the signalled address,
// another port.
void LearningFlowsTest::settled() {
  ASSERT_TRUE(openCall());
  Party phone("127.0.0.3");
  Party signalled("127.0.0.1");
  Party atAddress("127.0.0.1");
  ASSERT_TRUE(phone.ok() && signalled.ok() && atAddress.ok());
  aimFar(signalled);
  nearSends(nullptr);
  farSends(phone, "first");
  nearSends(&phone);
  farSends(phone, "second");
  int64_t from = nowMs();
  for (int i = 0, extra = 0; i < kMaxTicks && extra < 3; i++) {
    int64_t tick = nowMs();
    farSends(phone, "t" + std::to_string(i));
    nearSends(&phone);
    if (tick >= from + kSettleMs + kMarginMs) extra++;
    sleepUntil(tick + kTickMs);
  }
  farSends(atAddress, "signalled");
  for (int i = 0; i < kRounds; i++) {
    farSends(phone, "after" + std::to_string(i));
    nearSends(&phone);
  }
  expectAllAt("the phone", {&atAddress, &signalled});
}

// The leg toward the phone is held at the unspecified address with the
// port of another call's endpoint y, whose far end is w: while held,
// nothing of A's reaches w or the phone. Resumed, A's datagrams reach the
// phone, at the port it sent from before or at a new one.
void LearningFlowsTest::hold() {
  const Row& row = GetParam();
  const bool v6 = std::string(row.hold) == "::";
  const char* ip = v6 ? "::1" : "127.0.0.1";
  ASSERT_TRUE(openCall(ip));
  Party w(ip, ip);
  Party probe(ip, ip);
  Options plain;
  RTPex* y = open(ip, 511, plain);
  RTPex* z = open(ip, 512, plain);
  ASSERT_TRUE(w.ok() && probe.ok() && y != nullptr && z != nullptr);
  aim(y, w, false);
  pair(y, z);
  // Behind a NAT with learning: another address, or another port on ::1.
  const char* phoneIp = row.learn && !v6 ? "127.0.0.3" : ip;
  Party phone(phoneIp, ip);
  Party moved(phoneIp, ip);
  Party signalled(ip, ip);
  ASSERT_TRUE(phone.ok() && moved.ok() && signalled.ok());
  aimFar(row.learn ? signalled : phone);
  nearSends(nullptr);
  for (int i = 0; i < 3; i++) {
    farSends(phone, "before" + std::to_string(i));
    nearSends(&phone);
  }

  std::string any = row.hold;
  toFar->setTarget(any, y->localPort, 0, row.learn);
  toFar->rtcp.setTarget(any, y->localPort + 1, 0, row.learn);
  std::set<std::string> whileHeld;
  for (int i = 0; i < 5; i++) {
    farSends(phone, "held" + std::to_string(i));
    for (const Leg& leg : legs) {
      std::string d = leg.packet("H" + std::to_string(i));
      whileHeld.insert(d);
      handled(leg.socket(*near), leg, toFar, d);
    }
  }
  // Once these are counted, the datagrams before them have been relayed or
  // dropped; y relays its queue in order, so w has what it got of A's
  // before the markers.
  for (const Leg& leg : legs) handled(leg.socket(*near), leg, toFar, leg.packet("fence"));
  std::vector<std::string> got;
  for (const Leg& leg : legs) {
    std::string marker = leg.packet("marker");
    ASSERT_TRUE(leg.socket(probe).sendTo(leg.port(y), marker));
    EXPECT_TRUE(leg.socket(w).receiveUntil(marker, &got)) << "y relays nothing to w";
  }
  for (const Party* p : {&phone, &signalled}) {
    drain(p->media, &got);
    drain(p->control, &got);
  }
  int sent = 0;
  for (const std::string& d : got) sent += whileHeld.count(d) != 0 ? 1 : 0;
  EXPECT_EQ(0, sent) << "of A's datagrams were sent while held (to the other call or the phone)";

  const Party& resumed = row.newNatPort ? moved : phone;
  aimFar(row.learn ? signalled : resumed);
  for (int i = 0; i < kRounds; i++) {
    farSends(resumed, "resumed" + std::to_string(i));
    nearSends(&resumed);
  }
  expectAllAt("the resumed phone", {&w, &signalled, row.newNatPort ? &phone : &moved});
}

const uint32_t kEarlySsrc = 0xB0A;
const uint32_t kPartySsrc = 0xB0B;

// Whether plain, sent by the party, reaches the SRTP far end on leg's
// socket; older datagrams ahead of it are skipped.
bool reachedSrtp(srtptest::FarParty* far, const Leg& leg, const std::string& plain, int ms) {
  const FarEnd& at = leg.rtcp ? far->control : far->media;
  for (int i = 0; i < 20; i++) {
    std::string got;
    if (!at.receive(&got, nullptr, ms)) return false;
    if (srtptest::unprotectWith(far->recv.get(), &got, leg.rtcp) && got == plain) return true;
  }
  return false;
}

// The SRTP far end sends from 127.0.0.3, signalled at 127.0.0.1; a
// stranger sends one datagram to the SRTP side first, and the plain party
// sends before the far end does. Once the far end has sent, the party's
// media reach it only.
void LearningFlowsTest::srtp() {
  const Row& row = GetParam();
  srtptest::FarParty far("127.0.0.3");
  Party signalledFar("127.0.0.1");
  Party party("127.0.0.1");
  Party stranger("127.0.0.2");
  ASSERT_TRUE(far.ok() && signalledFar.ok() && party.ok() && stranger.ok());
  Options learn;
  learn.behindNat = true;
  Options srtpOptions = learn;
  srtpOptions.srtpPending = row.srtp == SrtpSide::kPending;
  RTPex* srtpSide = open("127.0.0.1", 521, srtpOptions);
  RTPex* plainSide = open("127.0.0.1", 522, learn);
  ASSERT_TRUE(srtpSide != nullptr && plainSide != nullptr);
  aim(srtpSide, party, true);
  aim(plainSide, signalledFar, true);
  pair(srtpSide, plainSide);
  far.speakSrtp(srtpSide, plainSide, 0);
  if (row.srtp == SrtpSide::kConverting) RTPex::startSrtp(srtpSide, plainSide);

  switch (row.stranger) {
    case Kind::kStun: {
      // Not counted where the relay drops it: then a while is all there
      // is to wait for.
      int before = srtpSide->cntPacket.load();
      ASSERT_TRUE(stranger.media.sendTo(srtpSide->localPort, pathtest::stun(false, "stranger")));
      relaytest::waitUntil([&] { return srtpSide->cntPacket.load() > before; }, 1000);
      break;
    }
    case Kind::kRtp:
      handled(stranger.media, kRtpLeg, srtpSide, srtptest::rtp(1, 0xBAD, 40));
      break;
    case Kind::kRtcp:
      handled(stranger.control, kRtcpLeg, srtpSide, srtptest::rtcp(0xBAD, 1));
      break;
  }
  // Before the far end has sent, the party's media may go anywhere: they
  // have an SSRC of their own.
  uint16_t seq = 0;
  auto partySends = [&] {
    ++seq;
    handled(party.media, kRtpLeg, plainSide, srtptest::rtp(seq, kEarlySsrc, 40));
    handled(party.control, kRtcpLeg, plainSide, srtptest::rtcp(kEarlySsrc, seq));
  };
  partySends();
  if (row.srtp != SrtpSide::kConverting) RTPex::startSrtp(srtpSide, plainSide);
  partySends();
  uint16_t farSeq = 0;
  for (int i = 0; i < 2; i++) {
    ++farSeq;
    handled(far.media, kRtpLeg, srtpSide, far.wire(srtptest::rtp(farSeq, 0xFA5, 40), false));
    handled(far.control, kRtcpLeg, srtpSide, far.wire(srtptest::rtcp(0xFA5, farSeq), true));
  }

  int arrived = 0;
  bool lost = false;
  for (int i = 0; i < kRounds; i++) {
    ++seq;
    for (const Leg& leg : legs) {
      std::string plain =
          leg.rtcp ? srtptest::rtcp(kPartySsrc, seq) : srtptest::rtp(seq, kPartySsrc, 40);
      drain(party);
      handled(leg.socket(party), leg, plainSide, plain);
      bool ok = reachedSrtp(&far, leg, plain,
                            lost ? learningtest::kAfterLossMs : pathtest::kWaitMs);
      arrived += ok ? 1 : 0;
      lost = lost || !ok;
    }
  }
  EXPECT_EQ(2 * kRounds, arrived) << "of the party's datagrams reached the SRTP far end";
  // SRTP leaves the SSRC in the clear.
  std::vector<std::string> got;
  for (const Party* p : {&stranger, &signalledFar}) {
    drain(p->media, &got);
    drain(p->control, &got);
  }
  int misled = 0;
  for (const std::string& d : got) misled += srtptest::ssrcOf(d) == kPartySsrc ? 1 : 0;
  EXPECT_EQ(0, misled) << "of the party's datagrams went to the stranger or the signalled ports";
}

// An ICE far end behind a NAT sends STUN first; after its window a
// stranger's STUN comes, before any media; then the far end's media. Once
// the stranger has been quiet for the quiet time, A's datagrams reach the
// far end. The RTP port only: STUN comes there.
void LearningFlowsTest::ice() {
  legs = {kRtpLeg};
  ASSERT_TRUE(openCall());
  Party far("127.0.0.3");
  Party signalled("127.0.0.1");
  Party stranger("127.0.0.2");
  ASSERT_TRUE(far.ok() && signalled.ok() && stranger.ok());
  aimFar(signalled);
  handled(far.media, kRtpLeg, fromFar, pathtest::stun(false, "far"));
  nearSends(nullptr);
  sleepUntil(nowMs() + kStunIntervalMs + kMarginMs);
  handled(stranger.media, kRtpLeg, fromFar, pathtest::stun(false, "stranger"));
  int64_t strangerLast = nowMs();
  nearSends(nullptr);
  for (int i = 0; i < kMaxTicks; i++) {
    int64_t tick = nowMs();
    if (tick >= strangerLast + kQuietMs + kMarginMs) break;
    farSends(far, "t" + std::to_string(i));
    nearSends(nullptr);
    sleepUntil(tick + kTickMs);
  }
  for (int i = 0; i < kRounds; i++) {
    farSends(far, "after" + std::to_string(i));
    nearSends(&far);
  }
  expectAllAt("the far end", {&stranger, &signalled});
}

TEST_P(LearningFlowsTest, MediaReachTheFarEnd) {
  switch (GetParam().flow) {
    case Flow::kAtTarget:
      atTarget();
      break;
    case Flow::kBehindNat:
      behindNat();
      break;
    case Flow::kEarlyMedia:
    case Flow::kNewNatAddress:
      handOver();
      break;
    case Flow::kNewPort:
    case Flow::kReuse:
      samePortMove();
      break;
    case Flow::kSameSdp:
      sameSdp();
      break;
    case Flow::kSettled:
      settled();
      break;
    case Flow::kHold:
      hold();
      break;
    case Flow::kSrtp:
      srtp();
      break;
    case Flow::kIce:
      ice();
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Flows, LearningFlowsTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return nameOf(info.param);
                         });

}  // namespace
