// The pace of article requests and how it follows the platform's answers:
// a pure rule with no clock and no threads. The Pacer (downloader.hpp)
// feeds it each answer and the pace it measured, and does what it decides.
#pragma once

/// How a run's pace starts and what bounds it. Times in seconds, pauses
/// already scaled by the test setting.
struct Pace_settings {
  double start_gap = 0;  ///< seconds between starts at first; 0: ten at once, as fast as answered
  double least_gap = 0;  ///< never faster than this (the user's -wait); 0: no bound
  bool climb = false;    ///< -wait auto: the pace rises from the start, before any refusal
  double first_pause = 5;
  double longest_pause = 900;
};

/// What bounds the next starts.
struct Pace {
  double gap = 0;      ///< least mean seconds between starts; 0: none
  int in_flight = 10;  ///< at most this many requests at once
  bool wide_spread = true;  ///< gaps drawn between 0.5 and 1.5 times `gap` (a user's -wait); else 0.97 to 1.03
};

/// What the Pacer is to do after an answer.
enum class Pace_step {
  Same,    ///< nothing new to do or say
  Pause,   ///< no new request for `pause` seconds, then the slower pace
  Faster,  ///< the pace starts rising again after a run of accepted answers
  Stop,    ///< the platform still refuses after the longest pause: no new request
};

struct Pace_decision {
  Pace_step step = Pace_step::Same;
  double pause = 0;  ///< with Pause: seconds
};

/// Until the first refusal the pace is the run's own: none, or the user's
/// -wait, or (with climb) a rise from the safe start. A refusal of a
/// request started since the last pause pauses new requests (the first
/// pause, or three times the last one when nothing was accepted since, up
/// to the longest) and guesses the platform's limit. Refused soon after a
/// pause: the refused pace is the guess, and the run goes on one at a time
/// at half of it (the platform's burst may have hid how fast it was).
/// Refused soon after the pace reached its top (just under the guess): the
/// limit is well below, 0.85 of the refused pace; after a long run there,
/// just below, 0.97; the run goes on at nine tenths of that. After a run of
/// accepted answers the pace rises (5 % an answer while a quarter or more
/// slower than the guess, then 1 %) to just under the guess and stays
/// there; only after a long run does it go on rising past it (the limit
/// may have been lifted). Refusals of requests started before the last
/// pause say nothing new: the pause already answered them.
class Pace_rule {
 public:
  explicit Pace_rule(const Pace_settings& settings);

  Pace pace() const { return pace_; }
  /// Counts the pauses; a request carries the epoch it started in.
  int epoch() const { return epoch_; }
  /// Whether refusals or a climb changed the pace from where it started.
  bool changed() const { return changed_; }

  Pace_decision accepted(int started_in);
  /// `measured_gap`: the mean gap between the last starts (what the pace
  /// really was when it was not bounded).
  Pace_decision refused(int started_in, double measured_gap);

  /// After this many accepted answers in a row the pace rises again.
  static constexpr int kRiseAfter = 10;
  /// A refusal within this many accepted answers after a pause: the limit is guessed at half the refused pace.
  static constexpr int kShortRun = 20;
  /// After this many accepted answers in a row the pace may pass the guess.
  static constexpr int kProbeAfter = 500;

 private:
  Pace_settings settings_;
  Pace pace_;
  int epoch_ = 0;
  int streak_ = 0;           ///< accepted answers since the last pause (or the start)
  double last_pause_ = 0;    ///< 0: no pause yet
  double refused_gap_ = 0;   ///< the limit guessed from the last refusal, as a gap; 0: none yet
  int at_top_ = 0;           ///< accepted answers since the pace reached just under that
  bool changed_ = false;
};
