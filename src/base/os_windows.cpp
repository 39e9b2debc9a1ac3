// os.hpp on Windows: the wide-character calls behind UTF-8 arguments,
// console output and paths of any length (the \\?\ form), Ctrl+C and the
// console's close, and the user's system proxy.
#include "base/os.hpp"

#include <algorithm>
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
#include <winsock2.h>
#include <ws2tcpip.h>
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

void Close_socket(Socket s) {
  if (s != kNoSocket) ::closesocket(sock_of(s));
}
