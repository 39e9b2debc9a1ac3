#include "pipeline/pace.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One answer after another: 'a' accepted, 'r' refused (a request started
// since the last pause), 'o' refused and 'p' accepted for a request started
// before the last pause.
std::string rep(int n, char c) { return std::string(std::size_t(n), c); }

struct Played {
  std::vector<Pace_decision> said;  // every decision that is not Same
  Pace pace;
  bool changed = false;
};

Played play(const Pace_settings& s, const std::string& answers, double measured = 0.01) {
  Pace_rule rule(s);
  Played p;
  for (char c : answers) {
    const int now = rule.epoch();
    const int before = now - 1;
    Pace_decision d = c == 'a'   ? rule.accepted(now)
                      : c == 'p' ? rule.accepted(before)
                      : c == 'o' ? rule.refused(before, measured)
                                 : rule.refused(now, measured);
    if (d.step != Pace_step::Same) p.said.push_back(d);
    if (d.step == Pace_step::Stop) break;
  }
  p.pace = rule.pace();
  p.changed = rule.changed();
  return p;
}

std::string steps(const Played& p) {
  std::string out;
  for (const Pace_decision& d : p.said) {
    if (!out.empty()) out += ' ';
    out += d.step == Pace_step::Pause ? "pause " + std::to_string(int(d.pause))
           : d.step == Pace_step::Faster ? std::string("faster")
                                         : std::string("stop");
  }
  return out;
}

TEST(PaceRule, AnswerSequencesGiveTheseDecisions) {
  const Pace_settings none{};
  const Pace_settings wait2{2, 2, false, 5, 900};
  const Pace_settings scaled{0, 0, false, 0.5, 90};
  const struct {
    const char* name;
    Pace_settings settings;
    std::string answers;
    std::string said;
    double gap;  // the pace after them; -1: do not check
    int in_flight;
    bool changed;
  } cases[] = {
      {"accepted only: the run's own pace", none, rep(300, 'a'), "", 0, 10, false},
      {"-wait accepted only: the user's pace", wait2, rep(300, 'a'), "", 2, 10, false},
      {"a refusal soon after the start: half the measured pace", none, rep(11, 'a') + "r", "pause 5", 0.02, 1,
       true},
      // The limit guessed below the refused pace, and nine tenths of it after the pause.
      {"a refusal before the pace held its top: well below", none, rep(25, 'a') + "r", "pause 5",
       0.01 / 0.85 / 0.9, 1, true},
      {"a refusal after a long run at the top: just below", none, "r" + rep(200, 'a') + "r",
       "pause 5 faster pause 5", 0.01 / 0.95 / 0.97 / 0.9, 1, true},
      {"refusals going on: each pause three times the last, then the stop", none, rep(8, 'r'),
       "pause 5 pause 15 pause 45 pause 135 pause 405 pause 900 stop", -1, 1, true},
      {"the scaled pauses and their cap", scaled, rep(8, 'r'),
       "pause 0 pause 1 pause 4 pause 13 pause 40 pause 90 stop", -1, 1, true},
      {"one accepted answer between refusals: the first pause again", none, "rarar", "pause 5 pause 5 pause 5", -1,
       1, true},
      {"refusals of requests started before the pause add nothing", none, "r" + rep(9, 'o'), "pause 5", 0.02, 1,
       true},
      {"accepted answers from before the pause do not end the refusals", none, "rpppr", "pause 5 pause 15", -1, 1,
       true},
      {"nine accepted after a refusal: still slow", none, "r" + rep(9, 'a'), "pause 5", 0.02, 1, true},
      {"the tenth: the pace rises, once said", none, "r" + rep(40, 'a'), "pause 5 faster", 0.01 / 0.95, 8, true},
      {"past the refused pace only after a long run", none, "r" + rep(600, 'a'), "pause 5 faster", -1, 10, true},
      {"a user's -wait stays the bound after refusals", wait2, "r" + rep(1000, 'a'), "pause 5 faster", 2, 10, true},
      {"-wait refused: half its pace, one at a time", wait2, "r", "pause 5", 4, 1, true},
  };
  for (const auto& c : cases) {
    const Played p = play(c.settings, c.answers);
    EXPECT_EQ(steps(p), c.said) << c.name;
    if (c.gap >= 0) {
      EXPECT_NEAR(p.pace.gap, c.gap, 1e-9) << c.name;
    }
    EXPECT_EQ(p.pace.in_flight, c.in_flight) << c.name;
    EXPECT_EQ(p.changed, c.changed) << c.name;
  }
}

TEST(PaceRule, PastTheRefusedPaceOnlyAfterALongRun) {
  Pace_rule rule(Pace_settings{});
  rule.refused(0, 0.1);  // refused at one every 0.1 s, soon after the start
  for (int i = 0; i < 499; ++i) rule.accepted(rule.epoch());
  EXPECT_NEAR(rule.pace().gap, 0.1 / 0.95, 1e-9);
  for (int i = 0; i < 100; ++i) rule.accepted(rule.epoch());
  EXPECT_LT(rule.pace().gap, 0.1);
  EXPECT_GT(rule.pace().gap, 0.1 / 1.5);
}

TEST(PaceRule, AutoClimbsFromTheSafePaceAndStopsRisingUnderTheRefusedOne) {
  Pace_rule rule(Pace_settings{5, 0, true, 5, 900});
  EXPECT_EQ(rule.pace().in_flight, 1);
  EXPECT_FALSE(rule.pace().wide_spread);
  for (int i = 0; i < 19; ++i) EXPECT_EQ(rule.accepted(rule.epoch()).step, Pace_step::Same);
  EXPECT_TRUE(rule.changed());
  EXPECT_EQ(rule.pace().in_flight, 10);
  const double reached = rule.pace().gap;
  EXPECT_LT(reached, 5.0 / 30);
  // Refused there after a short climb: half as fast, then back up to just under it.
  EXPECT_EQ(rule.refused(rule.epoch(), 0).step, Pace_step::Pause);
  EXPECT_NEAR(rule.pace().gap, reached * 2, 1e-9);
  for (int i = 0; i < 200; ++i) rule.accepted(rule.epoch());
  EXPECT_NEAR(rule.pace().gap, reached / 0.95, 1e-9);
}

}  // namespace
