// File names that every system saves as they are: the same rule on Linux and
// Windows, so an archive copied between them keeps its names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

/// The longest file name, in UTF-8 bytes, that we ever make. Linux file
/// systems refuse more than 255 bytes; Windows counts 255 UTF-16 units,
/// which UTF-8 never has more of than bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

/// The table of contents beside the pages.
inline constexpr std::string_view kIndexName = "index.html";
/// The same table for spreadsheets.
inline constexpr std::string_view kCsvName = "articles.csv";

/// A title made safe as a file name: / \ : * ? | become "_", " < > go.
std::string Sanitize_title(std::string_view title);

/// The base name for a title so that base + a tail of `tail_bytes` (".html"
/// and any suffix) is a name Windows and Linux both save as is: control
/// characters (0x00-0x1F) dropped, the base shortened on a character
/// boundary to fit kMaxNameBytes, and a reserved device name (CON, PRN, AUX,
/// NUL, COM0-9, LPT0-9, in any case, with or without an extension) prefixed
/// with "_". A title that needs none of this comes back unchanged.
std::string Safe_file_stem(std::string_view title, std::size_t tail_bytes);

/// The folder part of a -p prefix, up to and with its last '/' or '\\'
/// ("" for the current folder): where pages, the record and images go.
std::string Pages_folder(std::string_view path_prefix);

/// Whether Windows takes `base` (a file name without folder) for a device.
bool Is_reserved_device_name(std::string_view base);

/// The key file names compare by: full Unicode case folding (utf8proc), so
/// names that Windows takes for one file ("ÉTÉ.html", "été.html") are one.
/// Bytes that are not UTF-8 fold by ASCII alone.
std::string Name_key(std::string_view name);

/// Whether a file name from outside (a record, the folder) stays inside the
/// folder and is a page, not the index.
bool Usable_file_name(std::string_view name);

/// The file name (inside the folder) for a new article: `prefix` (the part
/// of -p after the folder) + the title made safe + ".html"; when `taken`
/// says that belongs to another article, the publication date is added
/// ("标题 (2024-05-01).html"), then a counter (" (2)", " (3)", ...).
std::string Choose_name(std::string_view prefix, std::string_view title, std::int64_t date_ms,
                        const std::function<bool(const std::string&)>& taken);
