// The history source: the history page (cookies, page token, list address),
// the walk through the account's paged article list with its -u state, and
// one history link's run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"

/// Stores one Set-Cookie value in the map ("; Path=/" and "; HttpOnly"
/// removed, split at the first "="). False when no "=" remained: skipped.
bool Capture_cookie(CookieMap& cookies, std::string value);

/// The cookie echo line (without line feed): names in byte order, values masked.
std::string Cookie_echo(const CookieMap& cookies);

/// The page token: group 1 of the leftmost "window.appmsg_token" match, or
/// empty when the page has none.
std::string Find_token(std::string_view page);

/// The token echo line (without line feed).
std::string Token_echo(const MainConf& conf);

/// The list address for a history link; it ends in "offset=". A fragment
/// ("#wechat_redirect") is dropped, since it would never be sent.
std::string List_address(std::string_view url);

/// The platform's known refusals of a list page.
enum class ListRefusal {
  None,     ///< not a known refusal
  Expired,  ///< ret -3 / "no session": the link has expired or is another account's
  Limited,  ///< ret -6, 200013 / "freq control": the account's history is being limited
};

/// One list page, decoded.
struct ListPage {
  bool is_list = false;   ///< false: the platform answered with something else
  std::string problem;    ///< when !is_list (or a broken inner list): why, for the user
  ListRefusal refusal = ListRefusal::None;  ///< when !is_list: which known refusal it is
  std::int64_t next_offset = 0;
  std::int64_t can_msg_continue = 0;
  std::vector<Article> articles;       ///< those that pass the filters, in order
  /// Every article address on the page with the position of its message
  /// on the page, whether or not it passes the filters.
  std::vector<std::pair<std::string, std::int64_t>> every;
  std::vector<std::string> dropped;    ///< one line per article lost to a malformed entry
};

/// What a refusal means and what the user can do, in a sentence or two;
/// empty for ListRefusal::None.
std::string Refusal_advice(ListRefusal refusal);

/// How to go on after the walk stopped at `offset`: with -u when the record
/// remembers the walk, else with -off.
std::string Resume_advice(std::int64_t offset, bool remembered);

/// Decodes one list page body; pure, so tests feed it bodies directly.
ListPage Decode_list_page(std::string_view body, const MainConf& conf);

/// Walks the article list from conf.Offset; prints the progress line per
/// page and the resume hint.
std::vector<Article> parse(const std::string& baseUrl, const MainConf& conf);

struct Archive;

/// The same walk with the archive at hand. Under -u (and without -off) it
/// remembers in the record how far it came: from the top it walks until it
/// has met the newest article of the last walk and reaches a page whose
/// articles the record holds, then stops there once an earlier walk reached
/// the end of the history, or goes on from where an unfinished walk
/// stopped, moved down by the messages added at the top since. The resume
/// point never moves back. When the last walk's newest article is gone
/// (deleted by its author), the first older article the record holds
/// stands in for it. Every article a walk lists is noted in the
/// record (see Record_put_listed) before the downloads start, so the walk
/// may skip what the record holds in any state.
std::vector<Article> parse(const std::string& baseUrl, const MainConf& conf, Archive* archive);

/// The articles of the account (its __biz) that the record holds but whose
/// file is gone or not whole, and that are not in `listed`, as articles to
/// fetch again from their recorded address.
std::vector<Article> Missing_articles(Archive& archive, const std::string& account,
                                      const std::vector<Article>& listed);

struct Pacer;
struct Run_counts;

/// One history link (conf.Url): its page (cookies, token), the walk and the
/// downloads. False when the page could not be fetched.
bool History_run(MainConf& conf, Archive& archive, Run_counts& counts, Pacer& pacer);
