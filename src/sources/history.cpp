#include "sources/history.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "archive/archive.hpp"
#include "pipeline/downloader.hpp"
#include "pipeline/gaps.hpp"
#include "base/file_names.hpp"
#include "base/json_values.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "net/http_client.hpp"
#include "net/platform_refusals.hpp"
#include "net/platform_requests.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

using json = nlohmann::json;

namespace {

std::int64_t message_date(const json& msg) {
  auto info = msg.find("comm_msg_info");
  if (info == msg.end() || !info->is_object()) return 0;
  auto dt = info->find("datetime");
  if (dt == info->end() || !dt->is_number()) return 0;
  std::int64_t secs = Json_integer_or_zero(*dt);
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
  if (conf.Original && Json_integer_or_zero(*stat) != 11) {
    ++page.not_original;
    return;
  }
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

std::string Token_echo(const Session& session) {
  return session.token.empty() ? "未找到appmsg_token，留言请求将不带令牌"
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

std::vector<std::string> Missing_session_values(std::string_view link) {
  std::vector<std::string> missing;
  for (const char* name : {"key", "uin", "pass_ticket"}) {
    const auto value = Query_parameter(link, name);
    if (!value || value->empty()) missing.push_back(name);
  }
  return missing;
}

std::string Cut_link_advice(const std::vector<std::string>& missing) {
  std::string names;
  for (const auto& name : missing) names += (names.empty() ? "" : "、") + name;
  const std::string shape = fmt::format("\"https://{}/mp/profile_ext?action=home&__biz=…#wechat_redirect\"", Platform_host());
  return fmt::format(
      "这个历史消息链接不完整（缺少 {}），很可能是没有放在英文双引号里，在第一个 & 处被命令行截断了："
      "请在微信中重新复制完整的链接，整个放在双引号里再运行，cmd 中写 Brenvale {}，PowerShell 中写 .\\Brenvale {}",
      names, shape, shape);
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
    // Pointers, not iterators: the codes may come from base_resp, and
    // iterators of two objects do not compare.
    auto member = [](const json& object, const char* name) -> const json* {
      auto it = object.find(name);
      return it == object.end() ? nullptr : &*it;
    };
    const json* ret = member(outer, "ret");
    const json* msg = member(outer, "errmsg");
    if (auto base = outer.find("base_resp"); ret == nullptr && base != outer.end() && base->is_object()) {
      ret = member(*base, "ret");  // the same answer as base_resp
      if (const json* m = member(*base, "errmsg")) msg = m;
    }
    if (ret != nullptr || msg != nullptr) {
      const std::string errmsg = msg != nullptr && msg->is_string() ? msg->get<std::string>() : "无";
      const double code = ret != nullptr && ret->is_number() ? ret->get<double>() : 0;
      // A code no whole number (or none) explains nothing but its errmsg.
      const bool whole = code > -1e15 && code < 1e15 && code == double(std::int64_t(code));
      page.refusal = Refusal_of(whole ? std::int64_t(code) : 0, errmsg);
      page.problem = fmt::format("平台返回错误：ret={} errmsg={}", ret != nullptr ? ret->dump() : "无", errmsg);
    } else {
      page.problem = "平台的回答不是文章列表（缺少next_offset、can_msg_continue或general_msg_list）";
    }
    return page;
  }
  page.is_list = true;
  page.next_offset = Json_number_truncated(*next);
  page.can_msg_continue = Json_number_truncated(*cont);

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

History_step Next_history_step(History_walk& walk, const ListPage& page, const Recorded_date& recorded) {
  if (!page.is_list) return History_step::Refused;
  const std::int64_t requested = walk.offset;
  if (walk.remembering && walk.phase != Walk_phase::Resumed)
    for (const auto& [key, message] : page.every) {
      // Kept or not under -o: the anchor is any article of the list.
      if (walk.new_top.empty()) {
        walk.new_top = key;
        walk.new_top_message = message + requested;
      }
      if (walk.before && walk.shift < 0 && key == walk.before->Top_key) {
        walk.shift = message + requested - walk.before->Top_message;
      } else if (walk.before && walk.shift < 0 && walk.top_date > 0) {
        const auto date = recorded(key);
        if (date && *date > 0 && *date < walk.top_date) {
          // The last walk's newest article is gone (its author deleted
          // it): it would have come before this older one, which that walk
          // had met below it. This one takes its place. Below a walk that
          // had reached the end, what lies further was walked; an
          // unfinished one goes on from here to the end, since how far
          // its resume point has moved is not known.
          walk.shift = 0;
          if (walk.before->Resume_at >= 0) walk.phase = Walk_phase::Plain;
        }
      }
    }
  bool all_known = walk.skipping && !page.articles.empty();
  for (const auto& a : page.articles)
    if (walk.skipping && !recorded(Key_of(a))) all_known = false;
  walk.offset = page.next_offset;
  walk.more = page.can_msg_continue == 1;
  if (walk.more && walk.offset <= requested) return History_step::Not_advancing;
  if (all_known && walk.phase == Walk_phase::Top && walk.shift >= 0) {
    // Past the last walk's newest article, and a page the record holds:
    // what lies below was walked, down to where the last walk stopped
    // (moved down by the messages added since), and when that walk had
    // filled everything below, to the end.
    const std::int64_t resume_at = walk.before->Resume_at + walk.shift;
    if (walk.before->Resume_at >= 0 && resume_at > walk.offset) {
      walk.offset = resume_at;
      walk.phase = Walk_phase::Resumed;
    } else if (walk.before->Complete) {
      return History_step::Known_end;
    } else {
      walk.phase = Walk_phase::Plain;
    }
  } else if (all_known && walk.phase == Walk_phase::Resumed && walk.before->Complete) {
    return History_step::Known_end;
  }
  return History_step::Go_on;
}

std::optional<Walk> Walk_to_record(const History_walk& walk, const std::string& account, bool interrupted,
                                   bool met_known_end) {
  if (!walk.remembering) return std::nullopt;
  const std::optional<Walk>& before = walk.before;
  std::optional<Walk> after;
  const bool reached_end = !interrupted && !walk.more;
  if (met_known_end || reached_end) {
    after = Walk{account, walk.new_top, walk.new_top_message, -1, true};
  } else if (!before) {
    after = Walk{account, walk.new_top, walk.new_top_message, walk.offset, false};
  } else if (walk.shift >= 0 || walk.phase != Walk_phase::Top) {
    // Stopped early (an error, -n) below the last walk's newest article:
    // the next walk goes on from here, or from where the last one stopped
    // if that lies further down (what is between was walked and noted).
    // What lies below stays complete if it was, unless this walk had left
    // the record's known pages behind and was walking on to the end.
    std::int64_t resume = walk.offset;
    if (walk.phase == Walk_phase::Top && before->Resume_at >= 0)
      resume = std::max(resume, before->Resume_at + walk.shift);
    after = Walk{account, walk.new_top, walk.new_top_message, resume,
                 before->Complete && walk.phase != Walk_phase::Plain};
  }
  // Stopped above the last walk's newest article: the state stays as it
  // was, and the next walk from the top walks past what this one noted
  // until it meets that article.
  if (after && walk.new_top.empty() && before) {
    after->Top_key = before->Top_key;
    after->Top_message = before->Top_message;
  }
  return after;
}

namespace {

// Where the walk starts: at -off, and unless -off names the start, with
// what the record remembers of how far walks of the account came. Under -u
// the walk goes as far as the record needs: from the top down past the
// last walk's newest article to the first page the record already holds,
// then on from where an unfinished earlier walk stopped.
History_walk start_of_walk(const MainConf& conf, Archive* archive, const std::string& account) {
  History_walk walk;
  walk.offset = conf.Offset;
  walk.remembering = archive != nullptr && archive->record.persistent && !conf.Offset_given && !account.empty();
  walk.skipping = walk.remembering && conf.Update;
  if (walk.remembering) walk.before = Record_walk(archive->record, account);
  // The publication time of the last walk's newest article, as the record
  // holds it: an older article of the record met first shows it gone.
  if (walk.before && walk.skipping)
    if (const auto top = Record_find(archive->record, walk.before->Top_key)) walk.top_date = top->Date;
  walk.phase = walk.before ? Walk_phase::Top : Walk_phase::Plain;
  return walk;
}

}  // namespace

bool Says_open_in_client(std::string_view page) {
  return page.find("请在微信客户端打开链接") != std::string_view::npos && Find_token(page).empty();
}

namespace {

// A fresh link from `renew` whose page is the history, not the page that
// asks for the client: such a link's session is gone too, and the line
// says so again while the next is waited for.
std::optional<Fresh_history> usable_fresh_link(const Renew_link& renew) {
  for (;;) {
    auto fresh = renew();
    if (!fresh || !Says_open_in_client(fresh->page.body)) return fresh;
    Report_note(kLinkExpiredLine);
  }
}

// The line of a list page the platform refused. A link without its
// session values cannot be listed: that it was cut short explains the
// refusal better than the platform's code. Its history page had most
// likely refused it too (no page token): the walk went on as it does
// without one, and the line says both.
void say_list_refused(const std::string& link, std::int64_t requested, const ListPage& page,
                      const Response& response, bool page_gave_token, bool remembering) {
  const std::vector<std::string> missing = Missing_session_values(link);
  Report_loss(fmt::format("文章列表获取失败（偏移量{}）：{}{}{}。{}，{}", requested, page.problem,
                          response.complete ? "" : fmt::format("（传输中断：{}）", response.error),
                          !missing.empty() && !page_gave_token ? "，历史消息页面也没有给出 appmsg_token" : "",
                          missing.empty() ? Refusal_advice(page.refusal, Refused_list::History)
                                          : Cut_link_advice(missing),
                          Resume_advice(requested, remembering)));
}

}  // namespace

std::vector<Article> Walk_history(std::string list_address, const MainConf& conf, Archive* archive,
                                  const Walk_renewal* renewal, bool page_gave_token) {
  const std::string account = Link_account(conf.Url);
  History_walk walk = start_of_walk(conf, archive, account);
  // Whether the record holds an article in any state (saved, listed by an
  // earlier walk, failed, removed): a walk has been past it.
  const Recorded_date recorded = [&](const std::string& key) -> std::optional<std::int64_t> {
    if (archive == nullptr) return std::nullopt;
    const auto entry = Record_find(archive->record, key);
    if (!entry) return std::nullopt;
    return entry->Date;
  };
  std::vector<Article> articles;
  Client client;
  bool interrupted = false, met_known_end = false;
  int not_original = 0;  // listed articles -o left out
  auto wanted_more = [&] { return conf.Number < 0 || std::int64_t(articles.size()) < conf.Number; };
  while (walk.more && wanted_more() && !Interrupted()) {
    const std::int64_t requested = walk.offset;
    Response response = Fetch(client, Make_profile_request(list_address + std::to_string(requested)));
    if (Interrupted()) {
      // Ctrl+C: the walk stops here, and the next -u run goes on from here.
      interrupted = true;
      break;
    }
    if (!response.received) {
      Report_loss(fmt::format("文章列表获取失败（偏移量{}）：{}。收集到此为止，{}",
                              requested, response.error, Resume_advice(requested, walk.remembering)));
      interrupted = true;
      break;
    }
    ListPage page = Decode_list_page(response.body, conf);
    if (!page.is_list && page.refusal == Refusal::Expired && renewal && renewal->renew) {
      // The session is gone: a fresh link of the same account carries the
      // walk on from this page.
      Report_note(kLinkExpiredLine);
      if (auto fresh = usable_fresh_link(renewal->renew)) {
        *renewal->session = Session_of_page(fresh->page);
        list_address = List_address(fresh->url);
        continue;
      }
    }
    const History_step step = Next_history_step(walk, page, recorded);
    if (step == History_step::Refused) {
      say_list_refused(conf.Url, requested, page, response, page_gave_token, walk.remembering);
      interrupted = true;
      break;
    }
    for (const auto& line : page.dropped) Report_loss(fmt::format("{}（偏移量{}）", line, requested));
    not_original += page.not_original;
    for (auto& a : page.articles) {
      a.Message += requested;
      articles.push_back(std::move(a));
    }
    Out(fmt::format("正在收集文章，已收集{}篇，偏移量{}\r", articles.size(), page.next_offset));
    if (step == History_step::Not_advancing) {
      Report_loss(fmt::format(
          "文章列表没有前进（请求偏移量{}，平台给出的下一偏移量{}），为避免无限重复请求，收集到此为止",
          requested, page.next_offset));
      interrupted = true;
      break;
    }
    if (step == History_step::Known_end) {
      met_known_end = true;
      break;
    }
    // No page follows the last one: no pause after it.
    if (walk.more && wanted_more()) Sleep_unless_interrupted(Page_pause());
  }
  Out(fmt::format("\n收集完毕,在命令行中添加 -off {} 可以从（接近）当前位置处继续下载\n\n", walk.offset));
  // What the default leaves out is said once, not as a loss: -O asks for it.
  if (conf.Original && not_original > 0)
    Report_note(fmt::format("默认只下载原创文章：收集到的文章列表中另有 {} 篇非原创文章没有下载，加上 -O 可一并下载",
                            not_original));

  if (const auto after = Walk_to_record(walk, account, interrupted, met_known_end))
    if (std::string why = Record_put_walk(archive->record, *after); !why.empty())
      Report_note(fmt::format("未能记下文章列表走到哪里：{}；下次 -u 会从头收集", why));
  return articles;
}


std::vector<Article> Missing_articles(Archive& archive, const std::string& account,
                                      const std::vector<Article>& listed) {
  std::set<std::string> keys;
  for (const auto& a : listed) keys.insert(Key_of(a));
  std::vector<Article> out;
  for (const ArchiveEntry& e : Unsettled_of_account(archive, account, keys)) {
    Article a;
    a.Url = e.Url;
    a.Key = e.Key;
    // Saved from its own link: asked for there again, without a session.
    a.Sessionless = Article_key(e.Url) != e.Key;
    a.Title = e.Title;
    a.Name = Sanitize_title(e.Title);
    a.Date = e.Date;
    out.push_back(std::move(a));
  }
  return out;
}

// One history link: its page (cookies, token), the walk and the downloads.
// False when the page could not be fetched.
Session Session_of_page(const Response& response) {
  Session session;
  for (auto value : response.header_values("Set-Cookie")) Capture_cookie(session.cookies, std::move(value));
  Out(Cookie_echo(session.cookies) + "\n");
  if (!response.complete)
    Report_note(fmt::format("历史消息页面未完整接收（{}），按已收到的部分继续", response.error));
  session.token = Find_token(response.body);
  Out(Token_echo(session) + "\n");
  return session;
}

bool History_run(MainConf& conf, Archive& archive, Run_counts& counts, Pacer& pacer, const Response* page,
                 const Renew_link& renew) {
  Client client;
  Response response = page ? *page : Fetch(client, Make_profile_request(conf.Url));
  if (Interrupted()) return false;  // the run's end says so
  if (!response.received) {
    Report_loss(fmt::format("无法获取历史消息页面：{}。请检查网络和链接后重试", response.error));
    return false;
  }
  // Under -capture, a history page that asks for the client means the
  // link's session is gone: the run waits for a fresh link of the account.
  if (renew && Says_open_in_client(response.body)) {
    Report_note(kLinkExpiredLine);
    if (auto fresh = usable_fresh_link(renew)) {
      conf.Url = std::move(fresh->url);
      response = std::move(fresh->page);
    }
  }
  Session session = Session_of_page(response);
  const Walk_renewal renewal{renew, &session};
  std::vector<Article> articles = Walk_history(List_address(conf.Url), conf, &archive, renew ? &renewal : nullptr,
                                               !session.token.empty());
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
  // Under -capture, a comment answer that says the session is gone waits
  // for a fresh link of the account too: the downloads go on with its session.
  Renew_session renew_session;
  if (renew)
    renew_session = [&renew]() -> std::optional<Session> {
      Report_note(kLinkExpiredLine);
      auto fresh = usable_fresh_link(renew);
      if (!fresh) return std::nullopt;
      return Session_of_page(fresh->page);
    };
  Run_session run_session(std::move(session), std::move(renew_session));
  Download_articles(articles, conf, run_session, archive, counts, pacer);
  return true;
}
