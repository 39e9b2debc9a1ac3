#include "work/report.hpp"

#include <atomic>
#include <cstdio>
#include <string>

namespace {
std::atomic<bool> lost{false};

void write_whole(std::FILE* f, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

void err_line(std::string_view line) {
  std::string s(line);
  s += '\n';
  write_whole(stderr, s);
}
}  // namespace

void Out(std::string_view text) { write_whole(stdout, text); }

void Report_loss(std::string_view line) {
  lost.store(true);
  err_line(line);
}

void Report_note(std::string_view line) { err_line(line); }

bool Anything_lost() { return lost.load(); }
