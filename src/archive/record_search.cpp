// The record's full-text search (-find): the text of every saved article
// stored from its page, the search tables made anew when damaged, and the
// articles whose text holds a query.
#include "archive/record.hpp"

#include <unordered_map>

#include <fmt/format.h>

#include "archive/record_db.hpp"

using namespace record_db;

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
