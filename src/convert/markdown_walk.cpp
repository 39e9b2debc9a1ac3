#include "convert/markdown_walk.hpp"

#include <algorithm>
#include <cstring>

namespace markdown {

namespace {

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
  while (!s.empty() && Is_space(s.front())) s.remove_prefix(1);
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

}  // namespace



void Converter::push(const GumboNode* n, Opened opened, std::string dest) {
  int outer = -1;
  switch (opened) {
    case Opened::Strong:
    case Opened::Em:
    case Opened::Link:
    case Opened::Code:
      outer = inner_;
      inner_ = static_cast<int>(open_.size());
      break;
    case Opened::Table:
    case Opened::Cell:
      outer = inner_;
      inner_ = -1;
      break;
    default:
      break;
  }
  open_.push_back({n, 0, opened, outer, std::move(dest)});
}

// Walks until the stack is back at `depth` entries.
void Converter::run(std::size_t depth) {
  while (open_.size() > depth) {
    Open_element& top = open_.back();
    const GumboVector& kids = top.node->v.element.children;
    if (top.next < kids.length) {
      const auto* k = static_cast<const GumboNode*>(kids.data[top.next++]);
      switch (k->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          text(k->v.text.text);
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          enter(k);
          break;
        default:
          break;
      }
    } else {
      leave();
    }
  }
}

void Converter::walk(const GumboNode* element) {
  const std::size_t depth = open_.size();
  enter(element);
  run(depth);
}

void Converter::walk_children(const GumboNode* element) {
  const std::size_t depth = open_.size();
  push(element, Opened::Nothing);
  run(depth);
}

void Converter::walk_children_strong(const GumboNode* element) {
  const std::size_t depth = open_.size();
  push(element, Opened::Strong);
  cur_->open(true);
  run(depth);
}

// Pushes the element with what entering it opened, or leaves it out (and
// all it holds) by pushing nothing.
void Converter::enter(const GumboNode* n) {
  if (n == skip_) return;
  const GumboElement& e = n->v.element;
  if (n->type == GUMBO_NODE_TEMPLATE || e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) return;
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return push(n, Opened::Nothing);  // SVG, MathML: their text only
  if (is_hidden(e.tag)) return;
  if (pre_) return enter_in_pre(n);
  switch (e.tag) {
    case GUMBO_TAG_BR:
      if (in_code()) code_finish();
      cur_->line_break();
      return;
    case GUMBO_TAG_WBR:
      return;
    case GUMBO_TAG_HR:
      if (flat()) {
        block_edge();
      } else {
        flush();
        w_.block("___", Block::Other);  // "---" after a list marker would be read as one line of dashes
      }
      return;
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_IMAGE:
      image(e);
      return;
    case GUMBO_TAG_VIDEO:
    case GUMBO_TAG_AUDIO:
      media_link(e);
      return;
    case GUMBO_TAG_B:
    case GUMBO_TAG_STRONG:
      return open_construct(n, Opened::Strong);
    case GUMBO_TAG_I:
    case GUMBO_TAG_EM:
      return open_construct(n, Opened::Em);
    case GUMBO_TAG_A:
      return open_construct(n, Opened::Link);
    case GUMBO_TAG_CODE:
    case GUMBO_TAG_KBD:
    case GUMBO_TAG_SAMP:
    case GUMBO_TAG_TT:
      if (e.tag == GUMBO_TAG_CODE && code_line(n)) block_edge();
      return open_construct(n, Opened::Code);
    case GUMBO_TAG_PRE:
    case GUMBO_TAG_LISTING:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
      return push(n, enter_pre(e));
    case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      if (flat()) {
        block_edge();
        return push(n, Opened::Block);
      }
      flush();
      heading_ = 1 + (e.tag - GUMBO_TAG_H1);
      return push(n, Opened::Heading);
    case GUMBO_TAG_UL:
    case GUMBO_TAG_MENU:
    case GUMBO_TAG_DIR:
      return push(n, enter_container(Container_kind::List, false, 1));
    case GUMBO_TAG_OL:
      return push(n, enter_container(Container_kind::List, true, read_start(attr(e, "start"))));
    case GUMBO_TAG_LI:
      return push(n, enter_container(Container_kind::Item, false, 1));
    case GUMBO_TAG_BLOCKQUOTE:
      return push(n, enter_container(Container_kind::Quote, false, 1));
    case GUMBO_TAG_TABLE:
      return push(n, enter_table());
    case GUMBO_TAG_TR:
      if (table_nest_ == 1 && cur_ != &cell_) {
        table_.row();
        return push(n, Opened::Nothing);
      }
      block_edge();
      return push(n, Opened::Block);
    case GUMBO_TAG_TD:
    case GUMBO_TAG_TH:
      return push(n, enter_cell());
    default:
      if (is_block(e.tag)) {
        block_edge();
        return push(n, Opened::Block);
      }
      return push(n, Opened::Nothing);
  }
}

// Pops the innermost element and closes what entering it opened.
void Converter::leave() {
  const Opened opened = open_.back().opened;
  const int outer = open_.back().outer;
  open_.pop_back();
  switch (opened) {
    case Opened::Nothing: return;
    case Opened::Strong:
    case Opened::Em:
    case Opened::Link:
    case Opened::Code:
      close(opened);
      inner_ = outer;
      return;
    case Opened::Block: return block_edge();
    case Opened::Container:
      flush();
      return w_.pop();
    case Opened::Heading: return finish_heading();
    case Opened::Table:
    case Opened::Cell:
      if (opened == Opened::Table) {
        finish_table();
      } else {
        finish_cell();
      }
      // The constructs set aside at its start are in effect again.
      inner_ = outer;
      return reopen_all();
    case Opened::Nested_table:
      block_edge();
      --table_nest_;
      return;
    case Opened::Pre: return finish_pre();
    case Opened::Pre_block: return pre_newline();
  }
}

void Converter::text(const char* s) {
  if (pre_) {
    for (const char* p = s; *p; ++p) pre_text_ += *p == '\r' ? '\n' : *p;
  } else if (in_code()) {
    code_.add(s);
  } else {
    cur_->text(s);
  }
}

// ---- inline

bool Converter::in_code() const {
  for (int i = inner_; i >= 0; i = open_[static_cast<std::size_t>(i)].outer) {
    if (open_[static_cast<std::size_t>(i)].opened == Opened::Code) return true;
  }
  return false;
}

// Emphasis, a link or a code span, unless one of its kind is in effect or a
// code span is: then the element's content is plain text of the one open.
void Converter::open_construct(const GumboNode* n, Opened kind) {
  for (int i = inner_; i >= 0; i = open_[static_cast<std::size_t>(i)].outer) {
    const Opened o = open_[static_cast<std::size_t>(i)].opened;
    if (o == kind || o == Opened::Code) return push(n, Opened::Nothing);
  }
  switch (kind) {
    case Opened::Link: {
      const char* href = attr(n->v.element, "href");
      if (!href || script_link(href)) return push(n, Opened::Nothing);
      std::string dest = link_dest(href);
      if (dest.empty()) return push(n, Opened::Nothing);
      cur_->link_open(dest);
      return push(n, kind, std::move(dest));
    }
    case Opened::Code:
      return push(n, kind);
    default:
      cur_->open(kind == Opened::Strong);
      return push(n, kind);
  }
}

void Converter::close(Opened construct) {
  if (construct == Opened::Code) {
    code_finish();
  } else {
    cur_->close();
  }
}

// Closes the constructs in effect in the inline content being read, which
// ends there; reopen_all() opens them again in what follows.
void Converter::close_all() {
  for (int i = inner_; i >= 0; i = open_[static_cast<std::size_t>(i)].outer) {
    close(open_[static_cast<std::size_t>(i)].opened);
  }
}

void Converter::reopen_all() {
  chain_.clear();
  for (int i = inner_; i >= 0; i = open_[static_cast<std::size_t>(i)].outer) chain_.push_back(i);
  for (auto i = chain_.rbegin(); i != chain_.rend(); ++i) {
    const Open_element& c = open_[static_cast<std::size_t>(*i)];
    switch (c.opened) {
      case Opened::Strong: cur_->open(true); break;
      case Opened::Em: cur_->open(false); break;
      case Opened::Link: cur_->link_open(c.dest); break;
      default: break;
    }
  }
}

void Converter::Code_span::add(std::string_view s) {
  for (char c : s) {
    if (Is_space(c)) {
      if (text.empty()) {
        lead = true;
      } else {
        space = true;
      }
    } else {
      if (space) text += ' ';
      space = false;
      text += c;
    }
  }
}

// Writes the code span read so far; what follows starts a new one.
void Converter::code_finish() {
  if (code_.lead) cur_->space = true;
  if (!code_.text.empty()) cur_->code(code_.text);
  if (code_.space) cur_->space = true;
  code_.text.clear();
  code_.lead = code_.space = false;
}

void Converter::image(const GumboElement& e) {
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
  if (in_code()) code_finish();
  cur_->raw(std::move(md));
}

// A video or voice message the page plays (-media's players): a link to
// its file, named by its kind.
void Converter::media_link(const GumboElement& e) {
  const char* src = attr(e, "src");
  if (!src) return;
  const std::string dest = link_dest(src);
  if (dest.empty()) return;
  std::string md = e.tag == GUMBO_TAG_VIDEO ? "[视频](" : "[语音](";
  md += dest;
  md += ')';
  if (e.tag == GUMBO_TAG_AUDIO) md += ' ';  // its name and length follow as text
  if (in_code()) code_finish();
  cur_->raw(std::move(md));
}

// ---- blocks

// A block's edge: in a heading or table it is a break, in a code block a
// new line, elsewhere the end of the paragraph.
void Converter::block_edge() {
  if (flat()) {
    if (in_code()) code_finish();
    cur_->boundary();
    return;
  }
  flush();
}

void Converter::flush() {
  close_all();
  if (!para_.toks.empty()) {
    const std::string s = render(para_.toks, Dest::Para);
    if (!s.empty()) w_.block(s, Block::Para);
  }
  para_.clear();
  reopen_all();
}

void Converter::heading(std::string_view text, int level) {
  heading_ = level;
  para_.text(text);
  finish_heading();
}

void Converter::finish_heading() {
  close_all();
  const std::string s = render(para_.toks, Dest::Heading);
  para_.clear();
  const auto level = static_cast<std::size_t>(heading_);
  heading_ = 0;
  if (!s.empty()) w_.block(std::string(level, '#') + " " + s, Block::Other);
  reopen_all();
}

Converter::Opened Converter::enter_container(Container_kind k, bool ordered, long start) {
  if (flat()) {
    block_edge();
    return Opened::Block;
  }
  flush();
  if (w_.depth() > kMaxContainers || (k == Container_kind::Item && !w_.in_list())) return Opened::Block;
  switch (k) {
    case Container_kind::List: w_.push_list(ordered, start); break;
    case Container_kind::Item: w_.push_item(); break;
    case Container_kind::Quote: w_.push_quote(); break;
  }
  return Opened::Container;
}

Converter::Opened Converter::enter_pre(const GumboElement& e) {
  if (flat()) {
    block_edge();
    return Opened::Block;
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
  return Opened::Pre;
}

// Inside a code block only line structure counts. The platform writes each
// line of a code snippet as its own <code> element.
void Converter::enter_in_pre(const GumboNode* n) {
  const GumboTag t = n->v.element.tag;
  switch (t) {
    case GUMBO_TAG_BR:
      pre_text_ += '\n';
      return;
    case GUMBO_TAG_HR:
      pre_newline();
      return;
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_IMAGE:
      return;
    case GUMBO_TAG_CODE:
      if (code_line(n)) pre_newline();
      return push(n, Opened::Nothing);
    default:
      if (is_block(t)) {
        pre_newline();
        return push(n, Opened::Pre_block);
      }
      return push(n, Opened::Nothing);
  }
}

void Converter::pre_newline() {
  if (!pre_text_.empty() && pre_text_.back() != '\n') pre_text_ += '\n';
}

void Converter::finish_pre() {
  pre_ = false;
  std::string_view body(pre_text_);
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ' || body.back() == '\t')) {
    body.remove_suffix(1);
  }
  if (std::all_of(body.begin(), body.end(), [](char c) { return Is_space(c); })) return;
  const std::string fence(std::max<std::size_t>(3, longest_backtick_run(body) + 1), '`');
  std::string block = fence + pre_lang_ + "\n";
  block += body;
  block += '\n';
  block += fence;
  w_.block(block, Block::Other);
}

// A table is read flat: its cells become one line each, and what it holds
// outside them (a caption) comes before it as a paragraph.
Converter::Opened Converter::enter_table() {
  if (table_nest_ > 0) {
    ++table_nest_;
    block_edge();
    return Opened::Nested_table;
  }
  if (flat()) {
    block_edge();
    return Opened::Block;
  }
  flush();
  para_.clear();
  table_nest_ = 1;
  return Opened::Table;
}

Converter::Opened Converter::enter_cell() {
  if (table_nest_ != 1 || cur_ == &cell_) {
    block_edge();
    return Opened::Block;
  }
  close_all();
  cell_.clear();
  cur_ = &cell_;
  return Opened::Cell;
}

// The cell's constructs were closed as they were left: none is in effect.
void Converter::finish_cell() {
  std::string s = render(cell_.toks, Dest::Cell);
  cell_.clear();
  cur_ = &para_;
  table_.cell(std::move(s));
}

void Converter::finish_table() {
  const std::string outside = render(para_.toks, Dest::Para);
  para_.clear();
  table_nest_ = 0;
  if (!outside.empty()) w_.block(outside, Block::Para);
  if (const std::string t = table_.take_text(); !t.empty()) w_.block(t, Block::Other);
}

}  // namespace markdown
