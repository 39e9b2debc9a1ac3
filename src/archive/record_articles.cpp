// The record's articles: each found by its key, its address or its file's
// name, stored with its images and media (in group commits), listed by a
// walk, marked not whole or removed, and read through.
#include "archive/record.hpp"

#include <fmt/format.h>

#include "archive/record_db.hpp"

using namespace record_db;

namespace {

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
  if (std::string w = run_with_texts(Stmt(r, "DELETE FROM images WHERE key = ?1"), db, {e.Key}); !w.empty()) return w;
  for (const auto& image : e.Images)
    if (std::string w = run_with_texts(Stmt(r, "INSERT OR IGNORE INTO images(key, file) VALUES(?1, ?2)"), db, {e.Key, image});
        !w.empty())
      return w;
  if (std::string w = run_with_texts(Stmt(r, "DELETE FROM article_media WHERE key = ?1"), db, {e.Key}); !w.empty())
    return w;
  for (const Stored_medium& m : e.Media) {
    if (std::string w = run_with_texts(Stmt(r, "INSERT INTO media(file, kind, id) VALUES(?1, ?2, ?3)"
                                               " ON CONFLICT(file) DO UPDATE SET id = ?3 WHERE id = ''"),
                                       db, {m.File, m.Kind, m.Id});
        !w.empty())
      return w;
    if (std::string w = run_with_texts(Stmt(r, "INSERT OR IGNORE INTO article_media(key, file) VALUES(?1, ?2)"), db,
                                       {e.Key, m.File});
        !w.empty())
      return w;
  }
  return {};
}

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

// The key of the article whose file has this name key, if any.
std::optional<std::string> name_owner_locked(sqlite3* db, const std::string& name_key) {
  Stmt q(db, "SELECT key FROM articles WHERE name_key = ?1");
  if (!q) return std::nullopt;
  q.bind(1, name_key);
  if (q.step() != SQLITE_ROW) return std::nullopt;
  return q.text(0);
}

}  // namespace

std::string record_db::put_listed_locked(sqlite3* db, const std::vector<ArchiveEntry>& listed) {
  Stmt q(db, "INSERT OR IGNORE INTO articles(key, url, title, date_ms) VALUES(?1, ?2, ?3, ?4)");
  if (!q) return error_of(db);
  for (const auto& e : listed) {
    q.bind(1, e.Key).bind(2, e.Url).bind(3, e.Title).bind(4, e.Date);
    if (q.step() != SQLITE_DONE) return error_of(db);
    sqlite3_reset(q.s);
  }
  return {};
}

std::optional<ArchiveEntry> Record_find(Record& r, const std::string& key) {
  return entry_where(r, "key = ?1", key);
}

std::optional<ArchiveEntry> Record_find_by_url(Record& r, const std::string& url) {
  return entry_where(r, "url = ?1 ORDER BY whole DESC LIMIT 1", url);
}

std::optional<std::string> Record_name_owner(Record& r, const std::string& name_key) {
  std::lock_guard lock(r.state->mu);
  return name_owner_locked(r.state->db, name_key);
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
      if (!entry.File.empty())
        if (const auto owner = name_owner_locked(r.state->db, name_key); owner && *owner != entry.Key) continue;
      if (put_in_savepoint(r, entry, name_key).empty()) ++n;
    }
    return std::string();
  });
  return n;
}

std::string Record_put_listed(Record& r, const std::vector<ArchiveEntry>& listed) {
  std::lock_guard lock(r.state->mu);
  return in_transaction(r.state->db, [&] { return record_db::put_listed_locked(r.state->db, listed); });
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
