// A saved page as a chapter of the book (-epub): its article and elected
// comments as well-formed XHTML that an EPUB 3 reader accepts, read from
// gumbo's tree (page_tree.hpp), never from patterns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

/// Text made safe in XML content and attribute values: & < > " escaped,
/// invalid UTF-8 made U+FFFD, characters XML does not allow left out.
std::string Xml_escape(std::string_view text);

/// The book's copy of a picture the page shows: `src` as the page gives it
/// (under -img "images/<file>"), the address of the copy relative to the
/// chapter, or empty when the book holds none.
using Picture_lookup = std::function<std::string(std::string_view src)>;

/// What the chapter says of the article besides its page.
struct Chapter_meta {
  std::string title;
  std::string author;
  std::int64_t date_ms = 0;  ///< publication time; 0 = unknown
  std::string url;           ///< the original address, where videos and voice are played
  std::string stylesheet;    ///< the style sheet's address relative to the chapter
};

/// The chapter's body: the article's content in an element with id
/// js_content (the page's own, so its text reads as the page's does),
/// then the elected comments with their replies. Only elements an EPUB 3
/// reader knows, in places XHTML allows them: blocks met inside a
/// paragraph or inline element give their content and a line break, items
/// outside <li> get one. Pictures the book holds (per `picture`) are shown;
/// any other becomes its alt text or a link to its address, never a broken
/// image. Videos and voice become a line of text with a link to the article.
/// Links keep only web and mail addresses. Iterative: no nesting depth
/// exhausts the stack.
std::string Chapter_body(std::string_view page, const std::string& url, const Picture_lookup& picture);

/// The whole chapter document: heading with title, date and author, then
/// Chapter_body.
std::string Chapter_xhtml(std::string_view page, const Chapter_meta& meta, const Picture_lookup& picture);

/// An XHTML document of the book around `body` (already XHTML), titled
/// `title`, with the style sheet at `stylesheet`.
std::string Xhtml_document(std::string_view title, std::string_view stylesheet, std::string_view body);
