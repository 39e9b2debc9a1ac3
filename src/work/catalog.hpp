// The archive's catalog beside the pages: index.html to browse it and
// articles.csv for spreadsheets, both written from the record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "work/data_structure.hpp"
#include "work/file_names.hpp"
#include "work/record.hpp"

/// Text made safe inside HTML elements and attribute values.
std::string Html_escape(std::string_view text);

/// One CSV field per RFC 4180, with a cell that a spreadsheet would take
/// for a formula (starting with = + - @, tab or CR) prefixed with "'".
std::string Csv_field(std::string_view text);

/// index.html in three pieces, so a record of any size is written row by
/// row: the head (with the number of rows), one row per whole entry (newest
/// first), the tail. A row of an article the platform has removed since
/// says so, with the date it was first seen removed.
std::string Index_head(std::int64_t rows);
std::string Index_row(const ArchiveEntry& e);
std::string Index_tail();

/// articles.csv (with byte-order mark): its header line and one line per row.
std::string Csv_head();
std::string Csv_row(const ArchiveEntry& e);

/// Writes index.html and articles.csv of the `rows` whole entries of the
/// record into `folder`, each replacing the old one whole; a file that
/// cannot be written is said on stderr.
void Write_catalog(Record& record, const std::string& folder, std::int64_t rows);
