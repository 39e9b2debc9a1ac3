// os.hpp on POSIX systems (Linux): UTF-8 paths and streams as they are, the
// interrupt signals, and glibc's allocator.
#include "base/os.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#if defined(__GLIBC__)
#include <malloc.h>  // mallopt: another C library keeps its own defaults
#endif

#include "base/os_shared.hpp"

extern char** environ;

// ---- console: arguments and streams are UTF-8 already, and no console is owned

std::vector<std::string> Utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void Console_init() {}

void Write_standard(bool error, std::string_view text) {
  std::FILE* f = error ? stderr : stdout;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool Console_owned_alone() { return false; }

void Wait_for_enter_if_alone() {}

// ---- signals: SIGINT, SIGTERM and SIGHUP remove the temporaries

namespace {

void on_interrupt(int sig) {
  // The signal stays blocked until this returns, so the thread it interrupted
  // may run on for a moment: it must find errno as it left it.
  const int saved_errno = errno;
  if (sig == SIGINT && Take_interrupt_gently()) {
    // The run polls the flag and ends by itself, saying what it did.
    errno = saved_errno;
    return;
  }
  // Savers keep these signals blocked while they create, so this never runs
  // on a thread that it would wait for.
  Remove_temporaries_now([] { sched_yield(); }, [](const void* p) { ::unlink(static_cast<const char*>(p)); });
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}

}  // namespace

void Remove_temporaries_on_interrupt() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  // The first Ctrl+C returns to the run: calls it cut short go on.
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

bool Says_disk_full(std::string_view why) {
  for (int code : {ENOSPC, EDQUOT})
    if (why.find(std::strerror(code)) != std::string_view::npos) return true;
  return false;
}

// ---- files and temporaries

std::string Read_file_start(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char buf[65536];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min<std::size_t>(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return why;
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return {};
}

std::string Read_file_pieces(const std::string& path, const std::function<std::string(std::string_view)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  char buf[65536];
  std::string why;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = std::strerror(errno);
    if (n <= 0) break;
    if (why = take(std::string_view(buf, std::size_t(n))); !why.empty()) break;
  }
  ::close(fd);
  return why;
}

std::string Check_writable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
  return {};
}

bool File_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> Files_in_folder(const std::string& folder) {
  std::vector<std::string> out;
  const std::string dir = folder.empty() ? std::string(".") : folder;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string full = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(name);
  }
  ::closedir(d);
  return out;
}

std::string Set_file_time(const std::string& path, long long ms) {
  struct timespec times[2];
  times[0].tv_sec = time_t(ms / 1000);
  times[0].tv_nsec = long(ms % 1000) * 1000000L;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::strerror(errno);
  return {};
}

// A temporary's path, listed for removal on interrupt for as long as the
// writer lives.
struct Whole_file::Temp {
  std::string native;
  explicit Temp(const std::string& path) : native(path) {}
  int slot = List_temporary(native.c_str());
  ~Temp() { Unlist_temporary(slot); }
  void remove() const { ::unlink(native.c_str()); }
};

Whole_file::Whole_file(std::string path) : path_(std::move(path)) {}

Whole_file::~Whole_file() {
  if (fd_ >= 0) ::close(fd_);
  if (temp_ && !committed_) temp_->remove();
}

std::string Whole_file::Open() {
  temp_ = std::make_unique<Temp>(Temporary_name(path_, "/", static_cast<int>(getpid())));
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  int open_errno = EINTR;
  if (Start_creating_temporary()) {
    fd_ = ::open(temp_->native.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    open_errno = errno;
  }
  Done_creating_temporary();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd_ < 0) {
    temp_.reset();  // nothing was created
    return std::strerror(open_errno);
  }
  return {};
}

bool Seek_to(int fd, unsigned long long offset) { return ::lseek(fd, off_t(offset), SEEK_SET) != off_t(-1); }

long long Write_some(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

std::string Whole_file::Commit(bool sync_folder) {
  if (fd_ < 0) return "文件未打开";
  // On disk before the name points at it: after a power cut the file is
  // either the old one or the whole new one, never an empty or short one.
  // fdatasync: the data and its size; the times follow anyway.
  std::string why = ::fdatasync(fd_) == 0 ? std::string() : std::strerror(errno);
  if (::close(fd_) != 0 && why.empty()) why = std::strerror(errno);
  fd_ = -1;
  if (!why.empty()) return why;
  if (::rename(temp_->native.c_str(), path_.c_str()) != 0) return std::strerror(errno);
  // The rename itself reaches the disk with the folder's entry.
  if (sync_folder) {
    const std::size_t slash = path_.rfind('/');
    Sync_folder(slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1));
  }
  committed_ = true;
  return {};
}

void Sync_folder(const std::string& folder) {
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::string Rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
  return {};
}

std::string Remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
  return {};
}

std::string Make_folder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int why = errno;
  struct stat st {};
  if (why == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::strerror(why);
}

const char* Sqlite_file_layer() { return nullptr; }

std::string Library_path(const std::string& path) { return path; }

// ---- network: proxies come from the environment, roots from libcurl's bundle

System_proxy_setting System_proxy() { return {}; }

bool Use_system_roots() { return false; }

// ---- allocator

void Tune_allocator() {
#if defined(__GLIBC__)
  // Pages of a megabyte and more arrive one after another on every download
  // thread. By default each freed page goes back to the system and the next
  // one faults fresh memory in, which costs more than the download itself;
  // keeping freed memory for reuse bounds it by the largest pages in flight.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  // Each arena keeps what was freed in it, and a thread may take a new arena
  // (up to eight per core): with the download, image and transfer threads
  // the kept memory then grew with the run's length (81 MB after 2,000
  // articles). Two arenas bound it (48 MB) and cost no time here.
  mallopt(M_ARENA_MAX, 2);
#endif
}

// ---- programs started with two pipes of their own

struct Piped_program::State {
  pid_t pid = -1;
  int to_child = -1;    // our end of the pipe it reads (its fd 3)
  int from_child = -1;  // our end of the pipe it writes (its fd 4)
  std::atomic<bool> reaped{false};  // reader and End_program may both look
  std::atomic<bool> ending{false};  // End_program was called: reads return
  ~State() {
    for (int fd : {to_child, from_child})
      if (fd >= 0) ::close(fd);
  }
};

Piped_program::Piped_program() = default;
Piped_program::Piped_program(Piped_program&&) noexcept = default;
Piped_program& Piped_program::operator=(Piped_program&&) noexcept = default;
Piped_program::~Piped_program() {
  if (state) End_program(*this, std::chrono::milliseconds(0));
}

namespace {

// A pipe whose two ends are above the numbers the child is given (3 and 4),
// both closed on exec: each child end becomes 3 or 4 by a dup2, which
// drops that flag on the copy alone.
bool high_pipe(int ends[2]) {
  int raw[2];
  if (::pipe(raw) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    ends[i] = ::fcntl(raw[i], F_DUPFD_CLOEXEC, 10);
    ::close(raw[i]);
  }
  if (ends[0] >= 0 && ends[1] >= 0) return true;
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) ::close(ends[i]);
  return false;
}

}  // namespace

std::string Start_piped_program(const std::string& program,
                                const std::function<std::vector<std::string>(const Pipe_numbers&)>& arguments,
                                Piped_program& out) {
  // A write to a program that ended must fail, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  int down[2], up[2];  // down: we write, it reads; up: it writes, we read
  if (!high_pipe(down)) return std::strerror(errno);
  if (!high_pipe(up)) {
    const int why = errno;
    ::close(down[0]);
    ::close(down[1]);
    return std::strerror(why);
  }
  std::vector<std::string> args = arguments(Pipe_numbers{});
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, down[0], 3);
  posix_spawn_file_actions_adddup2(&files, up[1], 4);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&files, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The signals this process ignores or blocks are the program's own affair.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  ::close(down[0]);
  ::close(up[1]);
  if (rc != 0) {
    ::close(down[1]);
    ::close(up[0]);
    return std::strerror(rc);
  }
  out.state = std::make_unique<Piped_program::State>();
  out.state->pid = pid;
  out.state->to_child = down[1];
  out.state->from_child = up[0];
  return {};
}

bool Write_to_program(Piped_program& p, std::string_view data) {
  if (!p.state || p.state->to_child < 0) return false;
  while (!data.empty()) {
    const ssize_t n = ::write(p.state->to_child, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

std::string Read_from_program(Piped_program& p, std::size_t max) {
  if (!p.state || p.state->from_child < 0) return {};
  std::string out(max, '\0');
  for (;;) {
    // A look at the flag every 200 ms: a program's own children may hold
    // its end of the pipe open after it ended.
    if (p.state->ending.load()) return {};
    pollfd ready{p.state->from_child, POLLIN, 0};
    const int polled = ::poll(&ready, 1, 200);
    // Nothing came: the program may have ended with its end of the pipe
    // still held by what it started.
    if (polled == 0 && !Program_running(p)) return {};
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(p.state->from_child, out.data(), max);
    if (n < 0 && errno == EINTR) continue;
    out.resize(n > 0 ? std::size_t(n) : 0);
    return out;
  }
}

namespace {

bool reap(Piped_program::State& s, bool wait) {
  if (s.reaped.load() || s.pid < 0) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(s.pid, &status, wait ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == s.pid || (r < 0 && errno == ECHILD)) s.reaped.store(true);
  return s.reaped.load();
}

}  // namespace

void End_program(Piped_program& p, std::chrono::milliseconds grace) {
  if (!p.state) return;
  Piped_program::State& s = *p.state;
  // Our end of its input closed first: a program that reads its pipe
  // takes that as the word to end.
  if (s.to_child >= 0) ::close(s.to_child);
  s.to_child = -1;
  const auto until = std::chrono::steady_clock::now() + grace;
  while (!reap(s, false) && std::chrono::steady_clock::now() < until) ::usleep(20000);
  if (!reap(s, false)) {
    ::kill(s.pid, SIGKILL);
    reap(s, true);
  }
  // Its output's descriptor stays open until the state goes, as a reader
  // may be waiting on it: the flag makes that reader return.
  s.ending.store(true);
}

bool Program_running(Piped_program& p) { return p.state && !reap(*p.state, false); }

bool Runs_as_root() { return ::geteuid() == 0; }

// ---- where programs are

std::string Environment_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string Find_in_path(const std::string& name) {
  const std::string path = Environment_value("PATH");
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(':', at);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(at, end - at);
    if (folder.empty()) folder = ".";
    const std::string full = folder + "/" + name;
    if (File_exists(full) && ::access(full.c_str(), X_OK) == 0) return full;
    at = end + 1;
  }
  return {};
}

std::string Registered_app_path(const std::string&) { return {}; }

std::string Make_temporary_folder(const std::string& stem) {
  std::string base = Environment_value("TMPDIR");
  if (base.empty()) base = "/tmp";
  std::string pattern = base + "/" + stem + "XXXXXX";
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

void Remove_folder_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string Absolute_path(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}
bool On_windows() { return false; }

void Set_environment_value(const std::string& name, const std::string& value) {
  if (value.empty())
    ::unsetenv(name.c_str());
  else
    ::setenv(name.c_str(), value.c_str(), 1);
}

// ---- sockets

namespace {

int fd_of(Socket s) { return static_cast<int>(s); }

}  // namespace

Socket Listen_loopback(int& port, std::string& why, bool& in_use) {
  in_use = false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return kNoSocket;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    in_use = errno == EADDRINUSE;
    why = std::strerror(errno);
    ::close(fd);
    return kNoSocket;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

Socket Accept_connection(Socket listener, std::chrono::milliseconds timeout, bool& loopback) {
  loopback = false;
  if (!Socket_readable(listener, timeout)) return kNoSocket;
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const int fd = ::accept4(fd_of(listener), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
  }
  return fd;
}

Socket Connect_tcp(const std::string& host, int port, std::string& why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    why = ::gai_strerror(rc);
    return kNoSocket;
  }
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    why = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  return fd < 0 ? kNoSocket : fd;
}

long Socket_read(Socket s, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd_of(s), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

bool Socket_write(Socket s, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_of(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool Socket_readable(Socket s, std::chrono::milliseconds timeout) {
  pollfd p{fd_of(s), POLLIN, 0};
  const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return rc > 0;
}

void Socket_shutdown_write(Socket s) { ::shutdown(fd_of(s), SHUT_WR); }

void Socket_shutdown(Socket s) { ::shutdown(fd_of(s), SHUT_RDWR); }

void Close_socket(Socket s) {
  if (s != kNoSocket) ::close(fd_of(s));
}

// ---- the capture's traces: here the user trusts the CA's file in the
// client, and proxies come from the environment, so there are none.

bool Trusts_capture_ca_in_store() { return false; }

std::string Trust_capture_ca(std::string_view, std::string_view) { return {}; }

std::string Untrust_capture_ca() { return {}; }

bool Has_settable_system_proxy() { return false; }

std::string Set_capture_system_proxy(int) { return "这个系统没有由程序设置的系统代理"; }

std::string Restore_system_proxy() { return {}; }

Capture_leftovers Clear_capture_leftovers(std::string_view) { return {}; }
