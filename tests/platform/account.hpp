// A synthetic public account for the local platform: its history page, the
// paged JSON article list, article pages and the comment endpoint, shaped like
// the real platform's answers and fully determined by AccountOptions, so tests
// can compute what the program should have saved.
#pragma once

#include "platform.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kAccountBiz = "MzA5NzQ1Mzk3NQ==";
inline constexpr std::string_view kAccountName = "晨读札记";

struct AccountOptions {
  int articles = 30;
  int per_message = 3;   ///< articles per list message: the first plus per_message-1 more
  int page_size = 10;    ///< messages per list page
  std::size_t article_bytes = 20000;  ///< approximate size of each article page
  int non_original_every = 4;  ///< every Nth article has copyright_stat 0; 0 = all original
  std::chrono::milliseconds latency{0};  ///< delay before every answer
  /// gzip about half the answers (only to requests whose Accept-Encoding
  /// allows gzip, as the real platform does).
  bool gzip_some = true;
  bool redirect_one = true;  ///< one article's address answers 302 to its real page
  int comments = 2;  ///< elected comments on articles that have comments
  int replies = 2;   ///< replies on every other comment
  std::string token = "tok-demo-123";
  /// Answer list pages and comment requests whose appmsg_token parameter
  /// is not `token` with the platform's "no session" error instead.
  bool check_token = false;
  /// host:port the list's article addresses and redirects name; empty means
  /// the server's own. A test that puts a proxy in front of the server names
  /// the proxy here, so every request of a run goes through it.
  std::string advertised_host;
  /// host:port of the image host. Empty: pages name images on the real
  /// platform's image hosts, which nothing here serves. Set: pages, their
  /// style and the comment avatars name images that install_account serves
  /// (JPEG, PNG, GIF and WebP; some shared between articles, some slow).
  std::string image_host;
  int images_per_article = 6;   ///< with image_host: images in each article's text
  bool missing_images = false;  ///< with image_host: the last image of every fifth article answers 404
  /// The newest this many messages are not published yet: the list starts
  /// below them. Installing the account again with fewer publishes them
  /// at the top, the older articles unchanged.
  int unpublished = 0;
  /// After this many list requests (of one installation), every list
  /// request is refused with base_resp.ret `list_refusal` (-3 "no session"
  /// for an expired link, -6 for a blocked history, 200013 "freq
  /// control"); -1 never.
  int list_requests_allowed = -1;
  int list_refusal = -3;
  /// After this many history page requests (of one installation), the
  /// history page asks to be opened in the client ("请在微信客户端打开链接",
  /// status 200), as it does once the session of the link is gone; -1 never.
  int history_requests_allowed = -1;
  /// After this many article page requests, every article page request is
  /// answered with the verification page (status 200); -1 never.
  int article_requests_allowed = -1;
  /// After this many comment requests, every comment request is answered
  /// with the platform's "no session" error (base_resp ret -3), as once the
  /// session of the history link is gone; -1 never.
  int comment_requests_allowed = -1;
  /// A limit on the pace of article page requests, as the platform keeps
  /// one: a token bucket filled with `limit_rate` tokens a second (0: no
  /// limit) that holds at most `limit_burst`; a request that finds no token
  /// is answered with the verification page. After `penalty_after`
  /// refusals within `penalty_window` (0: never), every article request is
  /// refused and every comment request answered 429 for `penalty_for`.
  double limit_rate = 0;
  double limit_burst = 1;
  int penalty_after = 0;
  std::chrono::milliseconds penalty_window{10000};
  std::chrono::milliseconds penalty_for{0};
  /// Media on the platform's media hosts (media_host.hpp), which
  /// install_account then serves on the same server with MediaHosts of its
  /// own (whose voice route replaces any other's there): a client reaches
  /// their names (mpvideo.qpic.cn, res.wx.qq.com) through a Tunnel to it.
  /// Every `videos_every`-th article (the newest first; 0: none) shows a
  /// video in its text, listed in two qualities in its script, the player
  /// an iframe (with a cover image when image_host is set) and a
  /// placeholder span in turn; every `voices_every`-th a voice message,
  /// as <mpvoice> and <mp-common-mpaudio> in turn. Each file is playable
  /// (an MP4 or an MP3, MediaBody) and made as it is sent.
  int videos_every = 0;
  int voices_every = 0;
  std::uint64_t video_bytes = 1000000;  ///< each video's best quality; the other is a tenth of it
  std::uint64_t voice_bytes = 60010;    ///< each voice message: 15 s exactly
  long long media_expires = 4102444800;  ///< Unix seconds the video addresses are signed until
};

/// How many requests the pace limit refused (article pages and comment
/// requests) since the account was installed on `server`.
int limit_refusals(const Server& server);

/// The page the platform answers an article request with when it wants a
/// human check first.
std::string verification_page();

/// One article of the account, as the list pages describe it.
struct AccountArticle {
  int number = 0;   ///< 0-based, newest first, in list order
  int message = 0;  ///< 0-based list message it belongs to
  int idx = 1;      ///< 1-based position inside its message
  std::string title;   ///< some contain / : ? " < > | that a file name cannot
  std::string digest;
  long long mid = 0;
  std::string sn;
  std::string chksm;
  long long datetime = 0;  ///< publish time of its message, Unix seconds
  std::string comment_id;  ///< "0" when comments are closed
  std::vector<int> replies;  ///< reply count of each elected comment; empty = no comments
  bool original = true;      ///< copyright_stat 11 (else 0)
  bool redirected = false;   ///< its /s address answers 302 Found
  bool gzip = false;         ///< its page is sent gzip-compressed when the client accepts it
  std::string query;      ///< "__biz=..&mid=..&idx=..&sn=..&chksm=..&scene=27", plain '&'
  std::string page_path;  ///< path the page is served on: "/s", or "/s/<id>" when redirected
};

/// The account's articles in list order.
std::vector<AccountArticle> account_articles(const AccountOptions& o);

/// Number of list messages (entries of general_msg_list) the account has.
int account_messages(const AccountOptions& o);

/// Installs the account's routes on `server`, replacing routes on the same paths.
void install_account(Server& server, const AccountOptions& o = {});

/// The history-page link a user would copy, ending in "#wechat_redirect".
std::string history_link(const Server& server);

/// The https address of an article, as a client should request it.
std::string article_link(const Server& server, const AccountArticle& a);

/// The id of the article's short link, "/s/<id>".
std::string short_id(const AccountArticle& a);

/// The article's short link, as "复制链接" gives it: <base>/s/<id>.
std::string short_article_link(const Server& server, const AccountArticle& a);

/// The article page's HTML exactly as served (before any gzip).
std::string article_page(const AccountOptions& o, const AccountArticle& a);

/// Text made safe inside HTML elements and double-quoted attribute values.
std::string html_escape(std::string_view s);

/// What the image host answers for an image path ("/mmbiz_jpg/...",
/// "/mmopen/..."): status, content type and bytes, the same on every call.
Reply account_image(const AccountOptions& o, const std::string& path);

/// Values from the link and cookies the program must never print: key,
/// pass_ticket, uin, the session cookie and the page token.
std::vector<std::string> account_secrets(const AccountOptions& o);

}  // namespace platform
