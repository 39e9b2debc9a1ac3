#include "work/markdown.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <utf8proc.h>

#include "work/comments.hpp"

namespace {

// ---- characters ---------------------------------------------------------

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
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

// ---- escaping -----------------------------------------------------------

// "&name;", "&#123;", "&#x1f;": what a renderer would decode instead of showing.
bool entity_like(std::string_view s, std::size_t amp) {
  std::size_t i = amp + 1;
  const std::size_t end = std::min(s.size(), amp + 40);
  if (i < end && s[i] == '#') ++i;
  const std::size_t start = i;
  while (i < end && ascii_alnum(s[i])) ++i;
  return i > start && i < s.size() && s[i] == ';';
}

// Appends text so that a renderer shows exactly it. At the start of a
// paragraph line, what would open a block (heading, quote, list, setext
// underline) is escaped too; a '!' right before a link would make it an image.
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

// A link or image destination that a renderer reads back unchanged, also
// inside a table cell.
std::string link_dest(std::string_view u) {
  while (!u.empty() && html_space(u.front())) u.remove_prefix(1);
  while (!u.empty() && html_space(u.back())) u.remove_suffix(1);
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

// The longest run of backticks in the text (a fence must be longer).
std::size_t longest_backtick_run(std::string_view s) {
  std::size_t longest = 0, run = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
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

// ---- inline content -----------------------------------------------------

struct Token {
  enum Kind : std::uint8_t { Text, Raw, Code, Open, Close, Break };
  explicit Token(Kind k, bool strong_ = false, std::uint32_t mate_ = 0, std::string s_ = {})
      : kind(k), strong(strong_), mate(mate_), s(std::move(s_)) {}
  Kind kind;
  bool strong;         // Open, Close: strong or emphasis
  std::uint32_t mate;  // Open: index of its Close; Close: of its Open
  std::string s;       // Text, Code: as shown (unescaped); Raw: as written
};

// The inline content of one paragraph, heading or table cell as it is read.
// Whitespace collapses as in HTML. A space or line break waits until
// something visible follows, and so does an opened emphasis or link: what
// waits is written in the order space, break, openers, so nothing starts or
// ends with a space or break, spaces stay outside emphasis and links, and an
// emphasis or link with nothing visible inside is never written.
struct Inline {
  std::vector<Token> toks;
  bool content = false;  // holds something visible
  bool space = false;
  int breaks = 0;

  void clear() {
    toks.clear();
    opened.clear();
    content = space = false;
    breaks = 0;
  }

  void text(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      if (html_space(s[i])) {
        space = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && !html_space(s[j])) ++j;
      settle();
      if (toks.empty() || toks.back().kind != Token::Text) toks.emplace_back(Token::Text);
      toks.back().s += s.substr(i, j - i);
      content = true;
      i = j;
    }
  }

  void line_break() {
    if (content) ++breaks;
  }

  // A block's edge inside a heading or cell: one break, however many edges.
  void boundary() {
    if (content && breaks == 0) breaks = 1;
  }

  void raw(std::string s) {
    settle();
    toks.emplace_back(Token::Raw, false, 0, std::move(s));
    content = true;
  }

  // Code spans side by side become one: their backtick runs would merge.
  void code(std::string_view s) {
    settle();
    if (toks.empty() || toks.back().kind != Token::Code) toks.emplace_back(Token::Code);
    toks.back().s += s;
    content = true;
  }

  void open(bool strong) { opened.push_back({false, strong, -1, {}}); }
  void link_open(std::string dest) { opened.push_back({true, false, -1, std::move(dest)}); }

  // Closes the innermost emphasis or link.
  void close() {
    const Opened o = std::move(opened.back());
    opened.pop_back();
    if (o.at < 0) return;  // nothing visible inside
    if (o.link) {
      toks.emplace_back(Token::Raw, false, 0, fmt::format("]({})", o.dest));
    } else {
      const auto at = static_cast<std::uint32_t>(o.at);
      toks.emplace_back(Token::Close, o.strong, at);
      toks[at].mate = static_cast<std::uint32_t>(toks.size() - 1);
    }
  }

 private:
  struct Opened {
    bool link;
    bool strong;
    std::int64_t at;  // its token, -1 while nothing visible followed
    std::string dest;
  };
  std::vector<Opened> opened;  // innermost last; those still waiting are last

  void settle() {
    if (content) {
      if (breaks > 0) {
        for (int i = 0; i < breaks; ++i) toks.emplace_back(Token::Break);
      } else if (space) {
        if (toks.empty() || toks.back().kind != Token::Text) toks.emplace_back(Token::Text);
        toks.back().s += ' ';
      }
    }
    breaks = 0;
    space = false;
    std::size_t k = opened.size();
    while (k > 0 && opened[k - 1].at < 0) --k;
    for (; k < opened.size(); ++k) {
      Opened& o = opened[k];
      if (o.link) {
        toks.emplace_back(Token::Raw, false, 0, "[");
        o.at = static_cast<std::int64_t>(toks.size() - 1);
      } else if (!toks.empty() && toks.back().kind == Token::Close && toks.back().strong == o.strong) {
        // <b>a</b><b>b</b>: one emphasis
        o.at = toks.back().mate;
        toks.pop_back();
      } else {
        toks.emplace_back(Token::Open, o.strong);
        o.at = static_cast<std::int64_t>(toks.size() - 1);
      }
    }
  }
};

enum class Dest : std::uint8_t { Para, Heading, Cell };

Cls lead_cls(const Token& t) {
  switch (t.kind) {
    case Token::Text: return classify(first_cp(t.s));
    case Token::Raw: return classify(static_cast<unsigned char>(t.s.front()));
    case Token::Break: return Cls::Space;
    default: return Cls::Punct;  // '`', '*' or '<'
  }
}

Cls tail_cls(const Token& t) {
  switch (t.kind) {
    case Token::Text: return classify(last_cp(t.s));
    case Token::Raw: return classify(static_cast<unsigned char>(t.s.back()));
    case Token::Break: return Cls::Space;
    default: return Cls::Punct;  // '`', '*' or '>'
  }
}

// Serialises inline content: lines of a paragraph (hard breaks as a
// backslash before the newline), or one line of a heading (breaks as spaces)
// or of a table cell (breaks as <br>). Emphasis is written with asterisks
// where CommonMark's flanking rules take them, else as <strong>/<em>.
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
    const Cls first = lead_cls(t[i + 1]);
    const Cls last = tail_cls(t[j - 1]);
    const Cls after = j + 1 < n ? lead_cls(t[j + 1]) : Cls::Space;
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

// ---- blocks -------------------------------------------------------------

enum class Block : std::uint8_t { None, Para, Other, List, Quote };

// Writes blocks inside block quotes and list items: each line gets the
// prefixes of the containers it is in, blocks are separated by a blank line
// (items of one list and a list right after an item's paragraph stay tight).
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) { cs_.emplace_back(); }

  std::size_t depth() const { return cs_.size(); }
  bool in_list() const { return cs_.back().kind == Kind::List; }

  void push_quote() {
    Container c;
    c.kind = Kind::Quote;
    c.first = c.rest = "> ";
    cs_.push_back(std::move(c));
  }

  // A list right after another one gets the other marker, so the two stay apart.
  void push_list(bool ordered, long start) {
    const Container& p = cs_.back();
    const bool follows = p.last == Block::List && p.last_list_ordered == ordered;
    Container c;
    c.kind = Kind::List;
    c.ordered = ordered;
    c.start = c.number = start;
    if (ordered) {
      c.mark = follows && p.last_list_mark == '.' ? ')' : '.';
    } else {
      c.mark = follows && p.last_list_mark == '-' ? '*' : '-';
    }
    cs_.push_back(std::move(c));
  }

  void push_item() {
    Container c;
    c.kind = Kind::Item;
    c.first_pending = true;
    cs_.push_back(std::move(c));
  }

  void pop() {
    const Container c = std::move(cs_.back());
    cs_.pop_back();
    if (!c.has_content) return;
    if (c.kind == Kind::List) {
      cs_.back().last = Block::List;
      cs_.back().last_list_mark = c.mark;
      cs_.back().last_list_ordered = c.ordered;
    } else if (c.kind == Kind::Quote) {
      cs_.back().last = Block::Quote;
    }
  }

  // One block; its lines separated by '\n'.
  void block(std::string_view text, Block kind) {
    const std::size_t n = cs_.size();
    std::size_t d = n;
    for (std::size_t k = n; k-- > 0;) {
      if (cs_[k].has_content) {
        d = k;
        break;
      }
    }
    if (d < n) {
      bool tight = false;
      if (d + 1 < n) {
        const Container& c = cs_[d];
        const Container& e = cs_[d + 1];
        tight = (c.kind == Kind::List && e.kind == Kind::Item && c.last_was_item) ||
                (c.kind == Kind::Item && e.kind == Kind::List && c.last == Block::Para &&
                 (!e.ordered || e.start == 1));
      }
      if (!tight) {
        std::string p;
        for (std::size_t k = 0; k <= d; ++k) p += cs_[k].rest;
        rtrim_into(p);
        out_ += '\n';
      }
    }
    std::string first, rest;
    for (std::size_t k = 0; k < n; ++k) {
      Container& c = cs_[k];
      if (c.first_pending) {
        c.first_pending = false;
        Container& list = cs_[k - 1];
        const std::string m = list.ordered ? fmt::format("{}{} ", list.number, list.mark)
                                           : std::string{list.mark, ' '};
        if (list.number < 999999999) ++list.number;
        c.rest.assign(m.size(), ' ');
        first += m;
      } else {
        first += c.rest;
      }
      rest += c.rest;
    }
    bool first_line = true;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) nl = text.size();
      const std::string_view ln = text.substr(pos, nl - pos);
      const std::string& p = first_line ? first : rest;
      if (ln.empty()) {
        rtrim_into(p);
      } else {
        out_ += p;
        out_ += ln;
      }
      out_ += '\n';
      first_line = false;
      pos = nl + 1;
    }
    for (std::size_t k = 0; k < n; ++k) {
      cs_[k].has_content = true;
      if (cs_[k].kind == Kind::List) cs_[k].last_was_item = k + 1 < n && cs_[k + 1].kind == Kind::Item;
    }
    cs_.back().last = kind;
  }

 private:
  enum class Kind : std::uint8_t { Root, Quote, List, Item };
  struct Container {
    Kind kind = Kind::Root;
    bool has_content = false;
    std::string first, rest;  // line prefixes: the first line, the others
    bool first_pending = false;
    bool ordered = false;  // List
    long start = 1, number = 1;
    char mark = '-';
    bool last_was_item = false;
    Block last = Block::None;  // the last block written directly in it
    char last_list_mark = 0;
    bool last_list_ordered = false;
  };

  void rtrim_into(std::string_view p) {
    while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
    out_ += p;
  }

  std::string& out_;
  std::vector<Container> cs_;
};

// ---- the page -----------------------------------------------------------

const char* attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

bool has_class(const GumboNode* n, std::string_view cls) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  const char* v = attr(n->v.element, "class");
  if (!v) return false;
  std::string_view s(v);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && html_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !html_space(s[j])) ++j;
    if (s.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

bool is_block(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_BODY: case GUMBO_TAG_CAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_DD:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_DIR: case GUMBO_TAG_DIV: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_FORM: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_HEADER: case GUMBO_TAG_HGROUP: case GUMBO_TAG_HR:
    case GUMBO_TAG_HTML: case GUMBO_TAG_LEGEND: case GUMBO_TAG_LI: case GUMBO_TAG_LISTING:
    case GUMBO_TAG_MAIN: case GUMBO_TAG_MENU: case GUMBO_TAG_NAV: case GUMBO_TAG_OL: case GUMBO_TAG_P:
    case GUMBO_TAG_PLAINTEXT: case GUMBO_TAG_PRE: case GUMBO_TAG_SECTION: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_TABLE: case GUMBO_TAG_TR: case GUMBO_TAG_TD: case GUMBO_TAG_TH: case GUMBO_TAG_UL:
    case GUMBO_TAG_XMP:
      return true;
    default:
      return false;
  }
}

// Elements whose content a reader never sees.
bool is_hidden(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_IFRAME:
      return true;
    default:
      return false;
  }
}

const GumboNode* previous_element(const GumboNode* n) {
  if (!n->parent || (n->parent->type != GUMBO_NODE_ELEMENT && n->parent->type != GUMBO_NODE_TEMPLATE)) {
    return nullptr;
  }
  const GumboVector& kids = n->parent->v.element.children;
  for (std::size_t i = n->index_within_parent; i-- > 0;) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT) return k;
    if (k->type == GUMBO_NODE_TEXT) return nullptr;
  }
  return nullptr;
}

// A line of the platform's code snippets: <pre><code>line</code><code>line</code></pre>.
bool code_line(const GumboNode* n) {
  const GumboNode* prev = previous_element(n);
  return prev && prev->v.element.tag == GUMBO_TAG_CODE && n->parent->type == GUMBO_NODE_ELEMENT &&
         n->parent->v.element.tag == GUMBO_TAG_PRE;
}

// An ordered list's first number: its start attribute, 1 without one (or
// with one CommonMark cannot write, such as a negative number).
long read_start(const char* v) {
  std::string_view s(v ? v : "");
  while (!s.empty() && html_space(s.front())) s.remove_prefix(1);
  if (s.empty() || !ascii_digit(s.front())) return 1;
  long n = 0;
  for (char c : s) {
    if (!ascii_digit(c)) break;
    n = std::min(999999999L, n * 10 + (c - '0'));
  }
  return n;
}

// Quotes and lists nested deeper read as plain blocks: no article nests
// that deep, and each line repeats the prefixes of all its containers.
constexpr std::size_t kMaxContainers = 16;

class Converter {
 public:
  Converter(std::string& out, const GumboNode* skip) : w_(out), skip_(skip) {}

  void heading(std::string_view text, int level) {
    ++flat_;
    para_.text(text);
    finish_heading(level);
  }

  void article(const GumboNode* root) { walk(root, false); }

  // The comment block as a list: each comment's name in bold on its own
  // line, its text below, its replies as a list inside. Whatever else the
  // block holds (the comment text is the platform's, so its markup may
  // break the block's shape) is kept in place as plain content.
  void comments(const GumboNode* block) {
    flush();
    w_.block("## 精选留言", Block::Other);
    bool in_list = false;
    for_parts(block, [&](const GumboNode* n) {
      if (n->type == GUMBO_NODE_WHITESPACE || has_class(n, "mod_title")) return true;
      const bool item = has_class(n, "js_comment_item");
      if (!item && n->type == GUMBO_NODE_ELEMENT) return false;
      if (item != in_list) {
        flush();
        if (item) {
          w_.push_list(false, 1);
        } else {
          w_.pop();
        }
        in_list = item;
      }
      if (item) {
        w_.push_item();
        comment(n);
        w_.pop();
      } else {
        visit(n);
      }
      return true;
    });
    flush();
    if (in_list) w_.pop();
  }

  void finish() { flush(); }

 private:
  enum : std::uint16_t {
    kSkip = 1,
    kBlock = 2,
    kContainer = 4,
    kHeading = 8,
    kTable = 16,
    kTableNest = 32,
    kCell = 64,
    kPre = 128,
    kPreBlock = 256,
    kConstruct = 512,
  };

  struct Construct {
    enum Kind : std::uint8_t { Strong, Em, Link, Code };
    Kind kind;
    std::string dest;  // Link
  };

  // ---- the walk: iterative, so that no nesting depth can exhaust the stack
  void walk(const GumboNode* node, bool children_only) {
    struct Frame {
      const GumboNode* n;
      unsigned next;
      std::uint16_t flags;
    };
    std::vector<Frame> stack;
    if (children_only) {
      stack.push_back({node, 0, 0});
    } else {
      const std::uint16_t f = enter(node);
      if (!(f & kSkip)) stack.push_back({node, 0, f});
    }
    while (!stack.empty()) {
      Frame& top = stack.back();
      const GumboVector& kids = top.n->v.element.children;
      if (top.next < kids.length) {
        const auto* k = static_cast<const GumboNode*>(kids.data[top.next++]);
        switch (k->type) {
          case GUMBO_NODE_TEXT:
          case GUMBO_NODE_WHITESPACE:
          case GUMBO_NODE_CDATA:
            text(k->v.text.text);
            break;
          case GUMBO_NODE_ELEMENT:
          case GUMBO_NODE_TEMPLATE: {
            const std::uint16_t f = enter(k);
            if (!(f & kSkip)) stack.push_back({k, 0, f});
            break;
          }
          default:
            break;
        }
      } else {
        const Frame done = top;
        stack.pop_back();
        leave(done.flags);
      }
    }
  }

  std::uint16_t enter(const GumboNode* n) {
    if (n == skip_) return kSkip;
    const GumboElement& e = n->v.element;
    if (n->type == GUMBO_NODE_TEMPLATE || e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) return kSkip;
    if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return 0;  // SVG, MathML: their text only
    if (is_hidden(e.tag)) return kSkip;
    if (pre_) return enter_in_pre(n);
    switch (e.tag) {
      case GUMBO_TAG_BR:
        if (code_) code_finish();
        cur_->line_break();
        return kSkip;
      case GUMBO_TAG_WBR:
        return kSkip;
      case GUMBO_TAG_HR:
        if (flat_) {
          block_edge();
        } else {
          flush();
          w_.block("___", Block::Other);  // "---" after a list marker would be read as one line of dashes
        }
        return kSkip;
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_IMAGE:
        image(e);
        return kSkip;
      case GUMBO_TAG_B:
      case GUMBO_TAG_STRONG:
        return open_construct(Construct::Strong);
      case GUMBO_TAG_I:
      case GUMBO_TAG_EM:
        return open_construct(Construct::Em);
      case GUMBO_TAG_A:
        return open_link(e);
      case GUMBO_TAG_CODE:
      case GUMBO_TAG_KBD:
      case GUMBO_TAG_SAMP:
      case GUMBO_TAG_TT:
        if (e.tag == GUMBO_TAG_CODE && code_line(n)) block_edge();
        return open_code();
      case GUMBO_TAG_PRE:
      case GUMBO_TAG_LISTING:
      case GUMBO_TAG_XMP:
      case GUMBO_TAG_PLAINTEXT:
        return enter_pre(e);
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
      case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
        if (flat_) {
          block_edge();
          return kBlock;
        }
        flush();
        ++flat_;
        heading_level_ = 1 + (e.tag - GUMBO_TAG_H1);
        return kHeading;
      case GUMBO_TAG_UL:
      case GUMBO_TAG_MENU:
      case GUMBO_TAG_DIR:
        return enter_container(Container_kind::List, false, 1);
      case GUMBO_TAG_OL:
        return enter_container(Container_kind::List, true, read_start(attr(e, "start")));
      case GUMBO_TAG_LI:
        return enter_container(Container_kind::Item, false, 1);
      case GUMBO_TAG_BLOCKQUOTE:
        return enter_container(Container_kind::Quote, false, 1);
      case GUMBO_TAG_TABLE:
        return enter_table();
      case GUMBO_TAG_TR:
        if (table_nest_ == 1 && !in_cell_) {
          rows_.emplace_back();
          return 0;
        }
        block_edge();
        return kBlock;
      case GUMBO_TAG_TD:
      case GUMBO_TAG_TH:
        return enter_cell();
      default:
        if (is_block(e.tag)) {
          block_edge();
          return kBlock;
        }
        return 0;
    }
  }

  void leave(std::uint16_t f) {
    if (f & kConstruct) close_construct();
    if (f & kBlock) block_edge();
    if (f & kContainer) {
      flush();
      w_.pop();
    }
    if (f & kHeading) finish_heading(heading_level_);
    if (f & kCell) finish_cell();
    if (f & kTable) finish_table();
    if (f & kTableNest) --table_nest_;
    if (f & kPre) finish_pre();
    if (f & kPreBlock) pre_newline();
  }

  void text(const char* s) {
    if (pre_) {
      for (const char* p = s; *p; ++p) pre_text_ += *p == '\r' ? '\n' : *p;
    } else if (code_) {
      code_add(s);
    } else {
      cur_->text(s);
    }
  }

  // ---- inline
  std::uint16_t open_construct(Construct::Kind k) {
    if (code_) return 0;
    for (const Construct& c : open_) {
      if (c.kind == k) return 0;
    }
    open_.push_back({k, {}});
    cur_->open(k == Construct::Strong);
    return kConstruct;
  }

  std::uint16_t open_link(const GumboElement& e) {
    if (code_) return 0;
    for (const Construct& c : open_) {
      if (c.kind == Construct::Link) return 0;
    }
    const char* href = attr(e, "href");
    if (!href || script_link(href)) return 0;
    std::string dest = link_dest(href);
    if (dest.empty()) return 0;
    cur_->link_open(dest);
    open_.push_back({Construct::Link, std::move(dest)});
    return kConstruct;
  }

  std::uint16_t open_code() {
    if (code_) return 0;
    code_ = true;
    open_.push_back({Construct::Code, {}});
    return kConstruct;
  }

  void close_one(const Construct& c) {
    if (c.kind == Construct::Code) {
      code_finish();
    } else {
      cur_->close();
    }
  }

  void close_construct() {
    close_one(open_.back());
    if (open_.back().kind == Construct::Code) code_ = false;
    open_.pop_back();
  }

  void close_all() {
    for (std::size_t i = open_.size(); i-- > 0;) close_one(open_[i]);
  }

  void reopen_all() {
    for (const Construct& c : open_) {
      switch (c.kind) {
        case Construct::Strong: cur_->open(true); break;
        case Construct::Em: cur_->open(false); break;
        case Construct::Link: cur_->link_open(c.dest); break;
        case Construct::Code: break;
      }
    }
  }

  // Inline constructs do not reach into a table's cells: they are set aside.
  void set_aside() {
    aside_.push_back(std::move(open_));
    open_.clear();
    code_ = false;
  }

  void take_back() {
    open_ = std::move(aside_.back());
    aside_.pop_back();
    code_ = std::any_of(open_.begin(), open_.end(), [](const Construct& c) { return c.kind == Construct::Code; });
    reopen_all();
  }

  void code_add(std::string_view s) {
    for (char c : s) {
      if (html_space(c)) {
        if (code_text_.empty()) {
          code_lead_ = true;
        } else {
          code_space_ = true;
        }
      } else {
        if (code_space_) code_text_ += ' ';
        code_space_ = false;
        code_text_ += c;
      }
    }
  }

  // Writes the code span read so far; what follows starts a new one.
  void code_finish() {
    if (code_lead_) cur_->space = true;
    if (!code_text_.empty()) cur_->code(code_text_);
    if (code_space_) cur_->space = true;
    code_text_.clear();
    code_lead_ = code_space_ = false;
  }

  void image(const GumboElement& e) {
    const char* src = attr(e, "src");
    const char* lazy = attr(e, "data-src");
    if ((!src || !*src || std::strncmp(src, "data:", 5) == 0) && lazy && *lazy) src = lazy;
    if (!src) return;
    const std::string dest = link_dest(src);
    if (dest.empty()) return;
    Inline alt;
    if (const char* a = attr(e, "alt")) alt.text(a);
    std::string md = "![";
    for (const Token& t : alt.toks) escape_text(md, t.s, false, false);
    md += "](";
    md += dest;
    md += ')';
    if (code_) code_finish();
    cur_->raw(std::move(md));
  }

  // ---- blocks
  enum class Container_kind : std::uint8_t { List, Item, Quote };

  // A block's edge: in a heading or table it is a break, in a code block a
  // new line, elsewhere the end of the paragraph.
  void block_edge() {
    if (flat_) {
      if (code_) code_finish();
      cur_->boundary();
      return;
    }
    flush();
  }

  void flush() {
    close_all();
    if (!para_.toks.empty()) {
      const std::string s = render(para_.toks, Dest::Para);
      if (!s.empty()) w_.block(s, Block::Para);
    }
    para_.clear();
    reopen_all();
  }

  void finish_heading(int level) {
    close_all();
    const std::string s = render(para_.toks, Dest::Heading);
    para_.clear();
    --flat_;
    if (!s.empty()) w_.block(std::string(static_cast<std::size_t>(level), '#') + " " + s, Block::Other);
    reopen_all();
  }

  std::uint16_t enter_container(Container_kind k, bool ordered, long start) {
    if (flat_) {
      block_edge();
      return kBlock;
    }
    flush();
    if (w_.depth() > kMaxContainers || (k == Container_kind::Item && !w_.in_list())) return kBlock;
    switch (k) {
      case Container_kind::List: w_.push_list(ordered, start); break;
      case Container_kind::Item: w_.push_item(); break;
      case Container_kind::Quote: w_.push_quote(); break;
    }
    return kContainer;
  }

  std::uint16_t enter_pre(const GumboElement& e) {
    if (flat_) {
      block_edge();
      return kBlock;
    }
    flush();
    pre_ = true;
    pre_text_.clear();
    pre_lang_.clear();
    if (const char* lang = attr(e, "data-lang")) {
      for (const char* p = lang; *p && pre_lang_.size() < 32; ++p) {
        if (ascii_alnum(*p) || std::strchr("+#._-", *p)) pre_lang_ += *p;
      }
    }
    return kPre;
  }

  // Inside a code block only line structure counts. The platform writes each
  // line of a code snippet as its own <code> element.
  std::uint16_t enter_in_pre(const GumboNode* n) {
    const GumboTag t = n->v.element.tag;
    switch (t) {
      case GUMBO_TAG_BR:
        pre_text_ += '\n';
        return kSkip;
      case GUMBO_TAG_HR:
        pre_newline();
        return kSkip;
      case GUMBO_TAG_IMG:
      case GUMBO_TAG_IMAGE:
        return kSkip;
      case GUMBO_TAG_CODE:
        if (code_line(n)) pre_newline();
        return 0;
      default:
        if (is_block(t)) {
          pre_newline();
          return kPreBlock;
        }
        return 0;
    }
  }

  void pre_newline() {
    if (!pre_text_.empty() && pre_text_.back() != '\n') pre_text_ += '\n';
  }

  void finish_pre() {
    pre_ = false;
    std::string_view body(pre_text_);
    while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\t')) {
      body.remove_suffix(1);
    }
    if (std::all_of(body.begin(), body.end(), [](char c) { return html_space(c); })) return;
    const std::string fence(std::max<std::size_t>(3, longest_backtick_run(body) + 1), '`');
    std::string block = fence + pre_lang_ + "\n";
    block += body;
    block += '\n';
    block += fence;
    w_.block(block, Block::Other);
  }

  std::uint16_t enter_table() {
    if (table_nest_ > 0) {
      ++table_nest_;
      block_edge();
      return kTableNest | kBlock;
    }
    if (flat_) {
      block_edge();
      return kBlock;
    }
    flush();
    set_aside();
    para_.clear();
    table_nest_ = 1;
    ++flat_;
    rows_.clear();
    return kTable;
  }

  std::uint16_t enter_cell() {
    if (table_nest_ != 1 || in_cell_) {
      block_edge();
      return kBlock;
    }
    in_cell_ = true;
    close_all();
    set_aside();
    cell_.clear();
    cur_ = &cell_;
    return kCell;
  }

  void finish_cell() {
    close_all();
    std::string s = render(cell_.toks, Dest::Cell);
    cell_.clear();
    cur_ = &para_;
    in_cell_ = false;
    if (rows_.empty()) rows_.emplace_back();
    rows_.back().push_back(std::move(s));
    take_back();
  }

  // A GFM table: the first row is the header and has every column; shorter
  // rows are left short (the renderer fills them). Content outside the
  // cells (a caption) comes before the table as a paragraph.
  void finish_table() {
    close_all();
    const std::string outside = render(para_.toks, Dest::Para);
    para_.clear();
    --flat_;
    table_nest_ = 0;
    if (!outside.empty()) w_.block(outside, Block::Para);
    std::size_t cols = 0;
    bool any = false;
    for (const auto& r : rows_) {
      cols = std::max(cols, r.size());
      for (const auto& c : r) any = any || !c.empty();
    }
    if (any) {
      std::string t;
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
      w_.block(t, Block::Other);
    }
    rows_.clear();
    take_back();
  }

  // ---- the comment block (its shape is Cmt_conv's)

  // Calls take(node) for the text nodes and elements under `root` in
  // document order; an element for which it returns false is descended into.
  template <class Take>
  static void for_parts(const GumboNode* root, Take take) {
    std::vector<const GumboNode*> todo;
    push_children(root, todo);
    while (!todo.empty()) {
      const GumboNode* n = todo.back();
      todo.pop_back();
      if (!take(n)) push_children(n, todo);
    }
  }

  // Children in reverse, so that popping visits them in document order.
  static void push_children(const GumboNode* n, std::vector<const GumboNode*>& todo) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) {
      const auto* k = static_cast<const GumboNode*>(kids.data[i]);
      if (k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_CDATA ||
          k->type == GUMBO_NODE_WHITESPACE) {
        todo.push_back(k);
      }
    }
  }

  void visit(const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT) {
      walk(n, false);
    } else {
      text(n->v.text.text);
    }
  }

  // One comment or reply: the first name, the first text, its replies; the
  // avatar is left out.
  void comment(const GumboNode* item, bool is_reply = false) {
    bool named = false, said = false, replies = false;
    for_parts(item, [&](const GumboNode* n) {
      if (n->type == GUMBO_NODE_WHITESPACE) return true;
      const bool reply = !is_reply && has_class(n, "reply_result");
      if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_IMG && has_class(n, "avatar")) return true;
      if (!reply && n->type == GUMBO_NODE_ELEMENT && !has_class(n, "nickname") &&
          !has_class(n, "discuss_message_content") && !has_class(n, "js_reply_content")) {
        return false;
      }
      if (reply != replies) {
        flush();
        if (reply) {
          w_.push_list(false, 1);
        } else {
          w_.pop();
        }
        replies = reply;
      }
      if (reply) {
        w_.push_item();
        comment(n, true);
        w_.pop();
      } else if (!named && has_class(n, "nickname")) {
        named = true;
        open_.push_back({Construct::Strong, {}});
        cur_->open(true);
        walk(n, true);
        close_construct();
        cur_->line_break();
      } else if (!said && (has_class(n, "discuss_message_content") || has_class(n, "js_reply_content"))) {
        said = true;
        walk(n, true);
      } else {
        visit(n);
      }
      return true;
    });
    flush();
    if (replies) w_.pop();
  }

  Writer w_;
  const GumboNode* skip_;
  Inline para_, cell_;
  Inline* cur_ = &para_;
  std::vector<Construct> open_;
  std::vector<std::vector<Construct>> aside_;
  bool code_ = false;
  std::string code_text_;
  bool code_lead_ = false, code_space_ = false;
  int flat_ = 0;  // > 0 inside a heading or a table: blocks run together
  int heading_level_ = 1;
  bool pre_ = false;
  std::string pre_text_, pre_lang_;
  int table_nest_ = 0;
  bool in_cell_ = false;
  std::vector<std::vector<std::string>> rows_;
};

// ---- front matter -------------------------------------------------------

void yaml_string(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += key;
  out += ": \"";
  const std::string v = valid_utf8(value);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(v.data());
  std::size_t i = 0;
  while (i < v.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(v.size() - i, 4)), &cp);
    const auto len = static_cast<std::size_t>(n);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\x{:02X}", cp);
        } else if (cp == 0xFFFE || cp == 0xFFFF) {
          out += fmt::format("\\u{:04X}", cp);
        } else {
          out.append(v, i, len);
        }
    }
    i += len;
  }
  out += "\"\n";
}

std::string front_matter(const Markdown_meta& m) {
  std::string fields;
  yaml_string(fields, "title", m.title);
  yaml_string(fields, "account", m.account);
  yaml_string(fields, "author", m.author);
  if (const std::string t = China_time_iso(m.date_ms); !t.empty()) fields += "published: " + t + "\n";
  yaml_string(fields, "url", m.url);
  if (fields.empty()) return {};
  return "---\n" + fields + "---\n\n";
}

// What the Markdown comes from: the article's element and what follows it
// up to the toast marker, before which the comment step inserts its block.
// The page around it is mostly scripts and styles, which gumbo reads slower
// than the article itself; without the article's element, the whole page.
std::string_view article_region(std::string_view page) {
  constexpr auto npos = std::string_view::npos;
  std::size_t outside = 0;  // the page up to here is known to be outside scripts and comments
  std::size_t script = page.find("<script"), comment = page.find("<!--");
  int tries = 0;
  for (std::size_t id = page.find("js_content\""); id != npos; id = page.find("js_content\"", id + 1)) {
    if (id < 5 || !html_space(page[id - 5]) || page.substr(id - 4, 4) != "id=\"") continue;
    if (++tries > 16) break;
    std::size_t lt = id;  // the start tag holding the attribute
    while (lt > 0 && id - lt < 4096 && page[lt - 1] != '<' && page[lt - 1] != '>') --lt;
    if (lt == 0 || page[lt - 1] != '<') continue;
    --lt;
    // Not a mention inside a script or a comment.
    while (std::min(script, comment) < lt) {
      const bool in_script = script < comment;
      const std::size_t end = in_script ? page.find("</script", script) : page.find("-->", comment + 4);
      if (end == npos) return page;
      outside = end;
      if (script < outside) script = page.find("<script", outside);
      if (comment < outside) comment = page.find("<!--", outside);
    }
    if (outside > lt) continue;
    const std::size_t toast = page.find(kToastMarker, id);
    return page.substr(lt, toast == npos ? npos : toast - lt);
  }
  return page;
}

const GumboNode* body_of(const GumboOutput* doc) {
  const GumboNode* html = doc->root;
  const GumboVector& kids = html->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_BODY) return k;
  }
  return html;
}

}  // namespace

std::string China_time_iso(std::int64_t ms) {
  if (ms == 0) return {};
  std::int64_t s = ms / 1000;
  if (ms % 1000 < 0) --s;
  s += 8 * 3600;
  std::int64_t days = s / 86400, secs = s % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year < 1 || year > 9999) return {};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+08:00", year, month, day, secs / 3600,
                     secs / 60 % 60, secs % 60);
}

namespace {
// Holds one of the kMarkdownConversions turns for as long as it lives.
class Conversion_turn {
 public:
  Conversion_turn() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [] { return free_ > 0; });
    --free_;
  }
  ~Conversion_turn() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  Conversion_turn(const Conversion_turn&) = delete;
  Conversion_turn& operator=(const Conversion_turn&) = delete;

 private:
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline int free_ = kMarkdownConversions;
};
}  // namespace

std::size_t Markdown_region_size(std::string_view page) {
  return article_region(page).size();
}

std::string Page_markdown(std::string_view page, const Markdown_meta& meta) {
  const std::string_view region = article_region(page);
  if (region.size() > kMarkdownRegionCap) return {};
  Conversion_turn turn;
  std::string out = front_matter(meta);

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the parse errors are of no use here
  if (region.size() != page.size()) options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* doc = gumbo_parse_with_options(&options, region.data(), region.size());

  const GumboNode* content = nullptr;
  const GumboNode* comments = nullptr;
  std::vector<const GumboNode*> todo{doc->root};
  while (!todo.empty() && !(content && comments)) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (const char* id = attr(n->v.element, "id")) {
      if (!content && std::strcmp(id, "js_content") == 0) content = n;
      if (!comments && std::strcmp(id, "js_cmt_main") == 0) comments = n;
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) todo.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }

  Converter cv(out, comments);
  if (!meta.title.empty()) cv.heading(valid_utf8(meta.title), 1);
  cv.article(content ? content : body_of(doc));
  if (comments) cv.comments(comments);
  cv.finish();
  gumbo_destroy_output(&options, doc);
  return out;
}

