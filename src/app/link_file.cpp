#include "app/link_file.hpp"

#include <fmt/format.h>

#include "base/url.hpp"

std::vector<std::string> Links_in_file(std::string_view text, std::vector<std::string>& bad_lines) {
  std::vector<std::string> links;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a byte-order mark some editors write
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const std::size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
      line = line.substr(1, line.size() - 2);  // quoted as on a command line
    std::string link(line);
    if (auto at = link.find("http://"); at != std::string::npos) link.replace(at, 7, "https://");
    if (link.find("http") == std::string::npos || Classify_link(link) == LinkKind::Other) {
      bad_lines.push_back(fmt::format("第 {} 行", number));
      continue;
    }
    links.push_back(std::move(link));
  }
  return links;
}
