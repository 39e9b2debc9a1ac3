#include "page/html_tags.hpp"

#include <algorithm>
#include <string>

#include "base/text.hpp"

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

bool Tag_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}

void Each_start_tag(std::string_view page, const std::function<std::size_t(const Start_tag&)>& on_tag) {
  std::vector<Tag_attribute> attrs;
  const std::size_t n = page.size();
  for (std::size_t i = 0; (i = page.find('<', i)) != std::string_view::npos;) {
    if (page.substr(i, 4) == "<!--") {
      const std::size_t close = page.find("-->", i + 4);
      if (close == std::string_view::npos) return;
      i = close + 3;
      continue;
    }
    std::size_t p = i + 1;
    while (p < n && Tag_name_char(page[p])) ++p;
    if (p == i + 1) {  // "</x", "<!x", "< ": no start tag here
      ++i;
      continue;
    }
    const std::string_view name = page.substr(i + 1, p - i - 1);
    bool self_closing = false;
    const std::size_t after = Read_attributes(page, p, attrs, self_closing);
    std::size_t raw_text_end = std::string_view::npos;
    for (std::string_view raw : {"script", "style", "textarea", "title"}) {
      if (!Equals_nocase(name, raw)) continue;
      const std::size_t close = Find_nocase(page, "</" + std::string(raw), after, n);
      raw_text_end = close == std::string_view::npos ? n : close;
    }
    const std::size_t next = on_tag(Start_tag{name, attrs, i, p, after, self_closing, raw_text_end});
    i = std::max(next, raw_text_end == std::string_view::npos ? after : raw_text_end);
  }
}
