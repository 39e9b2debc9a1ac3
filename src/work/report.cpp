#include "work/report.hpp"

#include <atomic>
#include <string>

#include "work/os.hpp"

namespace {
std::atomic<bool> lost{false};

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
