#include "work/url.hpp"

#include "work/text.hpp"

Query_span Query_of(std::string_view url) {
  Query_span q;
  const auto mark = url.find('?');
  if (mark == std::string_view::npos) return q;
  const auto fragment = url.find('#', mark);
  q.begin = mark + 1;
  q.end = fragment == std::string_view::npos ? url.size() : fragment;
  return q;
}

std::string Query_value(std::string_view url, std::string_view name) {
  std::string value;
  bool found = false;
  Each_query_pair(url, [&](std::string_view pair) {
    const auto eq = pair.find('=');
    if (found || eq == std::string_view::npos || pair.substr(0, eq) != name) return;
    value = pair.substr(eq + 1);
    found = true;
  });
  return value;
}

std::string Plain_parameter_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '%' && i + 2 < name.size() && Hex_digit(name[i + 1]) >= 0 && Hex_digit(name[i + 2]) >= 0) {
      out += Ascii_lower(char(Hex_digit(name[i + 1]) * 16 + Hex_digit(name[i + 2])));
      i += 2;
    } else {
      out += Ascii_lower(name[i]);
    }
  }
  return out;
}

std::string Article_key(std::string_view url) {
  const std::string biz = Query_value(url, "__biz"), mid = Query_value(url, "mid"), idx = Query_value(url, "idx");
  if (biz.empty() || mid.empty() || idx.empty()) return std::string(url);
  return biz + "/" + mid + "/" + idx;
}

std::string Link_account(std::string_view url) { return Query_value(url, "__biz"); }
