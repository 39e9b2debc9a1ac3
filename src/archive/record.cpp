#include "archive/record.hpp"

#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/os.hpp"
#include "base/url.hpp"

struct Record::State {
  sqlite3* db = nullptr;
  std::mutex mu;
  /// Statements kept prepared for the writes every article makes, by their
  /// text; finalized when the record is closed.
  std::map<const char*, sqlite3_stmt*> statements;
  /// Entries waiting for the next commit (Record_put): the tasks that
  /// finish while one commit is being written go in together with the next.
  struct Pending;
  std::mutex queue_mu;
  std::condition_variable queue_cv;
  std::vector<Pending*> queue;  ///< guarded by queue_mu
  bool committing = false;      ///< a task is writing a commit; guarded by queue_mu
};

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

// Version 2 adds the articles' text for -find, stored when -find first
// looks after a page was saved (`saved_at`: which save of the page the text
// comes from). `folded` (title and text case
// folded) is what queries compare against: the trigram index answers
// substrings of three characters and more, and SQLite reads the rows through
// for shorter ones. The other columns are only stored. An article's row is
// found by its id in `search_keys`: a key column of the search table would be
// read only by reading every row whole.
constexpr const char* kSearchSchema = R"sql(
CREATE TABLE search_keys(
  id       INTEGER PRIMARY KEY,
  key      TEXT UNIQUE NOT NULL,
  saved_at TEXT NOT NULL DEFAULT ''
);
CREATE VIRTUAL TABLE search USING fts5(title UNINDEXED, text UNINDEXED, folded,
                                       tokenize='trigram case_sensitive 1');
)sql";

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

// A prepared statement that finalizes itself, or one of the record's kept
// statements, which it only resets.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  bool kept = false;
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  Stmt(Record& r, const char* sql) : kept(true) {
    sqlite3_stmt*& slot = r.state->statements[sql];
    if (!slot) sqlite3_prepare_v3(r.state->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
    s = slot;
  }
  ~Stmt() {
    if (!kept) {
      sqlite3_finalize(s);
    } else if (s) {
      sqlite3_reset(s);
      sqlite3_clear_bindings(s);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return s != nullptr; }
  Stmt& bind(int i, std::string_view text) {
    sqlite3_bind_text(s, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& bind_null(int i) {
    sqlite3_bind_null(s, i);
    return *this;
  }
  int step() { return sqlite3_step(s); }
  std::string text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(s, col))) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(s, col); }
};

std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "无法分配内存"; }

// Runs statements without results; empty on success, else SQLite's reason.
std::string exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string why = err ? err : error_of(db);
  sqlite3_free(err);
  return why;
}

// One transaction around `body`, which returns empty or why it failed.
template <class Body>
std::string in_transaction(sqlite3* db, const Body& body) {
  if (std::string why = exec(db, "BEGIN IMMEDIATE"); !why.empty()) return why;
  std::string why = body();
  if (why.empty()) why = exec(db, "COMMIT");
  if (!why.empty()) exec(db, "ROLLBACK");
  return why;
}

// The page cache a run keeps (256 KiB, SQLite's default is 2 MB): a run
// touches a few pages per article, and a record of thousands of articles
// would otherwise stay in memory whole, beside the pages being downloaded.
constexpr const char* kRunCacheSize = "PRAGMA cache_size = -256";

constexpr const char* kColumns = "key, url, title, date_ms, file, comments, saved_at, whole, removed_ms";

ArchiveEntry entry_of(const Stmt& q) {
  ArchiveEntry e;
  e.Key = q.text(0);
  e.Url = q.text(1);
  e.Title = q.text(2);
  e.Date = q.integer(3);
  e.File = q.text(4);
  e.Comments = int(q.integer(5));
  e.Saved_at = q.text(6);
  e.Whole = q.integer(7) != 0;
  e.Removed = q.integer(8);
  return e;
}

std::string put_locked(Record& r, const ArchiveEntry& e, const std::string& name_key) {
  sqlite3* const db = r.state->db;
  Stmt up(r,
          "INSERT INTO articles(key, url, title, date_ms, file, name_key, comments, saved_at, whole, removed_ms)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
          " ON CONFLICT(key) DO UPDATE SET url = ?2, title = ?3, date_ms = ?4, file = ?5, name_key = ?6,"
          " comments = ?7, saved_at = ?8, whole = ?9, removed_ms = ?10");
  if (!up) return error_of(db);
  up.bind(1, e.Key).bind(2, e.Url).bind(3, e.Title).bind(4, e.Date);
  if (e.File.empty()) up.bind_null(5).bind_null(6);
  else up.bind(5, e.File).bind(6, name_key);
  up.bind(7, std::int64_t(e.Comments)).bind(8, e.Saved_at).bind(9, std::int64_t(e.Whole ? 1 : 0)).bind(10, e.Removed);
  if (up.step() != SQLITE_DONE) return error_of(db);
  Stmt clear(r, "DELETE FROM images WHERE key = ?1");
  if (!clear) return error_of(db);
  clear.bind(1, e.Key);
  if (clear.step() != SQLITE_DONE) return error_of(db);
  for (const auto& image : e.Images) {
    Stmt add(r, "INSERT OR IGNORE INTO images(key, file) VALUES(?1, ?2)");
    if (!add) return error_of(db);
    add.bind(1, e.Key).bind(2, image);
    if (add.step() != SQLITE_DONE) return error_of(db);
  }
  Stmt unplay(r, "DELETE FROM article_media WHERE key = ?1");
  if (!unplay) return error_of(db);
  unplay.bind(1, e.Key);
  if (unplay.step() != SQLITE_DONE) return error_of(db);
  for (const Stored_medium& m : e.Media) {
    Stmt medium(r, "INSERT INTO media(file, kind, id) VALUES(?1, ?2, ?3)"
                   " ON CONFLICT(file) DO UPDATE SET id = ?3 WHERE id = ''");
    if (!medium) return error_of(db);
    medium.bind(1, m.File).bind(2, m.Kind).bind(3, m.Id);
    if (medium.step() != SQLITE_DONE) return error_of(db);
    Stmt play(r, "INSERT OR IGNORE INTO article_media(key, file) VALUES(?1, ?2)");
    if (!play) return error_of(db);
    play.bind(1, e.Key).bind(2, m.File);
    if (play.step() != SQLITE_DONE) return error_of(db);
  }
  return {};
}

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
std::string immutable_uri(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : Library_path(path)) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[u >> 4];
      uri += kHex[u & 15];
    }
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
  Stmt q(db, sql);
  if (!q) return error_of(db);
  q.bind(1, a).bind(2, b);
  return q.step() == SQLITE_DONE ? std::string() : error_of(db);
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
  if (v >= 1 && v < kRecordVersion) {
    // A record of an earlier version: version 1 gains the search tables
    // (its articles are indexed when -find first runs on it), 1 and 2 the
    // walks' positions, every earlier one the album tables, every one
    // before 5 the media tables, and every one before 6 its accounts and
    // keys in one spelling.
    const std::string why = in_transaction(db, [&] {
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
    if (!why.empty()) return {RecordOpen::Failed, why};
  }
  if (v >= 1) {
    // The tables a run depends on. The search table is left out: its index
    // is many times their size, and checking it would cost every run (and
    // every -find) a read of the whole file; a fault there shows when it is
    // searched.
    for (const char* table : {"articles", "images", "walks", "albums", "album_articles", "media", "article_media"}) {
      Stmt check(db, fmt::format("PRAGMA quick_check({})", table).c_str());
      if (!check || check.step() != SQLITE_ROW) return {RecordOpen::Corrupt, error_of(db)};
      if (check.text(0) != "ok") return {RecordOpen::Corrupt, check_report(check.text(0))};
    }
    return {created ? RecordOpen::Created : RecordOpen::Opened, {}};
  }
  // Version 0: a new file, or one that holds tables of nobody we know.
  Stmt tables(db, "SELECT count(*) FROM sqlite_schema");
  if (!tables || tables.step() != SQLITE_ROW) return {RecordOpen::Corrupt, error_of(db)};
  if (tables.integer(0) != 0) return {RecordOpen::Corrupt, "文件中的表不是存档记录的表"};
  const std::string why = in_transaction(db, [&] {
    if (std::string w = exec(db, kSchema); !w.empty()) return w;
    if (std::string w = exec(db, kSearchSchema); !w.empty()) return w;
    if (std::string w = exec(db, kWalkPositionSchema); !w.empty()) return w;
    if (std::string w = exec(db, kAlbumSchema); !w.empty()) return w;
    if (std::string w = exec(db, kMediaSchema); !w.empty()) return w;
    return exec(db, fmt::format("PRAGMA user_version = {}", kRecordVersion).c_str());
  });
  if (!why.empty()) return {RecordOpen::Failed, why};
  return {RecordOpen::Created, {}};
}

}  // namespace

struct Record::State::Pending {
  const ArchiveEntry& entry;
  const std::string& name_key;
  std::string result;
  bool done = false;  // guarded by queue_mu
};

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

namespace {
// The first entry the query (its one parameter bound to `value`) selects.
std::optional<ArchiveEntry> entry_where(Record& r, const char* condition, const std::string& value) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, fmt::format("SELECT {} FROM articles WHERE {}", kColumns, condition).c_str());
  if (!q) return std::nullopt;
  q.bind(1, value);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return entry_of(q);
}

// One entry in a savepoint of its own inside the caller's transaction: when
// it fails, what it changed is undone and the others stay.
std::string put_in_savepoint(Record& r, const ArchiveEntry& entry, const std::string& name_key) {
  exec(r.state->db, "SAVEPOINT one");
  std::string why = put_locked(r, entry, name_key);
  exec(r.state->db, why.empty() ? "RELEASE one" : "ROLLBACK TO one; RELEASE one;");
  return why;
}
}  // namespace

std::optional<ArchiveEntry> Record_find(Record& r, const std::string& key) {
  return entry_where(r, "key = ?1", key);
}

std::optional<ArchiveEntry> Record_find_by_url(Record& r, const std::string& url) {
  return entry_where(r, "url = ?1 ORDER BY whole DESC LIMIT 1", url);
}

std::optional<std::string> Record_name_owner(Record& r, const std::string& name_key) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, "SELECT key FROM articles WHERE name_key = ?1");
  if (!q) return std::nullopt;
  q.bind(1, name_key);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return q.text(0);
}

std::string Record_put(Record& r, const ArchiveEntry& entry, const std::string& name_key) {
  // Group commit: each commit waits for the disk, and the tasks that finish
  // meanwhile queue up; the next task to find no commit under way writes
  // all of them in one, each in a savepoint of its own, so that one entry
  // that fails leaves the others. Every caller returns only once its entry
  // is on disk, as with a commit of its own.
  Record::State::Pending me{entry, name_key, {}, false};
  std::unique_lock queue(r.state->queue_mu);
  r.state->queue.push_back(&me);
  while (!me.done) {
    if (r.state->committing) {
      r.state->queue_cv.wait(queue);
      continue;
    }
    r.state->committing = true;
    std::vector<Record::State::Pending*> batch;
    batch.swap(r.state->queue);
    queue.unlock();
    {
      std::lock_guard lock(r.state->mu);
      const std::string why = in_transaction(r.state->db, [&] {
        for (Record::State::Pending* p : batch) p->result = put_in_savepoint(r, p->entry, p->name_key);
        return std::string();
      });
      for (Record::State::Pending* p : batch)
        if (p->result.empty()) p->result = why;
    }
    queue.lock();
    for (Record::State::Pending* p : batch) p->done = true;
    r.state->committing = false;
    r.state->queue_cv.notify_all();
  }
  return me.result;
}

std::size_t Record_put_all(Record& r, const std::vector<std::pair<ArchiveEntry, std::string>>& entries) {
  std::lock_guard lock(r.state->mu);
  std::size_t n = 0;
  in_transaction(r.state->db, [&] {
    for (const auto& [entry, name_key] : entries) {
      if (!entry.File.empty()) {
        Stmt owner(r.state->db, "SELECT key FROM articles WHERE name_key = ?1");
        owner.bind(1, name_key);
        if (owner.step() == SQLITE_ROW && owner.text(0) != entry.Key) continue;
      }
      if (put_in_savepoint(r, entry, name_key).empty()) ++n;
    }
    return std::string();
  });
  return n;
}

std::string Record_put_listed(Record& r, const std::vector<ArchiveEntry>& listed) {
  std::lock_guard lock(r.state->mu);
  return in_transaction(r.state->db, [&] {
    Stmt q(r.state->db, "INSERT OR IGNORE INTO articles(key, url, title, date_ms) VALUES(?1, ?2, ?3, ?4)");
    if (!q) return error_of(r.state->db);
    for (const auto& e : listed) {
      q.bind(1, e.Key).bind(2, e.Url).bind(3, e.Title).bind(4, e.Date);
      if (q.step() != SQLITE_DONE) return error_of(r.state->db);
      sqlite3_reset(q.s);
    }
    return std::string();
  });
}

std::string Record_set_not_whole(Record& r, const std::string& key) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, "UPDATE articles SET whole = 0 WHERE key = ?1");
  if (!q) return error_of(r.state->db);
  q.bind(1, key);
  return q.step() == SQLITE_DONE ? std::string() : error_of(r.state->db);
}

std::string Record_set_removed(Record& r, const ArchiveEntry& a, std::int64_t when_ms) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db,
         "INSERT INTO articles(key, url, title, date_ms, removed_ms) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(key) DO UPDATE SET removed_ms = ?5 WHERE removed_ms = 0");
  if (!q) return error_of(r.state->db);
  q.bind(1, a.Key).bind(2, a.Url).bind(3, a.Title).bind(4, a.Date).bind(5, when_ms);
  return q.step() == SQLITE_DONE ? std::string() : error_of(r.state->db);
}

void Record_each_whole(Record& r, const std::function<void(const ArchiveEntry&)>& row) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, fmt::format("SELECT {}, (SELECT group_concat(DISTINCT m.kind) FROM article_media p"
                                  " JOIN media m ON m.file = p.file WHERE p.key = articles.key)"
                                  " FROM articles WHERE whole = 1 ORDER BY date_ms DESC, file",
                                  kColumns)
                          .c_str());
  if (!q) return;
  while (q.step() == SQLITE_ROW) {
    ArchiveEntry e = entry_of(q);
    const std::string kinds = q.text(9);
    for (std::string_view kind : {"video", "voice"})
      if (kinds.find(kind) != std::string::npos) e.Media.push_back({{}, std::string(kind), {}});
    row(e);
  }
}

bool Record_has_media(Record& r) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, "SELECT EXISTS(SELECT 1 FROM article_media p JOIN articles a ON a.key = p.key WHERE a.whole = 1)");
  return q && q.step() == SQLITE_ROW && q.integer(0) != 0;
}

std::int64_t Record_whole_count(Record& r) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, "SELECT count(*) FROM articles WHERE whole = 1");
  if (!q || q.step() != SQLITE_ROW) return 0;
  return q.integer(0);
}

bool Record_keeps_nothing(Record& r) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, "SELECT NOT EXISTS(SELECT 1 FROM articles WHERE file IS NOT NULL OR removed_ms != 0)");
  return q && q.step() == SQLITE_ROW && q.integer(0) != 0;
}

void Record_close(Record& r) {
  std::lock_guard lock(r.state->mu);
  close_db(r);
}

std::optional<Walk> Record_walk(Record& r, const std::string& account) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, "SELECT top_key, top_message, resume_at, complete FROM walks WHERE account = ?1");
  if (!q) return std::nullopt;
  q.bind(1, account);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return Walk{account, q.text(0), q.integer(1), q.integer(2), q.integer(3) != 0};
}

std::string Record_put_walk(Record& r, const Walk& w) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db,
         "INSERT INTO walks(account, top_key, resume_at, complete, top_message) VALUES(?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT(account) DO UPDATE SET top_key = ?2, resume_at = ?3, complete = ?4, top_message = ?5");
  if (!q) return error_of(r.state->db);
  q.bind(1, w.Account).bind(2, w.Top_key).bind(3, w.Resume_at).bind(4, std::int64_t(w.Complete ? 1 : 0));
  q.bind(5, w.Top_message);
  return q.step() == SQLITE_DONE ? std::string() : error_of(r.state->db);
}

std::optional<Album> Record_album(Record& r, const std::string& id) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db,
         "SELECT account, title, newest_first, complete, resume_msgid, resume_itemidx, resume_position, top_key"
         " FROM albums WHERE id = ?1");
  if (!q) return std::nullopt;
  q.bind(1, id);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return Album{id,           q.text(0),    q.text(1),         int(q.integer(2)), q.integer(3) != 0,
               q.text(4),    q.text(5),    q.integer(6),      q.text(7)};
}

bool Record_album_has(Record& r, const std::string& album_id, const std::string& key) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r, "SELECT 1 FROM album_articles WHERE album = ?1 AND key = ?2");
  if (!q) return false;
  q.bind(1, album_id).bind(2, key);
  return q.step() == SQLITE_ROW;
}

std::string Record_put_album_walk(Record& r, const Album& a, const std::vector<ArchiveEntry>& listed,
                                  const std::vector<AlbumMember>& members) {
  std::lock_guard lock(r.state->mu);
  return in_transaction(r.state->db, [&] {
    Stmt album(r.state->db,
               "INSERT INTO albums(id, account, title, newest_first, complete, resume_msgid, resume_itemidx,"
               " resume_position, top_key) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"
               " ON CONFLICT(id) DO UPDATE SET account = ?2, title = CASE WHEN ?3 = '' THEN title ELSE ?3 END,"
               " newest_first = ?4, complete = ?5, resume_msgid = ?6, resume_itemidx = ?7, resume_position = ?8,"
               " top_key = ?9");
    if (!album) return error_of(r.state->db);
    album.bind(1, a.Id).bind(2, a.Account).bind(3, a.Title).bind(4, std::int64_t(a.Newest_first));
    album.bind(5, std::int64_t(a.Complete ? 1 : 0)).bind(6, a.Resume_msgid).bind(7, a.Resume_itemidx);
    album.bind(8, a.Resume_position).bind(9, a.Top_key);
    if (album.step() != SQLITE_DONE) return error_of(r.state->db);
    Stmt article(r.state->db, "INSERT OR IGNORE INTO articles(key, url, title, date_ms) VALUES(?1, ?2, ?3, ?4)");
    if (!article) return error_of(r.state->db);
    for (const auto& e : listed) {
      article.bind(1, e.Key).bind(2, e.Url).bind(3, e.Title).bind(4, e.Date);
      if (article.step() != SQLITE_DONE) return error_of(r.state->db);
      sqlite3_reset(article.s);
    }
    Stmt member(r.state->db,
                "INSERT INTO album_articles(album, key, position) VALUES(?1, ?2, ?3)"
                " ON CONFLICT(album, key) DO UPDATE SET position = CASE WHEN ?3 = 0 THEN position ELSE ?3 END");
    if (!member) return error_of(r.state->db);
    for (const auto& m : members) {
      member.bind(1, a.Id).bind(2, m.Key).bind(3, m.Position);
      if (member.step() != SQLITE_DONE) return error_of(r.state->db);
      sqlite3_reset(member.s);
    }
    return std::string();
  });
}

std::vector<Album> Record_albums(Record& r) {
  std::lock_guard lock(r.state->mu);
  std::vector<Album> out;
  Stmt q(r.state->db, "SELECT id, account, title FROM albums ORDER BY title, id");
  if (!q) return out;
  while (q.step() == SQLITE_ROW) {
    Album a;
    a.Id = q.text(0);
    a.Account = q.text(1);
    a.Title = q.text(2);
    out.push_back(std::move(a));
  }
  return out;
}

void Record_each_album_place(Record& r,
                             const std::function<void(const std::string& key, const AlbumPlace&)>& place) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db,
         "SELECT m.key, m.album, a.title, m.position FROM album_articles m JOIN albums a ON a.id = m.album"
         " ORDER BY m.key, a.title, a.id");
  if (!q) return;
  while (q.step() == SQLITE_ROW) place(q.text(0), AlbumPlace{q.text(1), q.text(2), q.integer(3)});
}

void Record_each_of_album(Record& r, const std::string& album_id, const std::function<void(const ArchiveEntry&)>& row) {
  std::lock_guard lock(r.state->mu);
  Stmt q(r.state->db, fmt::format("SELECT {} FROM articles WHERE removed_ms = 0 AND key IN"
                           " (SELECT key FROM album_articles WHERE album = ?1) ORDER BY date_ms DESC, key",
                           kColumns)
                   .c_str());
  if (!q) return;
  q.bind(1, album_id);
  while (q.step() == SQLITE_ROW) row(entry_of(q));
}

void Record_each_of_account(Record& r, const std::string& prefix, const std::function<void(const ArchiveEntry&)>& row) {
  std::lock_guard lock(r.state->mu);
  // Keys of one account sort together: a range, not a scan.
  Stmt q(r.state->db, fmt::format("SELECT {} FROM articles WHERE key >= ?1 AND key < ?2 AND removed_ms = 0", kColumns).c_str());
  if (!q) return;
  std::string end = prefix;
  end.back() = char(end.back() + 1);
  q.bind(1, prefix).bind(2, end);
  while (q.step() == SQLITE_ROW) row(entry_of(q));
}

namespace {

std::string index_locked(sqlite3* db, const SearchText& t) {
  Stmt key(db, "INSERT INTO search_keys(key, saved_at) VALUES(?1, ?2)"
               " ON CONFLICT(key) DO UPDATE SET saved_at = excluded.saved_at RETURNING id");
  if (!key) return error_of(db);
  key.bind(1, t.key).bind(2, t.saved_at);
  if (key.step() != SQLITE_ROW) return error_of(db);
  const std::int64_t id = key.integer(0);
  if (key.step() != SQLITE_DONE) return error_of(db);
  Stmt clear(db, "DELETE FROM search WHERE rowid = ?1");
  if (!clear) return error_of(db);
  clear.bind(1, id);
  if (clear.step() != SQLITE_DONE) return error_of(db);
  Stmt add(db, "INSERT INTO search(rowid, title, text, folded) VALUES(?1, ?2, ?3, ?4)");
  if (!add) return error_of(db);
  add.bind(1, id).bind(2, t.title).bind(3, t.text).bind(4, t.folded);
  return add.step() == SQLITE_DONE ? std::string() : error_of(db);
}

// The query as a GLOB pattern that matches it anywhere and takes its own
// *, ? and [ literally.
std::string substring_glob(std::string_view q) {
  std::string out = "*";
  for (char c : q) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out + "*";
}

// Whether the trigram index may answer the pattern of `q`. SQLite 3.40's
// index tells a run of literal characters too short for a trigram by its
// bytes, not its characters: a run of one or two Chinese characters would
// find nothing. Such queries read the rows through instead.
bool index_answers(std::string_view q) {
  std::size_t bytes = 0, chars = 0;
  for (std::size_t i = 0; i <= q.size(); ++i) {
    const bool run_ends = i == q.size() || q[i] == '*' || q[i] == '?' || q[i] == '[';
    if (run_ends) {
      if (bytes >= 3 && chars < 3) return false;
      bytes = chars = 0;
      continue;
    }
    ++bytes;
    if ((static_cast<unsigned char>(q[i]) & 0xC0) != 0x80) ++chars;
  }
  return true;
}

}  // namespace

std::string Record_index_missing(Record& r, const std::function<std::optional<SearchText>(const ArchiveEntry&)>& make,
                                 std::size_t& added) {
  std::lock_guard lock(r.state->mu);
  added = 0;
  // Every article's text in one transaction: the index grows many times
  // over, and with SQLite's small default cache its pages would be read
  // back from the file again and again.
  exec(r.state->db, "PRAGMA cache_size = -131072");
  const std::string why = in_transaction(r.state->db, [&] {
    // Not indexed yet, or indexed from an earlier save of the page.
    Stmt q(r.state->db, fmt::format("SELECT {} FROM articles WHERE whole = 1 AND file IS NOT NULL"
                             " AND NOT EXISTS (SELECT 1 FROM search_keys k"
                             " WHERE k.key = articles.key AND k.saved_at = articles.saved_at)",
                             kColumns)
                     .c_str());
    if (!q) return error_of(r.state->db);
    std::vector<ArchiveEntry> missing;
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) missing.push_back(entry_of(q));
    if (rc != SQLITE_DONE) return error_of(r.state->db);
    for (const auto& e : missing) {
      std::optional<SearchText> t = make(e);
      if (!t) continue;
      t->saved_at = e.Saved_at;
      if (std::string why = index_locked(r.state->db, *t); !why.empty()) return why;
      ++added;
    }
    return std::string();
  });
  exec(r.state->db, kRunCacheSize);
  return why;
}

std::string Record_rebuild_search(Record& r) {
  std::lock_guard lock(r.state->mu);
  const std::string why = in_transaction(r.state->db, [&] {
    if (std::string w = exec(r.state->db, "DROP TABLE IF EXISTS search; DROP TABLE IF EXISTS search_keys;"); !w.empty())
      return w;
    return exec(r.state->db, kSearchSchema);
  });
  if (why.empty()) return {};
  // SQLite cannot drop what it cannot read (a table of the search gone, a
  // page of it unreadable): their entries leave the schema instead, and the
  // copy that VACUUM makes leaves their pages behind.
  const std::string forced = in_transaction(r.state->db, [&] {
    if (std::string w = exec(r.state->db, "PRAGMA writable_schema = ON;"
                                   " DELETE FROM sqlite_schema WHERE tbl_name = 'search' OR tbl_name GLOB 'search_*';"
                                   " PRAGMA writable_schema = RESET;");
        !w.empty())
      return w;
    return exec(r.state->db, kSearchSchema);
  });
  if (!forced.empty()) return fmt::format("{}；{}", why, forced);
  exec(r.state->db, "VACUUM");
  return {};
}

std::string Record_search(Record& r, std::string_view folded_query,
                          const std::function<std::string(std::string_view text)>& excerpt,
                          const std::function<void(const ArchiveEntry&, std::string_view excerpt)>& hit) {
  std::lock_guard lock(r.state->mu);
  // The file is read through a mapping while searching: the stored text is
  // many times the rest, and reading it a page per call costs more than
  // comparing it.
  exec(r.state->db, "PRAGMA mmap_size = 4294967296");
  // First the matching rows, in the order they are stored, each text read
  // once and kept only as its excerpt; then the articles newest first. A
  // single query sorting the rows with their text would sort (and spill to
  // disk) the whole text of every match.
  std::unordered_map<std::int64_t, std::string> found;
  {
    // "+" keeps the pattern from the index: SQLite compares every row itself.
    Stmt q(r.state->db, fmt::format("SELECT rowid, text FROM search WHERE {}folded GLOB ?1",
                             index_answers(folded_query) ? "" : "+")
                     .c_str());
    if (!q) return error_of(r.state->db);
    q.bind(1, substring_glob(folded_query));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 1));
      found.emplace(q.integer(0), excerpt(p ? std::string_view(p, std::size_t(sqlite3_column_bytes(q.s, 1)))
                                            : std::string_view()));
    }
    if (rc != SQLITE_DONE) return error_of(r.state->db);
  }
  if (found.empty()) return {};
  Stmt q(r.state->db, "SELECT a.key, a.url, a.title, a.date_ms, a.file, a.comments, a.saved_at, a.whole, a.removed_ms, k.id"
               " FROM articles a CROSS JOIN search_keys k ON k.key = a.key"
               " WHERE a.whole = 1 AND a.file IS NOT NULL ORDER BY a.date_ms DESC, a.file");
  if (!q) return error_of(r.state->db);
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) {
    const auto it = found.find(q.integer(9));
    if (it != found.end()) hit(entry_of(q), it->second);
  }
  return rc == SQLITE_DONE ? std::string() : error_of(r.state->db);
}

std::string Record_search(Record& r, std::string_view folded_query,
                          const std::function<void(const ArchiveEntry&, std::string_view text)>& hit) {
  return Record_search(
      r, folded_query, [](std::string_view text) { return std::string(text); }, hit);
}

bool Record_says_full(std::string_view why) {
  return why.find(sqlite3_errstr(SQLITE_FULL)) != std::string_view::npos || Says_disk_full(why);
}
