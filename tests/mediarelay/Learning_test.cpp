// The learning rule alone: which offered source a leg takes, when it
// settles, and what Java's arming keeps or forgets. Each case is a script
// of steps with what the learning must hold after each.
#include "Learning.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <vector>

namespace {

using Phase = Learning::Phase;
// The scripts rely on this rank order: kExact outranks kAddr, which outranks kElse. An offer of a
// better rank is taken at once, and a kExact offer settles the learning at once.
const SourceRank kElse = SourceRank::kElsewhere;
const SourceRank kAddr = SourceRank::kSignalledAddress;
const SourceRank kExact = SourceRank::kSignalled;
const SourceKind kMedia = SourceKind::kMedia;
const SourceKind kStun = SourceKind::kStun;
// The timings come from Learning itself, so the scripts follow any change to them. In the first
// case the holder last sent at 40. A rival at 40 + kQuiet is refused and one at 41 + kQuiet is
// taken, so the quiet gap must exceed kQuiet, not just reach it.
const int64_t kQuiet = Learning::kQuietMs;
const int64_t kSettle = Learning::kSettleMs;

// kOffer calls offer. Each other op maps to the Learning method of the same name in the test
// body's switch.
enum class Op { kOffer, kArm, kRearm, kStop, kReset, kForget };

// One step and what follows it: took (for an offer), the phase, and the
// source held (-1: none).
struct Step {
  // The call to make. For anything but kOffer, only phase and holds below are read.
  Op op;
  int source;  // the source offered: 127.0.0.1, port 5000 + source
  SourceRank rank;
  SourceKind kind;
  // The time handed to offer, in the same units as kQuietMs.
  int64_t at;
  // The expected return of offer. It stays false for the other ops, because the test never sets
  // took for them.
  bool took;
  Phase phase;
  // The index of the source expected to be held, mapped through sourceOf; -1 expects hasSource()
  // to be false.
  int holds;
};

// Keeps the argument order of the Step fields so each script line reads as offer, expected result,
// phase, holder.
Step offer(int source, SourceRank rank, SourceKind kind, int64_t at, bool took, Phase phase,
           int holds) {
  return Step{Op::kOffer, source, rank, kind, at, took, phase, holds};
}
// Builds a non-offer step. Source, rank, kind and time are fixed because the test body reads them
// only for kOffer.
Step java(Op op, Phase phase, int holds) {
  return Step{op, 0, kElse, kMedia, 0, false, phase, holds};
}

struct Case {
  // The instantiation turns this into the test name, so it must hold only characters googletest
  // accepts in a name.
  const char* name;
  std::vector<Step> steps;
};

// googletest prints a parameter with this overload, so failure messages show the case name instead
// of the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

InetAddrPort sourceOf(int i) {
  InetAddrPort s;
  std::snprintf(s.addr, sizeof(s.addr), "127.0.0.1");
  s.port = static_cast<uint16_t>(5000 + i);
  return s;
}

// Steps run in order on one Learning per case, each checked against the state the earlier steps
// left. In MediaOverTheSettleTimeSettles, STUN arrives at 0 and media at 100. The phase is still
// armed at 99 + kSettle and settled at 100 + kSettle, which shows the timer starts at the first
// media.
const Case kCases[] = {
    {"TheFirstKeepsTheCallWhileItSends",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kElse, kMedia, 0, true, Learning::kArmed, 0),
      offer(1, kElse, kMedia, 20, false, Learning::kArmed, 0),
      offer(0, kElse, kMedia, 40, false, Learning::kArmed, 0),
      offer(1, kElse, kMedia, 40 + kQuiet, false, Learning::kArmed, 0),
      // Quiet longer than kQuiet: the next of its rank takes over.
      offer(1, kElse, kMedia, 41 + kQuiet, true, Learning::kArmed, 1),
      offer(0, kElse, kMedia, 60 + kQuiet, false, Learning::kArmed, 1)}},
    {"ABetterRankTakesOverAtOnce",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kElse, kMedia, 0, true, Learning::kArmed, 0),
      offer(1, kAddr, kMedia, 10, true, Learning::kArmed, 1),
      // A lower rank waits while the better one sends.
      offer(2, kElse, kMedia, 10 + kQuiet, false, Learning::kArmed, 1),
      offer(3, kExact, kStun, 20 + kQuiet, true, Learning::kSettled, 3),
      offer(1, kAddr, kMedia, 10 + 20 * kQuiet, false, Learning::kSettled, 3)}},
    {"AQuietBetterRankGivesWayToOneThatSends",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kAddr, kMedia, 0, true, Learning::kArmed, 0),
      offer(1, kElse, kMedia, kQuiet, false, Learning::kArmed, 0),
      offer(1, kElse, kMedia, kQuiet + 1, true, Learning::kArmed, 1),
      // Back, it takes the call again at once.
      offer(0, kAddr, kMedia, kQuiet + 20, true, Learning::kArmed, 0)}},
    {"MediaOverTheSettleTimeSettles",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kAddr, kStun, 0, true, Learning::kArmed, 0),
      // Timed from its first media, not from the STUN that offered it.
      offer(0, kAddr, kMedia, 100, false, Learning::kArmed, 0),
      offer(0, kAddr, kMedia, 99 + kSettle, false, Learning::kArmed, 0),
      offer(0, kAddr, kMedia, 100 + kSettle, false, Learning::kSettled, 0),
      offer(1, kExact, kMedia, 100 + 2 * kSettle, false, Learning::kSettled, 0)}},
    {"StunAloneNeverSettles",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kElse, kStun, 0, true, Learning::kArmed, 0),
      offer(0, kElse, kStun, 2 * kSettle, false, Learning::kArmed, 0),
      offer(1, kElse, kMedia, 2 * kSettle + kQuiet + 1, true, Learning::kArmed, 1)}},
    {"OffLearnsFromStunOnly",
     {java(Op::kReset, Learning::kOff, -1),
      offer(0, kExact, kMedia, 0, false, Learning::kOff, -1),
      offer(1, kElse, kStun, 10, true, Learning::kArmed, 1),
      offer(0, kExact, kMedia, 20, true, Learning::kSettled, 0)}},
    {"StoppedKeepsItsSourceAndStunDoesNotArmIt",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kElse, kMedia, 0, true, Learning::kArmed, 0), java(Op::kStop, Learning::kOff, 0),
      offer(1, kElse, kStun, 10 * kQuiet, false, Learning::kOff, 0),
      offer(1, kExact, kMedia, 10 * kQuiet, false, Learning::kOff, 0)}},
    {"RearmedKeepsItsSourceWhichProvesItselfAgain",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kElse, kMedia, 0, true, Learning::kArmed, 0),
      offer(0, kElse, kMedia, kSettle, false, Learning::kSettled, 0),
      java(Op::kRearm, Learning::kArmed, 0),
      offer(1, kElse, kMedia, kSettle + 10, false, Learning::kArmed, 0),
      offer(0, kElse, kMedia, kSettle + 20, false, Learning::kArmed, 0),
      offer(0, kElse, kMedia, 2 * kSettle + 19, false, Learning::kArmed, 0),
      offer(0, kElse, kMedia, 2 * kSettle + 20, false, Learning::kSettled, 0)}},
    {"RearmedWithoutASourceAwaitsOne",
     {java(Op::kReset, Learning::kOff, -1), java(Op::kRearm, Learning::kAwaiting, -1),
      offer(0, kElse, kMedia, 0, true, Learning::kArmed, 0)}},
    {"ForgottenByJavaLearnsAfresh",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kElse, kMedia, 0, true, Learning::kArmed, 0),
      offer(0, kElse, kMedia, kSettle, false, Learning::kSettled, 0),
      java(Op::kForget, Learning::kAwaiting, -1),
      offer(1, kElse, kMedia, kSettle + 1, true, Learning::kArmed, 1)}},
    {"ForgottenAfterStunIsOffAgain",
     {java(Op::kReset, Learning::kOff, -1),
      offer(0, kElse, kStun, 0, true, Learning::kArmed, 0),
      java(Op::kForget, Learning::kOff, -1),
      offer(1, kElse, kMedia, 10, false, Learning::kOff, -1),
      // Off again as it was: the next STUN source arms it again.
      offer(1, kElse, kStun, 20, true, Learning::kArmed, 1)}},
    {"ArmedAfreshForgetsTheSettledSource",
     {java(Op::kArm, Learning::kAwaiting, -1),
      offer(0, kExact, kMedia, 0, true, Learning::kSettled, 0),
      java(Op::kArm, Learning::kAwaiting, -1),
      offer(1, kElse, kMedia, 10, true, Learning::kArmed, 1)}},
};

// Empty fixture; each parameter is one whole Case.
class LearningRuleTest : public ::testing::TestWithParam<Case> {};

TEST_P(LearningRuleTest, FollowsTheScript) {
  // A fresh Learning per case, so no state leaks between scripts. Every script first calls arm or
  // reset, or is checked right after that.
  Learning learning;
  int i = 0;
  for (const Step& s : GetParam().steps) {
    // Failures name the step, counting from 0, so a broken expectation can be traced to its line
    // in the script.
    SCOPED_TRACE(testing::Message() << "step " << i++);
    // Reset every step so that non-offer steps compare against false.
    bool took = false;
    switch (s.op) {
      case Op::kOffer:
        took = learning.offer(sourceOf(s.source), s.rank, s.kind, s.at);
        break;
      case Op::kArm:
        learning.arm();
        break;
      case Op::kRearm:
        learning.rearm();
        break;
      case Op::kStop:
        learning.stop();
        break;
      case Op::kReset:
        learning.reset();
        break;
      case Op::kForget:
        learning.forget();
        break;
    }
    EXPECT_EQ(s.took, took);
    EXPECT_EQ(s.phase, learning.phase());
    // Whether a source is held is checked on every step. Its value is compared only when one is
    // expected.
    EXPECT_EQ(s.holds >= 0, learning.hasSource());
    if (s.holds >= 0) {
      EXPECT_TRUE(sameSource(sourceOf(s.holds), learning.source()));
    }
  }
}

// ValuesIn yields one test per Case. The lambda names each test after its Case, so a failure
// reports the script by name.
INSTANTIATE_TEST_SUITE_P(Scripts, LearningRuleTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
