// The outbound party rules over a script of datagrams: RTP protected and
// RTCP admitted from several sources (the party's destination, the party's
// address on other ports, strangers, IPv6 hosts of one /64 and of another),
// with the party moving, new keys and a reuse's former sources in between.
// A stream is never removed or made again under one key, and its rollover
// count never goes back nor past the cap.
#include <srtp2/srtp.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "RTPex.h"
#include "SRTPInfo.h"
#include "fuzzcheck.h"
#include "testutil.h"

namespace {

const int kSsrcs = 8;
const uint32_t kSsrcBase = 0x1000;

struct Source {
  const char* addr;
  uint16_t port;
};
// Source 0 is where the party is at first, its RTP destination.
const Source kSources[] = {{"203.0.113.5", 4000},     {"203.0.113.5", 4001},
                           {"203.0.113.5", 5000},     {"192.0.2.7", 4000},
                           {"192.0.2.8", 4000},       {"2001:db8:0:1::1", 4000},
                           {"2001:db8:0:1::2", 4000}, {"2001:db8:0:2::1", 4000}};
const int kSourceCount = sizeof(kSources) / sizeof(kSources[0]);

InetAddrPort record(const Source& s) {
  InetAddrPort r;
  std::snprintf(r.addr, sizeof(r.addr), "%s", s.addr);
  r.port = s.port;
  return r;
}

void setUpOnce() {
  static testutil::TempDir logDir;
  static bool done = [] {
    InitTrace(logDir.file("proxy.log"));
    srtp_init();
    SRTPInfo::initStatic();
    return true;
  }();
  (void)done;
}

// The party's RTP destination becomes s.
void placeParty(RTPex* ep, const Source& s) {
  InetAddrPort dest;
  std::snprintf(dest.addr, InetAddrPort::ADDR_SIZE, "%s", s.addr);
  dest.port = s.port;
  Synchronized hold(SRTPInfo::wo);
  ep->party.setLeg(false, dest, InetAddrPort(), InetAddrPort());
}

// What each SSRC's stream showed last under the current key: -1 none yet,
// else its rollover count.
struct Streams {
  int64_t roc[kSsrcs];

  void reset() {
    for (int64_t& r : roc) r = -1;
  }

  // A stream once made stays, and its count only grows, below the cap.
  void check(SRTPInfo* ctx) {
    Synchronized hold(SRTPInfo::wo);
    for (int i = 0; i < kSsrcs; i++) {
      uint32_t now = 0;
      bool has = srtp_get_stream_roc(ctx->session, kSsrcBase + i, &now) == srtp_err_status_ok;
      FUZZ_CHECK(has || roc[i] < 0);
      if (!has) continue;
      FUZZ_CHECK(static_cast<int64_t>(now) >= roc[i]);
      FUZZ_CHECK(now <= SRTPInfo::MAX_ROC);
      roc[i] = now;
    }
  }
};

// RTCP of ssrc from from, through the rules alone (it carries no index that
// the sender picks).
void admitRtcp(RTPex* ep, uint32_t ssrc, const InetAddrPort* from, bool verified) {
  Synchronized hold(SRTPInfo::wo);
  bool party = from == nullptr || verified || ep->party.has(from->addr);
  bool destination = from != nullptr && ep->party.isRtpDestination(*from);
  OutboundSource src{from, party, destination, verified};
  bool added = false;
  ep->cryptoSend->admitOutbound(htonl(ssrc), false, src, &added);
}

}  // namespace

// Each step is three bytes: an operation with its source and flags, then a
// sequence number. Operations: RTP, RTCP, a new key, the party moving to a
// source, a reuse's former sources.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setUpOnce();
  // A new call: an endpoint of its own, so nothing carries between inputs.
  RTPex call;
  RTPex* ep = &call;
  ep->createCryptoToSend(0);
  placeParty(ep, kSources[0]);
  Streams streams;
  streams.reset();
  for (size_t at = 0; at + 3 <= size && at < 3 * 400; at += 3) {
    uint8_t op = data[at];
    uint16_t seq = static_cast<uint16_t>(data[at + 1] << 8 | data[at + 2]);
    int which = (op >> 3) % kSourceCount;
    InetAddrPort from = record(kSources[which]);
    const InetAddrPort* src = (op & 0x40) != 0 && which == 0 ? nullptr : &from;
    bool verified = (op & 0x80) != 0 && which == 1;
    uint32_t ssrc = kSsrcBase + (seq & 7) % kSsrcs;
    switch (op & 7) {
      case 0:
      case 1:
      case 2: {
        std::vector<signed char> pkt(12 + 20, 0);
        pkt[0] = static_cast<signed char>(0x80);
        pkt[2] = static_cast<signed char>(seq >> 8);
        pkt[3] = static_cast<signed char>(seq);
        uint32_t net = htonl(ssrc);
        std::memcpy(&pkt[8], &net, sizeof(net));
        unsigned char out[32 + SRTPInfo::PROTECT_ROOM];
        int n = 0;
        protectRTPInto(ep, pkt.data(), static_cast<int>(pkt.size()), out, &n, src, verified);
        break;
      }
      case 3:
        admitRtcp(ep, ssrc, src, verified);
        break;
      case 4:
        ep->createCryptoToSend(0);
        streams.reset();
        break;
      case 5:
        placeParty(ep, kSources[which]);
        break;
      case 6: {
        InetAddrPort former[SRTPInfo::FORMER_SOURCES] = {from, record(kSources[seq % kSourceCount])};
        Synchronized hold(SRTPInfo::wo);
        ep->cryptoSend->setFormerSources(former);
        break;
      }
      default:
        placeParty(ep, kSources[0]);
        break;
    }
    streams.check(ep->cryptoSend);
  }
  return 0;
}
