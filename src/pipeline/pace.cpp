#include "pipeline/pace.hpp"

#include <algorithm>

namespace {

constexpr int kMostInFlight = 10;
constexpr double kPauseGrowth = 3;
constexpr double kSafeShare = 0.95;   // of the refused pace, where the rise stops
constexpr double kLongRunShare = 0.9;  // of the limit guessed, where the pace goes on after a late refusal
constexpr double kFarShare = 0.85;     // of the refused pace: the limit guessed after a short run at the top
constexpr double kSlightShare = 0.97;  // of the refused pace: the limit guessed after a long run at the top
constexpr int kShortTop = 50;          // answers at the top within which a refusal says the top was far too fast
constexpr double kClimb = 1.2;         // -wait auto before the first refusal, per accepted answer
constexpr double kRiseFar = 1.05;      // per accepted answer while a quarter or more slower than refused
constexpr double kRise = 1.01;         // per accepted answer, up to just under the refused pace
constexpr double kProbe = 1.002;       // per accepted answer, past it

}  // namespace

Pace_rule::Pace_rule(const Pace_settings& settings) : settings_(settings) {
  pace_.gap = std::max(settings.start_gap, settings.least_gap);
  // -wait auto begins one at a time; otherwise ten, as a run always did.
  pace_.in_flight = settings.climb ? 1 : kMostInFlight;
  pace_.wide_spread = !settings.climb;
}

Pace_decision Pace_rule::accepted(int started_in) {
  if (started_in != epoch_) return {};
  ++streak_;
  if (refused_gap_ == 0) {
    if (settings_.climb) {
      pace_.gap = std::max(pace_.gap / kClimb, settings_.least_gap);
      pace_.in_flight = std::min(kMostInFlight, pace_.in_flight + 1);
      changed_ = true;
    }
    return {};
  }
  if (streak_ < kRiseAfter) return {};
  const bool probing = streak_ >= kProbeAfter;
  const double floor = std::max(probing ? 0.0 : refused_gap_ / kSafeShare, settings_.least_gap);
  const double step = probing ? kProbe : pace_.gap > refused_gap_ * 1.25 ? kRiseFar : kRise;
  pace_.gap = std::max(pace_.gap / step, floor);
  if (pace_.gap <= floor * 1.000001) ++at_top_;
  if ((streak_ - kRiseAfter) % 5 == 0) pace_.in_flight = std::min(kMostInFlight, pace_.in_flight + 1);
  return {streak_ == kRiseAfter ? Pace_step::Faster : Pace_step::Same, 0};
}

Pace_decision Pace_rule::refused(int started_in, double measured_gap) {
  if (started_in != epoch_) return {};
  const bool refused_again = last_pause_ > 0 && streak_ == 0;
  if (refused_again && last_pause_ >= settings_.longest_pause) return {Pace_step::Stop, 0};
  const double pause = refused_again ? std::min(last_pause_ * kPauseGrowth, settings_.longest_pause)
                                     : settings_.first_pause;
  // A millisecond stands for "as fast as answered" when nothing was measured.
  const double at = std::max({pace_.gap, measured_gap, 0.001});
  // What the limit may be. Refused soon after a pause: the refused pace, and
  // the run goes on at half of it (the platform's allowance of quick
  // requests may have hidden how fast it was). Refused soon after the pace
  // reached its top, just under the last guess: the allowance ran out, the
  // limit is well below; after a long run there, just below.
  const bool soon = streak_ < kShortRun;
  const double limit = soon ? at : at_top_ < kShortTop ? at / kFarShare : at / kSlightShare;
  pace_.gap = std::max(soon ? at * 2 : limit / kLongRunShare, settings_.least_gap);
  pace_.in_flight = 1;
  pace_.wide_spread = false;
  refused_gap_ = limit;
  at_top_ = 0;
  last_pause_ = pause;
  streak_ = 0;
  ++epoch_;
  changed_ = true;
  return {Pace_step::Pause, pause};
}
