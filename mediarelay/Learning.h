// Which source a leg's destination is learned from: one rule for every
// kind of datagram (RTP, RTCP, STUN) and both ports of an endpoint. The
// receive road of the partner leg offers each source its far end sends
// from; this class decides. It knows no sockets and no locks: its leg
// holds it under the leg's addrLock.
#ifndef MEDIARELAY_LEARNING_H
#define MEDIARELAY_LEARNING_H

#include <atomic>
#include <cstdint>

#include "SocketUtil.h"

// How closely a source matches the target Java signalled for the far end.
enum class SourceRank : uint8_t {
  kElsewhere = 0,
  kSignalledAddress = 1,  // the target's address, another port
  kSignalled = 2,         // the target's address and port
};

// What a source sent. Media (RTP or RTCP) can settle learning on its
// source; a STUN request only offers one, as anyone may send it.
enum class SourceKind : uint8_t { kMedia, kStun };

class Learning {
 public:
  enum Phase : uint8_t {
    kOff,       // nothing is learned (learning not allowed, or held)
    kAwaiting,  // armed, no source yet
    kArmed,     // armed, a source taken: a better one may still replace it
    kSettled,   // only Java moves it now
  };

  // A source quiet this long gives way to the next one, of any rank.
  static const int64_t kQuietMs = 200;
  // Media from one source over this long settles learning on it.
  static const int64_t kSettleMs = 1200;

  Learning() : phase_(kOff), rank_(SourceRank::kElsewhere), lastHeard_(0), mediaSince_(-1) {}

  // Learns nothing and knows no source: the leg sends to its target.
  void reset();
  // Learns nothing from now on; the source learned so far stays.
  void stop();
  // Armed afresh: whatever was learned is forgotten.
  void arm();
  // Armed again with the source learned so far, which must prove itself
  // anew; with none, as arm().
  void rearm();
  // Offers a source of the far end at now (ms). True when it became the
  // source. A STUN offer arms learning that is off (not by Java: its
  // target holds until a STUN source is taken).
  bool offer(const InetAddrPort& from, SourceRank rank, SourceKind kind, int64_t now);
  // Forgets the source: learning armed by Java learns afresh, learning
  // that a STUN source armed is off again.
  void forget();

  // Any thread: the roads read it without the leg's lock.
  Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_relaxed)); }
  bool hasSource() const { return source_.port != 0; }
  const InetAddrPort& source() const { return source_; }

 private:
  void setPhase(Phase p) { phase_.store(p, std::memory_order_relaxed); }
  void take(const InetAddrPort& from, SourceRank rank, SourceKind kind, int64_t now);
  // Settles when the source has proved itself.
  void settleIfProved(SourceKind kind, int64_t now);

  std::atomic<uint8_t> phase_;
  bool armedByJava_ = false;
  InetAddrPort source_;  // port 0: none
  SourceRank rank_;
  int64_t lastHeard_;   // the source's last datagram
  int64_t mediaSince_;  // its first media since taken or re-armed; -1 none
};

#endif  // MEDIARELAY_LEARNING_H
