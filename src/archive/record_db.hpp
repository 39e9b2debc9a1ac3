// The record's database as its own files share it (record_open.cpp, the
// articles, the walks and albums, the search): the state behind Record,
// the statement wrapper and the helpers every write goes through. Nothing
// outside the record's files includes it, bar the record's tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "archive/record.hpp"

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

struct Record::State::Pending {
  const ArchiveEntry& entry;
  const std::string& name_key;
  std::string result;
  bool done = false;  // guarded by queue_mu
};

/// Whether the record is open.
bool Record_is_open(const Record& record);

/// Whether the record lists the article (by key) in the album.
bool Record_album_has(Record& record, const std::string& album_id, const std::string& key);

namespace record_db {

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

/// SQLite's reason for the last failure on `db`.
std::string error_of(sqlite3* db);

/// Runs statements without results; empty on success, else SQLite's reason.
std::string exec(sqlite3* db, const char* sql);

/// Runs the statement (one without results) with `texts` bound to ?1, ?2,
/// ... (a statement may leave a parameter unused); empty, else SQLite's reason.
inline std::string run_with_texts(Stmt&& q, sqlite3* db, std::initializer_list<std::string_view> texts) {
  if (!q) return error_of(db);
  int i = 0;
  for (const std::string_view t : texts) q.bind(++i, t);
  return q.step() == SQLITE_DONE ? std::string() : error_of(db);
}

/// One transaction around `body`, which returns empty or why it failed.
template <class Body>
std::string in_transaction(sqlite3* db, const Body& body) {
  if (std::string why = exec(db, "BEGIN IMMEDIATE"); !why.empty()) return why;
  std::string why = body();
  if (why.empty()) why = exec(db, "COMMIT");
  if (!why.empty()) exec(db, "ROLLBACK");
  return why;
}

/// The page cache a run keeps (256 KiB, SQLite's default is 2 MB): a run
/// touches a few pages per article, and a record of thousands of articles
/// would otherwise stay in memory whole, beside the pages being downloaded.
inline constexpr const char* kRunCacheSize = "PRAGMA cache_size = -256";

/// The tables of the search (version 2; record_open.cpp says what they hold).
extern const char* const kSearchSchema;

/// The columns of an article that entry_of reads, in its order.
inline constexpr const char* kColumns = "key, url, title, date_ms, file, comments, saved_at, whole, removed_ms";

/// The entry whose kColumns the statement's row starts with, images left out.
ArchiveEntry entry_of(const Stmt& q);

/// Adds the articles a walk listed that the record does not hold yet,
/// without a file and not whole; inside the caller's transaction.
std::string put_listed_locked(sqlite3* db, const std::vector<ArchiveEntry>& listed);

}  // namespace record_db
