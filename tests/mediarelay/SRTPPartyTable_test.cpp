// Every datagram of a plain party reaches its SRTP far end (the pion-based
// srtp_peer, independent of libsrtp2) protected, RTP and RTCP, however the
// party sends and is signalled, with and without strangers' SSRCs sent to
// the party's endpoint first.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "GoPeer.h"
#include "SRTPtest.h"
#include "learningtest.h"
#include "pathtest.h"

namespace {

using gopeer::GoPeer;
using learningtest::handled;
using learningtest::kAfterLossMs;
using pathtest::FarEnd;
using pathtest::Options;
using srtptest::rtcp;
using srtptest::ssrcOf;
using srtptest::rtp;

const int kPollMs = 5;
// How long a datagram of the far end that the party may get is waited for.
const int kDrainMs = 200;
const uint32_t kStrangerSsrc = 0x7000;  // strangers' SSRCs count up from here
const uint32_t kPartySsrc = 0xB0B000;

// How the party sends and how Java signals it.
enum class Party {
  kSignalled,   // from its target
  kBehindNat,   // from 127.0.0.3, its target says 127.0.0.1; learned
  kOtherPort,   // from its target's address, other ports
  kMultihomed,  // from 127.0.0.5, its target says 127.0.0.1
  kEarlyMedia,  // from its target, before the SRTP side has a target
  kHoldResume,  // from its target, through a hold (0.0.0.0) and back
  kSsrcChanges  // from its target, ten SSRCs one after the other
};

const char* const kPartyNames[] = {"Signalled",  "BehindNat",  "OtherPort", "Multihomed",
                                   "EarlyMedia", "HoldResume", "TenSsrcs"};

const char* nameOf(Party p) { return learningtest::nameIn(kPartyNames, p); }

struct Row {
  Party party;
  bool learn;          // both endpoints and all four legs learn
  bool sendBehindNat;  // rtp.behindnat.send
  bool mux;            // the SRTP far end sends and takes RTCP on its RTP port
  // Set for every row by rows(): SSRCs sent first to the party's endpoint,
  // by a sender at the party's own address (other ports), else 127.0.0.2.
  int strangers = 0;
  bool atParty = false;
};

void PrintTo(const Row& r, std::ostream* os) {
  *os << nameOf(r.party) << (r.learn ? " learning" : "") << (r.sendBehindNat ? " send" : "")
      << (r.mux ? " mux" : "") << " " << r.strangers << " strangers"
      << (r.atParty ? " at the party's address" : "");
}

std::string nameOf(const Row& r) {
  return std::string(nameOf(r.party)) + (r.learn ? "_Learn" : "") +
         (r.sendBehindNat ? "_SendBehindNat" : "") + (r.mux ? "_Mux" : "") + "_" +
         std::to_string(r.strangers) + "Strangers" + (r.atParty ? "AtPartyAddress" : "");
}

std::vector<Row> rows() {
  const Row table[] = {
      {Party::kSignalled, false, false, false},  {Party::kSignalled, false, false, true},
      {Party::kBehindNat, true, false, false},   {Party::kBehindNat, true, false, true},
      {Party::kBehindNat, true, true, false},    {Party::kBehindNat, true, true, true},
      {Party::kOtherPort, false, false, false},  {Party::kMultihomed, false, false, false},
      {Party::kMultihomed, false, false, true},  {Party::kEarlyMedia, false, false, false},
      {Party::kHoldResume, true, false, false},  {Party::kHoldResume, false, false, false},
      {Party::kSsrcChanges, true, false, true},  {Party::kSsrcChanges, false, false, true},
  };
  std::vector<Row> out;
  // A sender at the party's own address shares its room (the party's, or
  // eight SSRCs per address while the party is not recognised): four.
  const std::pair<int, bool> strangers[] = {{0, false}, {8, false}, {100, false}, {4, true}};
  for (const auto& st : strangers) {
    for (Row r : table) {
      r.strangers = st.first;
      r.atParty = st.second;
      out.push_back(r);
    }
  }
  return out;
}

// A plain far end's two sockets, sending to the relay on 127.0.0.1 (Party
// names the kinds of party here).
typedef learningtest::Party Plain;

std::string freshKey() {
  std::string key(SRTPInfo::KEY_LEN, '\0');
  SRTPInfo::drawKey(reinterpret_cast<unsigned char*>(&key[0]));
  return key;
}

// A call through the relay whose SRTP far end is the Go peer and whose
// other far end is a plain party: the party's datagrams are followed to
// the far end one at a time and counted.
class GoCallTest : public pathtest::PathTest {
 protected:
  void SetUp() override {
    program = gopeer::peerProgram();
    if (program == nullptr) GTEST_SKIP() << "srtp_peer was not built (no Go or pion)";
    signal(SIGPIPE, SIG_IGN);
    srtptest::setUp();
    pathtest::PathTest::SetUp();
  }

  int refusals() {
    Synchronized hold(SRTPInfo::wo);
    return srtpSide->cryptoSend != nullptr ? srtpSide->cryptoSend->protectErrorCount : 0;
  }


  // One datagram of the party, sent from from to port of the plain side's
  // endpoint and awaited at the far end's socket goSocket: it must arrive
  // and decrypt to what the party sent. Strangers' datagrams ahead of it
  // are skipped. Paced: one at a time, so no queue holds more than a few.
  void party(const FarEnd& from, int port, const std::string& plain, const char* goSocket) {
    sent++;
    sentBefore.insert(plain);
    int before = refusals();
    if (!from.sendTo(port, plain)) {
      ADD_FAILURE() << "could not send";
      return;
    }
    int budget = lost > 0 ? kAfterLossMs : pathtest::kWaitMs;
    for (int waited = 0; waited < budget; waited += kPollMs) {
      std::string got = go.recv(goSocket, kPollMs);
      if (got == "timeout") {
        if (refusals() > before) break;
        continue;
      }
      if (got.compare(0, 4, "bad ") == 0 || got.compare(0, 4, "err ") == 0) {
        ADD_FAILURE() << "the far end could not use a datagram: " << got;
        continue;
      }
      uint32_t ssrc = ssrcOf(got);
      if (ssrc >= kStrangerSsrc && ssrc < kStrangerSsrc + 200) continue;
      if (got == plain) {
        arrived++;
        return;
      }
      // One sent before, late or not counted.
      if (sentBefore.count(got) != 0) continue;
      ADD_FAILURE() << "something else arrived";
    }
    if (refusals() > before) {
      refused++;
    } else {
      lost++;
    }
  }

  // RTP of ssrc from the party's RTP socket.
  void partyRtp(uint32_t ssrc, uint16_t seq) {
    party(partySend->media, plainSide->localPort, rtp(seq, ssrc, 40), "rtp");
  }
  // RTCP of ssrc on the RTCP port, and multiplexed too when the far end
  // multiplexes.
  void partyRtcp(uint32_t ssrc, uint32_t count) {
    party(partySend->control, plainSide->localPort + 1, rtcp(ssrc, count), mux ? "rtp" : "rtcp");
    if (mux) party(partySend->media, plainSide->localPort, rtcp(ssrc, count + 1000), "rtp");
  }

  // The far end sends one RTP and one RTCP datagram and waits until the
  // relay counted each, so that whatever they teach it is in place. What
  // reaches the party is drained, not counted: the other direction is
  // tested elsewhere, and before anything is learned nothing arrives.
  void farSends(uint16_t seq) {
    // A learned party gets them where it sends from, any other at its target.
    const Plain* at = partyLearned ? partySend.get() : partyTarget;
    RTex* rtcpLeg = mux ? static_cast<RTex*>(srtpSide) : &srtpSide->rtcp;
    farSendsOne(srtpSide, "rtp", srtpSide->localPort, rtp(seq, 0xFA5, 40), &at->media);
    farSendsOne(rtcpLeg, mux ? "rtp" : "rtcp", rtcpLeg == srtpSide ? srtpSide->localPort
                                                                    : srtpSide->localPort + 1,
                rtcp(0xFA5, seq), mux ? &at->media : &at->control);
  }

  void farSendsOne(RTex* leg, const char* socket, int port, const std::string& plain,
                   const FarEnd* drain) {
    int before = leg->cntPacket.load();
    go.send(socket, port, plain);
    ASSERT_TRUE(relaytest::waitUntil([&] { return leg->cntPacket.load() > before; }))
        << "the relay did not count the far end's datagram";
    std::string got;
    drain->receive(&got, nullptr, kDrainMs);
  }

  // Aims the SRTP side's legs at the party's target (at addr).
  void aimAtParty(const char* addr) {
    std::string ip = addr;
    srtpSide->setTarget(ip, partyTarget->media.port(), 0, learn);
    srtpSide->rtcp.setTarget(ip, partyTarget->control.port(), 0, learn);
  }

  // Opens the two endpoints (the plain side may be one reused), gives the
  // SRTP side a new key and the plain side the Go peer's, starts and pairs
  // them, and aims the plain side at the Go peer.
  void openCall(RTPex* reused = nullptr) {
    if (go.rtpPort == 0) {
      ASSERT_TRUE(go.start(program));
    }
    sent = arrived = refused = lost = 0;
    sentBefore.clear();
    Options o;
    o.behindNat = learn;
    srtpSide = open("127.0.0.1", 401, o);
    o.behindNat = learn && farEndLearned;
    plainSide = reused != nullptr ? reused : open("127.0.0.1", 402, o);
    ASSERT_TRUE(srtpSide != nullptr && plainSide != nullptr);
    rekey();
    pair(srtpSide, plainSide);
    std::string loopback = "127.0.0.1";
    plainSide->setTarget(loopback, go.rtpPort, 0, o.behindNat);
    plainSide->rtcp.setTarget(loopback, mux ? go.rtpPort : go.rtcpPort, 0, o.behindNat);
  }

  // New keys for both directions, as a re-INVITE with new crypto lines
  // gives them (createCryptoToSend0, srtpKeyRecv0, srtpStart0).
  void rekey() {
    go.key("recv", 0, srtptest::newSendKey(srtpSide, 0));
    std::string own = freshKey();
    srtptest::setRecvKey(plainSide, 0, own);
    go.key("send", 0, own);
    RTPex::startSrtp(srtpSide, plainSide);
  }

  bool learn = false;         // both endpoints and all four legs learn
  bool farEndLearned = true;  // with learn: the plain side learns the Go peer too
  bool mux = false;           // the Go peer sends and takes RTCP on its RTP port
  bool partyLearned = false;  // the party is reached where it sends from
  const char* program = nullptr;
  GoPeer go;
  RTPex* srtpSide = nullptr;   // its far end is the Go peer
  RTPex* plainSide = nullptr;  // its far end is the party
  std::unique_ptr<Plain> partySend;    // the sockets the party sends from
  std::unique_ptr<Plain> otherPorts;   // the party's target, when it sends from others
  std::set<std::string> sentBefore;    // the party's datagrams so far
  Plain* partyTarget = nullptr;        // the ports Java signals for the party
  int sent = 0;
  int arrived = 0;
  int refused = 0;
  int lost = 0;
};

class SRTPPartyTableTest : public GoCallTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SRTPPartyTableTest, EveryDatagramOfThePartyDecryptsAtTheFarEnd) {
  const Row& row = GetParam();
  learn = row.learn;
  mux = row.mux;
  partyLearned = row.party == Party::kBehindNat;
  RTPex::SEND_BEHINDNAT = row.sendBehindNat;
  const char* partyIp = row.party == Party::kBehindNat    ? "127.0.0.3"
                        : row.party == Party::kMultihomed ? "127.0.0.5"
                                                          : "127.0.0.1";
  partySend.reset(new Plain(partyIp));
  partyTarget = partySend.get();
  if (row.party == Party::kOtherPort || row.party == Party::kBehindNat ||
      row.party == Party::kMultihomed) {
    // Ports of the party's own that it does not send from.
    otherPorts.reset(new Plain("127.0.0.1"));
    partyTarget = otherPorts.get();
  }
  Plain stranger(row.atParty ? partyIp : "127.0.0.2");
  ASSERT_TRUE(partySend->ok() && partyTarget->ok() && stranger.ok());
  ASSERT_NO_FATAL_FAILURE(openCall());
  if (row.party != Party::kEarlyMedia) aimAtParty("127.0.0.1");

  for (int i = 0; i < row.strangers; i++) {
    uint32_t ssrc = kStrangerSsrc + static_cast<uint32_t>(i);
    handled(stranger.media, plainSide, plainSide->localPort, rtp(1, ssrc, 0));
    handled(stranger.control, &plainSide->rtcp, plainSide->localPort + 1, rtcp(ssrc, 1));
  }
  uint16_t seq = 1;
  if (row.party == Party::kEarlyMedia) {
    // Before the SRTP side has a target the party is no one's yet: these
    // are not counted.
    for (int i = 0; i < 3; i++) partyRtp(kPartySsrc, seq++);
    partyRtcp(kPartySsrc, 1);
    sent = arrived = refused = lost = 0;
    aimAtParty("127.0.0.1");
  }
  if (row.party == Party::kBehindNat) {
    // Learned from these, once the far end has sent: not counted.
    std::string first = rtp(seq++, kPartySsrc, 40);
    std::string firstRtcp = rtcp(kPartySsrc, 1);
    sentBefore.insert(first);
    sentBefore.insert(firstRtcp);
    handled(partySend->media, plainSide, plainSide->localPort, first);
    handled(partySend->control, &plainSide->rtcp, plainSide->localPort + 1, firstRtcp);
  }
  farSends(1);
  // The far end talks too, once the party has sent: a call's usual order.
  partyRtp(kPartySsrc, seq++);
  partyRtcp(kPartySsrc, 1);
  farSends(2);

  switch (row.party) {
    case Party::kHoldResume:
      for (const char* phase : {"before", "hold", "resume"}) {
        SCOPED_TRACE(phase);
        if (std::string(phase) == "hold") aimAtParty("0.0.0.0");
        if (std::string(phase) == "resume") {
          aimAtParty("127.0.0.1");
          farSends(3);
        }
        for (int i = 0; i < 6; i++) partyRtp(kPartySsrc, seq++);
        partyRtcp(kPartySsrc, seq);
      }
      break;
    case Party::kSsrcChanges:
      for (uint32_t k = 1; k < 10; k++) {
        for (int i = 0; i < 2; i++) partyRtp(kPartySsrc + k, seq++);
        partyRtcp(kPartySsrc + k, seq);
      }
      break;
    default:
      for (int i = 0; i < 20; i++) partyRtp(kPartySsrc, seq++);
      for (uint32_t i = 2; i <= 5; i++) partyRtcp(kPartySsrc, i);
      break;
  }
  EXPECT_EQ(sent, arrived) << "of the party's datagrams decrypted at the far end; refused: "
                           << refused << ", lost: " << lost;
}

INSTANTIATE_TEST_SUITE_P(Rows, SRTPPartyTableTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return nameOf(info.param);
                         });

class SRTPRekeyTest : public GoCallTest {};

// SRTP headers are in the clear: whoever sees the SRTP side knows the
// party's SSRC. Sent first under a new key (a re-INVITE with new crypto
// lines), it must not become the sender's: the party's datagrams of it go
// on decrypting at the far end, and the sender's never arrive.
TEST_F(SRTPRekeyTest, PartySsrcStaysThePartysAcrossANewKey) {
  // RTCP is bound to an address only (a sender's RTCP comes from another
  // port): from the party's address it is the party's.
  struct Case {
    const char* name;
    const char* ip;  // the sender's address; the party is at 127.0.0.1
    bool rtcp;       // it sends RTCP of the SSRC too
  } cases[] = {{"another address", "127.0.0.2", true},
               {"the party's address, other ports", "127.0.0.1", false}};
  const uint32_t ssrc = 1111;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openCall());
    partySend.reset(new Plain("127.0.0.1"));
    partyTarget = partySend.get();
    Plain sprayer(c.ip);
    ASSERT_TRUE(partySend->ok() && sprayer.ok());
    aimAtParty("127.0.0.1");
    uint16_t seq = 1;
    for (int i = 0; i < 5; i++) partyRtp(ssrc, seq++);
    partyRtcp(ssrc, 1);

    rekey();
    // Far ahead of the party's sequence: taken, it would get the party's
    // next datagrams refused as old.
    for (uint16_t i = 0; i < 5; i++) {
      handled(sprayer.media, plainSide, plainSide->localPort, rtp(5000 + i, ssrc, 40, 0, 0x55));
      if (!c.rtcp) continue;
      handled(sprayer.control, &plainSide->rtcp, plainSide->localPort + 1, rtcp(ssrc, 900 + i));
    }
    for (int i = 0; i < 20; i++) partyRtp(ssrc, seq++);
    for (uint32_t i = 2; i <= 4; i++) partyRtcp(ssrc, i);
    EXPECT_EQ(sent, arrived) << "of the party's datagrams decrypted at the far end; refused: "
                             << refused << ", lost: " << lost;
  }
}

class SRTPReuseTest : public GoCallTest {};

// A reused endpoint starts a new call while the previous call's far end
// still sends to it, as phones do until their BYE. Those datagrams are no
// one's in the new call: they take no SSRC under the new key, so a new
// caller that sends the same SSRC (a gateway that keeps its SSRC) converts,
// and the new SRTP far end gets nothing of the previous call.
TEST_F(SRTPReuseTest, PreviousFarEndTakesNoSsrcOfTheNewCall) {
  struct Case {
    const char* name;
    uint32_t previousSsrc;
  } cases[] = {{"the new caller's SSRC", 1111}, {"another SSRC", 2222}};
  const uint32_t ssrc = 1111;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plain previous("127.0.0.2");
    ASSERT_TRUE(previous.ok());
    RTPex* reused = open("127.0.0.1", 402);
    RTPex* previousPartner = open("127.0.0.1", 403);
    ASSERT_TRUE(reused != nullptr && previousPartner != nullptr);
    pair(reused, previousPartner);
    auto previousSends = [&](uint16_t seq) {
      handled(previous.media, reused, reused->localPort, rtp(seq, c.previousSsrc, 40, 0, 0x55));
      handled(previous.control, &reused->rtcp, reused->localPort + 1, rtcp(c.previousSsrc, seq));
    };
    previousSends(1);
    reused->releaseSender();
    reused->reinit(RTPexSession{404, 0, 0, 0, "host", 2048, 2048, false, false, "127.0.0.1", 0});
    ASSERT_NO_FATAL_FAILURE(openCall(reused));
    partySend.reset(new Plain("127.0.0.1"));
    partyTarget = partySend.get();
    ASSERT_TRUE(partySend->ok());
    aimAtParty("127.0.0.1");
    // It goes on, ahead of the new caller.
    for (uint16_t seq = 2; seq <= 5; seq++) previousSends(seq);
    uint16_t seq = 100;
    for (int i = 0; i < 20; i++) partyRtp(ssrc, seq++);
    for (uint32_t i = 2; i <= 4; i++) partyRtcp(ssrc, i);
    EXPECT_EQ(sent, arrived) << "of the new caller's datagrams decrypted at the far end; refused: "
                             << refused << ", lost: " << lost;
  }
}

class SRTPLearnedPartyTest : public GoCallTest {};

// Strangers at four addresses fill the others' room. A party behind NAT
// is still its own once a leg has learned where it sends from: its RTCP
// leg alone (the far end sent only RTCP so far), or its RTP leg. Its new
// SSRCs then take the party's room.
TEST_F(SRTPLearnedPartyTest, PartyAtALearnedAddressKeepsItsRoom) {
  struct Case {
    const char* name;
    bool rtpLearned;  // the far end sent RTP too, else RTCP only
  } cases[] = {{"RTCP leg learned", false}, {"both legs learned", true}};
  learn = true;
  farEndLearned = false;  // the far end is where Java says
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(openCall());
    partySend.reset(new Plain("127.0.0.3"));
    otherPorts.reset(new Plain("127.0.0.1"));
    partyTarget = otherPorts.get();
    ASSERT_TRUE(partySend->ok() && partyTarget->ok());
    aimAtParty("127.0.0.1");
    // The party's first datagrams teach the learning; not counted.
    sentBefore.insert(rtp(1, kPartySsrc, 40));
    sentBefore.insert(rtcp(kPartySsrc, 1));
    handled(partySend->media, plainSide, plainSide->localPort, rtp(1, kPartySsrc, 40));
    handled(partySend->control, &plainSide->rtcp, plainSide->localPort + 1, rtcp(kPartySsrc, 1));
    if (c.rtpLearned) {
      farSendsOne(srtpSide, "rtp", srtpSide->localPort, rtp(1, 0xFA5, 40), &partySend->media);
    }
    farSendsOne(&srtpSide->rtcp, "rtcp", srtpSide->localPort + 1, rtcp(0xFA5, 1),
                &partySend->control);
    for (const char* ip : {"127.0.0.20", "127.0.0.21", "127.0.0.22", "127.0.0.23"}) {
      Plain stranger(ip);
      ASSERT_TRUE(stranger.ok());
      for (uint32_t i = 0; i < SRTPInfo::MAX_STREAMS_PER_ADDRESS; i++) {
        handled(stranger.media, plainSide, plainSide->localPort, rtp(1, kStrangerSsrc + i, 0));
      }
    }
    uint16_t seq = 2;
    for (uint32_t k = 1; k <= 3; k++) {
      for (int i = 0; i < 3; i++) partyRtp(kPartySsrc + k, seq++);
      partyRtcp(kPartySsrc + k, seq);
    }
    EXPECT_EQ(sent, arrived) << "of the party's datagrams decrypted at the far end; refused: "
                             << refused << ", lost: " << lost;
  }
}

}  // namespace
