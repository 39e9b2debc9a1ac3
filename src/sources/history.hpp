// The history source: the history page (cookies, page token, list address),
// the walk through the account's paged article list with its -u state, and
// one history link's run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/record.hpp"
#include "base/article.hpp"
#include "pipeline/gaps.hpp"
#include "net/platform_refusals.hpp"
#include "net/request.hpp"

/// Stores one Set-Cookie value in the map ("; Path=/" and "; HttpOnly"
/// removed, split at the first "="). False when no "=" remained: skipped.
bool Capture_cookie(CookieMap& cookies, std::string value);

/// The cookie echo line (without line feed): names in byte order, values masked.
std::string Cookie_echo(const CookieMap& cookies);

/// The page token: group 1 of the leftmost "window.appmsg_token" match, or
/// empty when the page has none.
std::string Find_token(std::string_view page);

/// The token echo line (without line feed).
std::string Token_echo(const Session& session);

/// The list address for a history link; it ends in "offset=". A fragment
/// ("#wechat_redirect") is dropped, since it would never be sent.
std::string List_address(std::string_view url);

/// One list page, decoded.
struct ListPage {
  bool is_list = false;   ///< false: the platform answered with something else
  std::string problem;    ///< when !is_list (or a broken inner list): why, for the user
  Refusal refusal = Refusal::None;  ///< when !is_list: which known refusal it is
  std::int64_t next_offset = 0;
  std::int64_t can_msg_continue = 0;
  std::vector<Article> articles;       ///< those that pass the filters, in order
  /// Every article address on the page with the position of its message
  /// on the page, whether or not it passes the filters.
  std::vector<std::pair<std::string, std::int64_t>> every;
  std::vector<std::string> dropped;    ///< one line per article lost to a malformed entry
  int not_original = 0;  ///< articles left out because they are not original (under -o)
};

/// The session values (key, uin, pass_ticket, in that order) that a
/// history link lacks or carries empty.
std::vector<std::string> Missing_session_values(std::string_view link);

/// What to tell the user when the platform refused a history link that
/// lacks `missing` (see Missing_session_values): the link looks cut at an
/// "&", and how to quote it in cmd and in PowerShell. Names no value.
std::string Cut_link_advice(const std::vector<std::string>& missing);

/// How to go on after the walk stopped at `offset`: with -u when the record
/// remembers the walk, else with -off.
std::string Resume_advice(std::int64_t offset, bool remembered);

/// Decodes one list page body; pure, so tests feed it bodies directly.
ListPage Decode_list_page(std::string_view body, const MainConf& conf);

/// The history walk's state between two list pages.
struct History_walk {
  std::optional<Walk> before;  ///< the record's last walk of the account, when remembering
  bool remembering = false;    ///< the record keeps how far this walk came
  bool skipping = false;       ///< -u: stops at pages the record holds
  /// The date the record holds for the last walk's newest article (under
  /// -u); 0 when not known.
  std::int64_t top_date = 0;
  Walk_phase phase = Walk_phase::Plain;
  std::int64_t offset = 0;     ///< the offset the next page is asked for at
  bool more = true;            ///< the platform said another page follows
  std::string new_top;         ///< the newest article of this walk from the top
  std::int64_t new_top_message = 0;
  std::int64_t shift = -1;     ///< messages added above the last walk's newest article since; -1 unknown
};

/// What the walk does after one list page.
enum class History_step {
  Go_on,        ///< asks for the page at History_walk::offset (unless the list ended or -n is met)
  Known_end,    ///< stops: what lies below was walked to the end of the history
  Not_advancing,  ///< stops: the platform's next offset does not move on
  Refused,      ///< stops: the answer was no list page
};

/// The date the record holds for an article key, or nothing when the record
/// does not hold it in any state.
using Recorded_date = std::function<std::optional<std::int64_t>(const std::string& key)>;

/// The walk's next state after `page`, the decoded answer for the page at
/// walk.offset. Pure but for `recorded`, which it only reads.
History_step Next_history_step(History_walk& walk, const ListPage& page, const Recorded_date& recorded);

/// The walk state for the record once the walk stopped (`interrupted`: by
/// an error, a refusal or Ctrl+C; `met_known_end`: History_step::Known_end);
/// nothing when the record's state stays as it was.
std::optional<Walk> Walk_to_record(const History_walk& walk, const std::string& account, bool interrupted,
                                   bool met_known_end);

struct Archive;

/// A fresh history link of the walk's account with its history page, for
/// a walk whose link expired (under -capture); nothing when none came.
struct Fresh_history {
  std::string url;
  Response page;
};
using Renew_link = std::function<std::optional<Fresh_history>()>;

/// The line said when the platform answers that the link's session is gone
/// and a fresh one is waited for.
inline constexpr const char* kLinkExpiredLine = "链接已过期：请在微信中再次打开该公众号的历史消息";

/// Whether a history page is the platform's "open it in the client" page
/// (请在微信客户端打开链接) instead of the history: what it answers once the
/// link's session is gone, or for a link without one.
bool Says_open_in_client(std::string_view page);

/// The walk's way to a fresh session: asked when the list says the session
/// is gone (ret -3); the walk then goes on with `session` renewed from
/// where it stopped.
struct Walk_renewal {
  Renew_link renew;
  Session* session = nullptr;
};

/// Walks the article list from conf.Offset at `list_address` (see
/// List_address); prints the progress line per page and the resume hint.
/// With the archive at hand (else nullptr), under -u (and without -off) it
/// remembers in the record how far it came: from the top it walks until it
/// has met the newest article of the last walk and reaches a page whose
/// articles the record holds, then stops there once an earlier walk reached
/// the end of the history, or goes on from where an unfinished walk
/// stopped, moved down by the messages added at the top since. The resume
/// point never moves back. When the last walk's newest article is gone
/// (deleted by its author), the first older article the record holds
/// stands in for it. Every article a walk lists is noted in the
/// record (see Record_put_listed) before the downloads start, so the walk
/// may skip what the record holds in any state. `page_gave_token`: whether
/// the history page gave a page token (a refusal line says when it did not);
/// `renewal`: under -capture, where a fresh link comes from when the list
/// says the session is gone.
std::vector<Article> Walk_history(std::string list_address, const MainConf& conf, Archive* archive,
                                  const Walk_renewal* renewal = nullptr, bool page_gave_token = true);

/// The session a history page gives (its Set-Cookie values, its page
/// token), with the cookie and token echo lines printed.
Session Session_of_page(const Response& page);

/// The articles of the account (its __biz) that the record holds but whose
/// file is gone or not whole, and that are not in `listed`, as articles to
/// fetch again from their recorded address.
std::vector<Article> Missing_articles(Archive& archive, const std::string& account,
                                      const std::vector<Article>& listed);

struct Pacer;
struct Run_counts;

/// One history link (conf.Url): its page (cookies, token), the walk and the
/// downloads. False when the page could not be fetched.
/// `page`: the history page already fetched for conf.Url (by the capture),
/// asked for again otherwise; `renew`: where a fresh link comes from when
/// this one expires (under -capture), none otherwise.
bool History_run(MainConf& conf, Archive& archive, Run_counts& counts, Pacer& pacer,
                 const Response* page = nullptr, const Renew_link& renew = {});
