// Helpers of the end-to-end learning tests: far parties with an RTP and an
// RTCP socket, the RTP or RTCP leg of an endpoint, datagrams sent and
// awaited one at a time through the receive threads, and a tally of what
// arrived where it should.
#ifndef TESTS_LEARNINGTEST_H
#define TESTS_LEARNINGTEST_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "pathtest.h"

namespace learningtest {

using pathtest::FarEnd;

// The wait for each datagram once one was lost: the test has failed by
// then, and the count of the rest only tells how badly.
const int kAfterLossMs = 200;

// A far party with an RTP and an RTCP socket on ip, sending to the relay
// on relay (from another address than its target: behind a NAT).
struct Party {
  explicit Party(const char* ip, const char* relay = "127.0.0.1")
      : media(ip, 0, relay), control(ip, 0, relay) {}
  bool ok() const { return media.ok() && control.ok(); }
  FarEnd media;
  FarEnd control;
};

// The leg under test: RTP on the RTP ports or RTCP on the RTCP ports.
struct Leg {
  bool rtcp;
  const char* name() const { return rtcp ? "RTCP" : "RTP"; }
  RTex* of(RTPex* ep) const { return rtcp ? static_cast<RTex*>(&ep->rtcp) : ep; }
  int port(const RTPex* ep) const { return ep->localPort + (rtcp ? 1 : 0); }
  const FarEnd& socket(const Party& p) const { return rtcp ? p.control : p.media; }
  std::string packet(const std::string& tag) const {
    return rtcp ? pathtest::rtcpSr(tag, 20) : pathtest::rtp(tag, 0, 20);
  }
};

const Leg kRtpLeg{false};
const Leg kRtcpLeg{true};

// Takes whatever waits at at, into got when given.
inline void drain(const FarEnd& at, std::vector<std::string>* got = nullptr) {
  std::string d;
  for (int i = 0; i < 1000 && at.pending(); i++) {
    if (at.receive(&d, nullptr, 0) && got != nullptr) got->push_back(d);
  }
}

inline void drain(const Party& p) {
  drain(p.media);
  drain(p.control);
}

// Datagrams that arrived where they should. Each is waited for in full
// until one is lost; older copies ahead of it are skipped.
class Tally {
 public:
  bool arrived(const FarEnd& at, const std::string& d) {
    for (int i = 0; i < 100; i++) {
      std::string got;
      if (!at.receive(&got, nullptr, lost_ ? kAfterLossMs : pathtest::kWaitMs)) break;
      if (got == d) {
        count++;
        return true;
      }
    }
    lost_ = true;
    return false;
  }
  int count = 0;

 private:
  bool lost_ = false;
};

// Sends d from from to port, where leg receives, and waits until the leg
// counted it.
inline void handled(const FarEnd& from, RTex* leg, int port, const std::string& d) {
  int before = leg->cntPacket.load();
  ASSERT_TRUE(from.sendTo(port, d));
  // Polled finely: the tests pace every datagram this way.
  bool counted = false;
  for (int waited = 0; !counted && waited < 10 * pathtest::kWaitMs; waited++) {
    counted = leg->cntPacket.load() > before;
    if (!counted) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ASSERT_TRUE(counted) << "the relay did not count a datagram";
}

// Sends d from from to leg's port of ep and waits until the leg counted it.
inline void handled(const FarEnd& from, const Leg& leg, RTPex* ep, const std::string& d) {
  handled(from, leg.of(ep), leg.port(ep), d);
}

// handled, then a second datagram from the same source: once that one is
// counted, the leg's thread has finished with the first, so whatever the
// first taught the relay is in place before anything else is sent.
inline void settled(const FarEnd& from, const Leg& leg, RTPex* ep, const std::string& d,
                    const std::string& next) {
  handled(from, leg, ep, d);
  handled(from, leg, ep, next);
}

inline void settled(const FarEnd& from, const Leg& leg, RTPex* ep, const std::string& d) {
  settled(from, leg, ep, d, d);
}

// Both legs of ep aimed at p's ports, at p's address or at addr.
inline void aim(RTPex* ep, const Party& p, bool learn, const char* addr = nullptr) {
  std::string ip = addr != nullptr ? addr : p.media.ip();
  ep->setTarget(ip, p.media.port(), 0, learn);
  ep->rtcp.setTarget(ip, p.control.port(), 0, learn);
}

// ep reused for session sid, learning as behindNat says.
inline void reuse(RTPex* ep, int64_t sid, bool behindNat) {
  ep->reinit(RTPexSession{sid, 0, 0, 0, "host", 2048, 2048, behindNat, false, "127.0.0.1", 0});
}

// The name of e among names, given in the order of the enumerators.
template <class E, size_t N>
const char* nameIn(const char* const (&names)[N], E e) {
  size_t i = static_cast<size_t>(e);
  return i < N ? names[i] : "?";
}

}  // namespace learningtest

#endif  // TESTS_LEARNINGTEST_H
