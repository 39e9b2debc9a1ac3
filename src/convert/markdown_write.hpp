// How -md writes Markdown, beneath the walk over the page: text escaped so
// that a CommonMark renderer shows it as it is, the inline content of a
// paragraph, heading or table cell and its rendering, and blocks written
// inside block quotes and list items. For the markdown files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"

namespace markdown {

// ---- characters and escaping

inline bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view s);

/// Appends text so that a renderer shows exactly it. At the start of a
/// paragraph line, what would open a block (heading, quote, list, setext
/// underline) is escaped too; a '!' right before a link would make it an image.
void escape_text(std::string& out, std::string_view s, bool line_start, bool before_link);

/// A link or image destination that a renderer reads back unchanged, also
/// inside a table cell.
std::string link_dest(std::string_view u);

/// Whether a link's address runs a script ("javascript:").
bool script_link(std::string_view h);

/// The longest run of backticks in the text (a code fence must be longer).
std::size_t longest_backtick_run(std::string_view s);

// ---- inline content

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
      if (Is_space(s[i])) {
        space = true;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < s.size() && !Is_space(s[j])) ++j;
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

// Where inline content goes, which decides how a line break is written.
enum class Dest : std::uint8_t { Para, Heading, Cell };

/// Serialises inline content: lines of a paragraph (hard breaks as a
/// backslash before the newline), or one line of a heading (breaks as spaces)
/// or of a table cell (breaks as <br>). Emphasis is written with asterisks
/// where CommonMark's flanking rules take them, else as <strong>/<em>.
std::string render(const std::vector<Token>& t, Dest d);

// ---- blocks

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

}  // namespace markdown
