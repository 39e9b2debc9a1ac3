// The helpers every statement of the record's files goes through.
#include "archive/record_db.hpp"

namespace record_db {

std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "无法分配内存"; }

// Runs statements without results; empty on success, else SQLite's reason.
std::string exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) == SQLITE_OK) return {};
  std::string why = err ? err : error_of(db);
  sqlite3_free(err);
  return why;
}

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

}  // namespace record_db
