#include "outputs/book_navigation.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

#include "convert/epub_xhtml.hpp"


namespace {

std::string date_text(std::int64_t ms) { return ms == 0 ? std::string() : Date_suffix(ms).substr(2, 10); }

// The lists of the navigation document.
void nav_items(Piecewise& out, const Book& book, const std::vector<Book_group>& groups, bool close = true) {
  out += "<ol>";
  for (const Book_group& g : groups) {
    out += "<li><span>" + Xml_escape(g.label) + "</span>";
    if (!g.groups.empty()) nav_items(out, book, g.groups);
    if (!g.chapters.empty()) {
      out += "<ol>";
      for (std::size_t i : g.chapters)
        out += "<li><a href=\"" + book.chapters[i].href + "\">" + Xml_escape(book.chapters[i].title) + "</a></li>";
      out += "</ol>";
    }
    out += "</li>\n";
  }
  if (close) out += "</ol>";
}

// A document of the book around a body that `body(out)` writes.
template <class Body>
void write_document(Piecewise& out, std::string_view title, Body&& body) {
  const std::string doc = Xhtml_document(title, "style.css", "\x01");
  const std::size_t at = doc.find('\x01');
  out += std::string_view(doc).substr(0, at);
  body(out);
  out += std::string_view(doc).substr(at + 1);
}

}  // namespace

void Write_nav(Piecewise& out, const Book& book) {
  write_document(out, "目录", [&](Piecewise& body) {
    body += "<nav epub:type=\"toc\" id=\"toc\"><h1>目录</h1>";
    // The albums list their chapters in their own order, on a page of their
    // own at the end: the table of contents follows the reading order.
    nav_items(body, book, book.toc, book.albums.empty());
    if (!book.albums.empty()) {
      body += "<li><a href=\"albums.xhtml\">合集</a><ol>";
      for (std::size_t i = 0; i < book.albums.size(); ++i)
        body += fmt::format("<li><a href=\"albums.xhtml#a{}\">{}</a></li>", i + 1, Xml_escape(book.albums[i].label));
      body += "</ol></li>\n</ol>";
    }
    body += "</nav>";
  });
}

std::string Albums_page(const Book& book) {
  std::string body = "<h1>合集</h1>";
  for (std::size_t i = 0; i < book.albums.size(); ++i) {
    body += fmt::format("<section id=\"a{}\"><h2>{}</h2><ol>", i + 1, Xml_escape(book.albums[i].label));
    for (std::size_t c : book.albums[i].chapters)
      body += "<li><a href=\"" + book.chapters[c].href + "\">" + Xml_escape(book.chapters[c].title) + "</a></li>";
    body += "</ol></section>\n";
  }
  return Xhtml_document("合集", "style.css", body);
}

namespace {

// The first chapter under a group, for the NCX, whose every entry points somewhere.
std::size_t first_chapter(const Book_group& g) {
  if (!g.chapters.empty() && (g.groups.empty() || g.chapters.front() < first_chapter(g.groups.front())))
    return g.chapters.front();
  return first_chapter(g.groups.front());
}

void ncx_points(Piecewise& out, const Book& book, const std::vector<Book_group>& groups, int& id) {
  auto point = [&](const std::string& label, std::size_t chapter) {
    out += fmt::format("<navPoint id=\"p{}\" playOrder=\"{}\"><navLabel><text>{}</text></navLabel><content src=\"{}\"/>",
                       ++id, chapter + 2, Xml_escape(label), book.chapters[chapter].href);
  };
  for (const Book_group& g : groups) {
    if (g.chapters.empty() && g.groups.empty()) continue;
    point(g.label, first_chapter(g));
    ncx_points(out, book, g.groups, id);
    for (std::size_t i : g.chapters) {
      point(book.chapters[i].title, i);
      out += "</navPoint>";
    }
    out += "</navPoint>\n";
  }
}

}  // namespace

void Write_ncx(Piecewise& out, const Book& book) {
  out += fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"zh-CN\">\n"
      "<head><meta name=\"dtb:uid\" content=\"{}\"/><meta name=\"dtb:depth\" content=\"3\"/>"
      "<meta name=\"dtb:totalPageCount\" content=\"0\"/><meta name=\"dtb:maxPageNumber\" content=\"0\"/></head>\n"
      "<docTitle><text>{}</text></docTitle>\n<navMap>\n"
      "<navPoint id=\"p0\" playOrder=\"1\"><navLabel><text>{}</text></navLabel><content src=\"title.xhtml\"/></navPoint>\n",
      Xml_escape(book.identifier), Xml_escape(book.title), Xml_escape(book.title));
  int id = 0;
  ncx_points(out, book, book.toc, id);
  if (!book.albums.empty()) {
    const std::size_t order = book.chapters.size() + 2;
    out += fmt::format("<navPoint id=\"p{}\" playOrder=\"{}\"><navLabel><text>合集</text></navLabel><content src=\"albums.xhtml\"/>",
                       ++id, order);
    for (std::size_t i = 0; i < book.albums.size(); ++i)
      out += fmt::format("<navPoint id=\"p{}\" playOrder=\"{}\"><navLabel><text>{}</text></navLabel>"
                         "<content src=\"albums.xhtml#a{}\"/></navPoint>",
                         ++id, order + 1 + i, Xml_escape(book.albums[i].label), i + 1);
    out += "</navPoint>\n";
  }
  out += "</navMap>\n</ncx>\n";
}

std::string Title_page(const Book& book, std::string_view under) {
  std::string body = "<section class=\"titlepage\"><h1>" + Xml_escape(book.title) + "</h1>";
  if (!under.empty()) body += "<p>" + Xml_escape(under) + "</p>";
  std::int64_t first = 0, last = 0;
  for (const Book_chapter& c : book.chapters) {
    if (c.date_ms == 0) continue;
    if (first == 0 || c.date_ms < first) first = c.date_ms;
    last = std::max(last, c.date_ms);
  }
  if (first != 0) body += "<p>" + date_text(first) + " 至 " + date_text(last) + "</p>";
  body += fmt::format("<p>共 {} 篇文章</p></section>", book.chapters.size());
  return Xhtml_document(book.title, "style.css", body);
}
