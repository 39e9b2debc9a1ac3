#include "sources/history.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "archive/archive.hpp"
#include "pipeline/downloader.hpp"
#include "base/file_names.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "net/http_client.hpp"
#include "net/platform_requests.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

using json = nlohmann::json;

namespace {

// A list value that holds an integer written as decimal text: anything not
// a base-10 signed 64-bit integer (a fraction, an exponent, out of range)
// gives 0.
std::int64_t decimal_value(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return 0;
}

// An outer-document number as a float, truncated toward zero.
std::int64_t truncated(const json& v) {
  double d = v.get<double>();
  d = std::trunc(d);
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return std::int64_t(d);
}

std::int64_t message_date(const json& msg) {
  auto info = msg.find("comm_msg_info");
  if (info == msg.end() || !info->is_object()) return 0;
  auto dt = info->find("datetime");
  if (dt == info->end() || !dt->is_number()) return 0;
  std::int64_t secs = decimal_value(*dt);
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1000;
  if (secs > limit || secs < -limit) return 0;
  return secs * 1000;
}

std::string text_or(const json& item, const char* key, std::string_view fallback) {
  auto it = item.find(key);
  return (it != item.end() && it->is_string()) ? it->get<std::string>() : std::string(fallback);
}

// Prepares and filters one article entry (first or further) of a message.
void take_article(const json& item, std::int64_t date, int message, const MainConf& conf, ListPage& page) {
  if (!item.is_object()) {
    page.dropped.push_back("文章列表中有一项不是文章对象，已跳过");
    return;
  }
  auto url = item.find("content_url");
  auto title = item.find("title");
  if (url == item.end() || !url->is_string() || title == item.end() || !title->is_string()) {
    page.dropped.push_back(fmt::format("文章列表中的一篇文章（标题：{}）缺少地址或标题，已跳过",
                                       text_or(item, "title", "未知")));
    return;
  }
  Article a;
  a.Url = Normalize_address(url->get<std::string>());
  if (a.Url.size() <= 4) return;  // deleted or withdrawn article: no address
  page.every.emplace_back(Article_key(a.Url), message);
  a.Title = title->get<std::string>();
  a.Name = Sanitize_title(a.Title);
  auto stat = item.find("copyright_stat");
  if (stat == item.end() || !stat->is_number()) {
    page.dropped.push_back(
        fmt::format("文章《{}》在列表中缺少原创标记（copyright_stat），已跳过", a.Name));
    return;
  }
  if (conf.Original && decimal_value(*stat) != 11) return;
  a.Date = date;
  a.Message = message;
  page.articles.push_back(std::move(a));
}

}  // namespace


bool Capture_cookie(CookieMap& cookies, std::string value) {
  Replace_all(value, "; Path=/", "");
  Replace_all(value, "; HttpOnly", "");
  auto eq = value.find('=');
  if (eq == std::string::npos) return false;
  cookies[value.substr(0, eq)] = value.substr(eq + 1);
  return true;
}

std::string Cookie_echo(const CookieMap& cookies) {
  std::string line = "获取到Cookie：";
  bool first = true;
  for (const auto& [name, value] : cookies) {
    if (!first) line += ' ';
    first = false;
    line += name;
    line += ":******";
  }
  return line;
}

std::string Find_token(std::string_view page) {
  const RE2 token_reg("window.appmsg_token = \"(.*)\";");
  std::string token;
  RE2::PartialMatch(page, token_reg, &token);
  return token;
}

std::string Token_echo(const MainConf& conf) {
  return conf.App_msg_token.empty() ? "未找到appmsg_token，留言请求将不带令牌"
                                    : "appmsg_token获取成功";
}

std::string List_address(std::string_view url) {
  std::string s(url);
  if (auto at = s.find("home"); at != std::string::npos) s.replace(at, 4, "getmsg");
  if (auto hash = s.find('#'); hash != std::string::npos) s.erase(hash);
  s += "&f=json&count=10&is_ok=1&offset=";
  return s;
}

std::string Resume_advice(std::int64_t offset, bool remembered) {
  return remembered ? "再次运行时加上 -u，会自动从这里继续（存档记录记得文章列表走到了哪里）"
                    : fmt::format("加上 -off {} 可从这里继续", offset);
}

std::string Refusal_advice(ListRefusal refusal) {
  switch (refusal) {
    case ListRefusal::Expired:
      return "链接已过期，或不是这个公众号的链接：请在微信客户端重新打开该公众号的历史消息，复制新的链接再运行";
    case ListRefusal::Limited:
      return "平台正在限制这个公众号的历史消息：请等几个小时（若仍不行，等一天）再运行";
    case ListRefusal::None:
      break;
  }
  return {};
}

ListPage Decode_list_page(std::string_view body, const MainConf& conf) {
  ListPage page;
  json outer = json::parse(body, nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) {
    page.problem = "平台的回答不是文章列表（不是JSON对象）";
    return page;
  }
  auto next = outer.find("next_offset");
  auto cont = outer.find("can_msg_continue");
  auto list_text = outer.find("general_msg_list");
  if (next == outer.end() || !next->is_number() || cont == outer.end() || !cont->is_number() ||
      list_text == outer.end() || !list_text->is_string()) {
    auto ret = outer.find("ret");
    auto msg = outer.find("errmsg");
    if (auto base = outer.find("base_resp"); ret == outer.end() && base != outer.end() && base->is_object()) {
      ret = base->find("ret");  // the same answer as base_resp
      if (ret == base->end()) ret = outer.end();
      if (auto m = base->find("errmsg"); m != base->end()) msg = m;
    }
    if (ret != outer.end() || msg != outer.end()) {
      const std::string errmsg = msg != outer.end() && msg->is_string() ? msg->get<std::string>() : "无";
      const double code = ret != outer.end() && ret->is_number() ? ret->get<double>() : 0;
      if (code == -3 || errmsg == "no session") page.refusal = ListRefusal::Expired;
      else if (code == -6 || code == 200013 || errmsg == "freq control") page.refusal = ListRefusal::Limited;
      page.problem = fmt::format("平台返回错误：ret={} errmsg={}", ret != outer.end() ? ret->dump() : "无", errmsg);
    } else {
      page.problem = "平台的回答不是文章列表（缺少next_offset、can_msg_continue或general_msg_list）";
    }
    return page;
  }
  page.is_list = true;
  page.next_offset = truncated(*next);
  page.can_msg_continue = truncated(*cont);

  json inner = json::parse(list_text->get_ref<const std::string&>(), nullptr, false);
  if (inner.is_discarded()) {
    page.dropped.push_back("本页的文章列表（general_msg_list）不是有效的JSON，本页文章已跳过");
    return page;
  }
  auto list = inner.is_object() ? inner.find("list") : inner.end();
  if (!inner.is_object() || list == inner.end() || !list->is_array()) {
    // The page goes by without messages; whatever it held is not readable.
    page.dropped.push_back("本页的文章列表（general_msg_list）中没有消息数组（list），本页文章已跳过");
    return page;
  }

  int message = -1;
  for (const json& msg : *list) {
    ++message;
    if (!msg.is_object()) {
      page.dropped.push_back("文章列表中有一条消息不是对象，已跳过");
      continue;
    }
    auto ext = msg.find("app_msg_ext_info");
    if (ext == msg.end()) continue;  // a text or image message: no article in it
    if (!ext->is_object()) {
      page.dropped.push_back("文章列表中有一条消息的文章信息格式不对，已跳过");
      continue;
    }
    const std::int64_t date = message_date(msg);
    take_article(*ext, date, message, conf, page);
    auto more = ext->find("multi_app_msg_item_list");
    if (more == ext->end()) continue;  // a message with a single article
    if (!more->is_array()) {
      page.dropped.push_back("文章列表中有一条消息的后续文章（multi_app_msg_item_list）格式不对，已跳过");
      continue;
    }
    for (const json& item : *more) take_article(item, date, message, conf, page);
  }
  return page;
}

namespace {

// Whether the record holds the article in any state (saved, listed by an
// earlier walk, failed, removed): a walk has been past it.
bool walked_past(Archive& archive, const Article& a) { return Recorded(archive, a).has_value(); }

}  // namespace

std::vector<Article> parse(const std::string& baseUrl, const MainConf& conf, Archive* archive) {
  std::int64_t offset = conf.Offset;
  std::int64_t can_msg_continue = 1;
  std::vector<Article> articleList;
  Client client;

  // Unless -off names the start, the record remembers how far walks of the
  // account came. Under -u the walk goes as far as the record needs: from
  // the top down past the last walk's newest article to the first page the
  // record already holds, then on from where an unfinished earlier walk
  // stopped.
  const bool remembering =
      archive != nullptr && archive->record.persistent && !conf.Offset_given && !Link_account(conf.Url).empty();
  const bool skipping = remembering && conf.Update;
  const std::string account = remembering ? Link_account(conf.Url) : std::string();
  std::optional<Walk> before;
  if (remembering) before = Record_walk(archive->record, account);
  // The publication time of the last walk's newest article, as the record
  // holds it: an older article of the record met first shows it gone.
  std::int64_t top_date = 0;
  if (before && skipping)
    if (const auto top = Record_find(archive->record, before->Top_key)) top_date = top->Date;
  enum class Phase { Plain, Top, Resumed } phase = before ? Phase::Top : Phase::Plain;
  std::string new_top;           // the newest article of this walk from the top
  std::int64_t new_top_message = 0;
  std::int64_t shift = -1;       // messages added above the last walk's newest article since
  bool interrupted = false, met_known_end = false;

  auto wanted_more = [&] {
    return conf.Number < 0 || std::int64_t(articleList.size()) < conf.Number;
  };
  while (can_msg_continue == 1 && wanted_more() && !Interrupted()) {
    const std::int64_t requested = offset;
    Response response = Fetch(client, Make_profile_request(baseUrl + std::to_string(offset)));
    if (Interrupted()) {
      // Ctrl+C: the walk stops here, and the next -u run goes on from here.
      interrupted = true;
      break;
    }
    if (!response.received) {
      Report_loss(fmt::format("文章列表获取失败（偏移量{}）：{}。收集到此为止，{}",
                              requested, response.error, Resume_advice(requested, remembering)));
      interrupted = true;
      break;
    }
    ListPage page = Decode_list_page(response.body, conf);
    if (!page.is_list) {
      const std::string advice = Refusal_advice(page.refusal);
      Report_loss(fmt::format(
          "文章列表获取失败（偏移量{}）：{}{}。{}，{}", requested, page.problem,
          response.complete ? "" : fmt::format("（传输中断：{}）", response.error),
          advice.empty() ? "链接可能已过期或账号被限流，请重新获取链接后再运行" : advice,
          Resume_advice(requested, remembering)));
      interrupted = true;
      break;
    }
    for (const auto& line : page.dropped) Report_loss(fmt::format("{}（偏移量{}）", line, requested));
    if (remembering && phase != Phase::Resumed)
      for (const auto& [key, message] : page.every) {
        // Kept or not under -o: the anchor is any article of the list.
        if (new_top.empty()) {
          new_top = key;
          new_top_message = message + requested;
        }
        if (before && shift < 0 && key == before->Top_key) {
          shift = message + requested - before->Top_message;
        } else if (before && shift < 0 && top_date > 0) {
          const auto known = Record_find(archive->record, key);
          if (known && known->Date > 0 && known->Date < top_date) {
            // The last walk's newest article is gone (its author deleted
            // it): it would have come before this older one, which that walk
            // had met below it. This one takes its place. Below a walk that
            // had reached the end, what lies further was walked; an
            // unfinished one goes on from here to the end, since how far
            // its resume point has moved is not known.
            shift = 0;
            if (before->Resume_at >= 0) phase = Phase::Plain;
          }
        }
      }
    bool all_known = skipping && !page.articles.empty();
    for (auto& a : page.articles) {
      a.Message += requested;
      if (skipping && !walked_past(*archive, a)) all_known = false;
      articleList.push_back(std::move(a));
    }
    offset = page.next_offset;
    can_msg_continue = page.can_msg_continue;
    Out(fmt::format("正在收集文章，已收集{}篇，偏移量{}\r", articleList.size(), offset));
    if (can_msg_continue == 1 && offset <= requested) {
      Report_loss(fmt::format(
          "文章列表没有前进（请求偏移量{}，平台给出的下一偏移量{}），为避免无限重复请求，收集到此为止",
          requested, offset));
      interrupted = true;
      break;
    }
    if (all_known && phase == Phase::Top && shift >= 0) {
      // Past the last walk's newest article, and a page the record holds:
      // what lies below was walked, down to where the last walk stopped
      // (moved down by the messages added since), and when that walk had
      // filled everything below, to the end.
      const bool resume = before->Resume_at >= 0 && before->Resume_at + shift > offset;
      if (resume) {
        offset = before->Resume_at + shift;
        phase = Phase::Resumed;
      } else if (before->Complete) {
        met_known_end = true;
        break;
      } else {
        phase = Phase::Plain;
      }
    } else if (all_known && phase == Phase::Resumed && before->Complete) {
      met_known_end = true;
      break;
    }
    // No page follows the last one: no pause after it.
    if (can_msg_continue == 1 && wanted_more()) Sleep_unless_interrupted(Page_pause());
  }
  Out(fmt::format("\n收集完毕,在命令行中添加 -off {} 可以从（接近）当前位置处继续下载\n\n", offset));

  if (remembering) {
    std::optional<Walk> after;
    const bool reached_end = !interrupted && can_msg_continue != 1;
    if (met_known_end || reached_end) {
      after = Walk{account, new_top, new_top_message, -1, true};
    } else if (!before) {
      after = Walk{account, new_top, new_top_message, offset, false};
    } else if (shift >= 0 || phase != Phase::Top) {
      // Stopped early (an error, -n) below the last walk's newest article:
      // the next walk goes on from here, or from where the last one stopped
      // if that lies further down (what is between was walked and noted).
      // What lies below stays complete if it was, unless this walk had left
      // the record's known pages behind and was walking on to the end.
      std::int64_t resume = offset;
      if (phase == Phase::Top && before->Resume_at >= 0) resume = std::max(resume, before->Resume_at + shift);
      after = Walk{account, new_top, new_top_message, resume, before->Complete && phase != Phase::Plain};
    }
    // Stopped above the last walk's newest article: the state stays as it
    // was, and the next walk from the top walks past what this one noted
    // until it meets that article.
    if (after && new_top.empty() && before) {
      after->Top_key = before->Top_key;
      after->Top_message = before->Top_message;
    }
    if (after)
      if (std::string why = Record_put_walk(archive->record, *after); !why.empty())
        Report_note(fmt::format("未能记下文章列表走到哪里：{}；下次 -u 会从头收集", why));
  }
  return articleList;
}

std::vector<Article> parse(const std::string& baseUrl, const MainConf& conf) { return parse(baseUrl, conf, nullptr); }

std::vector<Article> Missing_articles(Archive& archive, const std::string& account,
                                      const std::vector<Article>& listed) {
  std::set<std::string> keys;
  for (const auto& a : listed) keys.insert(Key_of(a));
  std::vector<Article> out;
  Record_each_of_account(archive.record, account + "/", [&](const ArchiveEntry& e) {
    if (keys.count(e.Key)) return;
    if (Settled(archive, e)) return;
    Article a;
    a.Url = e.Url;
    a.Key = e.Key;
    // Saved from its own link: asked for there again, without a session.
    a.Sessionless = Article_key(e.Url) != e.Key;
    a.Title = e.Title;
    a.Name = Sanitize_title(e.Title);
    a.Date = e.Date;
    out.push_back(std::move(a));
  });
  return out;
}

// One history link: its page (cookies, token), the walk and the downloads.
// False when the page could not be fetched.
bool History_run(MainConf& conf, Archive& archive, Pacer& pacer) {
  Client client;
  Response response = Fetch(client, Make_profile_request(conf.Url));
  if (Interrupted()) return false;  // the run's end says so
  if (!response.received) {
    Report_loss(fmt::format("无法获取历史消息页面：{}。请检查网络和链接后重试", response.error));
    return false;
  }
  CookieMap cookies;
  for (auto& value : response.header_values("Set-Cookie")) Capture_cookie(cookies, std::move(value));
  Out(Cookie_echo(cookies) + "\n");
  if (!response.complete)
    Report_note(fmt::format("历史消息页面未完整接收（{}），按已收到的部分继续", response.error));
  conf.App_msg_token = Find_token(response.body);
  Out(Token_echo(conf) + "\n");
  const std::string baseURL = List_address(conf.Url);
  std::vector<Article> articles = parse(baseURL, conf, &archive);
  // Every article the walk listed is in the record before any download
  // starts: whatever stops this run (Ctrl+C, refusals, a failed save), a
  // later -u run asks for what was not saved.
  std::vector<ArchiveEntry> listed;
  listed.reserve(articles.size());
  for (const auto& a : articles) listed.push_back(Listed_entry(a));
  if (std::string why = Record_put_listed(archive.record, listed); Record_says_full(why))
    Note_full_disk(why);  // no download starts; the run's end says it once
  else if (!why.empty())
    Report_loss(fmt::format("未能把收集到的 {} 篇文章记入存档记录（{}）：本次未保存的文章，下次 -u 运行可能不会再下载",
                            listed.size(), why));
  std::vector<Article> missing;
  if (conf.Update) {
    // Nothing missing stays missing: what the record holds but the folder
    // lacks is asked for again, wherever the walk went, beside the -n first.
    const std::string account = Link_account(conf.Url);
    if (!account.empty()) missing = Missing_articles(archive, account, articles);
  }
  if (conf.Number >= 0 && std::int64_t(articles.size()) > conf.Number) articles.resize(std::size_t(conf.Number));
  for (auto& a : missing) articles.push_back(std::move(a));
  Download_articles(articles, conf, cookies, archive, pacer);
  return true;
}
