// The archive's catalog beside the pages: index.html to browse it and
// articles.csv for spreadsheets, both written from the record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"
#include "base/file_names.hpp"
#include "archive/record.hpp"

/// Text made safe inside HTML elements and attribute values.
std::string Html_escape(std::string_view text);

/// One CSV field per RFC 4180, with a cell that a spreadsheet would take
/// for a formula (starting with = + - @, tab or CR) prefixed with "'".
std::string Csv_field(std::string_view text);

/// The albums the catalog shows: every album of the record, and the places
/// of each article (by key) in them. Without it (an archive that never met
/// an album) index.html and articles.csv are as they always were.
struct CatalogAlbums {
  std::vector<Album> albums;
  std::map<std::string, std::vector<AlbumPlace>> places;
};

/// index.html in three pieces, so a record of any size is written row by
/// row: the head (with the number of rows), one row per whole entry (newest
/// first), the tail. A row of an article the platform has removed since
/// says so, with the date it was first seen removed. With albums, a column
/// names each article's albums and a list picks the rows of one album. A
/// row of an article that plays stored media says which (video, voice), and
/// the head styles that mark when `media` is true (the archive has media).
/// The title and heading name the account when `account` is given. The
/// rows narrow by words of their titles, by year or month and by album.
std::string Index_head(std::int64_t rows, const CatalogAlbums* albums = nullptr, bool media = false,
                       std::string_view account = {});
std::string Index_row(const ArchiveEntry& e, const CatalogAlbums* albums = nullptr);
std::string Index_tail(const CatalogAlbums* albums = nullptr);

/// articles.csv (with byte-order mark): its header line and one line per
/// row; with albums a last column "合集", the titles joined by "、".
std::string Csv_head(const CatalogAlbums* albums = nullptr);
std::string Csv_row(const ArchiveEntry& e, const CatalogAlbums* albums = nullptr);

/// Writes index.html and articles.csv of the `rows` whole entries of the
/// record into `folder`, each replacing the old one whole; a file that
/// cannot be written is said on stderr.
void Write_catalog(Record& record, const std::string& folder, std::int64_t rows);

struct Archive;

/// Writes index.html and articles.csv of the archive from its record, at
/// the end of a run: not for a record kept in memory, nor for a folder that
/// holds nothing archived and no index.html yet.
void Finish_archive(Archive& archive);
