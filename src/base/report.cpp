#include "base/report.hpp"

#include <atomic>
#include <mutex>
#include <string>

#include "base/os.hpp"

namespace {
std::atomic<bool> lost{false};
std::atomic<bool> disk_full{false};
std::mutex full_mu;
std::string full_words;  // under full_mu

void err_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  Write_standard(true, s);
}
}  // namespace

void Out(std::string_view text) { Write_standard(false, text); }

void Report_loss(std::string_view line) {
  lost.store(true);
  err_line(line);
}

void Report_note(std::string_view line) { err_line(line); }

bool Anything_lost() { return lost.load(); }

void Note_full_disk(std::string_view why) {
  lost.store(true);
  std::lock_guard lock(full_mu);
  if (!disk_full.exchange(true)) full_words = std::string(why);
}

bool Stopped_by_full_disk(std::string_view why) {
  if (!Says_disk_full(why)) return false;
  Note_full_disk(why);
  return true;
}

bool Disk_full() { return disk_full.load(); }

std::string Disk_full_words() {
  std::lock_guard lock(full_mu);
  return full_words;
}
