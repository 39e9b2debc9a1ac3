// The record's walks: how far the walks of each account's history have
// come, and the albums (合集) met, with their walks and their articles' places.
#include "archive/record.hpp"

#include <fmt/format.h>

#include "archive/record_db.hpp"

using namespace record_db;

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
    if (std::string why = record_db::put_listed_locked(r.state->db, listed); !why.empty()) return why;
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

