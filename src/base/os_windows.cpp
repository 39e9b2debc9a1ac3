// os.hpp on Windows: the wide-character calls behind UTF-8 arguments,
// console output and paths of any length (the \\?\ form), Ctrl+C and the
// console's close, and the user's system proxy.
#include "base/os.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include <fmt/format.h>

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

#include "base/os_shared.hpp"

namespace {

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

}  // namespace

// ---- console: the wide command line, UTF-8 output, a window of its own

namespace {

UINT console_output_cp = 0;  // the code page to give back, 0 when unchanged

void restore_console() {
  if (console_output_cp != 0) SetConsoleOutputCP(console_output_cp);
}

}  // namespace

std::vector<std::string> Utf8_arguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::vector<std::string> out;
  int n = 0;
  wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &n);
  for (int i = 0; wargv && i < n; ++i) out.push_back(narrow(wargv[i]));
  if (wargv) LocalFree(wargv);
  return out;
}

void Console_init() {
  // Bytes as they are on pipes and files; a console shows them as UTF-8.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  if (const UINT cp = GetConsoleOutputCP(); cp != 0 && cp != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    console_output_cp = cp;
    std::atexit(restore_console);
  }
}

void Write_standard(bool error, std::string_view text) {
  std::FILE* f = error ? stderr : stdout;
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
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

bool Console_owned_alone() {
  // The console's list counts the processes attached to it (the console
  // host itself is not one of them): 1 is this process alone. 0 is the
  // call failing, as it does with no console at all.
  DWORD ids[2] = {};
  return GetConsoleProcessList(ids, 2) == 1;
}

void Wait_for_enter_if_alone() {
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
}

// ---- signals: Ctrl+C, Ctrl+Break and closing the console remove temporaries

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  // The run polls the flag and ends by itself, saying what it did.
  if (event == CTRL_C_EVENT && Take_interrupt_gently()) return TRUE;
  // Runs on a thread of its own, so it may wait out creations under way.
  Remove_temporaries_now([] { Sleep(0); }, [](const void* p) { _wunlink(static_cast<const wchar_t*>(p)); });
  restore_console();
  // The status a shell on Linux reports for a run ended by Ctrl+C
  // (128 + SIGINT), so scripts see the same on both systems.
  ExitProcess(130);
  return TRUE;
}

}  // namespace

void Remove_temporaries_on_interrupt() { SetConsoleCtrlHandler(on_console_event, TRUE); }

namespace {

// The system's words for an error code, as last_error_text gives them.
std::string system_text(DWORD code) {
  SetLastError(code);
  return last_error_text();
}

}  // namespace

bool Says_disk_full(std::string_view why) {
  // The C runtime's words (its write and the saves above map the codes to
  // ENOSPC), and the system's own for MoveFileExW and friends.
  static const std::string words[] = {std::strerror(ENOSPC), system_text(ERROR_DISK_FULL),
                                      system_text(ERROR_HANDLE_DISK_FULL)};
  for (const std::string& w : words)
    if (!w.empty() && why.find(w) != std::string_view::npos) return true;
  return false;
}

// ---- files and temporaries

namespace {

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

}  // namespace

std::string Read_file_start(const std::string& path, std::string& out, std::size_t limit) {
  out.clear();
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
}

std::string Read_file_pieces(const std::string& path, const std::function<std::string(std::string_view)>& take) {
  int fd = _wopen(long_path(path).c_str(), _O_RDONLY | _O_BINARY);
  if (fd < 0) return std::strerror(errno);
  char buf[65536];
  std::string why;
  for (;;) {
    const int n = _read(fd, buf, unsigned(sizeof buf));
    if (n < 0) why = std::strerror(errno);
    if (n <= 0) break;
    if (why = take(std::string_view(buf, std::size_t(n))); !why.empty()) break;
  }
  _close(fd);
  return why;
}

std::string Check_writable(const std::string& path) {
  int fd = _wopen(long_path(path).c_str(), _O_RDWR | _O_BINARY);
  if (fd < 0) return std::strerror(errno);
  _close(fd);
  return {};
}

bool File_exists(const std::string& path) {
  const DWORD a = GetFileAttributesW(long_path(path).c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

bool Path_exists(const std::string& path) {
  return GetFileAttributesW(long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::vector<std::string> Files_in_folder(const std::string& folder) {
  std::vector<std::string> out;
  std::string pattern = folder.empty() ? std::string(".\\*") : folder + "*";
  if (!folder.empty() && folder.back() != '/' && folder.back() != '\\') pattern = folder + "\\*";
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW(long_path(pattern).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(narrow(found.cFileName));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

std::string Set_file_time(const std::string& path, long long ms) {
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
}

// The \\?\ form of a temporary's path, listed for removal on interrupt for
// as long as the writer lives.
struct Whole_file::Temp {
  std::wstring native;
  explicit Temp(const std::string& path) : native(long_path(path)) {}
  int slot = List_temporary(native.c_str());
  ~Temp() { Unlist_temporary(slot); }
  void remove() const { _wunlink(native.c_str()); }
};

Whole_file::Whole_file(std::string path) : path_(std::move(path)) {}

Whole_file::~Whole_file() {
  if (fd_ >= 0) _close(fd_);
  if (temp_ && !committed_) temp_->remove();
}

std::string Whole_file::Open() {
  temp_ = std::make_unique<Temp>(Temporary_name(path_, "/\\", _getpid()));
  // Shared for deletion: an interrupt removes the file while it is still
  // open (a page waiting for its comments has written its start already).
  std::string open_error = std::strerror(EINTR);
  if (Start_creating_temporary()) {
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
  Done_creating_temporary();
  if (fd_ < 0) {
    temp_.reset();  // nothing was created
    return open_error;
  }
  return {};
}

bool Seek_to(int fd, unsigned long long offset) { return _lseeki64(fd, (long long)offset, SEEK_SET) != -1; }

long long Write_some(int fd, const char* data, std::size_t size) {
  return _write(fd, data, size > (1u << 30) ? (1u << 30) : unsigned(size));
}

std::string Whole_file::Commit(bool sync_folder) {
  if (fd_ < 0) return "文件未打开";
  // On disk before the name points at it: after a power cut the file is
  // either the old one or the whole new one, never an empty or short one.
  std::string why = _commit(fd_) == 0 ? std::string() : std::strerror(errno);
  if (_close(fd_) != 0 && why.empty()) why = std::strerror(errno);
  fd_ = -1;
  if (!why.empty()) return why;
  (void)sync_folder;  // the rename below is written through
  if (!MoveFileExW(temp_->native.c_str(), long_path(path_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return last_error_text();
  committed_ = true;
  return {};
}

void Sync_folder(const std::string& folder) {
  (void)folder;  // renames are written through (MOVEFILE_WRITE_THROUGH)
}

std::string Rename_file(const std::string& from, const std::string& to) {
  if (!MoveFileExW(long_path(from).c_str(), long_path(to).c_str(), MOVEFILE_WRITE_THROUGH))
    return last_error_text();
  return {};
}

std::string Remove_file(const std::string& path) {
  if (!DeleteFileW(long_path(path).c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) return last_error_text();
  return {};
}

std::string Make_folder(const std::string& path) {
  const std::wstring wpath = long_path(path);
  if (CreateDirectoryW(wpath.c_str(), nullptr)) return {};
  const DWORD code = GetLastError();
  if (code == ERROR_ALREADY_EXISTS) {
    const DWORD attrs = GetFileAttributesW(wpath.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
  }
  SetLastError(code);
  return last_error_text();
}

const char* Sqlite_file_layer() { return "win32-longpath"; }

std::string Library_path(const std::string& path) { return narrow(long_path(path)); }

// ---- network: the proxy of the user's Internet Settings, the system's roots

namespace {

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

}  // namespace

System_proxy_setting System_proxy() {
  static const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  DWORD enabled = 0, bytes = sizeof enabled;
  if (RegGetValueW(HKEY_CURRENT_USER, key, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enabled,
                   &bytes) != ERROR_SUCCESS ||
      enabled == 0)
    return {};
  return {narrow(registry_text(HKEY_CURRENT_USER, key, L"ProxyServer")),
          narrow(registry_text(HKEY_CURRENT_USER, key, L"ProxyOverride"))};
}

bool Use_system_roots() { return true; }

// ---- allocator: glibc's tuning (os_posix.cpp) has no counterpart here

void Tune_allocator() {}

// ---- programs started with two pipes of their own

struct Piped_program::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;        // the program and what it starts: closed, it ends them all
  HANDLE to_child = nullptr;   // our end of the pipe it reads
  HANDLE from_child = nullptr; // our end of the pipe it writes
  std::atomic<bool> ending{false};
  ~State() {
    for (HANDLE h : {to_child, from_child, process, job})
      if (h) CloseHandle(h);
  }
};

Piped_program::Piped_program() = default;
Piped_program::Piped_program(Piped_program&&) noexcept = default;
Piped_program& Piped_program::operator=(Piped_program&&) noexcept = default;
Piped_program::~Piped_program() {
  if (state) End_program(*this, std::chrono::milliseconds(0));
}

std::string Start_piped_program(const std::string& program,
                                const std::function<std::vector<std::string>(const Pipe_numbers&)>& arguments,
                                Piped_program& out) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE down_read = nullptr, down_write = nullptr, up_read = nullptr, up_write = nullptr;
  if (!CreatePipe(&down_read, &down_write, &inherit, 0)) return last_error_text();
  if (!CreatePipe(&up_read, &up_write, &inherit, 0)) {
    const std::string why = last_error_text();
    CloseHandle(down_read);
    CloseHandle(down_write);
    return why;
  }
  // Our ends stay ours.
  SetHandleInformation(down_write, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(up_read, HANDLE_FLAG_INHERIT, 0);
  HANDLE null_device = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
  auto close_all = [&] {
    for (HANDLE h : {down_read, down_write, up_read, up_write, null_device})
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  };

  Pipe_numbers numbers;
  numbers.handles = true;
  numbers.child_reads = std::to_string(reinterpret_cast<std::uintptr_t>(down_read));
  numbers.child_writes = std::to_string(reinterpret_cast<std::uintptr_t>(up_write));
  std::vector<std::string> args = arguments(numbers);
  args.insert(args.begin(), program);
  std::wstring line = wide(Windows_command_line(args));

  // It inherits these handles and no others this process may hold.
  HANDLE inherited[3] = {down_read, up_write, null_device};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> list_bytes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_bytes.data());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
      !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 null_device != INVALID_HANDLE_VALUE ? sizeof inherited : 2 * sizeof(HANDLE), nullptr,
                                 nullptr)) {
    const std::string why = last_error_text();
    close_all();
    return why;
  }
  STARTUPINFOEXW info{};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  const HANDLE std_handle = null_device != INVALID_HANDLE_VALUE ? null_device : nullptr;
  info.StartupInfo.hStdInput = info.StartupInfo.hStdOutput = info.StartupInfo.hStdError = std_handle;
  info.lpAttributeList = list;

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  }
  PROCESS_INFORMATION started{};
  const std::wstring path = wide(program);
  const BOOL ok = CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE,
                                 CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                 nullptr, &info.StartupInfo, &started);
  const std::string why = ok ? std::string() : last_error_text();
  DeleteProcThreadAttributeList(list);
  CloseHandle(down_read);
  CloseHandle(up_write);
  if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
  if (!ok) {
    CloseHandle(down_write);
    CloseHandle(up_read);
    if (job) CloseHandle(job);
    return why;
  }
  // In its job before it runs a single instruction, so what it starts is too.
  if (job) AssignProcessToJobObject(job, started.hProcess);
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  out.state = std::make_unique<Piped_program::State>();
  out.state->process = started.hProcess;
  out.state->job = job;
  out.state->to_child = down_write;
  out.state->from_child = up_read;
  return {};
}

bool Write_to_program(Piped_program& p, std::string_view data) {
  if (!p.state || !p.state->to_child) return false;
  while (!data.empty()) {
    DWORD done = 0;
    const DWORD chunk = DWORD(std::min<std::size_t>(data.size(), 1u << 20));
    if (!WriteFile(p.state->to_child, data.data(), chunk, &done, nullptr) || done == 0) return false;
    data.remove_prefix(done);
  }
  return true;
}

std::string Read_from_program(Piped_program& p, std::size_t max) {
  if (!p.state || !p.state->from_child) return {};
  std::string out(max, '\0');
  for (;;) {
    // A look at the flag every 200 ms, as a program's own children may
    // hold its end of the pipe open after it ended.
    if (p.state->ending.load()) return {};
    DWORD available = 0;
    if (!PeekNamedPipe(p.state->from_child, nullptr, 0, nullptr, &available, nullptr)) return {};
    if (available == 0) {
      // The program may have ended with its end of the pipe still held by
      // what it started.
      if (WaitForSingleObject(p.state->process, 20) == WAIT_OBJECT_0) return {};
      continue;
    }
    DWORD got = 0;
    if (!ReadFile(p.state->from_child, out.data(), DWORD(std::min<std::size_t>(max, available)), &got, nullptr))
      return {};
    out.resize(got);
    return out;
  }
}

void End_program(Piped_program& p, std::chrono::milliseconds grace) {
  if (!p.state) return;
  Piped_program::State& s = *p.state;
  if (s.to_child) {
    CloseHandle(s.to_child);
    s.to_child = nullptr;
  }
  if (WaitForSingleObject(s.process, DWORD(grace.count())) != WAIT_OBJECT_0) {
    if (s.job) TerminateJobObject(s.job, 1);
    TerminateProcess(s.process, 1);
    WaitForSingleObject(s.process, 5000);
  } else if (s.job) {
    // What it started and left running ends with it.
    TerminateJobObject(s.job, 0);
  }
  s.ending.store(true);
}

bool Program_running(Piped_program& p) {
  return p.state && WaitForSingleObject(p.state->process, 0) == WAIT_TIMEOUT;
}

bool Runs_as_root() { return false; }

// ---- where programs are

std::string Environment_value(const std::string& name) {
  const wchar_t* v = _wgetenv(wide(name).c_str());
  return v ? narrow(v) : std::string();
}

std::string Find_in_path(const std::string& name) {
  const std::string path = Environment_value("PATH");
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(';', at);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(at, end - at);
    at = end + 1;
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
    if (folder.empty()) continue;
    const char last = folder.back();
    const std::string full = folder + (last == '\\' || last == '/' ? "" : "\\") + name;
    if (File_exists(full)) return full;
  }
  return {};
}

std::string Registered_app_path(const std::string& exe) {
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + wide(exe);
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    std::wstring value = registry_text(root, key.c_str(), nullptr);
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    if (!value.empty()) return narrow(value);
  }
  return {};
}

std::string Make_temporary_folder(const std::string& stem) {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string path =
        narrow(std::wstring(base, n)) + stem + fmt::format("{}-{}", GetCurrentProcessId(), GetTickCount64() + attempt);
    if (CreateDirectoryW(long_path(path).c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
  }
  return {};
}

void Remove_folder_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(long_path(path)), ec);
}

std::string Absolute_path(const std::string& path) {
  const std::wstring w = wide(path);
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  std::string out = narrow(full);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}
bool On_windows() { return true; }

void Set_environment_value(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}
