#include "convert/epub_xhtml.hpp"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <utf8proc.h>

#include "convert/page_tree.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

std::string Xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
          // XML allows no control character but tab and line ends.
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += char(c);
      }
      ++i;
      continue;
    }
    utf8proc_int32_t cp = -1;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(text.size() - i, 4)), &cp);
    if (n <= 0 || cp < 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (cp != 0xFFFE && cp != 0xFFFF && !(cp >= 0x80 && cp <= 0x9F)) out.append(text.substr(i, std::size_t(n)));
    i += std::size_t(n);
  }
  return out;
}

namespace {

// What the walk may write where it stands: the content model of the
// element it writes into.
enum class Ctx : std::uint8_t {
  Flow,      // blocks and inline content
  Phrasing,  // inline content only
  Pre,       // inline content, whitespace kept
  List,      // <li> only
  Table,     // caption, row groups
  Rows,      // <tr> only
  Row,       // <td>, <th> only
};

enum class Kind : std::uint8_t {
  Skip,         // left out with all it holds
  Transparent,  // its content only
  Block,        // <div> (sections and other blocks)
  Para,         // an element holding inline content: p, h1-h6
  Quote,
  List,         // ul, ol
  Item,
  Pre,
  Table,
  Caption,
  Rows,
  Row,
  Cell,
  Inline,       // kept as the same inline element
  Link,
  Break,
  Rule,
  Picture,
  Medium,
};

bool is_media_tag(std::string_view name) {
  return name == "mpvoice" || name == "mp-common-mpaudio" || name == "mpvideosnap" || name == "mp-common-videosnap";
}

Kind kind_of(const GumboNode* n) {
  const GumboElement& e = n->v.element;
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return Kind::Transparent;  // SVG, MathML: their text
  // A player placeholder without -media: a video the page plays from the platform.
  if (Tree_attr(e, "data-mpvid") && e.tag != GUMBO_TAG_VIDEO) return Kind::Medium;
  switch (e.tag) {
    case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_HEAD:
    case GUMBO_TAG_TITLE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_NOFRAMES: case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_OBJECT: case GUMBO_TAG_EMBED: case GUMBO_TAG_INPUT: case GUMBO_TAG_SELECT:
    case GUMBO_TAG_TEXTAREA: case GUMBO_TAG_BUTTON: case GUMBO_TAG_COLGROUP: case GUMBO_TAG_COL:
    case GUMBO_TAG_CANVAS: case GUMBO_TAG_SOURCE: case GUMBO_TAG_TRACK: case GUMBO_TAG_META:
    case GUMBO_TAG_LINK: case GUMBO_TAG_BASE: case GUMBO_TAG_WBR: case GUMBO_TAG_MAP: case GUMBO_TAG_AREA:
      return Kind::Skip;
    case GUMBO_TAG_IFRAME: {
      // Video iframes become a line; other frames show nothing offline.
      const char* c = Tree_attr(e, "class");
      const char* s = Tree_attr(e, "data-src");
      return (c && std::strstr(c, "video")) || (s && std::strstr(s, "vid=")) ? Kind::Medium : Kind::Skip;
    }
    case GUMBO_TAG_VIDEO: case GUMBO_TAG_AUDIO:
      return Kind::Medium;
    case GUMBO_TAG_IMG: case GUMBO_TAG_IMAGE:
      return Kind::Picture;
    case GUMBO_TAG_BR:
      return Kind::Break;
    case GUMBO_TAG_HR:
      return Kind::Rule;
    case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
    case GUMBO_TAG_H5: case GUMBO_TAG_H6:
      return Kind::Para;
    case GUMBO_TAG_BLOCKQUOTE:
      return Kind::Quote;
    case GUMBO_TAG_UL: case GUMBO_TAG_OL:
      return Kind::List;
    case GUMBO_TAG_LI:
      return Kind::Item;
    case GUMBO_TAG_PRE: case GUMBO_TAG_LISTING: case GUMBO_TAG_XMP: case GUMBO_TAG_PLAINTEXT:
      return Kind::Pre;
    case GUMBO_TAG_TABLE:
      return Kind::Table;
    case GUMBO_TAG_CAPTION:
      return Kind::Caption;
    case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY: case GUMBO_TAG_TFOOT:
      return Kind::Rows;
    case GUMBO_TAG_TR:
      return Kind::Row;
    case GUMBO_TAG_TD: case GUMBO_TAG_TH:
      return Kind::Cell;
    case GUMBO_TAG_STRONG: case GUMBO_TAG_B: case GUMBO_TAG_EM: case GUMBO_TAG_I: case GUMBO_TAG_U:
    case GUMBO_TAG_S: case GUMBO_TAG_SUB: case GUMBO_TAG_SUP: case GUMBO_TAG_CODE: case GUMBO_TAG_SMALL:
    case GUMBO_TAG_MARK: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_VAR: case GUMBO_TAG_CITE:
    case GUMBO_TAG_Q: case GUMBO_TAG_ABBR: case GUMBO_TAG_DFN: case GUMBO_TAG_SPAN: case GUMBO_TAG_TT:
    case GUMBO_TAG_STRIKE: case GUMBO_TAG_BIG:
      return Kind::Inline;
    case GUMBO_TAG_A:
      return Kind::Link;
    case GUMBO_TAG_DIV: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_ASIDE:
    case GUMBO_TAG_HEADER: case GUMBO_TAG_FOOTER: case GUMBO_TAG_MAIN: case GUMBO_TAG_NAV:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_CENTER: case GUMBO_TAG_ADDRESS:
    case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_LEGEND:
    case GUMBO_TAG_HGROUP: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD: case GUMBO_TAG_DIR:
    case GUMBO_TAG_MENU: case GUMBO_TAG_FORM: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
      return Kind::Block;
    default:
      return Kind::Transparent;
  }
}

// The name of an unknown element as the page wrote it, lower case.
std::string unknown_name(const GumboElement& e) {
  std::string_view t(e.original_tag.data, e.original_tag.length);
  if (t.size() >= 2 && t.front() == '<') t.remove_prefix(1);
  std::size_t end = 0;
  while (end < t.size() && !Is_space(t[end]) && t[end] != '>' && t[end] != '/') ++end;
  return Ascii_lower(t.substr(0, end));
}

// The XHTML element an inline element is written as.
GumboTag inline_tag(GumboTag t) {
  switch (t) {
    case GUMBO_TAG_TT: return GUMBO_TAG_CODE;
    case GUMBO_TAG_STRIKE: return GUMBO_TAG_S;
    case GUMBO_TAG_BIG: return GUMBO_TAG_SPAN;
    default: return t;
  }
}

// "</name>" of an element.
const char* close_of(GumboTag t) {
  static const std::vector<std::string> closes = [] {
    std::vector<std::string> v;
    for (int i = 0; i < GUMBO_TAG_LAST; ++i) v.push_back(fmt::format("</{}>", gumbo_normalized_tagname(GumboTag(i))));
    return v;
  }();
  return closes[t].c_str();
}

// An address a book's link may lead to: the web, or mail.
bool linkable(std::string_view u) { return Is_web_address(u) || Starts_with_nocase(u, "mailto:"); }

// An address as an XHTML attribute value that any reader takes for a URL:
// blanks trimmed, spaces, quotes and other characters URLs do not allow
// percent-encoded.
std::string url_attr(std::string_view u) {
  u = Trim_blanks(u);
  std::string out;
  for (unsigned char c : u) {
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
      out += fmt::format("%{:02X}", c);
    } else if (c == '&') {
      out += "&amp;";
    } else {
      out += char(c);
    }
  }
  return out;
}

bool positive_number(const char* v) {
  if (!v || !*v || std::strlen(v) > 4) return false;
  for (const char* p = v; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return std::atoi(v) > 0;
}

class Writer {
 public:
  Writer(std::string& out, const GumboNode* skip, const std::string& url, const Picture_lookup& picture)
      : out_(out), skip_(skip), url_(url), picture_(picture) {}

  // Writes the node and all it holds as content of the model `ctx`.
  void walk(const GumboNode* root, Ctx ctx) {
    const std::size_t base = stack_.size();
    enter(root, ctx, false);
    while (stack_.size() > base) {
      Frame& f = stack_.back();
      const GumboVector& kids = f.node->v.element.children;
      if (f.next < kids.length) {
        const auto* k = static_cast<const GumboNode*>(kids.data[f.next++]);
        enter(k, f.ctx, f.in_link);
        continue;
      }
      leave();
    }
  }

  // The children of the element, as content of `ctx`.
  void walk_children(const GumboNode* n, Ctx ctx) {
    if (n->type != GUMBO_NODE_ELEMENT) return;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = 0; i < kids.length; ++i) walk(static_cast<const GumboNode*>(kids.data[i]), ctx);
  }

 private:
  struct Frame {
    const GumboNode* node;
    unsigned next;
    Ctx ctx;          // what its children are written as
    bool in_link;
    const char* close;  // written when it is left
    bool close_item;    // an <li> the walk opened around it
    bool line_after;    // a block met in inline content: a line break after it
    std::size_t mark;   // the output's size when it was entered
  };

  void push(const GumboNode* n, Ctx ctx, bool in_link, const char* close, bool item, bool line_after) {
    stack_.push_back(Frame{n, 0, ctx, in_link, close, item, line_after, out_.size()});
  }

  void leave() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (f.close) out_ += f.close;
    if (f.line_after && out_.size() > f.mark) out_ += f.ctx == Ctx::Pre ? "\n" : "<br/>";
    if (f.close_item) out_ += "</li>";
  }

  static bool inline_ctx(Ctx c) { return c == Ctx::Phrasing || c == Ctx::Pre; }

  void text(const GumboNode* n, Ctx ctx) {
    const std::string_view s(n->v.text.text);
    switch (ctx) {
      case Ctx::Table: case Ctx::Rows: case Ctx::Row:
        return;  // the parser moves text out of tables: only blanks are left
      case Ctx::List:
        if (n->type == GUMBO_NODE_WHITESPACE) return;
        out_ += "<li>";
        out_ += Xml_escape(s);
        out_ += "</li>";
        return;
      default:
        out_ += Xml_escape(s);
    }
  }

  void enter(const GumboNode* n, Ctx ctx, bool in_link) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA)
      return text(n, ctx);
    if (n->type != GUMBO_NODE_ELEMENT || n == skip_) return;
    const GumboElement& e = n->v.element;
    Kind k = kind_of(n);
    if (e.tag == GUMBO_TAG_UNKNOWN && e.tag_namespace == GUMBO_NAMESPACE_HTML && is_media_tag(unknown_name(e)))
      k = Kind::Medium;
    if (k == Kind::Skip) return;
    // Inside a table's structure only its parts count.
    if (ctx == Ctx::Table && k != Kind::Caption && k != Kind::Rows && k != Kind::Row) return;
    // A table's caption is written first, when the table is entered.
    if (ctx == Ctx::Table && k == Kind::Caption && n != caption_) return;
    if (ctx == Ctx::Rows && k != Kind::Row) return;
    if (ctx == Ctx::Row && k != Kind::Cell) return;
    bool item = false;
    if (ctx == Ctx::List && k != Kind::Item) {
      // A list holds items only: anything else is an item of its own.
      out_ += "<li>";
      item = true;
      ctx = Ctx::Flow;
    }
    const bool flow = ctx == Ctx::Flow;
    const Ctx inner = ctx == Ctx::Pre ? Ctx::Pre : Ctx::Phrasing;
    switch (k) {
      case Kind::Skip:
        break;
      case Kind::Break:
        out_ += "<br/>";
        break;
      case Kind::Rule:
        out_ += flow ? "<hr/>" : "<br/>";
        break;
      case Kind::Picture:
        picture(e, in_link);
        break;
      case Kind::Medium:
        medium(n, flow, in_link);
        break;
      case Kind::Transparent:
        push(n, ctx, in_link, nullptr, item, false);
        return;
      case Kind::Inline:
        // A line of the platform's code snippets: <pre><code>line</code><code>line</code></pre>.
        if (ctx == Ctx::Pre && e.tag == GUMBO_TAG_CODE && n->index_within_parent > 0) {
          const GumboVector& sib = n->parent->v.element.children;
          const auto* prev = static_cast<const GumboNode*>(sib.data[n->index_within_parent - 1]);
          if (prev->type == GUMBO_NODE_ELEMENT && prev->v.element.tag == GUMBO_TAG_CODE) out_ += '\n';
        }
        out_ += '<';
        out_ += gumbo_normalized_tagname(inline_tag(e.tag));
        out_ += '>';
        push(n, inner, in_link, close_of(inline_tag(e.tag)), item, false);
        return;
      case Kind::Link: {
        const char* href = Tree_attr(e, "href");
        if (in_link || !href || !linkable(Trim_blanks(href))) {
          push(n, inner, in_link, nullptr, item, false);
          return;
        }
        out_ += "<a href=\"" + url_attr(href) + "\">";
        push(n, inner, true, "</a>", item, false);
        return;
      }
      default: {
        // The parts of a list or table where they belong; blocks where
        // blocks may stand.
        const bool fits = flow || (ctx == Ctx::List && k == Kind::Item) ||
                          (ctx == Ctx::Table && (k == Kind::Caption || k == Kind::Rows || k == Kind::Row)) ||
                          (ctx == Ctx::Rows && k == Kind::Row) || (ctx == Ctx::Row && k == Kind::Cell);
        if (!fits) {
          // A block inside inline content: its content, then a new line.
          push(n, ctx, in_link, nullptr, item, true);
          return;
        }
        block(n, k, ctx, in_link, item);
        return;
      }
    }
    if (item) out_ += "</li>";
  }

  void block(const GumboNode* n, Kind k, Ctx ctx, bool in_link, bool item) {
    const GumboElement& e = n->v.element;
    switch (k) {
      case Kind::Para: {
        const char* name = gumbo_normalized_tagname(e.tag);
        out_ += fmt::format("<{}>", name);
        push(n, Ctx::Phrasing, in_link, close_of(e.tag), item, false);
        return;
      }
      case Kind::Quote:
        out_ += "<blockquote>";
        push(n, Ctx::Flow, in_link, "</blockquote>", item, false);
        return;
      case Kind::List: {
        const bool ordered = e.tag == GUMBO_TAG_OL;
        const char* start = Tree_attr(e, "start");
        out_ += ordered ? (positive_number(start) ? fmt::format("<ol start=\"{}\">", start) : "<ol>") : "<ul>";
        push(n, Ctx::List, in_link, ordered ? "</ol>" : "</ul>", item, false);
        return;
      }
      case Kind::Item:
        if (ctx == Ctx::List) {
          out_ += "<li>";
          push(n, Ctx::Flow, in_link, "</li>", item, false);
          return;
        }
        // An item outside a list: a block.
        out_ += "<div>";
        push(n, Ctx::Flow, in_link, "</div>", item, false);
        return;
      case Kind::Pre:
        out_ += "<pre>";
        push(n, Ctx::Pre, in_link, "</pre>", item, false);
        return;
      case Kind::Table: {
        out_ += "<table>";
        // XHTML wants the caption first, wherever the page has it.
        const GumboVector& kids = e.children;
        for (unsigned i = 0; i < kids.length; ++i) {
          const auto* k = static_cast<const GumboNode*>(kids.data[i]);
          if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_CAPTION) {
            caption_ = k;
            walk(k, Ctx::Table);
            caption_ = nullptr;
            break;
          }
        }
        push(n, Ctx::Table, in_link, "</table>", item, false);
        return;
      }
      case Kind::Caption:
        out_ += "<caption>";
        push(n, Ctx::Flow, in_link, "</caption>", item, false);
        return;
      case Kind::Rows: {
        const char* name = gumbo_normalized_tagname(e.tag);
        out_ += fmt::format("<{}>", name);
        push(n, Ctx::Rows, in_link, close_of(e.tag), item, false);
        return;
      }
      case Kind::Row:
        out_ += "<tr>";
        push(n, Ctx::Row, in_link, "</tr>", item, false);
        return;
      case Kind::Cell: {
        const char* name = e.tag == GUMBO_TAG_TH ? "th" : "td";
        std::string open = fmt::format("<{}", name);
        for (const char* span : {"colspan", "rowspan"})
          if (const char* v = Tree_attr(e, span); positive_number(v)) open += fmt::format(" {}=\"{}\"", span, v);
        out_ += open + ">";
        push(n, Ctx::Flow, in_link, e.tag == GUMBO_TAG_TH ? "</th>" : "</td>", item, false);
        return;
      }
      default:
        out_ += "<div>";
        push(n, Ctx::Flow, in_link, "</div>", item, false);
        return;
    }
  }

  void picture(const GumboElement& e, bool in_link) {
    const char* src = Tree_attr(e, "src");
    const char* lazy = Tree_attr(e, "data-src");
    if ((!src || !*src || std::strncmp(src, "data:", 5) == 0) && lazy && *lazy) src = lazy;
    const char* alt = Tree_attr(e, "alt");
    const std::string alt_text = alt ? std::string(Trim_space(alt)) : std::string();
    if (src && *src) {
      if (const std::string copy = picture_(Trim_blanks(src)); !copy.empty()) {
        out_ += "<img src=\"" + Xml_escape(copy) + "\" alt=\"" + Xml_escape(alt_text) + "\"/>";
        return;
      }
    }
    // Not in the book: its address (the one it was stored from, under -img).
    std::string address;
    for (const char* a : {Tree_attr(e, "data-original-src"), lazy, src})
      if (a && linkable(Trim_blanks(a))) {
        address = a;
        break;
      }
    const std::string label = alt_text.empty() ? "图片" : alt_text;
    if (!address.empty() && !in_link) {
      out_ += "<a class=\"picture\" href=\"" + url_attr(address) + "\">[" + Xml_escape(label) + "]</a>";
    } else if (!alt_text.empty()) {
      out_ += "<span class=\"picture\">[" + Xml_escape(alt_text) + "]</span>";
    }
  }

  // A video or voice message: a line of text and a link to the article,
  // where it plays.
  void medium(const GumboNode* n, bool flow, bool in_link) {
    const GumboElement& e = n->v.element;
    const bool voice = e.tag == GUMBO_TAG_AUDIO || (e.tag == GUMBO_TAG_UNKNOWN && unknown_name(e).find("audio") != std::string::npos) ||
                       (e.tag == GUMBO_TAG_UNKNOWN && unknown_name(e) == "mpvoice");
    std::string name;
    if (const char* v = Tree_attr(e, "name")) name = Trim_space(v);
    std::string line = voice ? "语音" : "视频";
    if (!name.empty()) line += "：" + name;
    line += "（书中不含，请在原文中";
    line += voice ? "收听）" : "观看）";
    const std::string text = Xml_escape(line);
    const char* tag = flow ? "p" : "span";
    if (linkable(url_) && !in_link) {
      out_ += fmt::format("<{} class=\"medium\"><a href=\"{}\">{}</a></{}>", tag, url_attr(url_), text, tag);
    } else {
      out_ += fmt::format("<{} class=\"medium\">{}</{}>", tag, text, tag);
    }
  }

  std::string& out_;
  const GumboNode* skip_;
  const std::string& url_;
  const Picture_lookup& picture_;
  std::vector<Frame> stack_;
  const GumboNode* caption_ = nullptr;  // the caption being written ahead of its table's rows
};

// Calls take(n) for the elements under `root` in document order; an
// element for which it returns false is descended into.
template <class Take>
void for_elements(const GumboNode* root, Take take) {
  std::vector<const GumboNode*> todo{root};
  bool first = true;
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (!first && take(n)) continue;
    first = false;
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) todo.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
}

// One comment or reply (the shape Comment_html gives it): its first name, its
// first text, its replies; the avatar is left out.
void comment(Writer& w, std::string& out, const GumboNode* item, bool is_reply) {
  const GumboNode* name = nullptr;
  const GumboNode* said = nullptr;
  std::vector<const GumboNode*> replies;
  for_elements(item, [&](const GumboNode* n) {
    if (!is_reply && Tree_has_class(n, "reply_result")) {
      replies.push_back(n);
      return true;
    }
    if (!name && Tree_has_class(n, "nickname")) {
      name = n;
      return true;
    }
    if (!said && (Tree_has_class(n, "discuss_message_content") || Tree_has_class(n, "js_reply_content"))) {
      said = n;
      return true;
    }
    return false;
  });
  out += "<li>";
  if (name) {
    out += "<p class=\"who\">";
    w.walk_children(name, Ctx::Phrasing);
    out += "</p>";
  }
  if (said) {
    out += "<div class=\"said\">";
    w.walk_children(said, Ctx::Flow);
    out += "</div>";
  }
  if (!replies.empty()) {
    out += "<ul class=\"replies\">";
    for (const GumboNode* r : replies) comment(w, out, r, true);
    out += "</ul>";
  }
  out += "</li>";
}

void comment_block(Writer& w, std::string& out, const GumboNode* block) {
  std::vector<const GumboNode*> items;
  for_elements(block, [&](const GumboNode* n) {
    if (!Tree_has_class(n, "js_comment_item")) return false;
    items.push_back(n);
    return true;
  });
  if (items.empty()) return;
  out += "<section class=\"comments\"><h2>精选留言</h2><ul class=\"comments\">";
  for (const GumboNode* item : items) comment(w, out, item, false);
  out += "</ul></section>";
}

}  // namespace

std::string Chapter_body(std::string_view page, const std::string& url, const Picture_lookup& picture) {
  const Page_tree tree(page);
  std::string out = "<div class=\"content\" id=\"js_content\">";
  Writer w(out, tree.comments(), url, picture);
  w.walk_children(tree.article(), Ctx::Flow);
  out += "</div>";
  if (tree.comments()) comment_block(w, out, tree.comments());
  return out;
}

std::string Xhtml_document(std::string_view title, std::string_view stylesheet, std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\" "
      "xml:lang=\"zh-CN\" lang=\"zh-CN\">\n<head>\n<title>{}</title>\n"
      "<link rel=\"stylesheet\" type=\"text/css\" href=\"{}\"/>\n</head>\n<body>\n{}\n</body>\n</html>\n",
      Xml_escape(title), Xml_escape(stylesheet), body);
}

std::string Chapter_xhtml(std::string_view page, const Chapter_meta& meta, const Picture_lookup& picture) {
  std::string head = "<h1 class=\"title\">" + Xml_escape(meta.title) + "</h1>";
  std::string line;
  if (meta.date_ms != 0) line = Date_time_text(meta.date_ms);
  if (!meta.author.empty()) line += (line.empty() ? "" : "　") + meta.author;
  if (!line.empty()) head += "<p class=\"byline\">" + Xml_escape(line) + "</p>";
  return Xhtml_document(meta.title, meta.stylesheet, head + "\n" + Chapter_body(page, meta.url, picture));
}
