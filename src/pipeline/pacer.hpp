// The pace of article requests across a run, as threads share it: the
// pause, the gap between starts and the requests in flight, kept as the
// pace rule (pace.hpp) decides from the platform's answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "pipeline/pace.hpp"

/// The turn of one article request: the pause epoch it started in.
struct Pace_ticket {
  int epoch = 0;
  bool held = false;  ///< it holds a place among the requests in flight
};

// The pace of article requests across the run, shared by every download
// and every link of it. Until the platform first refuses, it is the run's
// own: none (ten at once), or -wait's gaps drawn at random between half
// and one and a half times its mean, so they do not fall on a beat the
// platform could recognise. A refusal pauses new requests and slows them
// (Pace_rule decides how; the refused article is asked for again); when
// the platform still refuses after the longest pause, no new request starts.
struct Pacer {
  /// `wait`: -wait's seconds (0: none); `automatic`: -wait auto.
  explicit Pacer(double wait, bool automatic = false);

  /// Waits for this request's turn (the pause, the gap, a place in
  /// flight); returns early on Ctrl+C or once stopped.
  Pace_ticket wait_turn();
  /// The platform's answer to a request that had its turn: `refused` by a
  /// verification page or 429 (`too_many`). Gives its place back; says on
  /// stderr when the pace pauses or rises again.
  void answered(Pace_ticket& ticket, bool refused, bool too_many = false);
  /// Gives a request's place back without an answer (Ctrl+C, a full disk).
  void give_back(Pace_ticket& ticket);

  std::atomic<bool> stopped{false};  ///< no new article request starts
  std::atomic<int> not_started{0};   ///< articles left unrequested because of it
  std::atomic<int> refused_in_a_row{0};  ///< refusals since the last accepted answer
  /// "最终节奏：约每 X 秒一篇" when refusals or -wait auto changed the
  /// pace; empty otherwise.
  std::string final_pace_line();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Pace_rule rule_;
  int in_flight_ = 0;
  std::chrono::steady_clock::time_point next_{}, paused_until_{};
  std::deque<std::chrono::steady_clock::time_point> starts_;  ///< the last starts, to measure the pace
  std::mt19937 rng_{std::random_device{}()};
};
