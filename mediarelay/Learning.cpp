#include "Learning.h"

void Learning::reset() {
  source_ = InetAddrPort();
  mediaSince_ = -1;
  armedByJava_ = false;
  setPhase(kOff);
}

void Learning::stop() {
  armedByJava_ = false;
  setPhase(kOff);
}

void Learning::arm() {
  reset();
  armedByJava_ = true;
  setPhase(kAwaiting);
}

void Learning::rearm() {
  if (!hasSource()) {
    arm();
    return;
  }
  mediaSince_ = -1;
  armedByJava_ = true;
  setPhase(kArmed);
}

void Learning::forget() {
  if (!hasSource()) return;
  if (armedByJava_) {
    arm();
  } else {
    reset();
  }
}

bool Learning::offer(const InetAddrPort& from, SourceRank rank, SourceKind kind, int64_t now) {
  Phase p = phase();
  if (p == kOff && kind == SourceKind::kStun && !armedByJava_ && !hasSource()) {
    // A STUN source latched for a leg that does not learn: followed, as an
    // ICE far end checks from where its media will come.
    p = kAwaiting;
    setPhase(p);
  }
  if (p != kAwaiting && p != kArmed) return false;
  if (hasSource() && sameSource(from, source_)) {
    lastHeard_ = now;
    settleIfProved(kind, now);
    return false;
  }
  // A better rank at once; any source once the one held has gone quiet:
  // a better-ranked source that sent once must not keep the call from the
  // far end that goes on sending.
  bool replaces = !hasSource() || rank > rank_ || now - lastHeard_ > kQuietMs;
  if (!replaces) return false;
  take(from, rank, kind, now);
  return true;
}

void Learning::take(const InetAddrPort& from, SourceRank rank, SourceKind kind, int64_t now) {
  source_ = from;
  rank_ = rank;
  lastHeard_ = now;
  mediaSince_ = -1;
  setPhase(kArmed);
  settleIfProved(kind, now);
}

void Learning::settleIfProved(SourceKind kind, int64_t now) {
  if (rank_ == SourceRank::kSignalled) {
    setPhase(kSettled);
    return;
  }
  if (kind != SourceKind::kMedia) return;
  if (mediaSince_ < 0) mediaSince_ = now;
  if (now - mediaSince_ >= kSettleMs) setPhase(kSettled);
}
