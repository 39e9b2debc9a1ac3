// A table of the article as -md writes it: a GFM table of the cells' rendered
// Markdown, whatever the HTML table's shape. For the markdown files only.
#pragma once

#include <string>
#include <vector>

namespace markdown {

/// The rows of one table as they are read, each a list of cells already
/// rendered as one line of Markdown.
class Gfm_table {
 public:
  /// A new row (a <tr> of the table itself).
  void row() { rows_.emplace_back(); }
  /// A cell for the last row; content before any row starts one.
  void cell(std::string markdown);
  /// The table as GFM: the first row is the header and has every column;
  /// shorter rows are left short (the renderer fills them). Empty when no
  /// cell has anything. The table is then empty again.
  std::string take_text();

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace markdown
