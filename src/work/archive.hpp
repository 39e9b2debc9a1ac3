// The archive in the output folder: the record of saved articles (what, when,
// under which name), names that never collide, and the index and CSV built
// from the record after every run.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "work/data_structure.hpp"

/// The record's file name in the output folder.
inline constexpr std::string_view kRecordName = "brenvale-archive.json";
/// The table of contents beside the pages.
inline constexpr std::string_view kIndexName = "index.html";
/// The same table for spreadsheets.
inline constexpr std::string_view kCsvName = "articles.csv";

/// One article of the record.
struct ArchiveEntry {
  std::string Key;          ///< identity: "__biz/mid/idx", or the address when those are missing
  std::string Url;          ///< the address it was fetched from
  std::string Title;        ///< the title as listed
  std::int64_t Date = 0;    ///< publication time in milliseconds; 0 = unknown
  std::string File;         ///< file name inside the folder
  int Comments = 0;         ///< elected comments inserted
  std::string Saved_at;     ///< when it was saved (UTC, ISO 8601)
  /// False when the file under File no longer holds the article (a later
  /// attempt saved an error page or a partial one there); the name stays
  /// the article's, but -u fetches it again.
  bool Whole = true;
  std::vector<std::string> Images;  ///< stored images the page shows (-img), relative to the folder
};

/// The identity of an article address: its __biz, mid and idx joined by
/// "/", or the address itself when any of them is missing.
std::string Article_key(std::string_view url);

/// The record as JSON text.
std::string Record_json(const std::vector<ArchiveEntry>& entries);

/// A record read back. `ok` false: the text is not a record (`problem`
/// says why); entries that are unusable (no file, a file name that leaves
/// the folder) are left out of an otherwise good record.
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

/// The key names compare by, so names that differ only in ASCII case (the
/// same file on Windows) count as one.
std::string Name_key(std::string_view name);

/// Text made safe inside HTML elements and attribute values.
std::string Html_escape(std::string_view text);

/// One CSV field per RFC 4180, with a cell that a spreadsheet would take
/// for a formula (starting with = + - @, tab or CR) prefixed with "'".
std::string Csv_field(std::string_view text);

/// index.html for the whole entries of the record, newest first.
std::string Index_html(std::vector<ArchiveEntry> entries);

/// articles.csv (with byte-order mark) for the same rows as the index.
std::string Articles_csv(std::vector<ArchiveEntry> entries);

/// A page we saved, read back when the record is missing or unreadable:
/// its address (from the account-name link), date and comment count. `ok`
/// false when the page does not look like one of ours.
struct RebuiltEntry {
  bool ok = false;
  ArchiveEntry entry;
};
RebuiltEntry Entry_from_page(std::string_view page, const std::string& file);

/// The archive of one run: the record in memory, the names reserved in this
/// run, and the run's counts. Shared by the download tasks; every field
/// behind `mu` except the counts.
struct Archive {
  std::string folder;       ///< the -p value up to its last separator ("" = current folder)
  std::string prefix;       ///< the rest of -p, put before every file name
  std::mutex mu;
  std::vector<ArchiveEntry> entries;
  std::map<std::string, std::size_t> by_key;        ///< Key -> place in entries
  std::map<std::string, std::string> owner_of_name; ///< Name_key(File) -> Key
  bool dirty = false;
  bool record_failed = false;  ///< a failed record write was already reported
  std::chrono::steady_clock::time_point next_write{};
  std::atomic<int> saved{0}, skipped{0}, failed{0};
};

/// Loads the record of the folder that path prefix `path` saves into. A
/// missing or unreadable record is said on stderr (a missing one only when
/// the folder holds pages of ours) and rebuilt from the saved pages.
void Open_archive(Archive& archive, const std::string& path);

/// Whether -u may skip the article: the record holds it whole and its file
/// is still there.
bool Already_saved(Archive& archive, const Article& article);

/// The file name (inside the folder) the article is saved under: its name in
/// the record, or a new one reserved for it now. Call it in the order names
/// should be given out.
std::string Reserve_name(Archive& archive, const Article& article);

/// Records a whole save of the article under `file` and writes the record
/// (at once, or shortly when writes come thick and fast).
void Record_saved(Archive& archive, const Article& article, const std::string& file);

/// Marks the article's recorded file as no longer whole.
void Record_failed(Archive& archive, const Article& article);

/// Writes what is left of the record, then index.html and articles.csv.
void Finish_archive(Archive& archive);
