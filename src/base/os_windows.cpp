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
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <wininet.h>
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

void undo_capture_traces();  // the capture's CA and system proxy (below)

BOOL WINAPI on_console_event(DWORD event) {
  // The run polls the flag and ends by itself, saying what it did.
  if (event == CTRL_C_EVENT && Take_interrupt_gently()) return TRUE;
  // Runs on a thread of its own, so it may wait out creations under way.
  Remove_temporaries_now([] { Sleep(0); }, [](const void* p) { _wunlink(static_cast<const wchar_t*>(p)); });
  undo_capture_traces();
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

// A path made absolute (with backslashes) as Windows would read it; empty
// when Windows cannot.
std::wstring full_path(const std::wstring& w) {
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  full.resize(n);
  return full;
}

// The \\?\ form of a path, which Windows takes at any length (the plain
// form stops at 260 characters): absolute, with backslashes.
std::wstring long_path(const std::string& path) {
  const std::wstring w = wide(path);
  const std::wstring full = full_path(w);
  if (full.empty()) return w;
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

// ---- sockets (Winsock, started once on first use)

namespace {

SOCKET sock_of(Socket s) { return static_cast<SOCKET>(s); }

bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string wsa_reason(int code) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 DWORD(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : fmt::format("Winsock error {}", code);
  LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

Socket Listen_loopback(int& port, std::string& why, bool& in_use) {
  in_use = false;
  if (!winsock_ready()) {
    why = "Winsock";
    return kNoSocket;
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    why = wsa_reason(WSAGetLastError());
    return kNoSocket;
  }
  // Without it another program could take the same port beside this one.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s, 64) != 0) {
    const int code = WSAGetLastError();
    in_use = code == WSAEADDRINUSE || code == WSAEACCES;
    why = wsa_reason(code);
    ::closesocket(s);
    return kNoSocket;
  }
  int len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return static_cast<Socket>(s);
}

Socket Accept_connection(Socket listener, std::chrono::milliseconds timeout, bool& loopback) {
  loopback = false;
  if (!Socket_readable(listener, timeout)) return kNoSocket;
  sockaddr_storage peer{};
  int len = sizeof peer;
  SOCKET s = ::accept(sock_of(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  if (s == INVALID_SOCKET) return kNoSocket;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    loopback = (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  } else if (peer.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    loopback = IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
  }
  return static_cast<Socket>(s);
}

Socket Connect_tcp(const std::string& host, int port, std::string& why) {
  if (!winsock_ready()) {
    why = "Winsock";
    return kNoSocket;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    why = wsa_reason(rc);
    return kNoSocket;
  }
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* a = found; a; a = a->ai_next) {
    s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s == INVALID_SOCKET) continue;
    if (::connect(s, a->ai_addr, int(a->ai_addrlen)) == 0) break;
    why = wsa_reason(WSAGetLastError());
    ::closesocket(s);
    s = INVALID_SOCKET;
  }
  ::freeaddrinfo(found);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<Socket>(s);
}

long Socket_read(Socket s, char* buffer, std::size_t size) {
  const int n = ::recv(sock_of(s), buffer, int(std::min<std::size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : long(n);
}

bool Socket_write(Socket s, std::string_view data) {
  while (!data.empty()) {
    const int n = ::send(sock_of(s), data.data(), int(std::min<std::size_t>(data.size(), 1 << 30)), 0);
    if (n == SOCKET_ERROR || n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

bool Socket_readable(Socket s, std::chrono::milliseconds timeout) {
  WSAPOLLFD p{sock_of(s), POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, int(timeout.count())) > 0;
}

void Socket_shutdown_write(Socket s) { ::shutdown(sock_of(s), SD_SEND); }

void Socket_shutdown(Socket s) { ::shutdown(sock_of(s), SD_BOTH); }

void Close_socket(Socket s) {
  if (s != kNoSocket) ::closesocket(sock_of(s));
}

// ---- the capture's traces: its CA in the current user's Root store, the
// system proxy of the user's Internet Settings, and the trace file of each
// run (%LOCALAPPDATA%\Brenvale\capture-<pid>.txt) that a later run reads
// when this one was killed.

namespace {

const wchar_t* const kInternetSettings = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// What a run changed and what was there before; written before each change.
struct Capture_trace {
  unsigned long pid = 0;
  unsigned long long started = 0;  // the process's creation time, against reused ids
  std::string ca;                  // the SHA-1 thumbprint of the CA it added
  std::wstring ca_name;            // that CA's common name
  std::wstring proxy;              // what it set ProxyServer to
  std::optional<DWORD> enable_before;
  std::optional<std::wstring> server_before;
};

std::mutex trace_mu;
Capture_trace own_trace;  // guarded by trace_mu

std::wstring trace_folder() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, MAX_PATH);
  if (n > 0 && n < MAX_PATH) return std::wstring(buf, n) + L"\\Brenvale";
  const DWORD t = GetTempPathW(MAX_PATH, buf);
  return std::wstring(buf, t > 0 && t < MAX_PATH ? t : 0) + L"Brenvale";
}

unsigned long long process_started(HANDLE process) {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &ended, &kernel, &user)) return 0;
  return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Whether the run that wrote a trace still runs.
bool still_running(const Capture_trace& t) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, t.pid);
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // someone's, alive
  DWORD code = 0;
  const bool alive = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE && process_started(h) == t.started;
  CloseHandle(h);
  return alive;
}

std::string trace_text(const Capture_trace& t) {
  std::string out = fmt::format("pid={}\nstarted={}\n", t.pid, t.started);
  if (!t.ca.empty()) out += "ca=" + t.ca + "\nca_name=" + narrow(t.ca_name) + "\n";
  if (!t.proxy.empty()) {
    out += "proxy=" + narrow(t.proxy) + "\n";
    if (t.enable_before) out += fmt::format("enable_before={}\n", *t.enable_before);
    if (t.server_before) out += "server_before=" + narrow(*t.server_before) + "\n";
  }
  return out;
}

Capture_trace parse_trace(std::string_view text) {
  Capture_trace t;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = line.substr(0, eq);
    const std::string v(line.substr(eq + 1));
    if (k == "pid") t.pid = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "started") t.started = std::strtoull(v.c_str(), nullptr, 10);
    else if (k == "ca") t.ca = v;
    else if (k == "ca_name") t.ca_name = wide(v);
    else if (k == "proxy") t.proxy = wide(v);
    else if (k == "enable_before") t.enable_before = DWORD(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "server_before") t.server_before = wide(v);
  }
  return t;
}

std::wstring own_trace_file() {
  return trace_folder() + L"\\capture-" + std::to_wstring(GetCurrentProcessId()) + L".txt";
}

// Writes this run's trace (trace_mu held), or removes it when nothing is held.
std::string save_own_trace() {
  const std::string path = narrow(own_trace_file());
  if (own_trace.ca.empty() && own_trace.proxy.empty()) return Remove_file(path);
  if (own_trace.pid == 0) {
    own_trace.pid = GetCurrentProcessId();
    own_trace.started = process_started(GetCurrentProcess());
  }
  CreateDirectoryW(trace_folder().c_str(), nullptr);
  return Save_whole_file(path, trace_text(own_trace));
}

// The traces other runs wrote, with their files.
std::vector<std::pair<std::wstring, Capture_trace>> other_traces() {
  std::vector<std::pair<std::wstring, Capture_trace>> out;
  const std::wstring folder = trace_folder();
  const std::wstring own = own_trace_file();
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((folder + L"\\capture-*.txt").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    const std::wstring path = folder + L"\\" + found.cFileName;
    if (path == own) continue;
    std::string text;
    if (Read_whole_file(narrow(path), text).empty()) out.emplace_back(path, parse_trace(text));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

// ---- the Root store

std::string hex_upper(const unsigned char* p, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{:02X}", p[i]);
  return out;
}

std::string thumbprint(PCCERT_CONTEXT c) {
  unsigned char hash[20];
  DWORD n = sizeof hash;
  if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n)) return {};
  return hex_upper(hash, n);
}

std::wstring common_name(PCCERT_CONTEXT c) {
  wchar_t name[256] = {};
  const DWORD n = CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), name,
                                     DWORD(std::size(name)));
  return n > 1 ? std::wstring(name, n - 1) : std::wstring();
}

// Removes from the user's Root store the certificates `doomed` picks;
// their count, or -1 when the store cannot be opened. The user's own
// registry part of it, where CertAddEncodedCertificateToStore put them:
// the system store (CertOpenSystemStore) is a collection that also shows
// the machine's roots, and a removal through it is not kept everywhere
// (wine keeps none).
int remove_roots(const std::function<bool(PCCERT_CONTEXT)>& doomed, std::string& why) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (!store) {
    why = last_error_text();
    return -1;
  }
  std::vector<PCCERT_CONTEXT> found;
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
    if (doomed(c)) found.push_back(CertDuplicateCertificateContext(c));
  int removed = 0;
  for (PCCERT_CONTEXT c : found) {
    if (CertDeleteCertificateFromStore(c))  // frees c, as it does when it fails
      ++removed;
    else
      why = last_error_text();
  }
  CertCloseStore(store, 0);
  return removed;
}

// ---- the system proxy

bool read_dword(HKEY key, const wchar_t* name, DWORD& out) {
  DWORD bytes = sizeof out;
  return RegGetValueW(key, nullptr, name, RRF_RT_REG_DWORD, nullptr, &out, &bytes) == ERROR_SUCCESS;
}

std::optional<std::wstring> read_text(HKEY key, const wchar_t* name) {
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return std::nullopt;
  std::wstring out(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = DWORD(out.size() * sizeof(wchar_t));
  if (RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, out.data(), &bytes) != ERROR_SUCCESS)
    return std::nullopt;
  out.resize(wcsnlen(out.c_str(), out.size()));
  return out;
}

LSTATUS write_dword(HKEY key, const wchar_t* name, DWORD v) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LSTATUS write_text(HKEY key, const wchar_t* name, const std::wstring& v) {
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                        DWORD((v.size() + 1) * sizeof(wchar_t)));
}

// Programs that read the settings (WinINet's users, the WeChat client
// among them) read them anew.
void announce_proxy_change() {
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

// Puts back the values a trace kept, when the setting is still the one
// that run made (the user may have changed it since). Whether it did.
bool put_back_proxy(const Capture_trace& t, std::string& why) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key) != ERROR_SUCCESS) {
    why = last_error_text();
    return false;
  }
  DWORD enabled = 0;
  const bool ours = read_dword(key, L"ProxyEnable", enabled) && enabled == 1 &&
                    read_text(key, L"ProxyServer").value_or(L"") == t.proxy;
  LSTATUS rc = ERROR_SUCCESS;
  if (ours) {
    rc = t.enable_before ? write_dword(key, L"ProxyEnable", *t.enable_before) : RegDeleteValueW(key, L"ProxyEnable");
    const LSTATUS rc2 =
        t.server_before ? write_text(key, L"ProxyServer", *t.server_before) : RegDeleteValueW(key, L"ProxyServer");
    if (rc == ERROR_SUCCESS) rc = rc2;
  }
  RegCloseKey(key);
  if (!ours) return false;
  announce_proxy_change();
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    why = system_text(DWORD(rc));
    return false;
  }
  return true;
}

// trace_mu held.
std::string untrust_own() {
  if (own_trace.ca.empty()) return {};
  std::string why;
  const std::string sha1 = own_trace.ca;
  const std::wstring name = own_trace.ca_name;
  remove_roots([&](PCCERT_CONTEXT c) { return thumbprint(c) == sha1 && common_name(c) == name; }, why);
  if (!why.empty()) return why;
  own_trace.ca.clear();
  own_trace.ca_name.clear();
  return save_own_trace();
}

// trace_mu held.
std::string restore_own() {
  if (own_trace.proxy.empty()) return {};
  std::string why;
  put_back_proxy(own_trace, why);
  if (!why.empty()) return why;
  own_trace.proxy.clear();
  return save_own_trace();
}

void undo_capture_traces() {
  std::lock_guard lock(trace_mu);
  restore_own();
  untrust_own();
}

}  // namespace

bool Trusts_capture_ca_in_store() { return true; }

std::string Trust_capture_ca(std::string_view cert_pem, std::string_view sha1) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(cert_pem.data(), DWORD(cert_pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                            nullptr, nullptr))
    return last_error_text();
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(cert_pem.data(), DWORD(cert_pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                            nullptr, nullptr))
    return last_error_text();
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (!cert) return last_error_text();
  const std::wstring name = common_name(cert);
  CertFreeCertificateContext(cert);

  std::lock_guard lock(trace_mu);
  // Noted before it is added: a run killed while Windows asks leaves a
  // trace for the next run to follow.
  own_trace.ca = std::string(sha1);
  own_trace.ca_name = name;
  if (std::string why = save_own_trace(); !why.empty()) {
    own_trace.ca.clear();
    return why;
  }
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  std::string why;
  if (!store) {
    why = last_error_text();
  } else {
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_NEW, nullptr))
      why = last_error_text();
    CertCloseStore(store, 0);
  }
  if (!why.empty()) {
    own_trace.ca.clear();
    save_own_trace();
  }
  return why;
}

std::string Untrust_capture_ca() {
  std::lock_guard lock(trace_mu);
  return untrust_own();
}

bool Has_settable_system_proxy() { return true; }

std::string Set_capture_system_proxy(int port) {
  std::lock_guard lock(trace_mu);
  if (!own_trace.proxy.empty()) return {};
  // One capture at a time holds the system proxy: another's would be put
  // back to this one's when it ends.
  for (const auto& [path, t] : other_traces())
    if (!t.proxy.empty() && still_running(t)) return "另一个正在运行的抓取已设置了系统代理";
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS)
    return last_error_text();
  DWORD enabled = 0;
  own_trace.enable_before = read_dword(key, L"ProxyEnable", enabled) ? std::optional<DWORD>(enabled) : std::nullopt;
  own_trace.server_before = read_text(key, L"ProxyServer");
  own_trace.proxy = L"127.0.0.1:" + std::to_wstring(port);
  std::string why = save_own_trace();
  if (why.empty()) {
    LSTATUS rc = write_text(key, L"ProxyServer", own_trace.proxy);
    if (rc == ERROR_SUCCESS) rc = write_dword(key, L"ProxyEnable", 1);
    if (rc != ERROR_SUCCESS) why = system_text(DWORD(rc));
  }
  RegCloseKey(key);
  if (!why.empty()) {
    std::string ignored;
    put_back_proxy(own_trace, ignored);
    own_trace.proxy.clear();
    save_own_trace();
    return why;
  }
  announce_proxy_change();
  return {};
}

std::string Restore_system_proxy() {
  std::lock_guard lock(trace_mu);
  return restore_own();
}

Capture_leftovers Clear_capture_leftovers(std::string_view ca_name) {
  Capture_leftovers out;
  std::set<std::string> held;  // thumbprints of CAs that running captures hold
  {
    std::lock_guard lock(trace_mu);
    if (!own_trace.ca.empty()) held.insert(own_trace.ca);
  }
  for (const auto& [path, t] : other_traces()) {
    if (still_running(t)) {
      if (!t.ca.empty()) held.insert(t.ca);
      continue;
    }
    std::string why;
    if (!t.proxy.empty() && put_back_proxy(t, why)) out.proxy_restored = true;
    if (!why.empty()) {
      out.why = why;
      held.insert(t.ca);  // its file stays for a later try
      continue;
    }
    if (std::string err = Remove_file(narrow(path)); !err.empty()) out.why = err;
  }
  const std::wstring name = wide(std::string(ca_name));
  std::string why;
  const int removed = remove_roots(
      [&](PCCERT_CONTEXT c) { return common_name(c) == name && !held.count(thumbprint(c)); }, why);
  out.cas_removed = std::max(removed, 0);
  if (!why.empty()) out.why = why;
  return out;
}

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
  const std::wstring full = full_path(wide(path));
  if (full.empty()) return path;
  std::string out = narrow(full);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}
bool On_windows() { return true; }

void Set_environment_value(const std::string& name, const std::string& value) {
  _wputenv_s(wide(name).c_str(), wide(value).c_str());
}
