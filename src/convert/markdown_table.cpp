#include "convert/markdown_table.hpp"

#include <algorithm>

namespace markdown {

void Gfm_table::cell(std::string markdown) {
  if (rows_.empty()) rows_.emplace_back();
  rows_.back().push_back(std::move(markdown));
}

std::string Gfm_table::take_text() {
  std::size_t cols = 0;
  bool any = false;
  for (const auto& r : rows_) {
    cols = std::max(cols, r.size());
    for (const auto& c : r) any = any || !c.empty();
  }
  std::string t;
  if (any) {
    bool header = true;
    for (const auto& r : rows_) {
      if (r.empty()) continue;
      t += '|';
      for (std::size_t i = 0; i < (header ? cols : r.size()); ++i) {
        t += ' ';
        if (i < r.size()) t += r[i];
        t += " |";
      }
      t += '\n';
      if (header) {
        t += '|';
        for (std::size_t i = 0; i < cols; ++i) t += " --- |";
        t += '\n';
      }
      header = false;
    }
    t.pop_back();
  }
  rows_.clear();
  return t;
}

}  // namespace markdown
