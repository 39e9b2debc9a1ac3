// The archive's record: an SQLite database in the pages' folder that says,
// for every article met, under which name it is saved, whether that file
// holds it whole, its stored images and what the platform said of it. Each
// change is one transaction, flushed to disk before the call returns, so an
// interruption (Ctrl+C, kill, power cut) loses at most the articles in
// flight, and the record never names a file that is not whole. Nothing else
// of the program writes SQL. It also keeps the text of every saved article
// for -find.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"

/// The record's file name in the pages' folder.
inline constexpr std::string_view kRecordName = "brenvale-archive.db";
/// The record of earlier versions (JSON), imported once and then renamed.
inline constexpr std::string_view kOldRecordName = "brenvale-archive.json";
/// The version of the record's tables (PRAGMA user_version).
inline constexpr int kRecordVersion = 6;

/// One article of the record.
struct ArchiveEntry {
  std::string Key;          ///< identity: "__biz/mid/idx", or the address when those are missing
  std::string Url;          ///< the address it was fetched from
  std::string Title;        ///< the title as listed
  std::int64_t Date = 0;    ///< publication time in milliseconds; 0 = unknown
  std::string File;         ///< file name inside the folder; empty when no copy was ever saved
  int Comments = 0;         ///< elected comments inserted
  std::string Saved_at;     ///< when it was saved (UTC, ISO 8601)
  /// False when the file under File does not hold the article whole (a
  /// page saved cut short, with an error status, without its comments or
  /// images); the name stays the article's, but -u fetches it again.
  bool Whole = true;
  std::vector<std::string> Images;  ///< stored images the page shows (-img), relative to the folder
  /// When the platform was first seen answering with a removal notice
  /// (milliseconds since 1970, UTC); 0 while it still serves the article.
  std::int64_t Removed = 0;
  /// Stored videos and voice messages the page plays (-media). Record_each_whole
  /// gives only their kinds.
  std::vector<Stored_medium> Media{};
};

/// How far the walks of one account's history have come.
struct Walk {
  std::string Account;        ///< the account's __biz
  std::string Top_key;        ///< key of the newest article the last walk from the top met
  std::int64_t Top_message = 0;  ///< the position of its message in the list as that walk saw it
  std::int64_t Resume_at = -1;  ///< list offset where an unfinished walk stopped, as the list stood then; -1 none
  bool Complete = false;      ///< a walk reached the end of the history and nothing is missing since
};

/// An album (合集) of the record, and how far walks of it have come.
struct Album {
  std::string Id;       ///< album_id
  std::string Account;  ///< the account's __biz
  std::string Title;
  /// The order its pages list in: 1 newest first, 0 oldest first, -1 not known yet.
  int Newest_first = -1;
  bool Complete = false;  ///< a walk reached its end and nothing is missing since
  /// Where the next walk goes on: the article whose msgid and itemidx ask
  /// for the page after it; empty when it starts at the album's start.
  std::string Resume_msgid, Resume_itemidx;
  std::int64_t Resume_position = 0;  ///< that article's position in the album
  std::string Top_key;  ///< the first article the last walk from the album's start met
};

/// An article's place in an album: 1 for the album's oldest article; 0 when unknown.
struct AlbumMember {
  std::string Key;
  std::int64_t Position = 0;
};

/// An album an article belongs to, for the catalog.
struct AlbumPlace {
  std::string Album_id;
  std::string Album_title;
  std::int64_t Position = 0;
};

/// The open record of one folder. Every function below guards the
/// database itself, so download tasks may call them side by side.
struct Record {
  std::string path;
  bool persistent = false;    ///< false: kept in memory only (the folder's file could not be opened)
  bool write_failed = false;  ///< a failed write was already reported
  /// The database, its prepared statements, its locks and the queue of
  /// commits: the record's files' alone (record_db.hpp).
  struct State;
  std::unique_ptr<State> state;
  Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  ~Record();
};

/// How opening the folder's record went.
enum class RecordOpen {
  Opened,    ///< an existing record, checked and ready
  Created,   ///< there was none: a new, empty record
  Busy,      ///< another run holds it: nothing was touched
  Corrupt,   ///< the file is damaged or is no record; `problem` says how
  Failed,    ///< it cannot be opened at all (no folder, no right, a newer version)
};
struct RecordOpening {
  RecordOpen status = RecordOpen::Failed;
  std::string problem;
};

/// Opens (or creates) the record at `path` and holds it for this process
/// alone until it is closed: a second process gets Busy at once. The
/// tables are made or brought to kRecordVersion. With `create` false a
/// missing record is not made: Failed.
RecordOpening Record_open(Record& record, const std::string& path, bool create = true);

/// Opens the record at `path` only to read it, for a run that only reads
/// (-epub) where the record cannot be written (a read-only file or
/// folder): nothing is locked, made or upgraded; a record of an earlier
/// version, which would need writing, is Failed.
RecordOpening Record_open_to_read(Record& record, const std::string& path);

/// A record in memory only, for a run whose folder has no usable record
/// file; it behaves the same and is forgotten at the end.
void Record_open_in_memory(Record& record);

/// The entry of an article by its key, images left out.
std::optional<ArchiveEntry> Record_find(Record& record, const std::string& key);

/// The entry fetched from the address `url`, if any (a whole one first).
std::optional<ArchiveEntry> Record_find_by_url(Record& record, const std::string& url);

/// The key of the article whose file has this name key (see Name_key), if any.
std::optional<std::string> Record_name_owner(Record& record, const std::string& name_key);

/// Stores the entry (replacing one with its key) with its images and the
/// name key of its file, in one transaction. Returns empty, else why not.
std::string Record_put(Record& record, const ArchiveEntry& entry, const std::string& name_key);

/// Stores many entries in one transaction (an import or a rebuild); an
/// entry whose name is already taken is left out. Returns how many went in.
std::size_t Record_put_all(Record& record, const std::vector<std::pair<ArchiveEntry, std::string>>& entries);

/// Notes, in one transaction, the articles a walk listed that the record
/// does not hold yet, without a file and not whole, so that a later -u run
/// asks for each of them whatever stops this one. Returns empty, else why not.
std::string Record_put_listed(Record& record, const std::vector<ArchiveEntry>& listed);

/// Marks the article's file as not whole. Returns empty, else why not.
std::string Record_set_not_whole(Record& record, const std::string& key);

/// Notes that the platform answered the article with a removal notice at
/// `when_ms`, keeping the first such moment; an article the record does not
/// hold yet is added without a file. Returns empty, else why not.
std::string Record_set_removed(Record& record, const ArchiveEntry& article, std::int64_t when_ms);

/// The walk state of an account, if any walk of it was recorded.
std::optional<Walk> Record_walk(Record& record, const std::string& account);

/// Stores an account's walk state. Returns empty, else why not.
std::string Record_put_walk(Record& record, const Walk& walk);

/// The album of this id, if a walk of it was recorded.
std::optional<Album> Record_album(Record& record, const std::string& id);

/// Stores what a walk of an album found, in one transaction: the album and
/// its walk state, the articles it listed that the record does not hold yet
/// (as Record_put_listed) and their places in the album. An empty title
/// leaves the stored one. Returns empty, else why not.
std::string Record_put_album_walk(Record& record, const Album& album, const std::vector<ArchiveEntry>& listed,
                                  const std::vector<AlbumMember>& members);

/// Every album of the record, by title.
std::vector<Album> Record_albums(Record& record);

/// Calls `place` for every article's place in an album, by key, then album title.
void Record_each_album_place(Record& record, const std::function<void(const std::string& key, const AlbumPlace&)>& place);

/// Calls `row` for every entry of the album that is neither whole nor removed,
/// or whole (its file is for the caller to check), one at a time.
void Record_each_of_album(Record& record, const std::string& album_id,
                          const std::function<void(const ArchiveEntry&)>& row);

/// Calls `row` for every entry whose key starts with `prefix` that is
/// neither whole nor removed, or whole (its file is for the caller to
/// check), one at a time.
void Record_each_of_account(Record& record, const std::string& prefix,
                            const std::function<void(const ArchiveEntry&)>& row);

/// Calls `row` for every whole entry, newest first (then by file name),
/// one at a time, with the kinds of its stored media: the record is never
/// held in memory whole.
void Record_each_whole(Record& record, const std::function<void(const ArchiveEntry&)>& row);

/// Whether any article of the record plays a stored video or voice message.
bool Record_has_media(Record& record);

/// The number of whole entries.
std::int64_t Record_whole_count(Record& record);

/// Whether the record holds nothing worth keeping: no article with a file
/// and none the platform removed (articles only listed by a walk don't count).
bool Record_keeps_nothing(Record& record);

/// The text of one article as -find searches it.
struct SearchText {
  std::string key;     ///< the article's key
  std::string title;   ///< its title
  std::string text;    ///< the visible text of its page
  std::string folded;  ///< title and text case folded (see Search_fold), "\n" between them
  std::string saved_at;  ///< the article's saved_at when the text was taken from its page
};

/// Stores, in one transaction, the text of every whole article with a file
/// that has none stored from its latest save (see SearchText::saved_at): `make` gives it (from the page), or nothing
/// when its page cannot be read. `added` counts what went in. Returns
/// empty, else why not.
std::string Record_index_missing(Record& record,
                                 const std::function<std::optional<SearchText>(const ArchiveEntry&)>& make,
                                 std::size_t& added);

/// Makes the search tables anew, empty, whatever state they are in (the
/// rest of the record is untouched): for tables found damaged, whose text
/// is then stored again from the pages. Returns empty, else why not.
std::string Record_rebuild_search(Record& record);

/// Calls `hit` for every whole article whose stored title or text contains
/// `folded_query` (already case folded; taken literally), newest first (then
/// by file name), with its stored text. Returns empty, else why the record
/// could not be searched.
std::string Record_search(Record& record, std::string_view folded_query,
                          const std::function<void(const ArchiveEntry&, std::string_view text)>& hit);

/// The same search, giving `hit` what `excerpt` made of each match's text
/// instead of the text itself, so that no text is held longer than its
/// excerpt takes.
std::string Record_search(Record& record, std::string_view folded_query,
                          const std::function<std::string(std::string_view text)>& excerpt,
                          const std::function<void(const ArchiveEntry&, std::string_view excerpt)>& hit);

/// Closes the record, giving up its hold on the folder.
void Record_close(Record& record);

/// Whether a reason a write of the record failed with says the disk is full
/// (SQLite's SQLITE_FULL, or the system's words for it).
bool Record_says_full(std::string_view why);
