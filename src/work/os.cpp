#include "work/os.hpp"

#include <atomic>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <io.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <process.h>
#include <cwchar>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sched.h>
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

std::atomic<unsigned> temp_counter{0};

// Temporary files being written right now, so that an interrupted run can
// remove them: a fixed table that a signal handler may read, of native path
// strings (char on POSIX, wchar_t on Windows). Ten page saves and sixteen
// image saves run at once at most; a save that finds no free place is
// simply not listed.
constexpr int kTempSlots = 64;
std::atomic<const void*> temp_files[kTempSlots];

// Creating a temporary file and listing it is one step that an interrupt
// waits out: once `stopping` is set no save creates another file, and the
// handler removes files only after every creation under way has finished.
std::atomic<bool> stopping{false};
std::atomic<int> creating{0};

int list_temp(const void* path) {
  for (int i = 0; i < kTempSlots; ++i) {
    const void* expected = nullptr;
    if (temp_files[i].compare_exchange_strong(expected, path)) return i;
  }
  return -1;
}

void unlist_temp(int slot) {
  if (slot >= 0) temp_files[slot].store(nullptr);
}


void remove_listed_temps() {
  for (auto& f : temp_files) {
    if (const void* p = f.load()) {
#ifdef _WIN32
      _wunlink(static_cast<const wchar_t*>(p));
#else
      ::unlink(static_cast<const char*>(p));
#endif
    }
  }
}

#ifdef _WIN32
UINT console_output_cp = 0;  // the code page to give back, 0 when unchanged

void restore_console() {
  if (console_output_cp != 0) SetConsoleOutputCP(console_output_cp);
}

BOOL WINAPI on_console_event(DWORD) {
  // Runs on a thread of its own: wait out creations under way, as below.
  stopping.store(true);
  while (creating.load() != 0) Sleep(0);
  remove_listed_temps();
  restore_console();
  // The status a shell on Linux reports for a run ended by Ctrl+C
  // (128 + SIGINT), so scripts see the same on both systems.
  ExitProcess(130);
  return TRUE;
}
#else
void on_interrupt(int sig) {
  // The signal stays blocked until this returns, so the thread it interrupted
  // may run on for a moment: it must find errno as it left it.
  const int saved_errno = errno;
  stopping.store(true);
  // Savers keep these signals blocked while they create, so this never runs
  // on a thread that the loop would wait for.
  while (creating.load() != 0) sched_yield();
  remove_listed_temps();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved_errno;
}
#endif

// A short name beside the target: the target's own name may already be as
// long as the file system allows.
std::string temp_name(const std::string& path) {
#ifdef _WIN32
  int pid = _getpid();
  const std::size_t slash = path.find_last_of("/\\");
#else
  int pid = static_cast<int>(getpid());
  const std::size_t slash = path.rfind('/');
#endif
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return fmt::format("{}.brenvale-{}-{}.part", folder, pid, temp_counter.fetch_add(1));
}

}  // namespace

bool Is_temporary_name(std::string_view name) {
  // ".brenvale-<pid>-<n>.part", as temp_name makes them.
  constexpr std::string_view lead = ".brenvale-", tail = ".part";
  if (name.size() <= lead.size() + tail.size() || name.substr(0, lead.size()) != lead ||
      name.substr(name.size() - tail.size()) != tail)
    return false;
  const std::string_view middle = name.substr(lead.size(), name.size() - lead.size() - tail.size());
  const auto dash = middle.find('-');
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return dash != std::string_view::npos && digits(middle.substr(0, dash)) && digits(middle.substr(dash + 1));
}

namespace {

#ifdef _WIN32
std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), int(s.size()), w.data(), n);
  return w;
}

// UTF-16 text from Windows as UTF-8.
std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(std::size_t(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), int(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string last_error_text() {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (buf) {
    out = narrow(buf);
    LocalFree(buf);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  }
  return out.empty() ? fmt::format("error {}", code) : out;
}

// The reason for a failed CreateFileW in the C runtime's words, as _wopen
// would give it for the same error (the messages of every other save step).
std::string create_error_text() {
  const DWORD code = GetLastError();
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return std::strerror(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
      return std::strerror(EACCES);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::strerror(EEXIST);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::strerror(ENOSPC);
    case ERROR_TOO_MANY_OPEN_FILES:
      return std::strerror(EMFILE);
    default:
      return last_error_text();  // GetLastError still gives `code`
  }
}

// The \\?\ form of a path, which Windows takes at any length (the plain
// form stops at 260 characters): absolute, with backslashes.
std::wstring long_path(const std::string& path) {
  const std::wstring w = wide(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  if (full.rfind(L"\\\\?\\", 0) == 0) return full;
  if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

std::wstring registry_text(HKEY root, const wchar_t* key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return {};
  std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = DWORD(out.size() * sizeof(wchar_t));
  if (RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) != ERROR_SUCCESS)
    return {};
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

#endif

}  // namespace

std::vector<std::string> Utf8_arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; wargv && i < n; ++i) out.push_back(narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void Console_init() {
#ifdef _WIN32
  // Bytes as they are on pipes and files; a console shows them as UTF-8.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (const UINT cp = GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    console_output_cp = cp;
    std::atexit(restore_console);
  }
#endif
}

void Write_standard(bool error, std::string_view text) {
  std::FILE* f = error ? stderr : stdout;
#ifdef _WIN32
  const HANDLE h = GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode)) {
    std::fflush(f);
    const std::wstring w = wide(std::string(text));
    for (std::size_t at = 0; at < w.size();) {
      DWORD done = 0;
      const DWORD chunk = DWORD(std::min<std::size_t>(w.size() - at, 1u << 14));
      if (!WriteConsoleW(h, w.data() + at, chunk, &done, nullptr) || done == 0) break;
      at += done;
    }
    return;
  }
#endif
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool Console_owned_alone() {
#ifdef _WIN32
  // The console's list counts the processes attached to it (the console
  // host itself is not one of them): 1 is this process alone. 0 is the
  // call failing, as it does with no console at all.
  DWORD ids[2] = {};
  return GetConsoleProcessList(ids, 2) == 1;
#else
  return false;
#endif
}

void Wait_for_enter_if_alone() {
#ifdef _WIN32
  if (!Console_owned_alone()) return;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // Standard input or error redirected away from the console (a program
  // that starts this one with a console of its own may do so): no one could
  // answer the question there, or see it.
  if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) return;
  if (err == INVALID_HANDLE_VALUE || err == nullptr || !GetConsoleMode(err, &mode)) return;
  // Keys pressed while the program ran must not close the window unread.
  FlushConsoleInputBuffer(in);
  Write_standard(true, "按回车键关闭窗口");
  wchar_t key[64];
  for (DWORD got = 0; ReadConsoleW(in, key, DWORD(std::size(key)), &got, nullptr) && got > 0;) {
    if (std::wstring_view(key, got).find_first_of(L"\r\n") != std::wstring_view::npos) break;
  }
#endif
}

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

void Remove_temporaries_on_interrupt() {
#ifdef _WIN32
  SetConsoleCtrlHandler(on_console_event, TRUE);
#else
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
#endif
}

std::string Read_file_start(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
#ifdef _WIN32
  int fd = _wopen(long_path(path).c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return std::strerror(errno);
  char buf[65536];
  while (out.size() < limit) {
    int n = _read(fd, buf, unsigned(std::min<std::size_t>(sizeof buf, limit - out.size())));
    if (n < 0) {
      std::string why = std::strerror(errno);
      _close(fd);
      return why;
    }
    if (n == 0) break;
    out.append(buf, std::size_t(n));
  }
  _close(fd);
  return {};
#else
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
#endif
}

std::string Read_whole_file(const std::string& path, std::string& out) {
  return Read_file_start(path, out, std::string::npos);
}

std::string Check_writable(const std::string& path) {
#ifdef _WIN32
  int fd = _wopen(long_path(path).c_str(), _O_RDWR | _O_BINARY);
  if (fd < 0) return std::strerror(errno);
  _close(fd);
#else
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  ::close(fd);
#endif
  return {};
}

bool File_exists(const std::string& path) {
#ifdef _WIN32
  const DWORD a = GetFileAttributesW(long_path(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

bool Path_exists(const std::string& path) {
#ifdef _WIN32
  return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
#else
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
#endif
}

std::vector<std::string> Files_in_folder(const std::string& folder) {
  std::vector<std::string> out;
#ifdef _WIN32
  std::string pattern = folder.empty() ? std::string(".\\*") : folder + "*";
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') pattern = folder + "\\*";
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(long_path(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(narrow(found.cFileName));
  } while (FindNextFileW(h, &found));
  FindClose(h);
#else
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
#endif
  return out;
}

std::string Set_file_time(const std::string& path, long long ms) {
#ifdef _WIN32
  HANDLE h = CreateFileW(long_path(path).c_str(), FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return last_error_text();
  // FILETIME counts 100 ns steps from 1601-01-01.
  const unsigned long long ticks = (unsigned long long)(ms)*10000ULL + 116444736000000000ULL;
  FILETIME ft;
  ft.dwLowDateTime = DWORD(ticks & 0xFFFFFFFFULL);
  ft.dwHighDateTime = DWORD(ticks >> 32);
  const BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
  std::string why = ok ? std::string() : last_error_text();
  CloseHandle(h);
  return why;
#else
  struct timespec times[2];
  times[0].tv_sec = time_t(ms / 1000);
  times[0].tv_nsec = long(ms % 1000) * 1000000L;
  times[1] = times[0];
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return std::strerror(errno);
  return {};
#endif
}

// The native form of a temporary's path, listed for removal on interrupt
// for as long as the writer lives.
struct Whole_file::Temp {
#ifdef _WIN32
  std::wstring native;
  explicit Temp(const std::string& path) : native(long_path(path)) {}
#else
  std::string native;
  explicit Temp(const std::string& path) : native(path) {}
#endif
  int slot = list_temp(native.c_str());
  ~Temp() { unlist_temp(slot); }
  void remove() const {
#ifdef _WIN32
    _wunlink(native.c_str());
#else
    ::unlink(native.c_str());
#endif
  }
};

Whole_file::Whole_file(std::string path) : path_(std::move(path)) {}

Whole_file::~Whole_file() {
  if (fd_ >= 0) {
#ifdef _WIN32
    _close(fd_);
#else
    ::close(fd_);
#endif
  }
  if (temp_ && !committed_) temp_->remove();
}

std::string Whole_file::Open() {
  temp_ = std::make_unique<Temp>(temp_name(path_));
#ifdef _WIN32
  // Shared for deletion: an interrupt removes the file while it is still
  // open (a page waiting for its comments has written its start already).
  creating.fetch_add(1);
  std::string open_error = std::strerror(EINTR);
  if (!stopping.load()) {
    HANDLE h = CreateFileW(temp_->native.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      open_error = create_error_text();
    } else {
      fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
      if (fd_ < 0) {
        open_error = std::strerror(errno);
        CloseHandle(h);
        _wunlink(temp_->native.c_str());
      }
    }
  }
  creating.fetch_sub(1);
  if (fd_ < 0) {
    temp_.reset();  // nothing was created
    return open_error;
  }
#else
  sigset_t interrupts, before;
  sigemptyset(&interrupts);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
  pthread_sigmask(SIG_BLOCK, &interrupts, &before);
  creating.fetch_add(1);
  int open_errno = EINTR;
  if (!stopping.load()) {
    fd_ = ::open(temp_->native.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    open_errno = errno;
  }
  creating.fetch_sub(1);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd_ < 0) {
    temp_.reset();  // nothing was created
    return std::strerror(open_errno);
  }
#endif
  return {};
}

std::string Whole_file::Write(std::string_view data) {
  if (fd_ < 0) return "文件未打开";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
#ifdef _WIN32
    const unsigned chunk = left > (1u << 30) ? (1u << 30) : unsigned(left);
    const int n = _write(fd_, p, chunk);
#else
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) return n < 0 ? std::strerror(errno) : "write returned 0";
    p += n;
    left -= std::size_t(n);
  }
  return {};
}

std::string Whole_file::Commit(bool sync_folder) {
  if (fd_ < 0) return "文件未打开";
  // On disk before the name points at it: after a power cut the file is
  // either the old one or the whole new one, never an empty or short one.
#ifdef _WIN32
  const bool flushed = _commit(fd_) == 0;
#else
  const bool flushed = ::fdatasync(fd_) == 0;  // the data and its size; the times follow anyway
#endif
  std::string why = flushed ? std::string() : std::strerror(errno);
#ifdef _WIN32
  if (_close(fd_) != 0 && why.empty()) why = std::strerror(errno);
#else
  if (::close(fd_) != 0 && why.empty()) why = std::strerror(errno);
#endif
  fd_ = -1;
  if (!why.empty()) return why;
#ifdef _WIN32
  (void)sync_folder;  // the rename below is written through
  if (!MoveFileExW(temp_->native.c_str(), long_path(path_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error_text();
#else
  if (::rename(temp_->native.c_str(), path_.c_str()) != 0) return std::strerror(errno);
  // The rename itself reaches the disk with the folder's entry.
  if (sync_folder) {
    const std::size_t slash = path_.rfind('/');
    Sync_folder(slash == std::string::npos ? std::string(".") : path_.substr(0, slash + 1));
  }
#endif
  committed_ = true;
  return {};
}

std::string Save_whole_file(const std::string& path, std::string_view data, bool sync_folder) {
  Whole_file file(path);
  if (std::string why = file.Open(); !why.empty()) return why;
  if (std::string why = file.Write(data); !why.empty()) return why;
  return file.Commit(sync_folder);
}

void Sync_folder(const std::string& folder) {
#ifndef _WIN32
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
#else
  (void)folder;
#endif
}

std::string Rename_file(const std::string& from, const std::string& to) {
#ifdef _WIN32
  if (!MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return last_error_text();
#else
  if (::rename(from.c_str(), to.c_str()) != 0) return std::strerror(errno);
#endif
  return {};
}

std::string Remove_file(const std::string& path) {
#ifdef _WIN32
  if (!DeleteFileW(long_path(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error_text();
#else
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::strerror(errno);
#endif
  return {};
}

const char* Sqlite_file_layer() {
#ifdef _WIN32
  return "win32-longpath";
#else
  return nullptr;
#endif
}

std::string Library_path(const std::string& path) {
#ifdef _WIN32
  return narrow(long_path(path));
#else
  return path;
#endif
}

System_proxy_setting System_proxy() {
#ifdef _WIN32
  static const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  DWORD enabled = 0, bytes = sizeof enabled;
  if (RegGetValueW(HKEY_CURRENT_USER, key, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                   &bytes) != ERROR_SUCCESS ||
      enabled == 0)
    return {};
  return {narrow(registry_text(HKEY_CURRENT_USER, key, L"ProxyServer")),
          narrow(registry_text(HKEY_CURRENT_USER, key, L"ProxyOverride"))};
#else
  return {};
#endif
}

std::string Make_folder(const std::string& path) {
#ifdef _WIN32
  const std::wstring wpath = long_path(path);
  if (CreateDirectoryW(wpath.c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  SetLastError(code);
  return last_error_text();
#else
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int why = errno;
  struct stat st {};
  if (why == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::strerror(why);
#endif
}
