// A client of the DevTools protocol that Chromium-family browsers speak on
// a pipe (--remote-debugging-pipe): JSON messages ended by a NUL byte, in
// both directions. Commands carry an id that their answer repeats; events
// carry no id, and those of a page carry its session. One reader thread
// takes every message as it comes; commands may be sent from several
// threads at once, each waiting for its own answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/os.hpp"

/// The answer to one command: its result, or why there is none (the
/// browser's error message, "timed out", or that the browser ended).
struct Devtools_answer {
  nlohmann::json result;
  std::string error;  ///< empty when `result` holds the answer
  bool browser_gone = false;  ///< the pipe closed: the browser ended
};

/// The split of a stream of NUL-ended messages: `Take` adds bytes and
/// returns the messages they complete; a message still open stays for the
/// next call.
struct Nul_framing {
  std::string pending;
  std::vector<std::string> Take(std::string_view bytes);
};

/// A browser's DevTools pipe, spoken over a Piped_program it does not own.
class Devtools_pipe {
 public:
  /// `answer_event`, when given, sees each event first, on the reader's
  /// thread (it may Send, never Call); an event it returns true for is
  /// not queued.
  using Event_answer = std::function<bool(Devtools_pipe&, const nlohmann::json&)>;
  explicit Devtools_pipe(Piped_program& browser, Event_answer answer_event = {});
  /// Stops the reader (call End_program on the browser first, or the
  /// reader waits for the browser to end).
  ~Devtools_pipe();
  Devtools_pipe(const Devtools_pipe&) = delete;
  Devtools_pipe& operator=(const Devtools_pipe&) = delete;

  /// Sends a command (to a page's session when `session` is not empty)
  /// and waits up to `timeout` for its answer.
  Devtools_answer Call(std::string_view method, const nlohmann::json& params, std::string_view session,
                       std::chrono::milliseconds timeout);

  /// Sends a command without waiting for its answer; false when the pipe is closed.
  bool Send(std::string_view method, const nlohmann::json& params, std::string_view session);

  /// Waits until `deadline` for the next event of `session` (events of the
  /// browser itself: an empty session), taking it from that session's
  /// queue; nothing when the deadline passed or the browser ended.
  std::optional<nlohmann::json> Next_event(std::string_view session, std::chrono::steady_clock::time_point deadline);

  /// Forgets the events queued for a session (a page closed).
  void Drop_session(std::string_view session);

  /// Whether the pipe closed (the browser ended or crashed).
  bool Gone();

 private:
  void read_all();

  Piped_program& browser_;
  Event_answer answer_event_;
  std::mutex write_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t next_id_ = 1;
  std::map<std::int64_t, std::optional<nlohmann::json>> waiting_;  ///< id -> its answer once it came
  std::map<std::string, std::deque<nlohmann::json>, std::less<>> events_;
  bool gone_ = false;
  std::thread reader_;
};
