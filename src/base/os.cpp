// What the POSIX and the Windows sides of os.hpp share: the names and the
// table of Whole_file's temporary files, and the operations made only of
// other operations of os.hpp.
#include "base/os.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/os_shared.hpp"

// ---- signals

namespace {

std::atomic<bool> gently{false};
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read and set in a signal handler");

}  // namespace

void Stop_gently_on_interrupt() { gently.store(true); }

bool Interrupted() { return interrupted.load(); }

bool Take_interrupt_gently() { return gently.load() && !interrupted.exchange(true); }

bool Sleep_unless_interrupted(std::chrono::milliseconds pause) {
  // Short naps: the handler only sets a flag, it cannot wake a sleeper.
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    if (Interrupted()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    const std::chrono::steady_clock::duration nap = std::chrono::milliseconds(50);
    std::this_thread::sleep_for(std::min(until - now, nap));
  }
}

// ---- files and temporaries

namespace {

std::atomic<unsigned> temp_counter{0};

// Temporary files being written right now, so that an interrupted run can
// remove them: a fixed table that a signal handler may read, of native path
// strings (char on POSIX, wchar_t on Windows).
constexpr int kTempSlots = 64;
std::atomic<const void*> temp_files[kTempSlots];

// Once `stopping` is set no save creates another file, and the handler
// removes files only after every creation under way has finished.
std::atomic<bool> stopping{false};
std::atomic<int> creating{0};

}  // namespace

std::string Temporary_name(const std::string& path, std::string_view separators, int pid) {
  const std::size_t slash = path.find_last_of(separators);
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  return fmt::format("{}.brenvale-{}-{}.part", folder, pid, temp_counter.fetch_add(1));
}

bool Is_temporary_name(std::string_view name) {
  // ".brenvale-<pid>-<n>.part", as Temporary_name makes them.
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

int List_temporary(const void* native_path) {
  for (int i = 0; i < kTempSlots; ++i) {
    const void* expected = nullptr;
    if (temp_files[i].compare_exchange_strong(expected, native_path)) return i;
  }
  return -1;
}

void Unlist_temporary(int slot) {
  if (slot >= 0) temp_files[slot].store(nullptr);
}

bool Start_creating_temporary() {
  creating.fetch_add(1);
  return !stopping.load();
}

void Done_creating_temporary() { creating.fetch_sub(1); }

void Remove_temporaries_now(void (*pause)(), void (*remove)(const void* native_path)) {
  stopping.store(true);
  while (creating.load() != 0) pause();
  for (auto& f : temp_files) {
    if (const void* p = f.load()) remove(p);
  }
}

std::string Read_whole_file(const std::string& path, std::string& out) {
  return Read_file_start(path, out, std::string::npos);
}

std::string Whole_file::Write(std::string_view data) {
  if (fd_ < 0) return "文件未打开";
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const long long n = Write_some(fd_, p, left);
    if (n <= 0) return n < 0 ? std::strerror(errno) : "write returned 0";
    p += n;
    left -= std::size_t(n);
  }
  return {};
}

std::string Whole_file::Seek(std::uint64_t offset) {
  if (fd_ < 0) return "文件未打开";
  return Seek_to(fd_, offset) ? std::string() : std::strerror(errno);
}

std::string Save_whole_file(const std::string& path, std::string_view data, bool sync_folder) {
  Whole_file file(path);
  if (std::string why = file.Open(); !why.empty()) return why;
  if (std::string why = file.Write(data); !why.empty()) return why;
  return file.Commit(sync_folder);
}

std::string Windows_command_line(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before a quote are doubled and the quote escaped;
      // elsewhere they stand for themselves.
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    // Before the closing quote they would escape it.
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}
