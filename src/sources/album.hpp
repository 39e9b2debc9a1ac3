// The album source: an album (合集) link, the album's JSON pages as the
// platform answers them (with their quirks), and the walk through them that
// hands its articles to the single-article path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"
#include "base/url.hpp"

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

/// What to tell the user after an error code on an album page, in a
/// sentence; depends on the code.
std::string Album_refusal_advice(std::int64_t ret);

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
