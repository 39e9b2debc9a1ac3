#include "work/html_tags.hpp"

#include "work/text.hpp"

std::size_t Read_attributes(std::string_view page, std::size_t p, std::vector<Tag_attribute>& attrs,
                            bool& self_closing) {
  attrs.clear();
  self_closing = false;
  const std::size_t n = page.size();
  while (p < n) {
    while (p < n && (Is_space(page[p]) || page[p] == '/')) ++p;
    if (p >= n) return n;
    if (page[p] == '>') {
      self_closing = page[p - 1] == '/';
      return p + 1;
    }
    Tag_attribute a;
    const std::size_t name_at = p;
    while (p < n && !Is_space(page[p]) && page[p] != '/' && page[p] != '>' && page[p] != '=') ++p;
    a.name = page.substr(name_at, p - name_at);
    std::size_t q = p;
    while (q < n && Is_space(page[q])) ++q;
    if (q < n && page[q] == '=') {
      ++q;
      while (q < n && Is_space(page[q])) ++q;
      a.has_value = true;
      if (q < n && (page[q] == '"' || page[q] == '\'')) {
        const std::size_t close = page.find(page[q], q + 1);
        if (close == std::string_view::npos) return n;
        a.value = page.substr(q + 1, close - q - 1);
        p = close + 1;
      } else {
        const std::size_t from = q;
        while (q < n && !Is_space(page[q]) && page[q] != '>') ++q;
        a.value = page.substr(from, q - from);
        p = q;
      }
    }
    if (p == name_at) ++p;  // a stray character: never loop on it
    attrs.push_back(a);
  }
  return n;
}
