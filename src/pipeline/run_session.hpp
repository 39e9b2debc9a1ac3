// The session the comment requests of a run are asked with, shared by the
// downloads, and renewed when the platform says it is gone and a fresh one
// can be had (a link captured from the client).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

#include "base/article.hpp"

/// Where a fresh session comes from; nothing when none came (the wait ran
/// out, Ctrl+C). Called by one download at a time.
using Renew_session = std::function<std::optional<Session>()>;

struct Run_session {
  /// `renew`: empty when the session cannot be renewed (a link given).
  explicit Run_session(Session session, Renew_session renew = {});

  /// Whether a gone session can be renewed: there is a way to a fresh one,
  /// and it has not come back empty.
  bool renewable();

  /// The session now and its generation (how often it was renewed). Waits
  /// while a renewal is under way: no request would carry a gone session.
  std::pair<Session, int> current();

  /// A comment answer to a request asked with generation `generation` said
  /// the session is gone. The first download to tell it waits for a fresh
  /// session; the others wait for that one. True when a session newer than
  /// `generation` is at hand; false when none came, and then no later
  /// renewal is tried: the run goes on as with a link given.
  bool renew_after(int generation);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Session session_;
  Renew_session renew_;
  int generation_ = 0;
  bool renewing_ = false;
  bool given_up_ = false;
};
