// The walk over the page's tree that -md makes Markdown of: which element
// becomes which block or inline construct, and what is set aside while a
// heading, table or code block is read. For the markdown files only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gumbo.h>

#include "convert/markdown_table.hpp"
#include "convert/page_tree.hpp"
#include "convert/markdown_write.hpp"

namespace markdown {

/// The element's attribute, null when it has none.
inline const char* attr(const GumboElement& e, const char* name) { return Tree_attr(e, name); }

/// Whether the node is an element with `cls` among its classes.
inline bool has_class(const GumboNode* n, std::string_view cls) { return Tree_has_class(n, cls); }

/// Writes the Markdown of the nodes it walks to `out`, through a Writer.
/// The walk is iterative, so that no nesting depth can exhaust the stack.
class Converter {
 public:
  /// `skip`: an element left out of every walk (the comment block, which
  /// Comment_block writes apart).
  Converter(std::string& out, const GumboNode* skip) : w_(out), skip_(skip) {}

  /// A heading of the text at `level` (the article's title).
  void heading(std::string_view text, int level);
  /// An element and everything in it.
  void walk(const GumboNode* element);
  /// What an element holds, without the element itself.
  void walk_children(const GumboNode* element);
  /// What an element holds, as strong emphasis.
  void walk_children_strong(const GumboNode* element);
  /// A text node's text.
  void text(const char* s);
  /// A hard line break, as <br> gives.
  void line_break() { cur_->line_break(); }
  /// Ends the paragraph being read: it is written as a block.
  void flush();
  Writer& writer() { return w_; }

 private:
  // What entering an element opened, which leaving it closes.
  enum class Opened : std::uint8_t {
    Nothing,       // an element whose edges do not count (a span, or emphasis already in effect)
    Block,         // a block element: its edges end a paragraph, or break a line inside a heading or cell
    Container,     // a list, list item or block quote of the Writer
    Heading,
    Table,         // the table that is written
    Nested_table,  // a table inside its cells, read as blocks
    Cell,
    Pre,           // a code block
    Pre_block,     // a block inside a code block: its end ends a line
    Strong,        // the inline constructs
    Em,
    Link,
    Code,
  };

  struct Open_element {
    const GumboNode* node;
    unsigned next;  // the next of its children to walk
    Opened opened;
    int outer;      // an inline construct, Table or Cell: the construct in effect before it (-1: none)
    std::string dest;  // Link: its destination
  };

  // The elements the walk is inside, outermost first, each with what
  // entering it opened; leaving pops it and closes that. Invariant: the
  // inline constructs in effect (those that a paragraph, heading or cell
  // started after a block edge opens again) are the chain from `inner_`
  // through `outer`: every Strong, Em, Link and Code entry above the
  // innermost Table or Cell entry, innermost first, at most one of each
  // kind. A Table or Cell entry starts the chain afresh and its removal
  // gives the old chain back, so no construct reaches into a table's cells.
  std::vector<Open_element> open_;
  int inner_ = -1;
  std::vector<int> chain_;  // room for reopen_all(), which walks the chain outermost first

  void push(const GumboNode* n, Opened opened, std::string dest = {});
  void run(std::size_t depth);
  void enter(const GumboNode* n);
  void leave();

  // ---- inline
  bool in_code() const;
  void open_construct(const GumboNode* n, Opened kind);
  void close(Opened construct);
  void close_all();
  void reopen_all();
  void image(const GumboElement& e);
  void media_link(const GumboElement& e);

  // A code span as it is read: its whitespace collapses as in HTML, and
  // whitespace at its edges goes outside it.
  struct Code_span {
    std::string text;
    bool lead = false, space = false;
    void add(std::string_view s);
  } code_;
  void code_finish();

  // ---- blocks
  bool flat() const { return heading_ > 0 || table_nest_ > 0; }
  void block_edge();
  void finish_heading();
  enum class Container_kind : std::uint8_t { List, Item, Quote };
  Opened enter_container(Container_kind k, bool ordered, long start);
  Opened enter_pre(const GumboElement& e);
  void enter_in_pre(const GumboNode* n);
  void pre_newline();
  void finish_pre();
  Opened enter_table();
  Opened enter_cell();
  void finish_cell();
  void finish_table();

  Writer w_;
  const GumboNode* skip_;
  Inline para_, cell_;
  Inline* cur_ = &para_;  // &cell_ inside a table's cell
  int heading_ = 0;       // the level of the heading being read, 0 outside one
  bool pre_ = false;      // inside a code block: only its text and lines count
  std::string pre_text_, pre_lang_;
  int table_nest_ = 0;    // tables entered since the one being written (1 inside it)
  Gfm_table table_;
};

/// The comment block (its shape is Comment_html's) as a `## 精选留言` section
/// holding a list: each comment's name in bold on its own line, its text
/// below, its replies as a list inside (markdown_comments.cpp).
void Comment_block(Converter& cv, const GumboNode* block);

}  // namespace markdown
