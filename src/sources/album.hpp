// The album source: an album (合集) link, the album's JSON pages as the
// platform answers them (with their quirks), and the walk through them that
// hands its articles to the single-article path.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive/record.hpp"
#include "base/article.hpp"
#include "base/url.hpp"
#include "net/platform_refusals.hpp"

/// One article as an album page lists it.
struct AlbumItem {
  std::string title;
  std::string url;      ///< https, "&amp;" unescaped
  std::string msgid;    ///< as digits, whatever form the answer gave
  std::string itemidx;
  std::int64_t create_time = 0;  ///< Unix seconds; 0 when unknown
};

/// One JSON page of an album, decoded.
struct AlbumPage {
  bool ok = false;            ///< false: an error answer or no album page; `problem` says which
  std::string problem;        ///< when !ok: why, for the user
  std::int64_t ret = 0;       ///< base_resp.ret when the platform answered with an error code
  Refusal refusal = Refusal::None;  ///< when the platform answered with an error code: which known one
  std::string title;          ///< base_info.title; empty when the page lacks it
  std::int64_t article_count = -1;  ///< base_info.article_count; -1 when the page lacks it
  bool more = false;          ///< continue_flag 1: another page follows
  std::vector<AlbumItem> items;      ///< in the album's order
  std::vector<std::string> dropped;  ///< one line per entry left out (no address, not an object)
};

/// Decodes one JSON page of an album. Pure: tests and the fuzz target feed
/// it bodies directly. Tolerates what the platform is known to send: a page
/// of one article as an object instead of an array, numbers written as
/// strings, no article_list at all on an empty page.
AlbumPage Decode_album_page(std::string_view body);

/// The address of one JSON page of the album, on the host the link names
/// (always https): the first page, or the one after `after` (its msgid and
/// itemidx). `count` articles a page.
std::string Album_page_address(std::string_view link, const AlbumLink& album, int count,
                               const AlbumItem* after = nullptr);

/// One article as the album walk listed it, and where it stands relative to
/// where its stretch of the walk began: the album's start (segment 0) or the
/// article an earlier walk stopped at (segment 1).
struct Walked {
  Article article;
  AlbumItem item;
  int segment = 0;
  std::int64_t offset = 0;
};

/// Where an album walk stands relative to the last walk of the album
/// (under -u): walking every page (Plain), from the start until it meets the
/// first article of the last walk (Top), or on after the article an earlier
/// walk stopped at (Resumed).
enum class Album_phase { Plain, Top, Resumed };

/// The album walk's state between two of its JSON pages.
struct Album_walk {
  std::optional<Album> before;  ///< the record's album, when it holds it
  int newest_first = -1;        ///< 1 newest first, 0 oldest first, -1 not known yet
  Album_phase phase = Album_phase::Plain;
  std::optional<AlbumItem> cursor;  ///< the next page is the one after it; none: the first page
  std::set<std::string> seen;   ///< keys and msgid/itemidx pairs listed by this walk
  std::vector<Walked> walked;   ///< in the order listed
  std::int64_t article_count = -1;  ///< the album's count as its first page that gave one said
  std::int64_t last_time = 0;   ///< the creation time of the last article that gave one
  bool more = true;             ///< the platform said another page follows
  bool met_top = false;         ///< the walk met the last walk's first article
  int segment = 0;
  std::int64_t offset = 0;      ///< the next article's place in its segment
  std::size_t fresh = 0;        ///< articles the last page added
};

/// What the album walk does after one of its pages.
enum class Album_step {
  Go_on,         ///< asks for the page after walk.cursor (unless the album ended or -n is met)
  Known_end,     ///< stops: what follows was walked to the album's end
  Not_advancing, ///< stops: the page added no article
  No_msgid,      ///< stops: the page's last article gives no msgid to ask for the next
  Refused,       ///< stops: the answer was no album page
};

/// The walk's state at the start: under -u (`update`) an album listed oldest
/// first goes on after the article the last walk stopped at, one listed
/// newest first walks from the start to the last walk's first article.
Album_walk Start_album_walk(const std::optional<Album>& before, bool update);

/// The walk's next state after `page`, the decoded answer for the page
/// after walk.cursor. Pure.
Album_step Next_album_step(Album_walk& walk, const AlbumPage& page);

/// Where the next walk goes on, written into `after` (the album as the
/// record held it, with this walk's title), once the walk stopped
/// (`interrupted`: by an error, a refusal or Ctrl+C; `met_known_end`:
/// Album_step::Known_end); returns each walked article's place in the album.
std::vector<AlbumMember> Album_to_record(const Album_walk& walk, bool interrupted, bool met_known_end, Album& after);

struct Archive;
struct Pacer;
struct Run_counts;

/// The whole run of one album link (conf.Url): the walk through its JSON
/// pages (progress line per page, the page pause, -n), the album and its
/// articles noted in the record, then each article saved as its own link
/// would save it. Under -u articles the record holds are skipped without a
/// request and the walk asks only for the pages the record needs; an
/// interrupted walk goes on where it stopped.
void Album_run(const MainConf& conf, Archive& archive, Run_counts& counts, Pacer& pacer);
