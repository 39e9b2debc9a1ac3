#include "convert/markdown_write.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace markdown {

namespace {

// ---- characters

bool ascii_punct(std::int32_t c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
         (c >= 0x7b && c <= 0x7e);
}

// A character as CommonMark's emphasis rules see it. Newer CommonMark counts
// symbols as punctuation, cmark-gfm does not: delimiters are only written
// where both readings agree.
enum class Cls : std::uint8_t { Space, Punct, Symbol, Other };

Cls classify(std::int32_t cp) {
  if (cp < 0) return Cls::Space;  // the start or end of a line
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\f' || cp == '\r') return Cls::Space;
  if (cp < 0x80) return ascii_punct(cp) ? Cls::Punct : Cls::Other;
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_ZS:
      return Cls::Space;
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return Cls::Punct;
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return Cls::Symbol;
    default:
      return Cls::Other;
  }
}

std::int32_t first_cp(std::string_view s) {
  if (s.empty()) return -1;
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(std::min<std::size_t>(s.size(), 4)), &cp);
  return n > 0 ? cp : 0xFFFD;
}

std::int32_t last_cp(std::string_view s) {
  if (s.empty()) return -1;
  std::size_t i = s.size() - 1;
  while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return first_cp(s.substr(i));
}

bool punct(Cls c, bool symbols) { return c == Cls::Punct || (symbols && c == Cls::Symbol); }

bool left_flanking(Cls before, Cls after, bool symbols) {
  return after != Cls::Space && (!punct(after, symbols) || before == Cls::Space || punct(before, symbols));
}

bool right_flanking(Cls before, Cls after, bool symbols) {
  return before != Cls::Space && (!punct(before, symbols) || after == Cls::Space || punct(after, symbols));
}

// "&name;", "&#123;", "&#x1f;": what a renderer would decode instead of showing.
bool entity_like(std::string_view s, std::size_t amp) {
  std::size_t i = amp + 1;
  const std::size_t end = std::min(s.size(), amp + 40);
  if (i < end && s[i] == '#') ++i;
  const std::size_t start = i;
  while (i < end && ascii_alnum(s[i])) ++i;
  return i > start && i < s.size() && s[i] == ';';
}

// A code span's delimiter: the shortest backtick run that does not occur inside.
std::size_t span_ticks(std::string_view s) {
  std::vector<bool> seen(2, false);
  std::size_t run = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] == '`') {
      ++run;
      continue;
    }
    if (run > 0) {
      if (seen.size() <= run) seen.resize(run + 1, false);
      seen[run] = true;
    }
    run = 0;
  }
  std::size_t n = 1;
  while (n < seen.size() && seen[n]) ++n;
  return n;
}

std::string code_span(std::string_view content, bool in_cell) {
  const std::size_t n = span_ticks(content);
  const bool pad = content.front() == '`' || content.back() == '`';
  std::string s(n, '`');
  if (pad) s += ' ';
  for (char c : content) {
    if (in_cell && c == '|') s += '\\';
    s += c;
  }
  if (pad) s += ' ';
  s.append(n, '`');
  return s;
}

// How the token's first (`lead`) or last character reads to the emphasis rules.
Cls edge_cls(const Token& t, bool lead) {
  switch (t.kind) {
    case Token::Text: return classify(lead ? first_cp(t.s) : last_cp(t.s));
    case Token::Raw: return classify(static_cast<unsigned char>(lead ? t.s.front() : t.s.back()));
    case Token::Break: return Cls::Space;
    default: return Cls::Punct;  // '`', '*', '<' or '>'
  }
}

}  // namespace

// ---- characters and escaping

std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(s.size() - i, 4)), &cp);
    if (n <= 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

void escape_text(std::string& out, std::string_view s, bool line_start, bool before_link) {
  std::size_t mark = std::string_view::npos;
  if (line_start && !s.empty()) {
    const char c = s[0];
    auto ends_marker = [&](std::size_t k) { return k == s.size() || s[k] == ' '; };
    if (c == '>' || c == '-' || c == '=') {
      mark = 0;
    } else if (c == '+' && ends_marker(1)) {
      mark = 0;
    } else if (c == '#') {
      std::size_t k = 0;
      while (k < s.size() && s[k] == '#') ++k;
      if (k <= 6 && ends_marker(k)) mark = 0;
    } else if (ascii_digit(c)) {
      std::size_t k = 0;
      while (k < s.size() && k < 10 && ascii_digit(s[k])) ++k;
      if (k <= 9 && k < s.size() && (s[k] == '.' || s[k] == ')') && ends_marker(k + 1)) mark = k;
    }
  }
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\': case '`': case '*': case '_': case '[': case ']': case '<': case '|': case '~':
        out += '\\';
        break;
      case '&':
        if (entity_like(s, i)) out += '\\';
        break;
      case '!':
        if (before_link && i + 1 == s.size()) out += '\\';
        break;
      default:
        if (i == mark) out += '\\';
    }
    out += c;
  }
}

std::string link_dest(std::string_view u) {
  while (!u.empty() && Is_space(u.front())) u.remove_prefix(1);
  while (!u.empty() && Is_space(u.back())) u.remove_suffix(1);
  std::string d;
  d.reserve(u.size() + 8);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const auto c = static_cast<unsigned char>(u[i]);
    if (c <= 0x20 || c == 0x7f || c == '<' || c == '>') {
      d += fmt::format("%{:02X}", c);
    } else if (c == '(' || c == ')' || c == '\\' || c == '|' || (c == '&' && entity_like(u, i))) {
      d += '\\';
      d += static_cast<char>(c);
    } else {
      d += static_cast<char>(c);
    }
  }
  return d;
}

bool script_link(std::string_view h) {
  while (!h.empty() && static_cast<unsigned char>(h.front()) <= 0x20) h.remove_prefix(1);
  constexpr std::string_view kScheme = "javascript:";
  if (h.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = h[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::size_t longest_backtick_run(std::string_view s) {
  std::size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// ---- inline content

std::string render(const std::vector<Token>& t, Dest d) {
  std::size_t n = t.size();
  while (n > 0 && t[n - 1].kind == Token::Break) --n;
  std::string out;
  std::size_t line = 0;
  std::vector<std::uint8_t> style(n, 0);  // 1: asterisks, 2: tags
  bool after_delim = false;

  auto delimiters_fit = [&](std::size_t i) {
    const std::size_t j = t[i].mate;
    if (after_delim) return false;
    if (j + 1 < n && t[j + 1].kind == Token::Close && style[j + 1] == 1) return false;
    const Cls before = out.size() == line ? Cls::Space : classify(last_cp(std::string_view(out).substr(line)));
    const Cls first = edge_cls(t[i + 1], true);
    const Cls last = edge_cls(t[j - 1], false);
    const Cls after = j + 1 < n ? edge_cls(t[j + 1], true) : Cls::Space;
    for (bool symbols : {false, true}) {
      if (!left_flanking(before, first, symbols) || !right_flanking(last, after, symbols)) return false;
    }
    return true;
  };

  for (std::size_t i = 0; i < n; ++i) {
    const Token& k = t[i];
    switch (k.kind) {
      case Token::Text: {
        const bool before_link = i + 1 < n && t[i + 1].kind == Token::Raw && t[i + 1].s == "[";
        escape_text(out, k.s, d == Dest::Para && out.size() == line, before_link);
        after_delim = false;
        break;
      }
      case Token::Raw:
        out += k.s;
        after_delim = false;
        break;
      case Token::Code:
        out += code_span(k.s, d == Dest::Cell);
        after_delim = false;
        break;
      case Token::Break:
        if (d == Dest::Para) {
          out += "\\\n";
          line = out.size();
        } else {
          out += d == Dest::Heading ? " " : "<br>";
        }
        after_delim = false;
        break;
      case Token::Open: {
        const bool md = delimiters_fit(i);
        style[i] = style[k.mate] = md ? 1 : 2;
        out += md ? (k.strong ? "**" : "*") : (k.strong ? "<strong>" : "<em>");
        after_delim = md;
        break;
      }
      case Token::Close:
        out += style[i] == 1 ? (k.strong ? "**" : "*") : (k.strong ? "</strong>" : "</em>");
        after_delim = style[i] == 1;
        break;
    }
  }
  if (d == Dest::Heading && !out.empty() && out.back() == '#') {
    // A closing "#" run after a space would be read as the heading's end.
    std::size_t k = out.size();
    while (k > 0 && out[k - 1] == '#') --k;
    if (k == 0 || out[k - 1] == ' ') out.insert(k, 1, '\\');
  }
  return out;
}

}  // namespace markdown
