#include "work/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "work/cmt_conv.hpp"
#include "work/os.hpp"
#include "work/report.hpp"
#include "work/settings.hpp"

const RE2 CMT_ID_REG("var comment_id = \"([1-9][0-9]*)\"");
const RE2 ATC_URL_REG("__biz=(.*)&mid=(.*)&idx=(.*)&sn=");

namespace {

constexpr std::size_t kSlots = 10;

// Replaces the first (or every) occurrence of `from` in `in`, scanning left
// to right over non-overlapping occurrences; inserted text is not searched.
// Returns false, leaving `out` untouched, when there is nothing to replace.
bool replace_into(std::string& out, std::string_view in, std::string_view from,
                  std::string_view to, bool all) {
  std::size_t hit = in.find(from);
  if (hit == std::string_view::npos) return false;
  out.clear();
  out.reserve(in.size() + (to.size() > from.size() ? 64 * (to.size() - from.size()) : 0));
  std::size_t pos = 0;
  do {
    out.append(in.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  } while (all && (hit = in.find(from, pos)) != std::string_view::npos);
  out.append(in.substr(pos));
  return true;
}

}  // namespace

struct SlotQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t entries = 0;

  void put() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entries < kSlots; });
    ++entries;
  }
  void take() {
    {
      std::lock_guard lock(mu);
      --entries;
    }
    cv.notify_one();
  }
};

std::string Rewrite_page(std::string_view page, std::string_view article_url,
                         std::string_view stylesheet_address) {
  const std::string meta_to = fmt::format(
      "<meta name=\"referrer\" content=\"never\"><link rel=\"stylesheet\" href=\"{}\">",
      stylesheet_address);
  const std::string name_to = fmt::format("href=\"{}\" id=\"js_name\"", article_url);
  struct Rule {
    std::string_view from, to;
    bool all;
  };
  const Rule rules[] = {
      {"user-select", "usr-select", true},
      {"class=\"pay__gift\"", "class=\"pay__gift\" style=\"display:none;\"", false},
      {"<meta property=\"twitter:site\" content=\"微信公众平台\" />", meta_to, false},
      {"data-src=\"http://", "data-src=\"https://", true},
      {"data-src", "src", true},
      {"&amp;", "&", true},
      {"f=new Date(1e3*e)", "f=new Date()", false},
      {"href=\"javascript:void(0);\" id=\"js_name\"", name_to, false},
  };
  // Two buffers used in turn; a rule that finds nothing copies nothing.
  std::string cur(page), next;
  for (const Rule& r : rules)
    if (replace_into(next, cur, r.from, r.to, r.all)) cur.swap(next);
  return cur;
}

std::string Comment_url(std::string_view biz, std::string_view mid, std::string_view idx,
                        std::string_view comment_id, std::string_view token) {
  const std::string& filler = Filler_value();
  return fmt::format(
      "https://{}/mp/appmsg_comment?action=getcomment&scene=0&appmsgid={}&idx={}&comment_id={}"
      "&offset=0&limit=100&send_time=&uin={}&key={}&pass_ticket=&wxtoken={}&devicetype=android-28"
      "&clientversion=27001543&__biz={}&appmsg_token={}&x5=0&f=json",
      Platform_host(), mid, idx, comment_id, filler, filler, filler, biz, token);
}

std::string Cookie_header_value(const CookieMap& cookies) {
  std::string out;
  for (const auto& [name, raw] : cookies) {
    std::string value;
    value.reserve(raw.size());
    for (unsigned char c : raw)
      if (c >= 0x20 && c <= 0x7e && c != '"' && c != ';' && c != '\\') value += char(c);
    if (value.find_first_of(" ,") != std::string::npos) value = '"' + value + '"';
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

std::string Comment_step(std::string article_content_str, Article& article, const MainConf& conf,
                         const CookieMap& cookies, Client& client) {
  std::string id;
  if (!RE2::PartialMatch(article_content_str, CMT_ID_REG, &id)) return article_content_str;
  article.Comment_id = id;
  std::string biz, mid, idx;
  if (!RE2::PartialMatch(article.Url, ATC_URL_REG, &biz, &mid, &idx)) return article_content_str;

  const std::string comment_url = Comment_url(biz, mid, idx, article.Comment_id, conf.App_msg_token);
  Request c_req = Make_profile_request(comment_url);
  if (std::string cookie = Cookie_header_value(cookies); !cookie.empty())
    c_req.headers.push_back("Cookie: " + cookie);
  Response c_resp = Fetch(client, c_req);
  if (!c_resp.received) {
    Report_note(fmt::format("文章《{}》的留言获取失败：{}。页面照常保存，但不含留言", article.Name,
                            c_resp.error));
    return article_content_str;
  }
  if (!c_resp.complete)
    Report_note(fmt::format("文章《{}》的留言未完整接收：{}", article.Name, c_resp.error));
  const std::string cmt_conv_str = Cmt_conv(c_resp.body);

  const std::size_t at = article_content_str.find(kToastMarker);
  if (at == std::string::npos) return article_content_str;
  article_content_str.insert(at, cmt_conv_str);
  return article_content_str;
}

void SingleDownload(Article article, const MainConf& conf, const CookieMap& cookies,
                    SlotQueue& t_queue, std::int64_t seq) {
  t_queue.put();
  Client client;
  Response response = Fetch(client, Make_profile_request(article.Url));
  const std::string file_name = conf.Path + article.Name + ".html";
  if (!response.received) {
    Report_loss(fmt::format("文章《{}》下载失败：{}。未保存 {}", article.Name, response.error, file_name));
    t_queue.take();
    return;
  }
  Out(fmt::format("正在下载（{}/{}）：{}\n", seq, conf.Number, file_name));
  if (!response.complete)
    Report_loss(fmt::format("文章《{}》的页面未完整接收：{}。已保存收到的部分到 {}", article.Name,
                            response.error, file_name));
  std::string article_content_str =
      Rewrite_page(response.body, article.Url, Stylesheet_address());
  response.body = std::string();
  article_content_str = Comment_step(std::move(article_content_str), article, conf, cookies, client);
  if (std::string why = Save_whole_file(file_name, article_content_str); !why.empty())
    Report_loss(fmt::format("文章《{}》保存失败：{}：{}", article.Name, file_name, why));
  t_queue.take();
}

void Download(const std::vector<Article>& articles, const MainConf& conf, const CookieMap& cookies) {
  SlotQueue t_queue;
  std::size_t count = articles.size();
  if (conf.Number >= 0) count = std::min<std::size_t>(count, std::size_t(conf.Number));

  // At most ten workers take the articles in list order; each runs one task
  // at a time, so no more threads exist than slots, however long the list.
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t index; (index = next.fetch_add(1)) < count;)
      SingleDownload(articles[index], conf, cookies, t_queue, std::int64_t(index));
  };
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < std::min(count, kSlots); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  Out("下载完毕\n");
}
