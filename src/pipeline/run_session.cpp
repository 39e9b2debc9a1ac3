#include "pipeline/run_session.hpp"

#include <utility>

Run_session::Run_session(Session session, Renew_session renew)
    : session_(std::move(session)), renew_(std::move(renew)) {}

bool Run_session::renewable() {
  std::lock_guard lock(mu_);
  return renew_ && !given_up_;
}

std::pair<Session, int> Run_session::current() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !renewing_; });
  return {session_, generation_};
}

bool Run_session::renew_after(int generation) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !renewing_; });
  if (generation_ != generation) return true;
  if (!renew_ || given_up_) return false;
  renewing_ = true;
  lock.unlock();
  std::optional<Session> fresh = renew_();
  lock.lock();
  renewing_ = false;
  if (fresh) {
    session_ = std::move(*fresh);
    ++generation_;
  } else {
    given_up_ = true;
  }
  cv_.notify_all();
  return fresh.has_value();
}
