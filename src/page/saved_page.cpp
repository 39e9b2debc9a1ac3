#include "page/saved_page.hpp"

int Count_elected(std::string_view block) {
  static constexpr std::string_view kItem = "<li class=\"js_comment_item discuss_item\">";
  int n = 0;
  for (auto p = block.find(kItem); p != std::string_view::npos; p = block.find(kItem, p + kItem.size())) ++n;
  return n;
}
