// -epub: the archive in a folder as one EPUB 3 book (title page, table of
// contents by year and month and by album, one chapter per whole article,
// the stored pictures), zipped with minizip entry by entry as it is made, so
// that memory hardly grows with the archive, and so that the same archive
// always gives the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outputs/book_navigation.hpp"

/// The chapters (in publication order) by year, each by month: 2023年 ›
/// 11月.
std::vector<Book_group> Group_by_month(const std::vector<Book_chapter>& chapters);

/// An identifier as the book's dc:identifier: a name-based "urn:uuid:..."
/// hashed from `name` (the account's id, or the album's), so that every
/// build of the same archive's book has it.
std::string Book_identifier(std::string_view name);

/// The time as dcterms:modified writes it (UTC, "YYYY-MM-DDThh:mm:ssZ").
std::string Book_time(std::int64_t ms);

/// The media type of a picture file from its first bytes, for the kinds an
/// EPUB 3 reader must show (JPEG, PNG, GIF); empty for any other.
std::string_view Picture_media_type(std::string_view head);

/// Brenvale -epub: makes the book of the archive in the folder of path
/// prefix `path` (of the album named `album` only, in the album's order,
/// when it is not empty), beside the pages, and prints its path. Returns the
/// exit status: 0 made, 2 not (no archive, held by a running download, no
/// whole article, no such album, more entries than a zip without ZIP64
/// holds, the book could not be written; said in one line on stderr). The
/// book is written to a temporary beside it and renamed over it at the end:
/// an interrupted build leaves the previous book as it was.
int Make_book(const std::string& album, const std::string& path);
