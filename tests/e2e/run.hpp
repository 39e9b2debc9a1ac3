// Running a program as a user would, for end-to-end tests: its own working
// directory and environment, standard output and error captured separately,
// a deadline after which it is killed, and signals on a schedule.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Env = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int exit_code = -1;  ///< exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;  ///< killed with SIGKILL at the deadline
  std::chrono::milliseconds elapsed{0};
};

struct RunOptions {
  Env env;                          ///< added to, or overriding, the current environment
  std::vector<std::string> unset;   ///< names removed from the environment
  std::string cwd;                  ///< working directory; "" = the current one
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  /// Standard input: the program reads this text and then end of file. Left
  /// unset, standard input is /dev/null.
  std::optional<std::string> input;
  /// Keep standard input open after `input` until close_input() or finish().
  bool keep_input_open = false;
  /// Send SIGINT this long after the start (an interrupted run).
  std::optional<std::chrono::milliseconds> interrupt_after;
};

/// A program started in the background; its output is read as it comes.
/// The destructor kills it if it is still running.
class Spawned {
 public:
  /// `exe` without a '/' is looked up in PATH. Throws std::system_error when
  /// the program cannot be started.
  Spawned(const std::string& exe, const std::vector<std::string>& args, RunOptions options = {});
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends a signal (no effect once the program has exited).
  void signal(int sig);
  /// Gives the program end of file on standard input.
  void close_input();
  /// Waits until standard output contains `needle`; false when the program
  /// ended or `timeout` passed first.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout);
  /// Standard output so far.
  std::string output() const;
  /// Closes standard input and waits for the program to end (or be killed at
  /// its deadline).
  RunResult finish();

 private:
  struct State;
  void pump();

  pid_t pid_ = -1;
  std::shared_ptr<State> state_;
  std::thread pump_;
};

/// Runs a program to its end.
RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const Env& env = {}, const std::string& cwd = "",
                      std::chrono::seconds timeout = std::chrono::seconds(120));

/// Runs a program to its end, with every option.
RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options);

}  // namespace e2e
