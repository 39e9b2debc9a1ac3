#include "base/text.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

char Ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string Ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Ascii_lower(c);
  return out;
}

bool Starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (Ascii_lower(s[i]) != Ascii_lower(prefix[i])) return false;
  return true;
}

bool Equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Starts_with_nocase(a, b);
}

std::size_t Find_nocase(std::string_view s, std::string_view needle, std::size_t from, std::size_t to) {
  if (to > s.size()) to = s.size();
  for (std::size_t i = from; i + needle.size() <= to; ++i)
    if (Starts_with_nocase(s.substr(i), needle)) return i;
  return std::string_view::npos;
}

bool Is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string_view Trim_space(std::string_view s) {
  while (!s.empty() && Is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view Trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool All_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

int Hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = Ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

void Put_utf8(std::string& out, std::uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

namespace {

// Named references the platform's pages use; any other stays as written.
struct Named {
  std::string_view name;
  std::uint32_t cp;
};
constexpr std::array<Named, 17> kEntities = {{{"amp", '&'},       {"lt", '<'},        {"gt", '>'},
                                              {"quot", '"'},      {"apos", '\''},     {"nbsp", 0xA0},
                                              {"hellip", 0x2026}, {"mdash", 0x2014},  {"ndash", 0x2013},
                                              {"ldquo", 0x201C},  {"rdquo", 0x201D},  {"lsquo", 0x2018},
                                              {"rsquo", 0x2019},  {"middot", 0xB7},   {"times", 0xD7},
                                              {"copy", 0xA9},     {"ensp", 0x2002}}};

}  // namespace

Reference Read_reference(std::string_view s, std::size_t at) {
  // A reference is short: look no further for its ";".
  const std::size_t end = s.substr(at + 1, 12).find(';');
  if (end == std::string_view::npos) return {};
  const std::size_t semi = at + 1 + end;
  std::string_view body = s.substr(at + 1, semi - at - 1);
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return {};
    std::uint32_t cp = 0;
    for (char c : digits) {
      const int d = Hex_digit(c);
      if (d < 0 || (!hex && d > 9)) return {};
      cp = cp * (hex ? 16 : 10) + std::uint32_t(d);
      if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range
    }
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};  // no character: as written
    return {cp, semi - at + 1};
  }
  for (const Named& e : kEntities)
    if (e.name == body) return {e.cp, semi - at + 1};
  return {};
}

std::size_t Decode_entity(std::string_view s, std::size_t at, std::string& out) {
  const Reference r = Read_reference(s, at);
  if (r.length == 0) return 0;
  // Text reads a no-break space, and the named en space the pages put
  // between words, as plain spaces.
  const bool space = r.cp == 0xA0 || (r.cp == 0x2002 && s[at + 1] != '#');
  Put_utf8(out, space ? ' ' : r.cp);
  return r.length;
}

std::string Decode_entities(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t took = text[i] == '&' ? Decode_entity(text, i, out) : 0;
    if (took == 0) out += text[i++];
    else i += took;
  }
  return out;
}

China_time China_time_of(std::int64_t ms) {
  long long secs = ms / 1000 + 8 * 3600;
  if (ms % 1000 < 0) --secs;
  long long days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const auto ymd = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(rest / 3600),
          unsigned(rest % 3600 / 60), unsigned(rest % 60)};
}

std::string Date_suffix(std::int64_t ms) {
  if (ms == 0) return {};
  const China_time c = China_time_of(ms);
  return fmt::format(" ({:04}-{:02}-{:02})", c.year, c.month, c.day);
}

std::string Date_time_text(std::int64_t ms) {
  if (ms == 0) return {};
  const China_time c = China_time_of(ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string China_time_iso(std::int64_t ms) {
  // Beyond the years 1 to 9999 (with a day to spare) the calendar's year
  // would not hold the year.
  constexpr std::int64_t kFirst = -62135596800000 - 86400000, kLast = 253402300800000 + 86400000;
  if (ms == 0 || ms < kFirst || ms > kLast) return {};
  const China_time c = China_time_of(ms);
  if (c.year < 1 || c.year > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+08:00", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

void Replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0, hit;
  bool any = false;
  while ((hit = s.find(from, pos)) != std::string::npos) {
    if (!any) out.reserve(s.size());
    any = true;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  if (!any) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}
