// fork/exec with three pipes, pumped by one thread with poll(), so a program
// that fills standard error while we wait on standard output never deadlocks.
#include "run.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

extern char** environ;

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Once the program has exited, a process it left behind may still hold the
// pipes; stop reading after this long.
constexpr milliseconds kDrainGrace{2000};

[[noreturn]] void throw_errno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::vector<std::string> make_env(const RunOptions& o) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  auto name_is = [](const std::string& entry, const std::string& name) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  };
  for (const auto& name : o.unset) {
    std::erase_if(env, [&](const std::string& e) { return name_is(e, name); });
  }
  for (const auto& [name, value] : o.env) {
    std::erase_if(env, [&](const std::string& e) { return name_is(e, name); });
    env.push_back(name + "=" + value);
  }
  return env;
}

std::string find_program(const std::string& exe, const std::vector<std::string>& env) {
  // Made absolute here: the child changes its directory before exec.
  if (exe.find('/') != std::string::npos) return std::filesystem::absolute(exe).string();
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t colon = std::min(path.find(':', start), path.size());
    const std::string dir = colon == start ? "." : path.substr(start, colon - start);
    const std::string candidate = dir + "/" + exe;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  throw_errno(ENOENT, "cannot find " + exe + " in PATH");
}

}  // namespace

struct Spawned::State {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool reaped = false;
  bool done = false;  // pump finished: exited (or killed) and drained
  int status = 0;
  bool timed_out = false;
  bool close_input = false;

  // Owned by the pump thread once it runs.
  int in_fd = -1, out_fd = -1, err_fd = -1;
  int wake_r = -1, wake_w = -1;
  std::string input;
  std::size_t input_sent = 0;
  bool keep_input_open = false;
  Clock::time_point start, deadline, ended;
  std::optional<Clock::time_point> interrupt_at;
};

Spawned::Spawned(const std::string& exe, const std::vector<std::string>& args,
                 RunOptions options)
    : state_(std::make_shared<State>()) {
  // Writing to a program that has already exited must fail with EPIPE, not
  // end the test process.
  struct sigaction old {};
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }

  const std::vector<std::string> env = make_env(options);
  const std::string path = find_program(exe, env);
  std::vector<std::string> argv_s;
  argv_s.push_back(exe);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Child ends stay blocking; ours become non-blocking after the fork.
  int out_p[2], err_p[2], in_p[2] = {-1, -1}, exec_p[2], wake_p[2];
  const bool piped_input = options.input.has_value() || options.keep_input_open;
  if (pipe2(out_p, O_CLOEXEC) != 0 || pipe2(err_p, O_CLOEXEC) != 0 ||
      pipe2(exec_p, O_CLOEXEC) != 0 || pipe2(wake_p, O_CLOEXEC) != 0) {
    throw_errno(errno, "pipe");
  }
  if (piped_input) {
    if (pipe2(in_p, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  } else {
    in_p[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_p[0] < 0) throw_errno(errno, "/dev/null");
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  state_->start = Clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw_errno(errno, "fork");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);  // its own group, so a deadline kill reaches its children too
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    int err = 0;
    if (cwd != nullptr && chdir(cwd) != 0) err = errno;
    if (err == 0 && (dup2(in_p[0], 0) < 0 || dup2(out_p[1], 1) < 0 || dup2(err_p[1], 2) < 0)) {
      err = errno;
    }
    if (err == 0) {
      // Whatever the test process has open (server sockets) is not the
      // program's business.
      syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    [[maybe_unused]] auto n = write(exec_p[1], &err, sizeof err);
    _exit(127);
  }
  pid_ = pid;
  close(out_p[1]);
  close(err_p[1]);
  close(exec_p[1]);
  close(in_p[0]);

  int child_err = 0;
  ssize_t got;
  do {
    got = read(exec_p[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  close(exec_p[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    waitpid(pid, nullptr, 0);
    for (int fd : {out_p[0], err_p[0], in_p[1], wake_p[0], wake_p[1]}) {
      if (fd >= 0) close(fd);
    }
    throw_errno(child_err, "cannot run " + path + (cwd ? std::string(" in ") + cwd : ""));
  }

  State& s = *state_;
  s.out_fd = out_p[0];
  s.err_fd = err_p[0];
  s.in_fd = in_p[1];
  s.wake_r = wake_p[0];
  s.wake_w = wake_p[1];
  for (int fd : {s.out_fd, s.err_fd, s.in_fd, s.wake_r, s.wake_w}) {
    if (fd >= 0) set_nonblocking(fd);
  }
  s.input = options.input.value_or("");
  s.keep_input_open = options.keep_input_open;
  s.deadline = s.start + options.timeout;
  if (options.interrupt_after) s.interrupt_at = s.start + *options.interrupt_after;
  pump_ = std::thread([this] { pump(); });
}

void Spawned::pump() {
  State& s = *state_;
  char buf[65536];
  std::optional<Clock::time_point> reaped_at;

  auto read_into = [&](int& fd, std::string State::*sink) {
    while (true) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(s.mu);
        (s.*sink).append(buf, static_cast<std::size_t>(n));
        s.cv.notify_all();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_fd(fd);  // end of file, or an error that ends it as well
      return;
    }
  };

  while (true) {
    bool close_requested;
    {
      std::lock_guard lock(s.mu);
      close_requested = s.close_input;
    }
    if (s.in_fd >= 0 && s.input_sent == s.input.size() && (!s.keep_input_open || close_requested)) {
      close_fd(s.in_fd);
    }

    const auto now = Clock::now();
    if (s.interrupt_at && now >= *s.interrupt_at) {
      s.interrupt_at.reset();
      std::lock_guard lock(s.mu);
      if (!s.reaped) kill(pid_, SIGINT);
    }
    if (!s.timed_out && now >= s.deadline) {
      std::lock_guard lock(s.mu);
      if (!s.reaped) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        s.timed_out = true;
      }
    }
    {
      std::lock_guard lock(s.mu);
      if (!s.reaped) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          s.reaped = true;
          s.status = status;
          s.ended = Clock::now();
          reaped_at = now;
        }
      }
    }
    const bool pipes_open = s.out_fd >= 0 || s.err_fd >= 0;
    if (reaped_at && (!pipes_open || now - *reaped_at > kDrainGrace)) break;

    std::vector<pollfd> fds;
    fds.push_back({s.wake_r, POLLIN, 0});
    if (s.out_fd >= 0) fds.push_back({s.out_fd, POLLIN, 0});
    if (s.err_fd >= 0) fds.push_back({s.err_fd, POLLIN, 0});
    if (s.in_fd >= 0 && s.input_sent < s.input.size()) fds.push_back({s.in_fd, POLLOUT, 0});
    // Exit is noticed by polling waitpid; the pipes tell most exits sooner.
    milliseconds wait = pipes_open ? milliseconds(100) : milliseconds(5);
    auto until = [&](Clock::time_point t) {
      wait = std::min(wait, std::max(milliseconds(0),
                                     std::chrono::duration_cast<milliseconds>(t - now)));
    };
    if (!s.timed_out) until(s.deadline);
    if (s.interrupt_at) until(*s.interrupt_at);
    if (poll(fds.data(), fds.size(), static_cast<int>(wait.count()) + 1) < 0 && errno != EINTR) {
      break;
    }
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == s.wake_r) {
        while (read(s.wake_r, buf, sizeof buf) > 0) {
        }
      } else if (p.fd == s.out_fd) {
        read_into(s.out_fd, &State::out);
      } else if (p.fd == s.err_fd) {
        read_into(s.err_fd, &State::err);
      } else if (p.fd == s.in_fd) {
        const ssize_t n =
            write(s.in_fd, s.input.data() + s.input_sent, s.input.size() - s.input_sent);
        if (n > 0) {
          s.input_sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          s.input_sent = s.input.size();  // the program stopped reading
          close_fd(s.in_fd);
        }
      }
    }
  }

  if (!s.reaped) {
    // Only reached when poll itself failed: do not leave the program behind.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &s.status, 0);
    s.ended = Clock::now();
  }
  for (int* fd : {&s.out_fd, &s.err_fd, &s.in_fd, &s.wake_r}) close_fd(*fd);
  std::lock_guard lock(s.mu);
  s.reaped = true;
  s.done = true;
  s.cv.notify_all();
}

Spawned::~Spawned() {
  if (!pump_.joinable()) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->reaped) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
    }
  }
  close_input();
  pump_.join();
  close_fd(state_->wake_w);
}

void Spawned::signal(int sig) {
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) kill(pid_, sig);
}

void Spawned::close_input() {
  {
    std::lock_guard lock(state_->mu);
    state_->close_input = true;
  }
  const char c = 1;
  [[maybe_unused]] auto n = write(state_->wake_w, &c, 1);
}

bool Spawned::wait_for_output(const std::string& needle, milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return state_->out.find(needle) != std::string::npos || state_->done;
  }) && state_->out.find(needle) != std::string::npos;
}

std::string Spawned::output() const {
  std::lock_guard lock(state_->mu);
  return state_->out;
}

RunResult Spawned::finish() {
  close_input();
  if (pump_.joinable()) pump_.join();
  close_fd(state_->wake_w);
  State& s = *state_;
  RunResult r;
  r.elapsed = std::chrono::duration_cast<milliseconds>(s.ended - s.start);
  r.timed_out = s.timed_out;
  if (WIFEXITED(s.status)) {
    r.exit_code = WEXITSTATUS(s.status);
  } else if (WIFSIGNALED(s.status)) {
    r.exit_code = 128 + WTERMSIG(s.status);
  }
  r.out = std::move(s.out);
  r.err = std::move(s.err);
  return r;
}

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const Env& env, const std::string& cwd, std::chrono::seconds timeout) {
  RunOptions o;
  o.env = env;
  o.cwd = cwd;
  o.timeout = timeout;
  return run_program(exe, args, o);
}

RunResult run_program(const std::string& exe, const std::vector<std::string>& args,
                      const RunOptions& options) {
  Spawned p(exe, args, options);
  return p.finish();
}

}  // namespace e2e
