// The synthetic account's routes and the deterministic content behind them.
#include "account.hpp"

#include "media_host.hpp"
#include "sample_images.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <deque>
#include <map>
#include <memory>
#include <atomic>
#include <cctype>
#include <mutex>

namespace platform {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kFakeid = "3097453975";  // what kAccountBiz encodes
constexpr std::string_view kLinkUin = "MTIzNDU2";
constexpr std::string_view kLinkKey = "SECRETKEY7c1e5a9d3b";
constexpr std::string_view kLinkPassTicket = "SECRETPASS4f8b2d6a0c";
constexpr std::string_view kSessionCookie = "CPiqSECRETSID5e3b1d9f7a";
constexpr long long kFirstMid = 2650000001;
constexpr long long kFirstDatetime = 1600000000;

// Small, fast and the same everywhere: content depends only on the seed.
struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

std::string hex(SplitMix& rng, int digits) {
  std::string out;
  while (static_cast<int>(out.size()) < digits) out += fmt::format("{:016x}", rng.next());
  out.resize(static_cast<std::size_t>(digits));
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

bool accepts_gzip(const Recorded& r) {
  return r.header("Accept-Encoding").find("gzip") != std::string::npos;
}

// Plain titles, and titles a file name cannot hold as they are.
constexpr std::array<std::string_view, 13> kTitles = {
    "春天的第一场雨",
    "问与答: 为什么要早睡?",
    "城市夜晚的灯光",
    "2020/2021 年度回顾",
    "一杯茶里的时间",
    "他说\"慢一点\"也很好",
    "写给十年后的自己",
    "<转载> 读书笔记 | 第一辑",
    "老街巷口的早餐铺",
    "关于阅读的几点想法",
    "A/B 测试: 真的有用吗?",
    "山间小路上的风景",
    "周末厨房：家常红烧肉",
};

constexpr std::array<std::string_view, 24> kSentences = {
    "清晨的街道还很安静，只有早点铺的蒸笼冒着白气。",
    "我们常常在匆忙中忘记抬头看看天空。",
    "读一本好书，就像和一位老朋友长谈了一个下午。",
    "那年夏天，雨水格外多，河水漫过了石阶。",
    "时间并不会因为我们的犹豫而停下脚步。",
    "真正的改变往往从一个很小的习惯开始。",
    "窗外的梧桐树又长高了一些，叶子在风里沙沙作响。",
    "有人说，慢下来才能看清楚自己想要什么。",
    "这座城市的夜晚从不缺少灯光，却常常缺少停留。",
    "母亲做的红烧肉，总是带着一点点焦糖的香味。",
    "我们讨论了很久，最后还是决定先把事情做完。",
    "如果你也有同样的困惑，不妨先写下来。",
    "山路很窄，转过一个弯，眼前忽然开阔起来。",
    "好的习惯需要时间 &amp; 耐心，坏的习惯只需要一次放纵。",
    "数据不会说谎，但解读数据的人会。",
    "每一次出发，都是为了更好地回来。",
    "茶凉了可以再续，话说完了却很难收回。",
    "老师说过，写作的第一步是诚实。",
    "他把旧照片一张张翻出来，讲起当年的故事。",
    "生活里的小确幸，往往藏在不起眼的角落。",
    "问题本身并不可怕，可怕的是不去面对它。",
    "图书馆三楼靠窗的位置，是我最喜欢的地方。",
    "晚风吹过稻田，远处传来几声狗叫。",
    "写到这里，天已经黑了，楼下的路灯一盏盏亮起。",
};

constexpr std::array<std::string_view, 5> kNicknames = {"读者甲", "读者乙", "读者丙", "读者丁",
                                                        "读者戊"};
constexpr std::array<std::string_view, 5> kCommentTexts = {
    "写得好 &amp; 有用", "学到了，谢谢分享", "第三段的观点很有意思 &lt;赞&gt;", "期待下一篇",
    "收藏了，转给朋友看看"};
constexpr std::array<std::string_view, 3> kReplyTexts = {"谢谢", "欢迎常来", "会继续写的"};

// Everything install_account's handlers share.
struct Account {
  AccountOptions options;
  std::vector<AccountArticle> articles;
  int messages = 0;
  int first_listed = 0;  // the newest published message
  mutable std::atomic<int> list_requests{0}, article_requests{0}, history_requests{0}, comment_requests{0};
  std::string host;
  // Lookups for the article and comment routes, so accounts of thousands
  // of articles answer as quickly as small ones.
  std::map<std::string, const AccountArticle*> by_sn;          // sn -> article
  std::map<std::string, const AccountArticle*> by_comment_id;  // last one wins
  std::map<std::string, const AccountArticle*> by_short_id;    // short link id -> article
  std::shared_ptr<MediaHosts> media;  // with videos_every or voices_every
  // The pace limit (limit_rate and the penalty).
  mutable std::mutex limit_mu;
  mutable double tokens = 0;
  mutable std::chrono::steady_clock::time_point filled{};
  mutable std::deque<std::chrono::steady_clock::time_point> refusals;  // within penalty_window
  mutable std::chrono::steady_clock::time_point penalty_until{};
  mutable std::atomic<int> refused{0};
};

// The accounts installed, for limit_refusals.
std::mutex installed_mu;
std::map<const Server*, std::weak_ptr<Account>> installed;

// A refusal counted towards the penalty; the penalty starts when enough
// came within the window. Under limit_mu.
void count_refusal(const Account& acc, std::chrono::steady_clock::time_point now) {
  const AccountOptions& o = acc.options;
  acc.refused.fetch_add(1);
  if (o.penalty_after <= 0) return;
  acc.refusals.push_back(now);
  while (!acc.refusals.empty() && now - acc.refusals.front() > o.penalty_window) acc.refusals.pop_front();
  if (int(acc.refusals.size()) >= o.penalty_after && now >= acc.penalty_until) {
    acc.penalty_until = now + o.penalty_for;
    acc.refusals.clear();
  }
}

// Whether the pace limit refuses this article request: in a penalty, or no
// token left in the bucket.
bool limit_refuses_article(const Account& acc) {
  const AccountOptions& o = acc.options;
  if (o.limit_rate <= 0 && o.penalty_after <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(acc.limit_mu);
  if (o.limit_rate > 0) {
    acc.tokens = std::min(o.limit_burst,
                          acc.tokens + o.limit_rate * std::chrono::duration<double>(now - acc.filled).count());
    acc.filled = now;
  }
  const bool refuse = now < acc.penalty_until || (o.limit_rate > 0 && acc.tokens < 1);
  if (refuse) {
    count_refusal(acc, now);
    return true;
  }
  if (o.limit_rate > 0) acc.tokens -= 1;
  return false;
}

// Whether a comment request falls in a penalty (answered 429).
bool limit_refuses_comment(const Account& acc) {
  if (acc.options.penalty_after <= 0) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(acc.limit_mu);
  if (now >= acc.penalty_until) return false;
  acc.refused.fetch_add(1);
  return true;
}

std::string content_url(const Account& acc, const AccountArticle& a) {
  return "http://" + acc.host + "/s?" + replace_all(a.query, "&", "&amp;") + "#wechat_redirect";
}

std::string cover_url(const AccountArticle& a) {
  return fmt::format("http://mmbiz.qpic.cn/mmbiz_jpg/{}/0?wx_fmt=jpeg", a.sn.substr(0, 24));
}

ordered_json item_json(const Account& acc, const AccountArticle& a) {
  ordered_json j;
  j["title"] = a.title;
  j["digest"] = a.digest;
  j["content"] = "";
  j["fileid"] = 0;
  j["content_url"] = content_url(acc, a);
  j["source_url"] = "";
  j["cover"] = cover_url(a);
  j["author"] = "";
  j["copyright_stat"] = a.original ? 11 : 0;
  j["duration"] = 0;
  j["del_flag"] = 1;
  j["item_show_type"] = 0;
  j["audio_fileid"] = 0;
  j["play_url"] = "";
  j["malicious_title_reason_id"] = 0;
  j["malicious_content_type"] = 0;
  return j;
}

// One list message: its first article in app_msg_ext_info, the others in
// multi_app_msg_item_list.
ordered_json message_json(const Account& acc, int m) {
  std::vector<const AccountArticle*> items;
  for (const auto& a : acc.articles) {
    if (a.message == m) items.push_back(&a);
  }
  const AccountArticle& first = *items.front();
  ordered_json ext = item_json(acc, first);
  ordered_json multi = ordered_json::array();
  for (std::size_t i = 1; i < items.size(); ++i) multi.push_back(item_json(acc, *items[i]));
  // Field order as the platform sends it: the multi list sits before author.
  ordered_json info;
  for (const auto& [k, v] : ext.items()) {
    if (k == "author") {
      info["subtype"] = 9;
      info["is_multi"] = items.size() > 1 ? 1 : 0;
      info["multi_app_msg_item_list"] = multi;
    }
    info[k] = v;
  }
  ordered_json comm;
  comm["id"] = 1000000000 + (acc.messages - m);
  comm["type"] = 49;
  comm["datetime"] = first.datetime;
  comm["fakeid"] = kFakeid;
  comm["status"] = 2;
  comm["content"] = "";
  ordered_json msg;
  msg["comm_msg_info"] = comm;
  msg["app_msg_ext_info"] = info;
  return msg;
}

Reply json_reply(const ordered_json& j) {
  Reply r;
  r.content_type = "application/json; charset=UTF-8";
  r.body = j.dump();
  return r;
}

Reply list_page(const Account& acc, const Recorded& req) {
  const AccountOptions& o = acc.options;
  if (o.check_token) {
    auto t = req.query.find("appmsg_token");
    if (t == req.query.end() || t->second != o.token) {
      return json_reply({{"ret", -3}, {"errmsg", "no session"}, {"cookie_count", 0}});
    }
  }
  if (o.list_requests_allowed >= 0 && acc.list_requests.fetch_add(1) >= o.list_requests_allowed) {
    const char* msg = o.list_refusal == -3 ? "no session" : o.list_refusal == 200013 ? "freq control" : "unknown error";
    return json_reply({{"ret", o.list_refusal}, {"errmsg", msg}, {"base_resp", {{"ret", o.list_refusal}, {"errmsg", msg}}}});
  }
  long long offset = 0;
  if (auto it = req.query.find("offset"); it != req.query.end()) {
    try {
      std::size_t used = 0;
      offset = std::stoll(it->second, &used);
      if (used != it->second.size() || offset < 0) throw std::invalid_argument("offset");
    } catch (const std::exception&) {
      return json_reply({{"ret", -1}, {"errmsg", "invalid args"}});
    }
  }
  const int first = static_cast<int>(std::min<long long>(offset + acc.first_listed, acc.messages));
  const int last = std::min(acc.messages, first + std::max(o.page_size, 1));

  ordered_json list = ordered_json::array();
  for (int m = first; m < last; ++m) list.push_back(message_json(acc, m));
  ordered_json inner;
  inner["list"] = list;
  // The platform escapes '/' inside the inner document; '/' only occurs in
  // strings there, so escaping every one keeps it valid JSON.
  const std::string inner_text = replace_all(inner.dump(), "/", "\\/");

  ordered_json page;
  page["ret"] = 0;
  page["errmsg"] = "ok";
  page["msg_count"] = last - first;
  page["can_msg_continue"] = last < acc.messages ? 1 : 0;
  page["general_msg_list"] = inner_text;
  page["next_offset"] = offset + (last - first);
  page["video_count"] = 1;
  page["use_video_tab"] = 1;
  page["real_type"] = 0;
  page["home_page_list"] = ordered_json::array();
  Reply r = json_reply(page);
  const int page_index = o.page_size > 0 ? (first - acc.first_listed) / o.page_size : first;
  r.gzip = o.gzip_some && page_index % 2 == 0 && accepts_gzip(req);
  return r;
}

Reply history_page(const Account& acc, const Recorded& req) {
  const AccountOptions& o = acc.options;
  Reply r;
  auto biz = req.query.find("__biz");
  const bool session_gone =
      o.history_requests_allowed >= 0 && acc.history_requests.fetch_add(1) >= o.history_requests_allowed;
  if (biz == req.query.end() || biz->second != kAccountBiz || session_gone) {
    r.body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>验证</title></head>\n"
        "<body><div class=\"weui-msg\"><p class=\"weui-msg__desc\">请在微信客户端打开链接。"
        "</p></div></body></html>\n";
    return r;
  }
  r.headers = {
      {"Set-Cookie", "wxuin=123456; Path=/; HttpOnly"},
      {"Set-Cookie", fmt::format("pass_ticket={}; Path=/", kLinkPassTicket)},
      {"Set-Cookie", fmt::format("wap_sid2={}; Path=/; HttpOnly", kSessionCookie)},
      {"Set-Cookie", fmt::format("appmsg_token={}; Path=/", o.token)},
  };
  r.body = fmt::format(
      R"(<!DOCTYPE html>
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<meta http-equiv="X-UA-Compatible" content="IE=edge">
<meta name="viewport" content="width=device-width,initial-scale=1.0,maximum-scale=1.0,user-scalable=0" />
<link rel="dns-prefetch" href="//res.wx.qq.com">
<link rel="dns-prefetch" href="//mmbiz.qpic.cn">
<title>{name}</title>
<script type="text/javascript">
    var write_scene_time = 0;
    var __biz = "{biz}";
    var nickname = "{name}" || "";
    var headimg = "http://wx.qlogo.cn/mmhead/Q3auHgzwzM4dOiaKRsdoXWq0ZQ/0" || "";
    var username = "gh_5d2c0b7a4e91" || "";
    var can_msg_continue = '1' * 1;
    var is_banned = "0" * 1;
    var is_ok = '1';
    var msg_count = '{count}' * 1;
    var scene = "124";
    window.appmsg_token = "{token}";
    var msgList = '';
</script>
<link rel="stylesheet" type="text/css" href="//res.wx.qq.com/mmbizwap/zh_CN/htmledition/style/page/profile/profile.css">
</head>
<body id="" class="zh_CN ">
<div class="profile_info_area">
  <div class="profile_info_group">
    <span class="radius_avatar profile_avatar"><img src="http://wx.qlogo.cn/mmhead/Q3auHgzwzM4dOiaKRsdoXWq0ZQ/0" id="icon"></span>
    <div class="profile_info">
      <strong class="profile_nickname" id="nickname">{name}</strong>
      <p class="profile_desc">每天清晨，读一点，写一点。</p>
    </div>
  </div>
</div>
<div class="weui-panel weui-panel_access" id="js_history_list">
  <div class="weui-panel__bd" id="js_container"></div>
  <div class="weui-loadmore" id="js_nomore" style="display:none"><span class="weui-loadmore__tips">已无更多</span></div>
</div>
<script type="text/javascript">
    window.__initCatch = function () {{}};
    var biz = __biz, uin = "", key = "", pass_ticket = "";
    seajs.use("appmsg/profile.js");
</script>
</body>
</html>
)",
      fmt::arg("name", kAccountName), fmt::arg("biz", kAccountBiz),
      fmt::arg("count", std::min(acc.messages, o.page_size)), fmt::arg("token", o.token));
  r.gzip = o.gzip_some && accepts_gzip(req);
  return r;
}

Reply profile_ext(const Account& acc, const Recorded& req) {
  auto action = req.query.find("action");
  if (action != req.query.end() && action->second == "home") return history_page(acc, req);
  if (action != req.query.end() && action->second == "getmsg") return list_page(acc, req);
  return json_reply({{"ret", -1}, {"errmsg", "invalid action"}});
}

const AccountArticle* find_article(const Account& acc, const Recorded& req) {
  auto get = [&](const char* k) {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string() : it->second;
  };
  auto it = acc.by_sn.find(get("sn"));
  if (it == acc.by_sn.end()) return nullptr;
  const AccountArticle& a = *it->second;
  if (get("__biz") == kAccountBiz && get("mid") == std::to_string(a.mid) &&
      get("idx") == std::to_string(a.idx)) {
    return &a;
  }
  return nullptr;
}

Reply page_reply(const Account& acc, const AccountArticle& a, const Recorded& req) {
  Reply r;
  r.body = article_page(acc.options, a);
  r.gzip = a.gzip && acc.options.gzip_some && accepts_gzip(req);
  return r;
}

// Whether the platform now answers an article request with its
// verification page (article_requests_allowed spent); counts the request.
bool refuses_article_request(const Account& acc) {
  if (acc.options.article_requests_allowed >= 0 &&
      acc.article_requests.fetch_add(1) >= acc.options.article_requests_allowed)
    return true;
  return limit_refuses_article(acc);
}

Reply verification_reply() {
  Reply r;
  r.body = verification_page();
  return r;
}

Reply article(const Account& acc, const Recorded& req) {
  const AccountArticle* a = find_article(acc, req);
  if (refuses_article_request(acc)) return verification_reply();
  if (a == nullptr) {
    Reply r;
    r.body =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>参数错误</title></head>\n"
        "<body><div class=\"weui-msg\"><p class=\"weui-msg__title\">参数错误</p></div>"
        "</body></html>\n";
    return r;
  }
  if (a->redirected) {
    Reply r;
    r.status = 302;
    r.headers = {{"Location", "https://" + acc.host + a->page_path}};
    r.body = "<html><body>Found</body></html>\n";
    return r;
  }
  return page_reply(acc, *a, req);
}

// The short form of an article's link, "/s/<id>", as "复制链接" gives it.
Reply short_article(const Account& acc, const Recorded& req) {
  const std::string id = req.path.substr(3);
  const AccountArticle* a = nullptr;
  if (auto it = acc.by_short_id.find(id); it != acc.by_short_id.end()) a = it->second;
  if (refuses_article_request(acc)) return verification_reply();
  if (a == nullptr) {
    Reply r;
    r.status = 404;
    r.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>链接已失效</title></head>\n"
             "<body><p>链接已失效</p></body></html>\n";
    return r;
  }
  return page_reply(acc, *a, req);
}

Reply comments(const Account& acc, const Recorded& req) {
  if (limit_refuses_comment(acc)) {
    Reply r = json_reply({{"base_resp", {{"ret", -1}, {"errmsg", "too many requests"}}}});
    r.status = 429;
    return r;
  }
  const auto token = req.query.find("appmsg_token");
  const bool token_gone = acc.options.check_token && (token == req.query.end() || token->second != acc.options.token);
  if (const int allowed = acc.options.comment_requests_allowed;
      token_gone || (allowed >= 0 && acc.comment_requests.fetch_add(1) >= allowed))
    return json_reply({{"base_resp", {{"ret", -3}, {"errmsg", "no session"}}}});
  auto id = req.query.find("comment_id");
  const AccountArticle* a = nullptr;
  if (id != req.query.end() && id->second != "0") {
    if (auto it = acc.by_comment_id.find(id->second); it != acc.by_comment_id.end()) a = it->second;
  }
  if (a == nullptr) return json_reply({{"base_resp", {{"ret", -2}, {"errmsg", "invalid args"}}}});

  ordered_json elected = ordered_json::array();
  for (std::size_t c = 0; c < a->replies.size(); ++c) {
    const int k = a->number + static_cast<int>(c);
    const long long created = a->datetime + 600 + 60 * static_cast<long long>(c);
    ordered_json reply_list = ordered_json::array();
    for (int r = 0; r < a->replies[c]; ++r) {
      ordered_json rep;
      rep["content"] = kReplyTexts[static_cast<std::size_t>(k + r) % kReplyTexts.size()];
      rep["uin"] = 1;
      rep["create_time"] = created + 100 + 30 * r;
      rep["reply_id"] = r + 1;
      rep["to_uin"] = 2 + static_cast<int>(c);
      rep["reply_like_num"] = r;
      rep["nick_name"] = "";
      reply_list.push_back(rep);
    }
    ordered_json cm;
    cm["id"] = c + 1;
    cm["my_id"] = c + 1;
    cm["nick_name"] = kNicknames[static_cast<std::size_t>(k) % kNicknames.size()];
    cm["logo_url"] = acc.options.image_host.empty()
                         ? fmt::format("http://wx.qlogo.cn/mmopen/rd{:04d}/132", k)
                         : fmt::format("https://{}/mmopen/rd{:04d}/132", acc.options.image_host, k);
    cm["content"] = kCommentTexts[static_cast<std::size_t>(k) % kCommentTexts.size()];
    cm["create_time"] = created;
    cm["content_id"] = fmt::format("{}{:04d}", a->comment_id, c + 1);
    cm["like_num"] = (k * 7) % 50;
    cm["is_from_friend"] = 0;
    cm["reply_new"] = {{"reply_list", reply_list},
                       {"reply_total_cnt", a->replies[c]},
                       {"max_reply_id", a->replies[c] + 1}};
    elected.push_back(cm);
  }
  ordered_json j;
  j["base_resp"] = {{"ret", 0}, {"errmsg", "ok"}};
  j["elected_comment"] = elected;
  j["elected_comment_total_cnt"] = elected.size();
  j["enabled"] = 1;
  j["friend_comment"] = ordered_json::array();
  j["is_fans"] = 1;
  j["logo_url"] = "http://wx.qlogo.cn/mmhead/Q3auHgzwzM4dOiaKRsdoXWq0ZQ/132";
  j["nick_name"] = kAccountName;
  j["only_fans_can_comment"] = false;
  Reply r = json_reply(j);
  r.gzip = acc.options.gzip_some && a->number % 2 == 0 && accepts_gzip(req);
  return r;
}

std::string paragraph(SplitMix& rng) {
  std::string text;
  const std::size_t n = 2 + rng.below(4);
  for (std::size_t i = 0; i < n; ++i) text += kSentences[rng.below(kSentences.size())];
  return "<p style=\"margin-bottom: 16px;line-height: 1.75em;\"><span style=\"font-size: 15px;"
         "letter-spacing: 1px;\">" + text + "</span></p>\n";
}

std::string image(SplitMix& rng, int n) {
  // Mostly http like older articles, some https.
  const char* scheme = n % 3 == 0 ? "https" : "http";
  const bool png = rng.below(4) == 0;
  return fmt::format(
      "<p style=\"text-align: center;\"><img class=\"rich_pages wxw-img\" data-ratio=\"0.75\" "
      "data-src=\"{}://mmbiz.qpic.cn/mmbiz_{}/{}/640?wx_fmt={}\" data-type=\"{}\" data-w=\"1080\" "
      "style=\"\"></p>\n",
      scheme, png ? "png" : "jpg", hex(rng, 40), png ? "png" : "jpeg", png ? "png" : "jpeg");
}

// Formats of the served images, in turn.
struct ImageFormat {
  const char* dir;      // path part after "mmbiz_"
  const char* wx_fmt;   // the address's wx_fmt value
  const char* type;     // Content-Type
};
constexpr ImageFormat kFormats[] = {{"jpg", "jpeg", "image/jpeg"},
                                    {"png", "png", "image/png"},
                                    {"gif", "gif", "image/gif"},
                                    {"webp", "webp", "image/webp"}};

std::string hosted(const AccountOptions& o, const ImageFormat& f, const std::string& id) {
  return fmt::format("{}/mmbiz_{}/{}/640?wx_fmt={}", o.image_host, f.dir, id, f.wx_fmt);
}

// Image k of article n on the image host. The first is shown by every
// article, the second by the three articles of a message group; one in
// three is a background in a style attribute, the others lazy <img>s.
std::string hosted_image(const AccountOptions& o, const AccountArticle& a, int k) {
  const int n = a.number;
  const ImageFormat& f = kFormats[static_cast<std::size_t>(n + k) % std::size(kFormats)];
  std::string id;
  if (k == 0) {
    id = "shared-banner";
  } else if (k == 1) {
    id = fmt::format("group{:04d}", n / 3);
  } else if (o.missing_images && n % 5 == 0 && k == o.images_per_article - 1) {
    id = fmt::format("missing{:04d}", n);
  } else {
    id = fmt::format("a{:05d}k{:02d}{}", n, k, a.sn.substr(0, 12));
  }
  if (k % 3 == 2) {
    return fmt::format(
        "<section style=\"min-height: 200px;background-image: url(&quot;https://{}&quot;);"
        "background-size: cover;\"><p style=\"color: #fff;\">{}</p></section>\n",
        hosted(o, f, id), kSentences[static_cast<std::size_t>(n + k) % kSentences.size()]);
  }
  const char* scheme = k % 2 == 0 ? "https" : "http";
  return fmt::format(
      "<p style=\"text-align: center;\"><img class=\"rich_pages wxw-img\" data-ratio=\"0.625\" "
      "data-src=\"{}://{}\" data-type=\"{}\" data-w=\"640\" style=\"\"></p>\n",
      scheme, hosted(o, f, id), f.wx_fmt);
}

std::uint64_t path_seed(const std::string& path) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : path) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Encoded images by (format, variant): a few pictures per format serve
// every address, so a large account costs no more to serve than a small one.
const std::string& image_bytes(const std::string& format, int variant) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int>, std::string> cache;
  std::lock_guard lock(mu);
  std::string& bytes = cache[{format, variant}];
  if (bytes.empty()) {
    const std::uint64_t seed = std::uint64_t(variant) * 31 + format.size();
    if (format == "jpg") bytes = jpeg_image(520 + 40 * variant, 360, seed, 82);
    else if (format == "png") bytes = png_image(200, 100 + 10 * variant, seed);
    else if (format == "gif") bytes = gif_image(240, 240 + 20 * variant, seed);
    else if (format == "webp") bytes = webp_image(640, 420 + 20 * variant, seed, 80);
    else bytes = jpeg_image(132, 132, seed, 85);  // avatars
  }
  return bytes;
}

// The media an article shows (AccountOptions::videos_every, voices_every).
struct ArticleMedia {
  bool video = false, voice = false;
  bool iframe = false;     // the video's player: an iframe, else a placeholder span
  bool mpvoice = false;    // the voice element: <mpvoice>, else <mp-common-mpaudio>
  std::string video_id;    // wxv_...
  std::string best, low;   // the video's paths on the video host
  std::string voice_id;    // voice_encode_fileid
  std::string voice_name;
};

ArticleMedia article_media(const AccountOptions& o, const AccountArticle& a) {
  ArticleMedia m;
  const int n = a.number;
  m.video = o.videos_every > 0 && n % o.videos_every == 0;
  m.voice = o.voices_every > 0 && n % o.voices_every == 0;
  m.iframe = m.video && (n / o.videos_every) % 2 == 0;
  m.mpvoice = m.voice && (n / o.voices_every) % 2 == 0;
  m.video_id = fmt::format("wxv_{}", 2650000000000000000LL + 7919LL * n);
  m.best = fmt::format("/{}.f10002.mp4", a.sn.substr(0, 24));
  m.low = fmt::format("/{}.f10003.mp4", a.sn.substr(0, 24));
  m.voice_id = fmt::format("MzA5NzQ1Mzk3NV8{:010d}", 2650000000LL + n);
  m.voice_name = fmt::format("第{}期 晨读", n + 1);
  return m;
}

// The article's media in its text, as the platform's editor leaves them.
std::string media_content(const AccountOptions& o, const AccountArticle& a, const ArticleMedia& m) {
  std::string out;
  if (m.video && m.iframe) {
    // The cover's address percent-encoded whole, as the editor writes it.
    std::string cover;
    if (!o.image_host.empty()) {
      for (unsigned char c : "https://" + hosted(o, kFormats[0], "vcover" + a.sn.substr(0, 12)))
        cover += std::isalnum(c) || c == '.' || c == '-' || c == '_' ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
      cover = " data-cover=\"" + cover + "\"";
    }
    out += fmt::format(
        "<p style=\"text-align: center;\"><iframe class=\"video_iframe rich_pages\" data-vidtype=\"2\" "
        "data-mpvid=\"{0}\"{1} allowfullscreen=\"\" frameborder=\"0\" data-ratio=\"1.7777777777777777\" "
        "data-w=\"1280\" data-src=\"https://mp.weixin.qq.com/mp/readtemplate?t=pages/video_player_tmpl&amp;"
        "action=mpvideo&amp;auto=0&amp;vid={0}\"></iframe></p>\n",
        m.video_id, cover);
  } else if (m.video) {
    out += fmt::format("<p><span class=\"js_video_placeholder video_iframe\" data-mpvid=\"{}\"></span></p>\n",
                       m.video_id);
  }
  if (m.voice) {
    const double seconds = MediaBody(o.voice_bytes, 0, true).seconds();
    const char* tag = m.mpvoice ? "mpvoice" : "mp-common-mpaudio";
    out += fmt::format(
        "<p><{0} class=\"js_editor_audio audio_iframe\" src=\"/cgi-bin/readtemplate?t=tmpl/audio_tmpl&amp;"
        "name={1}&amp;play_length={2}\" isaac2=\"1\" low_size=\"{3}\" source_size=\"{3}\" high_size=\"{3}\" "
        "name=\"{1}\" play_length=\"{2}\" voice_encode_fileid=\"{4}\"></{0}></p>\n",
        tag, m.voice_name, static_cast<long long>(seconds * 1000), o.voice_bytes / 1024, m.voice_id);
  }
  return out;
}

// The script that lists the article's video files.
std::string media_script(const AccountOptions& o, const ArticleMedia& m) {
  if (!m.video) return "";
  const std::uint64_t low = std::max<std::uint64_t>(o.video_bytes / 10, 1);
  const std::string group = trans_info_group(
      {{MediaHosts::video_url(m.low, o.media_expires), "流畅", 1, 640, 360, static_cast<std::size_t>(low)},
       {MediaHosts::video_url(m.best, o.media_expires), "超清", 3, 1280, 720, static_cast<std::size_t>(o.video_bytes)}},
      m.iframe ? "\\x26amp;" : "&amp;");
  return fmt::format("var videoPageInfos = [{{\n  video_id: '{}',\n  is_mp_video: '1' * 1,\n  {}\n}}];\n", m.video_id,
                     group);
}

// The account's pages read the names of their parameters in any case
// ("__BIZ", "Mid"), as the program takes the platform to; a separator
// written "&amp;" is not one, so "amp;mid" stays a name of its own.
Recorded names_in_any_case(const Recorded& req) {
  Recorded out = req;
  out.query.clear();
  for (const auto& [name, value] : req.query) {
    std::string small = name;
    for (char& c : small) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.query.emplace(std::move(small), value);
  }
  return out;
}

}  // namespace

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

Reply account_image(const AccountOptions& o, const std::string& path) {
  (void)o;
  Reply r;
  const std::uint64_t seed = path_seed(path);
  const int variant = static_cast<int>(seed % 3);
  if (path.find("/missing") != std::string::npos) {
    r.status = 404;
    r.body = "<html><body>404 Not Found</body></html>\n";
    return r;
  }
  if (path.rfind("/mmopen/", 0) == 0) {
    r.content_type = "image/jpeg";
    r.body = image_bytes("avatar", variant);
    return r;
  }
  for (const ImageFormat& f : kFormats) {
    if (path.rfind(std::string("/mmbiz_") + f.dir + "/", 0) == 0) {
      r.content_type = f.type;
      r.body = image_bytes(f.dir, variant);
      // One image in ten comes slowly, as from a far cache.
      if (seed % 10 == 7) r.delay = std::chrono::milliseconds(250);
      return r;
    }
  }
  r.status = 404;
  r.body = "<html><body>404 Not Found</body></html>\n";
  return r;
}

int account_messages(const AccountOptions& o) {
  const int per = std::max(o.per_message, 1);
  return (std::max(o.articles, 0) + per - 1) / per;
}

std::vector<AccountArticle> account_articles(const AccountOptions& o) {
  const int per = std::max(o.per_message, 1);
  const int messages = account_messages(o);
  const int redirected = o.redirect_one && o.articles > 0 ? std::min(2, o.articles - 1) : -1;
  std::vector<AccountArticle> out;
  for (int n = 0; n < o.articles; ++n) {
    AccountArticle a;
    SplitMix rng{static_cast<std::uint64_t>(n) * 7919 + 17};
    a.number = n;
    a.message = n / per;
    a.idx = n % per + 1;
    a.title = fmt::format("{}（{}）", kTitles[static_cast<std::size_t>(n) % kTitles.size()], n + 1);
    a.digest = std::string(kSentences[static_cast<std::size_t>(n * 5) % kSentences.size()]);
    a.mid = kFirstMid + (messages - 1 - a.message);  // newer messages have larger ids
    a.sn = hex(rng, 32);
    a.chksm = hex(rng, 24);
    a.datetime = kFirstDatetime + 86400LL * (messages - 1 - a.message) + 8 * 3600;
    // Comments are closed on one article in ten and empty on another.
    if (n % 10 == 9) {
      a.comment_id = "0";
    } else {
      a.comment_id = std::to_string(1700000000LL + 13LL * n + 7);
      if (n % 10 != 3) {
        for (int c = 0; c < o.comments; ++c) a.replies.push_back(c % 2 == 0 ? o.replies : 0);
      }
    }
    a.original = o.non_original_every <= 0 || n % o.non_original_every != o.non_original_every - 1;
    a.redirected = n == redirected;
    a.gzip = n % 2 == 1;
    a.query = fmt::format("__biz={}&mid={}&idx={}&sn={}&chksm={}&scene=27", kAccountBiz, a.mid,
                          a.idx, a.sn, a.chksm);
    a.page_path = a.redirected ? "/s/" + hex(rng, 22) : "/s";
    out.push_back(std::move(a));
  }
  return out;
}

std::string article_page(const AccountOptions& o, const AccountArticle& a) {
  SplitMix rng{static_cast<std::uint64_t>(a.number) * 104729 + 3};
  const ArticleMedia media = article_media(o, a);
  const std::string title = html_escape(a.title);
  const std::string digest = html_escape(a.digest);
  const std::string cover = cover_url(a);

  // As on real pages, an inline script of the head defines the helpers the
  // later scripts call (htmlDecode, String.prototype.html): a saved page has
  // no other script, and a call to an undefined one would stop the script
  // that shows the publication date. It writes no "&amp;", which the page
  // rewrites turn into "&".
  std::string head = fmt::format(
      R"(<!DOCTYPE html>
<html>
<head>
<meta http-equiv="Content-Type" content="text/html; charset=utf-8">
<meta http-equiv="X-UA-Compatible" content="IE=edge">
<meta name="viewport" content="width=device-width,initial-scale=1.0,maximum-scale=1.0,user-scalable=0,viewport-fit=cover">
<link rel="dns-prefetch" href="//res.wx.qq.com">
<link rel="dns-prefetch" href="//mmbiz.qpic.cn">
<meta name="description" content="{digest}" />
<meta name="author" content="" />
<meta property="og:title" content="{title}" />
<meta property="og:image" content="{cover}" />
<meta property="og:description" content="{digest}" />
<meta property="og:site_name" content="微信公众平台" />
<meta property="og:type" content="article" />
<meta property="twitter:card" content="summary" />
<meta property="twitter:image" content="{cover}" />
<meta property="twitter:title" content="{title}" />
<meta property="twitter:creator" content="{name}" />
<meta property="twitter:site" content="微信公众平台" />
<meta property="twitter:description" content="{digest}" />
<title>{title}</title>
<style>
.rich_media_inner{{font-size:16px;word-wrap:break-word;-webkit-hyphens:auto;-ms-hyphens:auto;hyphens:auto}}
.rich_media_area_primary{{position:relative;padding:20px 16px 12px;box-sizing:border-box;background-color:#fff}}
.rich_media_content{{overflow:hidden;color:#333;font-size:17px;text-align:justify;-webkit-user-select:none;user-select:none}}
.rich_media_title{{font-size:22px;line-height:1.4;margin-bottom:14px}}
.pay__gift{{display:flex;justify-content:center;padding:24px 0}}
{style_image}</style>
<script type="text/javascript">
var htmlDecode = function (text) {{
  var named = {{"#39": "'", quot: '"', nbsp: " ", gt: ">", lt: "<", amp: "&"}};
  return String(text).replace(/&(#39|quot|nbsp|gt|lt|amp);/g, function (m, name) {{ return named[name]; }});
}};
String.prototype.html = function (encode) {{
  if (!encode) return htmlDecode(this);
  var named = {{"&": "amp", "<": "lt", ">": "gt", '"': "quot", "'": "#39"}};
  return String(this).replace(/[&<>"']/g, function (c) {{ return "&" + named[c] + ";"; }});
}};
</script>
<script type="text/javascript">
var ct = "{ct}";
var publish_time = "" || "";
var msg_title = '{title}'.html(false);
var msg_desc = "{digest}";
var msg_cdn_url = "{cover}";
var user_name = "gh_5d2c0b7a4e91";
var copyright_stat = "{copyright}";
</script>
</head>
<body id="activity-detail" class="zh_CN mm_appmsg  appmsg_skin_default appmsg_style_default">
<div id="js_article" class="rich_media">
<div class="rich_media_inner">
<div id="page-content" class="rich_media_area_primary">
<div class="rich_media_area_primary_inner">
<div id="img-content" class="rich_media_wrp">
<h1 class="rich_media_title" id="activity-name">
{title}
</h1>
<div id="meta_content" class="rich_media_meta_list">
{original}<span class="rich_media_meta rich_media_meta_nickname" id="profileBt">
<a href="javascript:void(0);" id="js_name">{name}</a>
</span>
<em id="publish_time" class="rich_media_meta rich_media_meta_text"></em>
</div>
<div class="rich_media_content" id="js_content" style="visibility: hidden;">
<section style="margin-bottom: 24px;"><p><span style="font-size: 15px;">{digest}</span></p></section>
)",
      fmt::arg("title", title), fmt::arg("digest", digest), fmt::arg("cover", cover),
      fmt::arg("name", kAccountName), fmt::arg("ct", a.datetime),
      fmt::arg("copyright", a.original ? 1 : 0),
      fmt::arg("style_image",
               o.image_host.empty()
                   ? std::string()
                   : fmt::format(".qr_code_pc_inner{{background-image:url(\"https://{}\")}}\n",
                                 hosted(o, kFormats[1], "qrcode-frame"))),
      fmt::arg("original",
               a.original ? "<span id=\"copyright_logo\" class=\"rich_media_meta meta_original_tag\">"
                            "原创</span>\n"
                          : ""));

  std::string tail = fmt::format(
      R"(</div>
<div class="pay__gift" id="js_reward_area"><span class="pay__gift_text">喜欢作者</span></div>
</div>
</div>
</div>
</div>
<div id="js_pc_qr_code" class="qr_code_pc_outer" style="display:none;"><div class="qr_code_pc_inner"><p>微信扫一扫<br>关注该公众号</p></div></div>
</div>
<script type="text/javascript">
{media_script}var comment_id = "{comment_id}" || "0" * 1;
var biz = "" || "{biz}";
var mid = "" || "{mid}";
var appmsgid = "{mid}" || "";
var idx = "{idx}" || "";
var nickname = htmlDecode("{name}");
var sn = "{sn}" || "";
!function(){{var s=function(e,t){{return e<10?"0"+e:""+e}},n=function(e){{var f=new Date(1e3*e);return f.getFullYear()+"-"+s(f.getMonth()+1)+"-"+s(f.getDate())+" "+s(f.getHours())+":"+s(f.getMinutes())}};var o=document.getElementById("publish_time");o&&(o.innerHTML=n(1*ct))}}();
</script>
<div id="js_like_toast" style="display: none;">
<div class="weui-mask_transparent"></div>
<div class="weui-toast"><p class="weui-toast__content">已在看</p></div>
</div>
<script type="text/javascript">document.getElementById("js_content").style.visibility="visible";</script>
</body>
</html>
)",
      fmt::arg("comment_id", a.comment_id), fmt::arg("mid", a.mid), fmt::arg("idx", a.idx),
      fmt::arg("sn", a.sn), fmt::arg("biz", kAccountBiz), fmt::arg("name", kAccountName),
      fmt::arg("media_script", media_script(o, media)));

  std::string body = media_content(o, a, media);
  if (!o.image_host.empty()) {
    for (int k = 0; k < o.images_per_article; ++k) body += paragraph(rng) + hosted_image(o, a, k);
    while (head.size() + body.size() + tail.size() < o.article_bytes) body += paragraph(rng);
    return head + body + tail;
  }
  for (int p = 0; head.size() + body.size() + tail.size() < o.article_bytes; ++p) {
    body += p % 4 == 1 ? image(rng, p) : paragraph(rng);
  }
  return head + body + tail;
}

void install_account(Server& server, const AccountOptions& o) {
  auto acc = std::make_shared<Account>();
  acc->options = o;
  acc->articles = account_articles(o);
  acc->messages = account_messages(o);
  for (const auto& a : acc->articles) {
    acc->by_sn.emplace(a.sn, &a);
    acc->by_comment_id[a.comment_id] = &a;
    acc->by_short_id.emplace(short_id(a), &a);
  }
  acc->host = o.advertised_host.empty() ? server.host() : o.advertised_host;
  acc->first_listed = std::min(std::max(o.unpublished, 0), acc->messages);
  acc->tokens = o.limit_burst;
  acc->filled = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(installed_mu);
    installed[&server] = acc;
  }

  auto with_latency = [acc](Reply (*produce)(const Account&, const Recorded&)) {
    return [acc, produce](const Recorded& req) {
      Reply r = produce(*acc, names_in_any_case(req));
      r.delay = acc->options.latency;
      return r;
    };
  };
  server.route("/mp/profile_ext", with_latency(profile_ext));
  server.route("/s", with_latency(article));
  server.route("/s/", with_latency(short_article));
  server.route("/mp/appmsg_comment", with_latency(comments));
  if (!o.image_host.empty()) {
    auto images = [acc](const Recorded& req) {
      Reply r = account_image(acc->options, req.path);
      r.delay += acc->options.latency;
      return r;
    };
    for (const ImageFormat& f : kFormats) server.route(std::string("/mmbiz_") + f.dir + "/", images);
    server.route("/mmopen/", images);
  }
  if (o.videos_every > 0 || o.voices_every > 0) {
    acc->media = std::make_shared<MediaHosts>(server);
    for (const auto& a : acc->articles) {
      const ArticleMedia m = article_media(o, a);
      const auto seed = static_cast<std::uint64_t>(a.number) * 3;
      if (m.video) {
        acc->media->add(made_media(m.best, false, o.video_bytes, seed + 1));
        acc->media->add(made_media(m.low, false, std::max<std::uint64_t>(o.video_bytes / 10, 1), seed + 2));
      }
      if (m.voice) acc->media->add(made_media(m.voice_id, true, o.voice_bytes, seed + 3));
    }
  }
  for (const auto& a : acc->articles) {
    if (!a.redirected) continue;
    server.route(a.page_path, [acc, &a](const Recorded& req) {
      Reply r = page_reply(*acc, a, req);
      r.delay = acc->options.latency;
      return r;
    });
  }
}

int limit_refusals(const Server& server) {
  std::lock_guard lock(installed_mu);
  auto it = installed.find(&server);
  const std::shared_ptr<Account> acc = it == installed.end() ? nullptr : it->second.lock();
  return acc ? acc->refused.load() : 0;
}

std::string verification_page() {
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>验证</title></head>\n"
         "<body><div class=\"weui-msg\"><p class=\"weui-msg__title\">环境异常</p>"
         "<p class=\"weui-msg__desc\">当前环境异常，完成验证后即可继续访问。</p>"
         "<a class=\"weui-btn\" id=\"js_verify\">去验证</a></div></body></html>\n";
}

std::string history_link(const Server& server) {
  return fmt::format(
      "{}/mp/profile_ext?action=home&__biz={}&scene=124&uin={}&key={}&devicetype=Windows+10"
      "&version=62060833&lang=zh_CN&a8scene=7&pass_ticket={}&winzoom=1#wechat_redirect",
      server.base(), kAccountBiz, kLinkUin, kLinkKey, kLinkPassTicket);
}

std::string article_link(const Server& server, const AccountArticle& a) {
  return server.base() + "/s?" + a.query;
}

std::string short_id(const AccountArticle& a) { return a.sn.substr(0, 22); }

std::string short_article_link(const Server& server, const AccountArticle& a) {
  return server.base() + "/s/" + short_id(a);
}

std::vector<std::string> account_secrets(const AccountOptions& o) {
  return {std::string(kLinkKey), std::string(kLinkPassTicket), std::string(kLinkUin),
          std::string(kSessionCookie), o.token};
}

}  // namespace platform
