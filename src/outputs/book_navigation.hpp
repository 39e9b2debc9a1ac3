// The book's navigation: what the book is made of besides its chapters'
// text, and the documents that lead through it (the navigation document,
// the NCX for older readers, the albums page, the title page).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/book_zip.hpp"

/// A chapter as the book lists it.
struct Book_chapter {
  std::string title;
  std::int64_t date_ms = 0;
  std::string href;  ///< the chapter's file, relative to the package document
};

/// A group of the table of contents: a year, a month or an album, with its
/// chapters (indexes into the book's chapters) or its sub-groups.
struct Book_group {
  std::string label;
  std::vector<std::size_t> chapters;
  std::vector<Book_group> groups;
};

/// What the book is made of besides its chapters' text.
struct Book {
  std::string title, creator, identifier, modified;
  std::vector<Book_chapter> chapters;
  std::vector<Book_group> toc;     // by year and month
  std::vector<Book_group> albums;  // per album, empty without albums
};

/// The navigation document (nav.xhtml), written into the zip in pieces.
void Write_nav(Piecewise& out, const Book& book);

/// The albums page: a section per album the archive knows.
std::string Albums_page(const Book& book);

/// The NCX (toc.ncx) for readers of EPUB 2, written into the zip in pieces.
void Write_ncx(Piecewise& out, const Book& book);

/// The title page: the book's title, and `under` beneath it.
std::string Title_page(const Book& book, std::string_view under);
