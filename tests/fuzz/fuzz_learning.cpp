// The learning rule under any sequence of offers (several sources, ranks and
// kinds, at any pace) and of Java's arming, checked against what the rule
// promises: a settled or stopped leg moves only by Java, a source no
// better than the one held takes over only once that one is quiet, and learning
// settles only on a signalled source or on media over the settle time.
#include <cstdint>
#include <cstdio>

#include "Learning.h"
#include "fuzzcheck.h"

namespace {

const int kSources = 4;
const int64_t kStepMs = 100;  // the pace unit: quiet is 2 steps, settle 12

InetAddrPort sourceOf(int i) {
  InetAddrPort s;
  std::snprintf(s.addr, sizeof(s.addr), "10.0.0.%d", 1 + i / 2);
  s.port = static_cast<uint16_t>(4000 + i);
  return s;
}

// What the harness knows of the source held, kept beside the learning.
struct Held {
  int source = -1;
  SourceRank rank = SourceRank::kElsewhere;
  int64_t lastHeard = 0;
  int64_t mediaSince = -1;
};

void onJava(Learning* l, Held* held, int op) {
  switch (op) {
    case 0:
      l->arm();
      *held = Held();
      FUZZ_CHECK(l->phase() == Learning::kAwaiting && !l->hasSource());
      break;
    case 1: {
      bool had = l->hasSource();
      l->rearm();
      held->mediaSince = -1;
      FUZZ_CHECK(l->phase() == (had ? Learning::kArmed : Learning::kAwaiting));
      break;
    }
    case 2:
      l->stop();
      FUZZ_CHECK(l->phase() == Learning::kOff);
      break;
    case 3:
      l->reset();
      *held = Held();
      FUZZ_CHECK(l->phase() == Learning::kOff && !l->hasSource());
      break;
    default:
      l->forget();
      if (!l->hasSource()) *held = Held();
      FUZZ_CHECK(l->phase() == Learning::kOff || l->phase() == Learning::kAwaiting);
      break;
  }
}

void onOffer(Learning* l, Held* held, int source, SourceRank rank, SourceKind kind, int64_t now) {
  Learning::Phase before = l->phase();
  bool had = l->hasSource();
  bool took = l->offer(sourceOf(source), rank, kind, now);
  Learning::Phase after = l->phase();
  if (before == Learning::kSettled || (before == Learning::kOff && kind == SourceKind::kMedia)) {
    FUZZ_CHECK(!took && after == before);
    return;
  }
  if (after == Learning::kOff) {
    // STUN arms only learning that is off and knows no source.
    FUZZ_CHECK(!took && had);
    return;
  }
  if (took) {
    FUZZ_CHECK(sameSource(l->source(), sourceOf(source)));
    FUZZ_CHECK(source != held->source);
    // Only a better rank, or once the source held went quiet.
    if (had && rank <= held->rank) FUZZ_CHECK(now - held->lastHeard > Learning::kQuietMs);
    *held = Held();
    held->source = source;
    held->rank = rank;
  } else if (had) {
    FUZZ_CHECK(sameSource(l->source(), sourceOf(held->source)));
  }
  if (held->source == source) {
    held->lastHeard = now;
    if (kind == SourceKind::kMedia && held->mediaSince < 0) held->mediaSince = now;
  }
  if (after == Learning::kSettled) {
    FUZZ_CHECK(held->source == source);
    FUZZ_CHECK(rank == SourceRank::kSignalled ||
               (held->mediaSince >= 0 && now - held->mediaSince >= Learning::kSettleMs));
  }
  if (after == Learning::kAwaiting) FUZZ_CHECK(!l->hasSource());
}

}  // namespace

// The rank of source while the target is source 0's (sources 0 and 1 share
// an address) or somewhere else.
SourceRank rankOf(int source, bool targetAtZero) {
  if (!targetAtZero || source > 1) return SourceRank::kElsewhere;
  return source == 0 ? SourceRank::kSignalled : SourceRank::kSignalledAddress;
}

// Two bytes a step: the first picks Java's arming (high bit set) or an
// offer; the second the source, its kind, how far time moves and, for a
// new target (arm, reset), where the target is.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Learning l;
  Held held;
  bool targetAtZero = false;
  int64_t now = 1000;
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint8_t op = data[i];
    uint8_t arg = data[i + 1];
    now += (arg >> 5) * kStepMs + (op & 0x0F);
    if (op & 0x80) {
      int java = (op >> 4) & 0x07;
      // Only a new target moves the ranks; re-arming keeps it.
      if (java == 0 || java == 3) targetAtZero = (arg & 1) != 0;
      onJava(&l, &held, java);
      continue;
    }
    int source = arg % kSources;
    SourceRank rank = rankOf(source, targetAtZero);
    SourceKind kind = (arg >> 3) & 1 ? SourceKind::kStun : SourceKind::kMedia;
    onOffer(&l, &held, source, rank, kind, now);
  }
  return 0;
}
