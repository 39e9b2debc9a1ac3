#include "pipeline/pacer.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/os.hpp"
#include "base/report.hpp"
#include "base/settings.hpp"

namespace {

// Seconds for the lines on stderr: "5", "0.5", "0.005".
std::string seconds(double s) { return fmt::format("{:.3g}", s); }

Pace_settings pace_settings(double wait, bool automatic) {
  const double scale = Pace_scale();
  Pace_settings p;
  // The pace users report as safe: one article page every 5 s.
  p.start_gap = automatic ? 5 * scale : wait;
  p.least_gap = wait;
  p.climb = automatic;
  p.first_pause = 5 * scale;
  p.longest_pause = 900 * scale;
  return p;
}

}  // namespace

Pacer::Pacer(double wait, bool automatic) : rule_(pace_settings(wait, automatic)) {}

Pace_ticket Pacer::wait_turn() {
  using clock = std::chrono::steady_clock;
  // Short naps, as Sleep_unless_interrupted takes: Ctrl+C only sets a flag.
  constexpr auto nap = std::chrono::milliseconds(50);
  std::unique_lock lock(mu_);
  for (;;) {
    if (Interrupted() || stopped.load()) return {};
    const Pace pace = rule_.pace();
    auto now = clock::now();
    if (now < paused_until_) {
      cv_.wait_for(lock, std::min<clock::duration>(paused_until_ - now, nap));
      continue;
    }
    if (in_flight_ >= pace.in_flight) {
      cv_.wait_for(lock, nap);
      continue;
    }
    // This request's start, and the next one's after a gap drawn around the pace.
    const auto start = std::max(now, next_);
    if (pace.gap > 0) {
      // Narrow once the rule sets the pace: just under a refused pace, a
      // wide draw would fall below it.
      const double spread = pace.wide_spread ? 0.5 : 0.03;
      std::uniform_real_distribution<double> factor(1 - spread, 1 + spread);
      next_ = start + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(pace.gap * factor(rng_)));
    }
    ++in_flight_;
    const int epoch = rule_.epoch();
    while ((now = clock::now()) < start && !Interrupted() && rule_.epoch() == epoch)
      cv_.wait_for(lock, std::min<clock::duration>(start - now, nap));
    if (Interrupted() || rule_.epoch() != epoch) {
      // A pause began while this one waited for its start: it waits for the pause's end.
      --in_flight_;
      continue;
    }
    starts_.push_back(clock::now());
    if (starts_.size() > 4) starts_.pop_front();
    return {epoch, true};
  }
}

void Pacer::give_back(Pace_ticket& ticket) {
  if (!ticket.held) return;
  ticket.held = false;
  {
    std::lock_guard lock(mu_);
    --in_flight_;
  }
  cv_.notify_all();
}

void Pacer::answered(Pace_ticket& ticket, bool refused, bool too_many) {
  if (!ticket.held) return;
  ticket.held = false;
  std::lock_guard lock(mu_);
  --in_flight_;
  double measured = 0;
  if (starts_.size() > 1)
    measured = std::chrono::duration<double>(starts_.back() - starts_.front()).count() / double(starts_.size() - 1);
  const Pace_decision d = refused ? rule_.refused(ticket.epoch, measured) : rule_.accepted(ticket.epoch);
  if (refused) refused_in_a_row.fetch_add(1);
  else refused_in_a_row.store(0);
  switch (d.step) {
    case Pace_step::Same: break;
    case Pace_step::Pause: {
      paused_until_ = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(d.pause));
      next_ = paused_until_;
      starts_.clear();
      Report_note(fmt::format("{}：暂停 {} 秒，之后放慢继续（约每 {} 秒一篇，一次一篇）",
                              too_many ? "平台拒绝请求（429 请求过多）" : "平台要求验证", seconds(d.pause),
                              seconds(rule_.pace().gap)));
      break;
    }
    case Pace_step::Faster:
      Report_note(fmt::format("平台已接受放慢后的 {} 篇请求：逐步加快（现在约每 {} 秒一篇）", Pace_rule::kRiseAfter,
                              seconds(rule_.pace().gap)));
      break;
    case Pace_step::Stop: stopped.store(true); break;
  }
  cv_.notify_all();
}

std::string Pacer::final_pace_line() {
  std::lock_guard lock(mu_);
  // A stopped run's pace is one the platform did not accept.
  if (!rule_.changed() || stopped.load()) return {};
  const double gap = rule_.pace().gap;
  return fmt::format("最终节奏：约每 {} 秒一篇（下次可用 -wait 给出）", gap >= 1 ? fmt::format("{:.1f}", gap) : seconds(gap));
}
