// The record opened: the file's header judged before SQLite reads it, the
// tables made or brought to this version (with the migrations of every
// earlier one), held for this run, and closed.
#include "archive/record.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "archive/record_db.hpp"
#include "base/os.hpp"
#include "base/url.hpp"

using namespace record_db;
namespace {

// Version 1 of the tables. `name_key` is the file name as the names rule
// compares it (case folded): unique, so two articles never share a file.
constexpr const char* kSchema = R"sql(
CREATE TABLE articles(
  key        TEXT PRIMARY KEY NOT NULL,
  url        TEXT NOT NULL,
  title      TEXT NOT NULL DEFAULT '',
  date_ms    INTEGER NOT NULL DEFAULT 0,
  file       TEXT,
  name_key   TEXT UNIQUE,
  comments   INTEGER NOT NULL DEFAULT 0,
  saved_at   TEXT NOT NULL DEFAULT '',
  whole      INTEGER NOT NULL DEFAULT 0,
  removed_ms INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX articles_by_date ON articles(date_ms DESC, file);
CREATE TABLE images(
  key  TEXT NOT NULL REFERENCES articles(key) ON DELETE CASCADE,
  file TEXT NOT NULL,
  PRIMARY KEY(key, file)
) WITHOUT ROWID;
CREATE TABLE walks(
  account   TEXT PRIMARY KEY NOT NULL,
  top_key   TEXT NOT NULL DEFAULT '',
  resume_at INTEGER NOT NULL DEFAULT -1,
  complete  INTEGER NOT NULL DEFAULT 0
);
)sql";

}  // namespace

// Version 2 adds the articles' text for -find, stored when -find first
// looks after a page was saved (`saved_at`: which save of the page the text
// comes from). `folded` (title and text case
// folded) is what queries compare against: the trigram index answers
// substrings of three characters and more, and SQLite reads the rows through
// for shorter ones. The other columns are only stored. An article's row is
// found by its id in `search_keys`: a key column of the search table would be
// read only by reading every row whole.
const char* const record_db::kSearchSchema = R"sql(
CREATE TABLE search_keys(
  id       INTEGER PRIMARY KEY,
  key      TEXT UNIQUE NOT NULL,
  saved_at TEXT NOT NULL DEFAULT ''
);
CREATE VIRTUAL TABLE search USING fts5(title UNINDEXED, text UNINDEXED, folded,
                                       tokenize='trigram case_sensitive 1');
)sql";

namespace {

// Version 3 keeps, beside a walk's newest article, the position of its
// message in the list as that walk saw it: the messages above it need not
// be articles the walk kept (a text message, a withdrawn one, one left out
// by -o), and the resume point is moved by how far that article has moved
// since, not by where it stands now.
constexpr const char* kWalkPositionSchema = R"sql(
ALTER TABLE walks ADD COLUMN top_message INTEGER NOT NULL DEFAULT 0;
)sql";

// Version 4 keeps the albums (合集) met: each album with how far its walks
// have come, and the place of each of its articles in it. An article's
// albums are looked up by its key for the catalog.
constexpr const char* kAlbumSchema = R"sql(
CREATE TABLE IF NOT EXISTS albums(
  id              TEXT PRIMARY KEY NOT NULL,
  account         TEXT NOT NULL DEFAULT '',
  title           TEXT NOT NULL DEFAULT '',
  newest_first    INTEGER NOT NULL DEFAULT -1,
  complete        INTEGER NOT NULL DEFAULT 0,
  resume_msgid    TEXT NOT NULL DEFAULT '',
  resume_itemidx  TEXT NOT NULL DEFAULT '',
  resume_position INTEGER NOT NULL DEFAULT 0,
  top_key         TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS album_articles(
  album    TEXT NOT NULL REFERENCES albums(id) ON DELETE CASCADE,
  key      TEXT NOT NULL,
  position INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(album, key)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS album_articles_by_key ON album_articles(key);
)sql";

// Version 5 keeps the videos and voice messages stored under -media (each
// file once, however many articles play it) and which articles play them.
constexpr const char* kMediaSchema = R"sql(
CREATE TABLE IF NOT EXISTS media(
  file TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL,
  id   TEXT NOT NULL DEFAULT ''
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS article_media(
  key  TEXT NOT NULL REFERENCES articles(key) ON DELETE CASCADE,
  file TEXT NOT NULL REFERENCES media(file),
  PRIMARY KEY(key, file)
) WITHOUT ROWID;
)sql";

// Version 6 keeps accounts and article keys in one spelling, the one
// Link_account() and Article_key() give: earlier versions kept a link's
// __biz as written, so a link that wrote it percent-encoded ("%3D%3D") made
// its walk (and album) rows, and keys of articles saved from it, another
// account's. canonical_spellings() brings such rows to that spelling.
// Closes the record's database, its kept statements first.
void close_db(Record& r) {
  for (auto& [sql, stmt] : r.state->statements) sqlite3_finalize(stmt);
  r.state->statements.clear();
  if (r.state->db) sqlite3_close_v2(r.state->db);
  r.state->db = nullptr;
}

// The version of the record's tables; -1 when it cannot be read.
std::int64_t tables_version(sqlite3* db) {
  Stmt version(db, "PRAGMA user_version");
  if (!version || version.step() != SQLITE_ROW) return -1;
  return version.integer(0);
}

RecordOpening newer_version(std::int64_t v) {
  return {RecordOpen::Failed,
          fmt::format("它由更新版本的 Brenvale 写成（记录版本 {}，本程序只认识到版本 {}），请用更新版本的 Brenvale 运行",
                      v, kRecordVersion)};
}

// The file's header (its first 100 bytes) judged as SQLite judges it
// before it reads a page: `sqlite` false when the file does not begin as an
// SQLite database does (SQLite then says what it is); else `damage` says
// what makes the header unreadable (empty when it is sound), and `version`
// is the record version it gives (user_version, big-endian at byte 60).
struct HeaderVerdict {
  bool sqlite = false;
  std::string damage;
  std::int64_t version = 0;
};

HeaderVerdict judge_header(const std::string& path) {
  constexpr std::string_view magic("SQLite format 3\0", 16);
  HeaderVerdict h;
  std::string head;
  if (!Read_file_start(path, head, 100).empty() || head.compare(0, magic.size(), magic) != 0) return h;
  h.sqlite = true;
  if (head.size() < 100) {
    h.damage = "文件头不完整";
    return h;
  }
  const auto byte = [&](std::size_t i) { return std::uint32_t(static_cast<unsigned char>(head[i])); };
  const auto number = [&](std::size_t i) { return byte(i) << 24 | byte(i + 1) << 16 | byte(i + 2) << 8 | byte(i + 3); };
  const std::uint32_t written = byte(16) << 8 | byte(17), page = written == 1 ? 65536 : written;
  std::string wrong;
  if (page < 512 || (page & (page - 1)) != 0)
    wrong = fmt::format("页大小 {}", written);
  else if (byte(18) < 1 || byte(18) > 2 || byte(19) < 1 || byte(19) > 2)
    wrong = fmt::format("文件格式版本 {}/{}", byte(18), byte(19));
  else if (page - byte(20) < 480)
    wrong = fmt::format("每页保留 {} 字节", byte(20));
  else if (byte(21) != 64 || byte(22) != 32 || byte(23) != 32)
    wrong = fmt::format("载荷比例 {}/{}/{}", byte(21), byte(22), byte(23));
  else if (number(44) > 4)
    wrong = fmt::format("表结构格式 {}", number(44));
  else if (number(56) > 3)
    wrong = fmt::format("文本编码 {}", number(56));
  if (!wrong.empty()) h.damage = fmt::format("文件头中的{} 不成立", wrong);
  const std::int64_t v = number(60);
  h.version = v > 0x7fffffff ? v - 0x100000000 : v;
  return h;
}

// What PRAGMA quick_check found, in one line for the user: its first
// problem, and how many more there are.
std::string check_report(std::string_view found) {
  constexpr std::string_view kHead = "*** in database main ***\n";
  if (found.substr(0, kHead.size()) == kHead) found.remove_prefix(kHead.size());
  const std::size_t end = found.find('\n');
  if (end == std::string_view::npos) return std::string(found);
  std::size_t more = 0;
  for (std::size_t at = end; at != std::string_view::npos; at = found.find('\n', at + 1))
    if (at + 1 < found.size()) ++more;
  return fmt::format("{}（另有 {} 处问题）", found.substr(0, end), more);
}

// The address SQLite opens `path` by as a file nobody changes meanwhile
// (its "immutable" reading: no lock taken, no file made beside it).
// Each part of the path between its slashes is escaped as a query value is
// (SQLite reads the escapes back), the slashes kept.
std::string immutable_uri(const std::string& path) {
  const std::string library = Library_path(path);
  std::string uri = "file:";
  for (std::size_t at = 0;;) {
    const std::size_t slash = library.find('/', at);
    uri += Query_escaped(std::string_view(library).substr(at, slash - at));
    if (slash == std::string::npos) break;
    uri += '/';
    at = slash + 1;
  }
  return uri + "?immutable=1";
}

// The database at `path` read without a lock and without a file made beside
// it (SQLite's "immutable" reading; a WAL beside it is left unread) and
// checked through (PRAGMA quick_check): empty when it reads as sound, else
// what is wrong.
std::string quick_check_untouched(const std::string& path) {
  const std::string uri = immutable_uri(path);
  sqlite3* db = nullptr;
  std::string why;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, Sqlite_file_layer()) != SQLITE_OK) {
    why = error_of(db);
  } else {
    Stmt check(db, "PRAGMA quick_check");
    if (!check || check.step() != SQLITE_ROW) why = error_of(db);
    else if (check.text(0) != "ok") why = check_report(check.text(0));
  }
  sqlite3_close_v2(db);
  return why;
}

// What an article's row holds worth keeping, for choosing between two rows
// of one article: a whole file, a file, a removal noted, a listing only.
std::int64_t worth_of(sqlite3* db, const std::string& key) {
  Stmt q(db, "SELECT CASE WHEN file IS NOT NULL AND whole = 1 THEN 3 WHEN file IS NOT NULL THEN 2"
             " WHEN removed_ms != 0 THEN 1 ELSE 0 END FROM articles WHERE key = ?1");
  if (!q) return -1;
  q.bind(1, key);
  return q.step() == SQLITE_ROW ? q.integer(0) : -1;
}

// Runs one statement with texts bound to ?1 and ?2 (either may be left
// unused); empty, else SQLite's reason.
std::string run2(sqlite3* db, const char* sql, const std::string& a, const std::string& b) {
  return run_with_texts(Stmt(db, sql), db, {a, b});
}

// The rows of one column that hold a percent escape, with the column's
// spelling as `canonical` gives it, where that differs.
template <class Canonical>
std::vector<std::pair<std::string, std::string>> respelled(sqlite3* db, const char* sql, const Canonical& canonical) {
  std::vector<std::pair<std::string, std::string>> out;
  Stmt q(db, sql);
  if (!q) return out;
  while (q.step() == SQLITE_ROW) {
    std::string was = q.text(0), now = canonical(was);
    if (now != was) out.emplace_back(std::move(was), std::move(now));
  }
  return out;
}

// Brings rows written under another spelling of an account or an article
// key to the one spelling (version 6); inside the caller's transaction.
// Two rows of one article become one: the one that holds more (a whole
// file before a file before a removal before a listing), the record's
// current spelling when they hold alike.
std::string canonical_spellings(sqlite3* db) {
  // A key changes in articles and in the tables that refer to it, one
  // statement after the other: the references are checked at the commit.
  if (std::string w = exec(db, "PRAGMA defer_foreign_keys = ON"); !w.empty()) return w;
  const auto key_of = [](const std::string& k) { return Canonical_key(k); };
  const auto account_of = [](const std::string& a) { return Percent_decoded(a); };
  for (const auto& [was, now] : respelled(db, "SELECT key FROM articles WHERE instr(key, '%') > 0", key_of)) {
    const std::int64_t theirs = worth_of(db, now);
    if (theirs >= 0 && theirs >= worth_of(db, was)) {
      // The row under the one spelling stays; the other goes with its images.
      if (std::string w = run2(db, "DELETE FROM articles WHERE key = ?1", was, now); !w.empty()) return w;
    } else {
      if (theirs >= 0)
        if (std::string w = run2(db, "DELETE FROM articles WHERE key = ?2", was, now); !w.empty()) return w;
      for (const char* sql : {"UPDATE articles SET key = ?2 WHERE key = ?1", "UPDATE images SET key = ?2 WHERE key = ?1",
                              "UPDATE article_media SET key = ?2 WHERE key = ?1",
                              "UPDATE OR IGNORE search_keys SET key = ?2 WHERE key = ?1"})
        if (std::string w = run2(db, sql, was, now); !w.empty()) return w;
    }
    // Its stored text under the old spelling is nobody's now; -find stores it again.
    if (std::string w = run2(db, "DELETE FROM search_keys WHERE key = ?1", was, now); !w.empty()) return w;
  }
  for (const auto& [was, now] :
       respelled(db, "SELECT DISTINCT key FROM album_articles WHERE instr(key, '%') > 0", key_of)) {
    if (std::string w = run2(db, "UPDATE OR IGNORE album_articles SET key = ?2 WHERE key = ?1", was, now); !w.empty())
      return w;
    if (std::string w = run2(db, "DELETE FROM album_articles WHERE key = ?1", was, now); !w.empty())
      return w;
  }
  for (const auto& [was, now] : respelled(db, "SELECT top_key FROM walks WHERE instr(top_key, '%') > 0", key_of))
    if (std::string w = run2(db, "UPDATE walks SET top_key = ?2 WHERE top_key = ?1", was, now); !w.empty()) return w;
  for (const auto& [was, now] : respelled(db, "SELECT top_key FROM albums WHERE instr(top_key, '%') > 0", key_of))
    if (std::string w = run2(db, "UPDATE albums SET top_key = ?2 WHERE top_key = ?1", was, now); !w.empty()) return w;
  for (const auto& [was, now] : respelled(db, "SELECT account FROM albums WHERE instr(account, '%') > 0", account_of))
    if (std::string w = run2(db, "UPDATE albums SET account = ?2 WHERE account = ?1", was, now); !w.empty()) return w;
  for (const auto& [was, now] : respelled(db, "SELECT account FROM walks WHERE instr(account, '%') > 0", account_of)) {
    // Two walks of one account: the one that reached the end of the history
    // is kept, else the one under the one spelling; either way -u fetches
    // every article the record lacks whole.
    Stmt complete(db, "SELECT (SELECT complete FROM walks WHERE account = ?1), (SELECT complete FROM walks WHERE account = ?2)");
    if (!complete) return error_of(db);
    complete.bind(1, was).bind(2, now);
    if (complete.step() != SQLITE_ROW) return error_of(db);
    const bool both = sqlite3_column_type(complete.s, 1) != SQLITE_NULL;
    const bool theirs = both && (complete.integer(1) != 0 || complete.integer(0) == 0);
    if (both && !theirs)
      if (std::string w = run2(db, "DELETE FROM walks WHERE account = ?2", was, now); !w.empty()) return w;
    if (std::string w = run2(db, theirs ? "DELETE FROM walks WHERE account = ?1"
                                        : "UPDATE walks SET account = ?2 WHERE account = ?1",
                             was, now);
        !w.empty())
      return w;
  }
  return {};
}

// Brings the tables of a record of an earlier version `v` to this one, in
// one transaction: version 1 gains the search tables (its articles are
// indexed when -find first runs on it), 1 and 2 the walks' positions, every
// earlier one the album tables, every one before 5 the media tables, and
// every one before 6 its accounts and keys in one spelling. Empty, else why not.
std::string upgrade_tables(sqlite3* db, std::int64_t v) {
  return in_transaction(db, [&] {
    if (v < 2)
      if (std::string w = exec(db, kSearchSchema); !w.empty()) return w;
    Stmt has(db, "SELECT count(*) FROM pragma_table_info('walks') WHERE name = 'top_message'");
    if (!has || has.step() != SQLITE_ROW) return error_of(db);
    if (has.integer(0) == 0)
      if (std::string w = exec(db, kWalkPositionSchema); !w.empty()) return w;
    if (v < 4)
      if (std::string w = exec(db, kAlbumSchema); !w.empty()) return w;
    if (v < 5)
      if (std::string w = exec(db, kMediaSchema); !w.empty()) return w;
    if (v < 6)
      if (std::string w = canonical_spellings(db); !w.empty()) return w;
    return exec(db, fmt::format("PRAGMA user_version = {}", kRecordVersion).c_str());
  });
}

// Checks the tables a run depends on; empty when they read as sound, else
// what is wrong. The search table is left out: its index is many times
// their size, and checking it would cost every run (and every -find) a read
// of the whole file; a fault there shows when it is searched.
std::string check_tables(sqlite3* db) {
  for (const char* table : {"articles", "images", "walks", "albums", "album_articles", "media", "article_media"}) {
    Stmt check(db, fmt::format("PRAGMA quick_check({})", table).c_str());
    if (!check || check.step() != SQLITE_ROW) return error_of(db);
    if (check.text(0) != "ok") return check_report(check.text(0));
  }
  return {};
}

// Makes the tables of this version in a file that holds none, in one
// transaction. Empty, else why not.
std::string create_tables(sqlite3* db) {
  return in_transaction(db, [&] {
    if (std::string w = exec(db, kSchema); !w.empty()) return w;
    if (std::string w = exec(db, kSearchSchema); !w.empty()) return w;
    if (std::string w = exec(db, kWalkPositionSchema); !w.empty()) return w;
    if (std::string w = exec(db, kAlbumSchema); !w.empty()) return w;
    if (std::string w = exec(db, kMediaSchema); !w.empty()) return w;
    return exec(db, fmt::format("PRAGMA user_version = {}", kRecordVersion).c_str());
  });
}

// Makes the tables of a new record, or checks those of an existing one and
// brings them to this version.
RecordOpening prepare_tables(sqlite3* db, bool created) {
  const std::int64_t v = tables_version(db);
  if (v < 0) return {RecordOpen::Corrupt, error_of(db)};
  if (v > kRecordVersion) {
    // Newer only if it is sound: a damaged file may give any number there.
    Stmt check(db, "PRAGMA quick_check");
    if (!check || check.step() != SQLITE_ROW) return {RecordOpen::Corrupt, error_of(db)};
    if (check.text(0) != "ok") return {RecordOpen::Corrupt, check_report(check.text(0))};
    return newer_version(v);
  }
  if (v >= 1 && v < kRecordVersion)
    if (std::string why = upgrade_tables(db, v); !why.empty()) return {RecordOpen::Failed, why};
  if (v >= 1) {
    if (std::string why = check_tables(db); !why.empty()) return {RecordOpen::Corrupt, why};
    return {created ? RecordOpen::Created : RecordOpen::Opened, {}};
  }
  // Version 0: a new file, or one that holds tables of nobody we know.
  Stmt tables(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables || tables.step() != SQLITE_ROW) return {RecordOpen::Corrupt, error_of(db)};
  if (tables.integer(0) != 0) return {RecordOpen::Corrupt, "文件中的表不是存档记录的表"};
  if (std::string why = create_tables(db); !why.empty()) return {RecordOpen::Failed, why};
  return {RecordOpen::Created, {}};
}

}  // namespace

Record::Record() : state(std::make_unique<State>()) {}

Record::~Record() { close_db(*this); }

bool Record_is_open(const Record& r) { return r.state->db != nullptr; }

RecordOpening Record_open(Record& r, const std::string& path, bool create) {
  const bool existed = File_exists(path);
  bool in_doubt = false;
  r.path = path;
  r.persistent = true;
  if (existed) {
    // A record that cannot be written, or that a newer version wrote, is
    // refused before SQLite touches it (its first read of a WAL record
    // already makes files beside it).
    if (std::string why = Check_writable(path); !why.empty())
      return {RecordOpen::Failed, fmt::format("无法写入（{}）", why)};
    // What the header shows to be damaged is moved aside untouched; a
    // record that says a newer version wrote it is left untouched once it
    // reads as sound. One that does not may be damaged, or being written by
    // that version right now: it is judged below, under the lock.
    const HeaderVerdict header = judge_header(path);
    if (!header.damage.empty()) return {RecordOpen::Corrupt, header.damage};
    if (header.sqlite && header.version > kRecordVersion) {
      if (quick_check_untouched(path).empty()) return newer_version(header.version);
      in_doubt = true;
    }
  }
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(Library_path(path).c_str(), &r.state->db, flags, Sqlite_file_layer()) != SQLITE_OK) {
    RecordOpening o{RecordOpen::Failed, error_of(r.state->db)};
    sqlite3_close_v2(r.state->db);
    r.state->db = nullptr;
    return o;
  }
  sqlite3_extended_result_codes(r.state->db, 1);
  // A record held by another run is refused after a moment: long enough
  // for a run that has just ended to let go of it (the system may take a
  // little while), far too short to wait for a run that goes on.
  sqlite3_busy_timeout(r.state->db, 1000);
  // This process alone, from the first write until it ends: the lock is
  // taken here and kept, so a second run cannot interleave its changes.
  // Every commit reaches the disk before it returns (WAL, synchronous FULL).
  auto fail = [&](int rc, std::string why) {
    RecordOpening o;
    const int primary = rc & 0xff;
    o.status = primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? RecordOpen::Busy
               : primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? RecordOpen::Corrupt
                                                                        : RecordOpen::Failed;
    o.problem = std::move(why);
    sqlite3_close_v2(r.state->db);
    r.state->db = nullptr;
    return o;
  };
  exec(r.state->db, "PRAGMA locking_mode = EXCLUSIVE");
  // A record in doubt is not changed before it is known to be ours.
  if (!in_doubt)
    if (std::string why = exec(r.state->db, "PRAGMA journal_mode = WAL"); !why.empty())
      return fail(sqlite3_extended_errcode(r.state->db), why);
  if (std::string why = exec(r.state->db, "BEGIN EXCLUSIVE; COMMIT;"); !why.empty())
    return fail(sqlite3_extended_errcode(r.state->db), why);
  exec(r.state->db, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON;");
  exec(r.state->db, kRunCacheSize);
  sqlite3_busy_timeout(r.state->db, 0);  // held from here on: nothing to wait for
  RecordOpening o = prepare_tables(r.state->db, !existed);
  if (o.status != RecordOpen::Opened && o.status != RecordOpen::Created) {
    sqlite3_close_v2(r.state->db);
    r.state->db = nullptr;
  }
  return o;
}

RecordOpening Record_open_to_read(Record& r, const std::string& path) {
  r.path = path;
  r.persistent = true;
  // Judged as a download judges it, short of moving anything aside.
  const HeaderVerdict header = judge_header(path);
  if (!header.damage.empty()) return {RecordOpen::Corrupt, header.damage};
  if (header.sqlite && header.version > kRecordVersion) {
    if (std::string why = quick_check_untouched(path); !why.empty()) return {RecordOpen::Corrupt, why};
    return newer_version(header.version);
  }
  RecordOpening o;
  // First as SQLite reads any record; then, where it cannot make the files
  // beside a WAL record that its readers share (a folder that cannot be
  // written), as a file that nobody changes meanwhile: nobody can write
  // there.
  for (const bool immutable : {false, true}) {
    const std::string name = immutable ? immutable_uri(path) : Library_path(path);
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX | (immutable ? SQLITE_OPEN_URI : 0);
    int rc = sqlite3_open_v2(name.c_str(), &r.state->db, flags, Sqlite_file_layer());
    std::int64_t v = -1;
    if (rc == SQLITE_OK) {
      sqlite3_extended_result_codes(r.state->db, 1);
      sqlite3_busy_timeout(r.state->db, 1000);
      v = tables_version(r.state->db);
      rc = sqlite3_extended_errcode(r.state->db);
    }
    if (v == kRecordVersion) return {RecordOpen::Opened, {}};
    const int primary = rc & 0xff;
    o = v >= 1    ? RecordOpening{RecordOpen::Failed,
                                  fmt::format("它是较早版本的存档记录（版本 {}），要写入才能升级，而它无法写入", v)}
        : v == 0  ? RecordOpening{RecordOpen::Corrupt, "文件中的表不是存档记录的表"}
        : primary == SQLITE_BUSY || primary == SQLITE_LOCKED     ? RecordOpening{RecordOpen::Busy, error_of(r.state->db)}
        : primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? RecordOpening{RecordOpen::Corrupt, error_of(r.state->db)}
                                                                 : RecordOpening{RecordOpen::Failed, error_of(r.state->db)};
    sqlite3_close_v2(r.state->db);
    r.state->db = nullptr;
    if (v >= 0 || primary != SQLITE_CANTOPEN) break;
  }
  return o;
}

void Record_open_in_memory(Record& r) {
  r.path.clear();
  r.persistent = false;
  sqlite3_open_v2(":memory:", &r.state->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  exec(r.state->db, kSchema);
  exec(r.state->db, kSearchSchema);
  exec(r.state->db, kWalkPositionSchema);
  exec(r.state->db, kAlbumSchema);
  exec(r.state->db, kMediaSchema);
}

void Record_close(Record& r) {
  std::lock_guard lock(r.state->mu);
  close_db(r);
}
bool Record_says_full(std::string_view why) {
  return why.find(sqlite3_errstr(SQLITE_FULL)) != std::string_view::npos || Says_disk_full(why);
}
