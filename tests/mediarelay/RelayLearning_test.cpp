// Where a leg sends once it learns its far end from where that far end
// really sends: again after every new target, the signalled address before
// a stranger, and, on a leg that removes SRTP, only from datagrams that a
// context verified. Through real endpoints and their receive threads.
#include <gtest/gtest.h>

#include <chrono>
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
using learningtest::kAfterLossMs;
using learningtest::kRtcpLeg;
using learningtest::kRtpLeg;
using learningtest::reuse;
using learningtest::settled;
using pathtest::FarEnd;
using pathtest::Options;

const int kRounds = 20;

class LearningTest : public pathtest::PathTest {
 protected:
  void SetUp() override {
    srtptest::setUp();
    pathtest::PathTest::SetUp();
  }

  // A pair that both learn, sessions sid and sid + 1: what arrives at the
  // SRTP side goes to party; the plain side learns the SRTP far end, whose
  // target is signalledFar's.
  bool openSrtpPair(int64_t sid, const Party& party, const Party& signalledFar) {
    Options learn;
    learn.behindNat = true;
    srtpSide = open("127.0.0.1", sid, learn);
    plainSide = open("127.0.0.1", sid + 1, learn);
    if (srtpSide == nullptr || plainSide == nullptr) return false;
    aim(srtpSide, party, true);
    aim(plainSide, signalledFar, true);
    pair(srtpSide, plainSide);
    return true;
  }

  RTPex* srtpSide = nullptr;
  RTPex* plainSide = nullptr;
};

// ---- a new target ---------------------------------------------------------------

// How Java changes the phone's target after the phone was learned.
enum class Change { kNewPort, kHoldResume, kNewAddress, kSameTarget };

const char* const kChangeNames[] = {"NewPort", "HoldResume", "NewAddress", "SameTargetAgain"};

const char* nameOf(Change c) { return learningtest::nameIn(kChangeNames, c); }

struct RelearnCase {
  Leg leg;
  Change change;
  bool sendBehindNat;
};

void PrintTo(const RelearnCase& c, std::ostream* os) {
  *os << c.leg.name() << " " << nameOf(c.change) << (c.sendBehindNat ? " send behind NAT" : "");
}

class RelearnTest : public LearningTest, public ::testing::WithParamInterface<RelearnCase> {};

// A phone behind a NAT sends from 127.0.0.3 while its target says
// 127.0.0.1. Learned once, it is learned again after Java gives a new
// target with learning on: a changed target forgets the learned source and
// the next datagram learns afresh; the same target again keeps it. The
// signalled ports get nothing while the phone sends.
TEST_P(RelearnTest, NextDatagramsReachThePhoneAgain) {
  const RelearnCase& c = GetParam();
  const Leg& leg = c.leg;
  RTPex::SEND_BEHINDNAT = c.sendBehindNat;
  Party phone("127.0.0.3");
  Party q("127.0.0.1");
  Party signalled("127.0.0.1");
  Party resignalled(c.change == Change::kNewAddress ? "127.0.0.4" : "127.0.0.1");
  ASSERT_TRUE(phone.ok() && q.ok() && signalled.ok() && resignalled.ok());
  Options learn;
  learn.behindNat = true;
  RTPex* toPhone = open("127.0.0.1", 301, learn);
  RTPex* fromPhone = open("127.0.0.1", 302, learn);
  ASSERT_TRUE(toPhone != nullptr && fromPhone != nullptr);
  aim(toPhone, signalled, true);
  aim(fromPhone, q, true);
  pair(toPhone, fromPhone);

  int seq = 0;
  // The phone sends, then Q: true when Q's datagram reached the phone.
  auto round = [&](Tally* tally) {
    std::string up = leg.packet("up" + std::to_string(++seq));
    settled(leg.socket(phone), leg, fromPhone, up);
    drain(leg.socket(q));
    std::string down = leg.packet("down" + std::to_string(seq));
    EXPECT_TRUE(leg.socket(q).sendTo(leg.port(toPhone), down));
    return tally->arrived(leg.socket(phone), down);
  };
  Tally learned;
  for (int i = 0; i < 3; i++) round(&learned);
  ASSERT_EQ(3, learned.count) << "the phone was not learned in the first place";

  switch (c.change) {
    case Change::kNewPort:
    case Change::kNewAddress:
      aim(toPhone, resignalled, true);
      break;
    case Change::kHoldResume:
      aim(toPhone, signalled, true, "0.0.0.0");
      aim(toPhone, signalled, true);
      break;
    case Change::kSameTarget:
      aim(toPhone, signalled, true);
      break;
  }
  Tally after;
  for (int i = 0; i < kRounds; i++) round(&after);
  EXPECT_EQ(kRounds, after.count) << "of Q's datagrams reached the phone after the new target; "
                                  << "the leg sends to " << sendToOf(leg.of(toPhone)).addr << ":"
                                  << sendToOf(leg.of(toPhone)).port;
  EXPECT_FALSE(leg.socket(signalled).pending()) << "the signalled ports got the phone's media";
  EXPECT_FALSE(leg.socket(resignalled).pending()) << "the new ports got the phone's media";
}

std::vector<RelearnCase> relearnCases() {
  std::vector<RelearnCase> cases;
  for (const Leg& leg : {kRtpLeg, kRtcpLeg}) {
    for (Change change :
         {Change::kNewPort, Change::kHoldResume, Change::kNewAddress, Change::kSameTarget}) {
      for (bool sendBehindNat : {false, true}) cases.push_back(RelearnCase{leg, change, sendBehindNat});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Targets, RelearnTest, ::testing::ValuesIn(relearnCases()),
                         [](const ::testing::TestParamInfo<RelearnCase>& info) {
                           return std::string(info.param.leg.name()) + "_" +
                                  nameOf(info.param.change) +
                                  (info.param.sendBehindNat ? "_SendBehindNat" : "");
                         });

// An endpoint reused for a new session learns on both legs as the new
// session says, whatever the first one said.
TEST_F(LearningTest, ReuseSetsLearningOfBothLegs) {
  for (bool first : {false, true}) {
    for (const Leg& leg : {kRtpLeg, kRtcpLeg}) {
      const bool next = !first;
      SCOPED_TRACE(std::string(leg.name()) + (next ? ": learning on after off" : ": off after on"));
      Party phone("127.0.0.3");
      Party q("127.0.0.1");
      Party signalled("127.0.0.1");
      ASSERT_TRUE(phone.ok() && q.ok() && signalled.ok());
      Options o;
      o.behindNat = first;
      RTPex* toPhone = open("127.0.0.1", 311, o);
      Options learn;
      learn.behindNat = true;
      RTPex* fromPhone = open("127.0.0.1", 312, learn);
      ASSERT_TRUE(toPhone != nullptr && fromPhone != nullptr);
      reuse(toPhone, 313, next);
      aim(toPhone, signalled, true);
      aim(fromPhone, q, true);
      pair(toPhone, fromPhone);

      Tally tally;
      for (int i = 1; i <= 3; i++) {
        settled(leg.socket(phone), leg, fromPhone, leg.packet("up" + std::to_string(i)));
        std::string down = leg.packet("down" + std::to_string(i));
        ASSERT_TRUE(leg.socket(q).sendTo(leg.port(toPhone), down));
        tally.arrived(leg.socket(next ? phone : signalled), down);
      }
      EXPECT_EQ(3, tally.count) << "of Q's datagrams reached the "
                                << (next ? "learned phone" : "signalled target");
      EXPECT_FALSE(leg.socket(next ? signalled : phone).pending());
    }
  }
}

// ---- the signalled address first ------------------------------------------------

// Who else sends to the party's endpoint besides the party.
enum class Interloper { kNobody, kStrangersFirst, kStrangerBetween, kPreviousCallStillSends };

const char* const kInterloperNames[] = {"Nobody", "StrangersFirst", "StrangerBetween",
                                        "PreviousCallStillSends"};

const char* nameOf(Interloper i) { return learningtest::nameIn(kInterloperNames, i); }

struct PreferCase {
  Leg leg;
  Interloper who;
};

void PrintTo(const PreferCase& c, std::ostream* os) { *os << c.leg.name() << " " << nameOf(c.who); }

class PreferSignalledTest : public LearningTest,
                            public ::testing::WithParamInterface<PreferCase> {};

// The party sends from the address Java signalled for it; a stranger at
// 127.0.0.2 sends to the party's endpoint too. The far end's media reach
// the party from the party's first datagram on, and the stranger gets none
// of them, whether the stranger sent before the party or after.
TEST_P(PreferSignalledTest, PartyAtItsSignalledAddressGetsTheMedia) {
  const Leg& leg = GetParam().leg;
  const Interloper who = GetParam().who;
  Party party("127.0.0.1");
  Party far("127.0.0.1");
  Party stranger("127.0.0.2");
  ASSERT_TRUE(party.ok() && far.ok() && stranger.ok());
  Options learn;
  learn.behindNat = true;
  RTPex* toParty = open("127.0.0.1", 321, learn);
  RTPex* fromParty = open("127.0.0.1", 322, learn);
  ASSERT_TRUE(toParty != nullptr && fromParty != nullptr);
  const FarEnd& p = leg.socket(party);
  const FarEnd& f = leg.socket(far);
  const FarEnd& s = leg.socket(stranger);
  auto tag = [&](const char* who, int n) { return leg.packet(who + std::to_string(n)); };

  if (who == Interloper::kPreviousCallStillSends) {
    // The previous call: the stranger was the far end of the reused pair.
    aim(toParty, stranger, true);
    aim(fromParty, far, true);
    pair(toParty, fromParty);
    settled(s, leg, fromParty, tag("old", 0));
    ASSERT_TRUE(f.sendTo(leg.port(toParty), tag("oldcall", 0)));
    Tally previous;
    ASSERT_TRUE(previous.arrived(s, tag("oldcall", 0))) << "the previous call did not work";
    reuse(toParty, 323, true);
    reuse(fromParty, 324, true);
  }
  aim(toParty, party, true);
  aim(fromParty, far, true);
  pair(toParty, fromParty);

  // Sent from the party's first datagram on, and due at the party.
  std::set<std::string> partys;
  Tally tally;
  int expected = 0;
  auto farSends = [&](int n) {
    std::string d = tag("far", n);
    partys.insert(d);
    expected++;
    EXPECT_TRUE(f.sendTo(leg.port(toParty), d));
    tally.arrived(p, d);
  };
  switch (who) {
    case Interloper::kNobody:
      settled(p, leg, fromParty, tag("party", 0));
      farSends(0);
      break;
    case Interloper::kStrangersFirst:
      for (int i = 1; i <= 3; i++) settled(s, leg, fromParty, tag("stranger", i));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Nobody at the signalled address has sent yet: this one may go to
      // the stranger.
      settled(f, leg, toParty, tag("farfirst", 0));
      settled(p, leg, fromParty, tag("party", 0));
      break;
    case Interloper::kStrangerBetween:
      settled(p, leg, fromParty, tag("party", 0));
      settled(s, leg, fromParty, tag("stranger", 0));
      farSends(0);
      break;
    case Interloper::kPreviousCallStillSends:
      settled(s, leg, fromParty, tag("old", 1));
      settled(p, leg, fromParty, tag("party", 0));
      settled(s, leg, fromParty, tag("old", 2));
      farSends(0);
      break;
  }
  for (int i = 1; i <= kRounds; i++) {
    if (who == Interloper::kPreviousCallStillSends) settled(s, leg, fromParty, tag("old", 2 + i));
    settled(p, leg, fromParty, tag("party", i));
    drain(f);
    farSends(i);
  }
  EXPECT_EQ(expected, tally.count) << "of the far end's datagrams reached the party";
  std::vector<std::string> atStranger;
  drain(s, &atStranger);
  int misled = 0;
  for (const std::string& d : atStranger) misled += partys.count(d) != 0 ? 1 : 0;
  EXPECT_EQ(0, misled) << "of the far end's datagrams went to the stranger";
}

std::vector<PreferCase> preferCases() {
  std::vector<PreferCase> cases;
  for (const Leg& leg : {kRtpLeg, kRtcpLeg}) {
    for (Interloper who : {Interloper::kNobody, Interloper::kStrangersFirst, Interloper::kStrangerBetween,
                           Interloper::kPreviousCallStillSends}) {
      cases.push_back(PreferCase{leg, who});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Interlopers, PreferSignalledTest, ::testing::ValuesIn(preferCases()),
                         [](const ::testing::TestParamInfo<PreferCase>& info) {
                           return std::string(info.param.leg.name()) + "_" +
                                  nameOf(info.param.who);
                         });

// ---- verified sources ---------------------------------------------------------

struct VerifiedCase {
  Leg leg;
  bool junk;
};

void PrintTo(const VerifiedCase& c, std::ostream* os) {
  *os << c.leg.name() << (c.junk ? " with junk" : " without junk");
}

class VerifiedLearningTest : public LearningTest,
                             public ::testing::WithParamInterface<VerifiedCase> {};

// The SRTP far end sits behind a NAT (sends from 127.0.0.3, signalled at
// 127.0.0.1); a stranger sends junk to the endpoint that removes SRTP. The
// junk fails authentication, so it does not count as the far end having
// sent: the party's media still go to the far end, as they do without junk.
TEST_P(VerifiedLearningTest, JunkOnTheSrtpSideDoesNotMoveTheDestination) {
  const Leg& leg = GetParam().leg;
  srtptest::FarParty far("127.0.0.3");
  Party signalledFar("127.0.0.1");
  Party party("127.0.0.1");
  Party stranger("127.0.0.2");
  ASSERT_TRUE(far.ok() && signalledFar.ok() && party.ok() && stranger.ok());
  ASSERT_TRUE(openSrtpPair(331, party, signalledFar));
  far.speakSrtp(srtpSide, plainSide, 0);
  RTPex::startSrtp(srtpSide, plainSide);
  const FarEnd& farSocket = leg.rtcp ? far.control : far.media;
  const FarEnd& s = leg.socket(stranger);
  const FarEnd& p = leg.socket(party);

  uint16_t farSeq = 0;
  auto farPacket = [&] {
    ++farSeq;
    std::string plain = leg.rtcp ? srtptest::rtcp(0xFA5, farSeq) : srtptest::rtp(farSeq, 0xFA5, 40);
    return far.wire(plain, leg.rtcp);
  };
  uint16_t junkSeq = 0;
  auto junk = [&] {
    ++junkSeq;
    std::string j = leg.rtcp ? srtptest::rtcp(0xBAD, junkSeq) : srtptest::rtp(junkSeq, 0xBAD, 40);
    return j + std::string(14, static_cast<char>(0x80 | junkSeq));
  };
  int arrived = 0;
  bool lost = false;
  for (uint16_t i = 1; i <= kRounds; i++) {
    settled(farSocket, leg, srtpSide, farPacket(), farPacket());
    if (GetParam().junk) settled(s, leg, srtpSide, junk(), junk());
    std::string plain = leg.rtcp ? srtptest::rtcp(0xB0B, i) : srtptest::rtp(i, 0xB0B, 40);
    ASSERT_TRUE(p.sendTo(leg.port(plainSide), plain));
    std::string got;
    // Anything of the far end's own that the relay sent to it comes first.
    drain(leg.socket(party));
    if (farSocket.receive(&got, nullptr, lost ? kAfterLossMs : pathtest::kWaitMs) &&
        srtptest::unprotectWith(far.recv.get(), &got, leg.rtcp) && got == plain) {
      arrived++;
    } else {
      lost = true;
    }
  }
  EXPECT_EQ(kRounds, arrived) << "of the party's datagrams reached the SRTP far end";
  EXPECT_FALSE(s.pending()) << "the stranger got the party's media";
}

INSTANTIATE_TEST_SUITE_P(Legs, VerifiedLearningTest,
                         ::testing::Values(VerifiedCase{kRtpLeg, false}, VerifiedCase{kRtpLeg, true},
                                           VerifiedCase{kRtcpLeg, false},
                                           VerifiedCase{kRtcpLeg, true}),
                         [](const ::testing::TestParamInfo<VerifiedCase>& info) {
                           return std::string(info.param.leg.name()) +
                                  (info.param.junk ? "_Junk" : "_NoJunk");
                         });


// ---- a side that starts converting ------------------------------------------------

struct StartCase {
  Leg leg;
  bool farEndFirst;  // the new far end sends before srtpStart0 too
};

void PrintTo(const StartCase& c, std::ostream* os) {
  *os << c.leg.name() << (c.farEndFirst ? ", far end before the start" : "");
}

class StartForgetsTest : public LearningTest, public ::testing::WithParamInterface<StartCase> {};

// An endpoint reused for an SRTP call, opened plain (not pending): the
// previous call's SRTP far end, still sending until its BYE, is what the
// plain side learned, for long enough to settle, before srtpStart0. Once
// the side converts, only datagrams its new key verifies are sources: the
// plain party's media go to the new far end (behind a NAT at 127.0.0.3),
// whether it sent before the start or only after.
TEST_P(StartForgetsTest, WhatUnverifiedDatagramsTaughtIsForgotten) {
  const StartCase& c = GetParam();
  const Leg& leg = c.leg;
  srtptest::FarParty previous("127.0.0.4");
  srtptest::FarParty far("127.0.0.3");
  Party signalledFar("127.0.0.1");
  Party party("127.0.0.1");
  ASSERT_TRUE(previous.ok() && far.ok() && signalledFar.ok() && party.ok());
  ASSERT_TRUE(openSrtpPair(341, party, signalledFar));
  previous.send.reset(new SRTPInfo(1, 0, nullptr, 0, 1024));  // the old call's key

  const FarEnd& previousSocket = leg.rtcp ? previous.control : previous.media;
  const FarEnd& farSocket = leg.rtcp ? far.control : far.media;
  uint16_t seq = 0;
  auto packet = [&](srtptest::FarParty* from, uint32_t ssrc) {
    ++seq;
    std::string plain = leg.rtcp ? srtptest::rtcp(ssrc, seq) : srtptest::rtp(seq, ssrc, 40);
    return from->wire(plain, leg.rtcp);
  };
  // Long enough to settle the plain side's learning on it.
  int64_t until = JLangSystem::currentTimeMillis() + Learning::kSettleMs + 200;
  for (int i = 0; i < 1000 && JLangSystem::currentTimeMillis() < until; i++) {
    ASSERT_NO_FATAL_FAILURE(handled(previousSocket, leg, srtpSide, packet(&previous, 0x01D)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  far.speakSrtp(srtpSide, plainSide, 0);
  if (c.farEndFirst) settled(farSocket, leg, srtpSide, packet(&far, 0xFA5), packet(&far, 0xFA5));
  RTPex::startSrtp(srtpSide, plainSide);

  Tally tally;
  const FarEnd& p = leg.socket(party);
  for (uint16_t i = 1; i <= kRounds; i++) {
    settled(previousSocket, leg, srtpSide, packet(&previous, 0x01D), packet(&previous, 0x01D));
    settled(farSocket, leg, srtpSide, packet(&far, 0xFA5), packet(&far, 0xFA5));
    std::string plain = leg.rtcp ? srtptest::rtcp(0xB0B, i) : srtptest::rtp(i, 0xB0B, 40);
    ASSERT_TRUE(p.sendTo(leg.port(plainSide), plain));
    drain(p);
    std::string got;
    bool decrypted = farSocket.receive(&got, nullptr, i > tally.count + 1 ? kAfterLossMs
                                                                          : pathtest::kWaitMs) &&
                     srtptest::unprotectWith(far.recv.get(), &got, leg.rtcp) && got == plain;
    if (decrypted) tally.count++;
  }
  EXPECT_EQ(kRounds, tally.count) << "of the party's datagrams reached the new far end";
  EXPECT_FALSE(previousSocket.pending()) << "the previous far end got the party's media";
}

INSTANTIATE_TEST_SUITE_P(Legs, StartForgetsTest,
                         ::testing::Values(StartCase{kRtpLeg, false}, StartCase{kRtpLeg, true},
                                           StartCase{kRtcpLeg, false}, StartCase{kRtcpLeg, true}),
                         [](const ::testing::TestParamInfo<StartCase>& info) {
                           return std::string(info.param.leg.name()) +
                                  (info.param.farEndFirst ? "_FarEndFirst" : "_FarEndAfter");
                         });


// ---- a far end that multiplexes RTCP ------------------------------------------

enum class FirstSends { kNone, kRtp, kRtcp, kStun };
const char* const kFirstSendsNames[] = {"Nobody", "Rtp", "Rtcp", "Stun"};

struct MuxCase {
  FirstSends first;  // what the strangers send once, before the far end
  bool sendBehindNat;
};

void PrintTo(const MuxCase& c, std::ostream* os) {
  *os << learningtest::nameIn(kFirstSendsNames, c.first)
      << (c.sendBehindNat ? " send behind NAT" : "");
}

class MuxLearningTest : public LearningTest, public ::testing::WithParamInterface<MuxCase> {};

// B's far end sits behind a NAT (127.0.0.3, signalled at 127.0.0.1) and
// takes and sends RTCP on its RTP port; A's does not multiplex. Strangers
// elsewhere and at the signalled address on another port send once first.
// Once they have been quiet, A's RTP and RTCP both reach B's far end at
// its one socket, and nothing of A's reaches a stranger.
TEST_P(MuxLearningTest, BothLegsFollowTheFarEndsOneSocket) {
  const MuxCase& c = GetParam();
  RTPex::SEND_BEHINDNAT = c.sendBehindNat;
  Party near("127.0.0.1");
  FarEnd far("127.0.0.3", 0, "127.0.0.1");
  FarEnd signalled("127.0.0.1");  // the far end's SDP port: nobody sends from it
  Party elsewhere("127.0.0.2");
  Party atAddress("127.0.0.1");
  ASSERT_TRUE(near.ok() && far.ok() && signalled.ok() && elsewhere.ok() && atAddress.ok());
  Options learn;
  learn.behindNat = true;
  RTPex* toFar = open("127.0.0.1", 351, learn);
  RTPex* fromFar = open("127.0.0.1", 352, learn);
  ASSERT_TRUE(toFar != nullptr && fromFar != nullptr);
  std::string ip = "127.0.0.1";
  toFar->setTarget(ip, signalled.port(), 0, true);
  toFar->rtcp.setTarget(ip, signalled.port(), 0, true);  // the same: multiplexed
  aim(fromFar, near, false);
  pair(toFar, fromFar);

  int rtpPort = fromFar->localPort;
  for (const Party* s : {&elsewhere, &atAddress}) {
    switch (c.first) {
      case FirstSends::kRtp:
        handled(s->media, kRtpLeg, fromFar, pathtest::rtp("stranger", 0, 20));
        break;
      case FirstSends::kRtcp:
        handled(s->media, kRtpLeg, fromFar, pathtest::rtcpSr("stranger", 20));
        break;
      case FirstSends::kStun:
        ASSERT_TRUE(s->media.sendTo(rtpPort, pathtest::stun(false, "stranger")));
        break;
      case FirstSends::kNone:
        break;
    }
  }
  // The far end sends RTP and RTCP from its one socket, paced, until the
  // strangers have been quiet for longer than the learning waits: from
  // when its first datagrams were counted, as the relay read the
  // strangers' before them.
  int64_t quietFrom = 0;
  for (int i = 0; i < 100; i++) {
    settled(far, kRtpLeg, fromFar, pathtest::rtp("far", 0, 20), pathtest::rtcpSr("far", 20));
    int64_t now = JLangSystem::currentTimeMillis();
    if (quietFrom == 0) quietFrom = now;
    if (now > quietFrom + Learning::kQuietMs + 50) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drain(far);
  Tally tally;
  for (int i = 1; i <= kRounds; i++) {
    handled(far, kRtpLeg, fromFar, pathtest::rtp("far", 0, 20));
    for (const Leg& leg : {kRtpLeg, kRtcpLeg}) {
      std::string d = leg.packet("A" + std::to_string(i));
      handled(leg.socket(near), leg, toFar, d);
      tally.arrived(far, d);
    }
  }
  EXPECT_EQ(2 * kRounds, tally.count) << "of A's RTP and RTCP reached the far end";
  for (const Party* s : {&elsewhere, &atAddress}) {
    EXPECT_FALSE(s->media.pending() || s->control.pending()) << "a stranger got A's media";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Interlopers, MuxLearningTest,
    ::testing::Values(MuxCase{FirstSends::kNone, false}, MuxCase{FirstSends::kRtp, false},
                      MuxCase{FirstSends::kRtcp, false}, MuxCase{FirstSends::kStun, false},
                      MuxCase{FirstSends::kNone, true}, MuxCase{FirstSends::kRtp, true},
                      MuxCase{FirstSends::kRtcp, true}, MuxCase{FirstSends::kStun, true}),
    [](const ::testing::TestParamInfo<MuxCase>& info) {
      return std::string(learningtest::nameIn(kFirstSendsNames, info.param.first)) +
             (info.param.sendBehindNat ? "_SendBehindNat" : "");
    });

}  // namespace
