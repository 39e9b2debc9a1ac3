#include "work/downloader.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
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

// Leftmost occurrence of `what` in `in` at or after pos: memchr finds the
// candidates, memcmp confirms them.
std::size_t find_at(std::string_view in, std::string_view what, std::size_t pos) {
  const char* const end = in.data() + in.size();
  const char* p = in.data() + pos;
  while (std::size_t(end - p) >= what.size()) {
    p = static_cast<const char*>(std::memchr(p, what[0], std::size_t(end - p) - what.size() + 1));
    if (!p) break;
    if (std::memcmp(p + 1, what.data() + 1, what.size() - 1) == 0) return std::size_t(p - in.data());
    ++p;
  }
  return std::string_view::npos;
}

// Compacts a text in place: the caller walks it left to right, keeping the
// bytes between matches and writing each replacement, which is never
// longer than what it replaces, so writes never overtake reads.
struct Compactor {
  std::string& s;
  std::size_t write = 0;   // end of the finished part
  std::size_t copied = 0;  // read position: bytes before it are handled

  void replace(std::size_t hit, std::size_t length, std::string_view with) {
    keep_until(hit);
    std::memcpy(s.data() + write, with.data(), with.size());
    write += with.size();
    copied = hit + length;
  }
  void keep_until(std::size_t pos) {
    if (write != copied) std::memmove(s.data() + write, s.data() + copied, pos - copied);
    write += pos - copied;
    copied = pos;
  }
  void finish() {
    keep_until(s.size());
    s.resize(write);
  }
};

// Replaces every occurrence of `from` by the shorter `to`, in place,
// scanning left to right over non-overlapping occurrences.
void shrink_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t hit = find_at(s, from, 0);
  if (hit == std::string_view::npos) return;
  Compactor c{s};
  do {
    c.replace(hit, from.size(), to);
  } while ((hit = find_at(s, from, c.copied)) != std::string_view::npos);
  c.finish();
}

// Replaces the leftmost occurrence of `from` in place.
void replace_first(std::string& s, std::string_view from, std::string_view to) {
  if (std::size_t hit = find_at(s, from, 0); hit != std::string_view::npos)
    s.replace(hit, from.size(), to);
}

// The three "all" rewrites of lazy images and escaped ampersands in one
// pass, in place, with the same result as running them one after another:
//   data-src="http://  -> data-src="https://
//   data-src           -> src
//   &amp;              -> &
// None of the three can create or destroy an occurrence of another, and
// none overlaps itself, so one left-to-right scan sees the same matches.
void images_and_ampersands(std::string& s) {
  static constexpr std::string_view kDataSrc = "data-src";
  static constexpr std::string_view kHttp = "=\"http://";
  static constexpr std::string_view kAmp = "&amp;";
  Compactor c{s};
  const std::string_view text(s);  // reads stay ahead of the compactor's writes
  std::size_t next_d = 0, next_amp = 0;
  auto next_of = [&](std::size_t& next, char ch, std::size_t from) {
    if (next != std::string_view::npos && next < from) next = text.find(ch, from);
    return next;
  };
  next_d = text.find('d');
  next_amp = text.find('&');
  for (std::size_t pos = 0;;) {
    const std::size_t hit = std::min(next_of(next_d, 'd', pos), next_of(next_amp, '&', pos));
    if (hit == std::string_view::npos) break;
    if (text.compare(hit, kDataSrc.size(), kDataSrc) == 0) {
      if (text.compare(hit + kDataSrc.size(), kHttp.size(), kHttp) == 0)
        c.replace(hit, kDataSrc.size() + kHttp.size(), "src=\"https://");
      else
        c.replace(hit, kDataSrc.size(), "src");
      pos = c.copied;
    } else if (text.compare(hit, kAmp.size(), kAmp) == 0) {
      c.replace(hit, kAmp.size(), "&");
      pos = c.copied;
    } else {
      pos = hit + 1;
    }
  }
  c.finish();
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

std::string Rewrite_page(std::string page, std::string_view article_url,
                         std::string_view stylesheet_address) {
  // All in place: the rewrites that may hit many times only shrink the
  // text, and the four that replace only the first occurrence are splices.
  shrink_all(page, "user-select", "usr-select");
  replace_first(page, "class=\"pay__gift\"", "class=\"pay__gift\" style=\"display:none;\"");
  replace_first(page, "<meta property=\"twitter:site\" content=\"微信公众平台\" />",
                fmt::format("<meta name=\"referrer\" content=\"never\"><link rel=\"stylesheet\" href=\"{}\">",
                            stylesheet_address));
  images_and_ampersands(page);
  replace_first(page, "f=new Date(1e3*e)", "f=new Date()");
  replace_first(page, "href=\"javascript:void(0);\" id=\"js_name\"",
                fmt::format("href=\"{}\" id=\"js_name\"", article_url));
  return page;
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
    // Control bytes in a name could end the header line early.
    for (unsigned char c : name)
      if (c >= 0x20 && c != 0x7f) out += char(c);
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
      Rewrite_page(std::move(response.body), article.Url, Stylesheet_address());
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
