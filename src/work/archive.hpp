// The archive in the output folder: its record (record.hpp) as a run uses
// it, names that never collide, the import of older records, the rebuild
// from pages, and the index and CSV built from the record after every run.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "work/data_structure.hpp"
#include "work/record.hpp"

/// The table of contents beside the pages.
inline constexpr std::string_view kIndexName = "index.html";
/// The same table for spreadsheets.
inline constexpr std::string_view kCsvName = "articles.csv";

/// The identity of an article address: its __biz, mid and idx joined by
/// "/", or the address itself when any of them is missing.
std::string Article_key(std::string_view url);

/// The account (__biz) a link names; empty when it names none.
std::string Link_account(std::string_view url);

/// The article's identity in the record: its Key, or the one its address gives.
std::string Key_of(const Article& article);

/// Whether a file name from outside (a record, the folder) stays inside the
/// folder and is a page, not the index.
bool Usable_file_name(std::string_view name);

/// The record of earlier versions (JSON text) read back for its import.
/// `ok` false: the text is no record (`problem` says why); entries that are
/// unusable (no file, a file name that leaves the folder) are left out.
struct ParsedRecord {
  bool ok = false;
  std::string problem;
  std::vector<ArchiveEntry> entries;
};
ParsedRecord Parse_record(std::string_view text);

/// " (YYYY-MM-DD)" of a publication time in China Standard Time (UTC+8),
/// the platform's own; empty when the time is unknown (0).
std::string Date_suffix(std::int64_t ms);

/// "YYYY-MM-DD HH:MM" in China Standard Time; empty when unknown (0).
std::string Date_time_text(std::int64_t ms);

/// The file name (inside the folder) for a new article: `prefix` (the part
/// of -p after the folder) + the title made safe + ".html"; when `taken`
/// says that belongs to another article, the publication date is added
/// ("标题 (2024-05-01).html"), then a counter (" (2)", " (3)", ...).
std::string Choose_name(std::string_view prefix, std::string_view title, std::int64_t date_ms,
                        const std::function<bool(const std::string&)>& taken);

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

/// index.html and articles.csv for the whole entries given, newest first.
std::string Index_html(std::vector<ArchiveEntry> entries);
std::string Articles_csv(std::vector<ArchiveEntry> entries);

/// A page we saved, read back when the record is missing or unreadable:
/// its address (from the account-name link), date and comment count. `ok`
/// false when the page does not look like one of ours.
struct RebuiltEntry {
  bool ok = false;
  ArchiveEntry entry;
};
RebuiltEntry Entry_from_page(std::string_view page, const std::string& file);

/// The pages of the folder read back when the record is missing or
/// damaged. A page counts whole only if it shows that it is: its article
/// text (the content element) is there and every image it refers to in the
/// images folder exists.
std::vector<ArchiveEntry> Rebuild_from_pages(const std::string& folder, const std::string& prefix);

/// The archive of one run: the folder's record and the names given out in
/// this run. Shared by the download tasks.
struct Archive {
  std::string folder;       ///< the -p value up to its last separator ("" = current folder)
  std::string prefix;       ///< the rest of -p, put before every file name
  Record record;
  std::mutex mu;            ///< guards `reserved`
  std::map<std::string, std::string> reserved;  ///< Name_key(file) -> key, names given out in this run
  std::atomic<int> saved{0}, skipped{0}, failed{0};
  bool created = false;  ///< the record file was made by this run
};

/// Opens the record of the folder that path prefix `path` saves into and
/// holds it for this run. A missing record is made (imported from the
/// JSON record of earlier versions, or rebuilt from the pages there); a
/// damaged one is moved aside, never deleted, and rebuilt; each is said on
/// stderr. False when another run holds the folder: said on stderr, and
/// nothing was touched.
bool Open_archive(Archive& archive, const std::string& path);

/// Whether -u may leave a record entry be: it is whole and its file is
/// still there, or the platform has removed the article.
bool Settled(Archive& archive, const std::optional<ArchiveEntry>& entry);

/// Settled() for the article's entry in the record.
bool Already_saved(Archive& archive, const Article& article);

/// The file name (inside the folder) the article is saved under: its name in
/// the record, or a new one reserved for it now. Call it in the order names
/// should be given out.
std::string Reserve_name(Archive& archive, const Article& article);

/// The record's entry of the article, if it has one.
std::optional<ArchiveEntry> Recorded(Archive& archive, const Article& article);

/// The record's entry of an article as its list gives it: no file, not whole.
ArchiveEntry Listed_entry(const Article& article);

/// Records a whole save of the article under `file`; committed to disk
/// before it returns.
void Record_saved(Archive& archive, const Article& article, const std::string& file);

/// Marks the article's recorded file as no longer whole.
void Record_failed(Archive& archive, const Article& article);

/// Notes that the platform has removed the article (first seen now).
void Record_removed(Archive& archive, const Article& article);

/// Writes index.html and articles.csv from the record.
void Finish_archive(Archive& archive);

/// Lets go of the folder's record. A record this run made and left empty
/// (nothing was saved) is removed again, so a run that saved nothing
/// leaves no trace in the folder.
void Close_archive(Archive& archive);
