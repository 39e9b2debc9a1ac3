// The local platform itself, checked from the outside with curl: if these
// fail, no end-to-end result of the program means anything.
#include "account.hpp"
#include "platform.hpp"
#include "run.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::Reply;
using platform::Server;

std::string platform_binary() {
#ifdef BRENVALE_PLATFORM_BINARY
  return BRENVALE_PLATFORM_BINARY;
#else
  return (std::filesystem::path(BRENVALE_BINARY).parent_path() / "brenvale-platform").string();
#endif
}

// curl as a strict client: no ~/.curlrc, no proxy, only our CA.
e2e::RunResult curl(const std::string& ca, std::vector<std::string> args) {
  std::vector<std::string> all = {"-q", "-sS", "--noproxy", "*", "--cacert", ca};
  all.insert(all.end(), args.begin(), args.end());
  return e2e::run_program("curl", all, {}, "", std::chrono::seconds(60));
}

e2e::RunResult curl(const Server& s, std::vector<std::string> args) {
  return curl(s.ca_file(), std::move(args));
}

struct HttpAnswer {
  std::string head;  // status line and headers, as curl -i shows them
  std::string body;
  int count(const std::string& header_name) const {
    int n = 0;
    std::size_t pos = 0;
    const std::string key = "\r\n" + header_name + ":";
    std::string lower_head = head, lower_key = key;
    for (auto* s : {&lower_head, &lower_key}) {
      for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    while ((pos = lower_head.find(lower_key, pos)) != std::string::npos) {
      ++n;
      pos += lower_key.size();
    }
    return n;
  }
  std::string value(const std::string& header_name) const {
    for (std::size_t pos = head.find("\r\n"); pos != std::string::npos;
         pos = head.find("\r\n", pos + 2)) {
      const std::size_t colon = head.find(':', pos);
      const std::size_t eol = head.find("\r\n", pos + 2);
      if (colon == std::string::npos || colon > eol) continue;
      const std::string name = head.substr(pos + 2, colon - pos - 2);
      if (strcasecmp(name.c_str(), header_name.c_str()) == 0) {
        std::size_t v = colon + 1;
        while (v < eol && head[v] == ' ') ++v;
        return head.substr(v, eol - v);
      }
    }
    return "";
  }
};

// Splits `curl -i` output (a single answer, no redirects followed).
HttpAnswer split_answer(const std::string& out) {
  const std::size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos) return {out, ""};
  return {out.substr(0, end + 2), out.substr(end + 4)};
}

std::string gunzip(const std::string& data) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  const bool whole = rc == Z_STREAM_END && zs.avail_in == 0;
  inflateEnd(&zs);
  return whole ? out : "<not one whole gzip stream>";
}

// Bodies run to kilobytes: on a mismatch say where, not all of both.
::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const auto at = static_cast<std::size_t>(diff.first - got.begin());
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << "; first difference at "
         << at << ": got \"" << got.substr(at, 40) << "\", want \"" << want.substr(at, 40)
         << "\"";
}

std::string html_of(std::size_t bytes) {
  std::string s = "<!DOCTYPE html>\n<html><body>\n";
  for (int i = 0; s.size() < bytes; ++i) s += "<p>第" + std::to_string(i) + "段：文字 &amp; 文字</p>\n";
  return s + "</body></html>\n";
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(PlatformServer, RecordsTheRequestAsSentAndPlaysTheReply) {
  Server s;
  s.route("/mp/echo", [](const platform::Recorded&) {
    Reply r;
    r.status = 201;
    r.headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2; Path=/; HttpOnly"},
                 {"X-Extra", "yes"}};
    r.content_type = "text/plain; charset=utf-8";
    r.body = "héllo\n";
    return r;
  });
  const std::string target = "/mp/echo?b=%E4%B8%AD%E6%96%87&a=x+y&amp;c=3&empty=&a=second";
  auto r = curl(s, {"-i", "-H", "X-Probe: one", "-H", "X-Probe: two", "-A", "probe/1",
                    s.base() + target});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const HttpAnswer a = split_answer(r.out);
  EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 201");
  EXPECT_EQ(a.count("Set-Cookie"), 2);
  EXPECT_EQ(a.value("X-Extra"), "yes");
  EXPECT_EQ(a.value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.body, "héllo\n");

  const auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.path, "/mp/echo");
  EXPECT_EQ(q.target, target);
  const std::map<std::string, std::string> want = {
      {"b", "中文"}, {"a", "x y"}, {"amp;c", "3"}, {"empty", ""}};
  EXPECT_EQ(q.query, want);
  EXPECT_EQ(q.header("x-probe"), "one");
  EXPECT_EQ(q.header_count("X-PROBE"), 2);
  EXPECT_EQ(q.header("User-Agent"), "probe/1");
  EXPECT_EQ(q.header("Host"), s.host());
  EXPECT_EQ(q.header_count("REMOTE_ADDR"), 0) << "httplib's own entries are not request headers";
  EXPECT_EQ(q.in_flight, 1);
  EXPECT_EQ(s.requests_to("/elsewhere").size(), 0u);
}

TEST(PlatformServer, UnknownPathIs404AndStillRecorded) {
  Server s;
  s.route("/s", [](const platform::Recorded&) { return Reply{}; });
  auto r = curl(s, {"-i", s.base() + "/s/unknown?x=1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const HttpAnswer a = split_answer(r.out);
  EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 404");
  EXPECT_NE(a.body.find("<html>"), std::string::npos);
  ASSERT_EQ(s.requests_to("/s/unknown").size(), 1u);
  EXPECT_EQ(s.requests_to("/s/unknown")[0].target, "/s/unknown?x=1");
}

// httplib would compress text/html on its own for a client that accepts
// gzip or br; the platform must send exactly the encoding the Reply asks for.
TEST(PlatformServer, BodyIsEncodedExactlyAsTheReplyAsks) {
  struct Case {
    bool gzip;
    std::string accept;  // request's Accept-Encoding; "" = none sent
  };
  const Case cases[] = {{true, "gzip, deflate, br"}, {false, "gzip, deflate, br"},
                        {false, "br"}, {true, ""}};
  const std::string body = html_of(8000);
  for (const Case& c : cases) {
    SCOPED_TRACE("gzip=" + std::to_string(c.gzip) + " accept=" + c.accept);
    Server s;
    s.route("/page", [&](const platform::Recorded&) {
      Reply r;
      r.body = body;
      r.gzip = c.gzip;
      return r;
    });
    std::vector<std::string> args = {"-i", s.base() + "/page"};
    if (!c.accept.empty()) args.insert(args.begin(), {"-H", "Accept-Encoding: " + c.accept});
    auto raw = curl(s, args);
    ASSERT_EQ(raw.exit_code, 0) << raw.err;
    const HttpAnswer a = split_answer(raw.out);
    EXPECT_EQ(a.count("Content-Encoding"), c.gzip ? 1 : 0) << a.head;
    if (c.gzip) {
      EXPECT_EQ(a.value("Content-Encoding"), "gzip");
    }
    EXPECT_EQ(a.value("Content-Length"), std::to_string(a.body.size()));
    EXPECT_TRUE(same_bytes(c.gzip ? gunzip(a.body) : a.body, body));

    auto decoded = curl(s, {"--compressed", s.base() + "/page"});
    ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
    EXPECT_TRUE(same_bytes(decoded.out, body));
  }
}

TEST(PlatformServer, BrokenTransfersBreakWhereTheReplySays) {
  struct Case {
    const char* name;
    std::size_t cut_after;
    std::chrono::milliseconds stall;
    std::vector<std::string> curl_args;
    int curl_exit;  // 18: partial file, 28: timed out
    std::size_t bytes;
    std::chrono::milliseconds min_time, max_time;
  };
  const std::size_t none = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {"complete", none, 0ms, {}, 0, 6000, 0ms, 5000ms},
      {"cut mid-body", 1000, 0ms, {}, 18, 1000, 0ms, 5000ms},
      {"cut before the body", 0, 0ms, {}, 18, 0, 0ms, 5000ms},
      {"stall then close", 100, 1200ms, {}, 18, 100, 1150ms, 6000ms},
      {"stall without a first byte", none, 1200ms, {}, 18, 0, 1150ms, 6000ms},
      {"stall outlasts the client", 100, 4000ms, {"--max-time", "1"}, 28, 100, 900ms, 3000ms},
  };
  std::string body(6000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = std::make_unique<Server>();
    s->route("/broken", [&](const platform::Recorded&) {
      Reply r;
      r.body = body;
      r.cut_after = c.cut_after;
      r.stall_for = c.stall;
      return r;
    });
    std::vector<std::string> args = c.curl_args;
    args.push_back(s->base() + "/broken");
    auto r = curl(*s, args);
    EXPECT_EQ(r.exit_code, c.curl_exit) << r.err;
    EXPECT_TRUE(same_bytes(r.out, body.substr(0, c.bytes)));
    EXPECT_GE(r.elapsed, c.min_time);
    EXPECT_LE(r.elapsed, c.max_time);
    // A stall still under way must not hold up the server's shutdown.
    const auto t0 = std::chrono::steady_clock::now();
    s.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  }
}

TEST(PlatformServer, AnswersManyRequestsAtOnce) {
  constexpr int kRequests = 12;
  // Each answer waits until all requests have arrived (or gives up after a
  // while), so a server that answers fewer at once shows up as a lower peak.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  Server s;
  s.route("/slow", [&](const platform::Recorded&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, 3s, [&] { return arrived >= kRequests; });
    Reply r;
    r.body = "ok\n";
    return r;
  });
  // Separate clients, as the program's download workers are.
  std::vector<std::unique_ptr<e2e::Spawned>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<e2e::Spawned>(
        "curl", std::vector<std::string>{"-q", "-sS", "--noproxy", "*", "--cacert", s.ca_file(),
                                         s.base() + "/slow?i=" + std::to_string(i)}));
  }
  for (auto& c : clients) {
    auto r = c->finish();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
  }
  EXPECT_EQ(s.requests_to("/slow").size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(s.max_in_flight("/slow"), kRequests);
  EXPECT_EQ(s.max_in_flight("/never"), 0);
  s.clear();
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(s.max_in_flight("/slow"), 0);
}

// --- the synthetic account -------------------------------------------------

std::string list_url(const Server& s, long long offset, const std::string& token) {
  return s.base() + "/mp/profile_ext?action=getmsg&__biz=" + std::string(platform::kAccountBiz) +
         "&f=json&offset=" + std::to_string(offset) +
         "&count=10&is_ok=1&scene=124&uin=MTIzNDU2&appmsg_token=" + token + "&x5=0&f=json";
}

// The real content_url form: http, &amp; between parameters, a fragment.
std::string as_https(std::string url) {
  EXPECT_EQ(url.rfind("http://", 0), 0u) << url;
  url.replace(0, 7, "https://");
  for (std::size_t p; (p = url.find("&amp;")) != std::string::npos;) url.replace(p, 5, "&");
  return url.substr(0, url.find('#'));
}

TEST(PlatformAccount, HistoryPageSetsCookiesAndCarriesTheToken) {
  Server s;
  platform::AccountOptions o;
  o.token = "tok-xyz-789";
  platform::install_account(s, o);
  const std::string link = platform::history_link(s);
  EXPECT_NE(link.find("#wechat_redirect"), std::string::npos);
  auto r = curl(s, {"-i", "--compressed", link});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const HttpAnswer a = split_answer(r.out);
  EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(a.count("Set-Cookie"), 4);
  EXPECT_NE(a.head.find("appmsg_token=tok-xyz-789; Path=/"), std::string::npos);
  EXPECT_NE(a.body.find("window.appmsg_token = \"tok-xyz-789\";"), std::string::npos);
  for (const auto& secret : platform::account_secrets(o)) {
    EXPECT_NE((link + a.head + a.body).find(secret), std::string::npos) << secret;
  }

  // A link for another account gets no session.
  std::string other = link;
  other.replace(other.find(platform::kAccountBiz), platform::kAccountBiz.size(), "MzAwMDAwMDAwMA==");
  auto bad = curl(s, {"-i", "--compressed", other});
  EXPECT_EQ(split_answer(bad.out).count("Set-Cookie"), 0);
  EXPECT_EQ(bad.out.find("appmsg_token"), std::string::npos);
}

TEST(PlatformAccount, ListPagesWalkToTheEndConsistently) {
  struct Case {
    int articles, per_message, page_size;
  };
  for (const Case& c : {Case{23, 3, 3}, Case{30, 3, 10}, Case{1, 1, 10}, Case{9, 1, 4}}) {
    SCOPED_TRACE(std::to_string(c.articles) + "/" + std::to_string(c.per_message) + "/" +
                 std::to_string(c.page_size));
    Server s;
    platform::AccountOptions o;
    o.articles = c.articles;
    o.per_message = c.per_message;
    o.page_size = c.page_size;
    o.check_token = true;
    platform::install_account(s, o);
    const auto want = platform::account_articles(o);
    const int messages = platform::account_messages(o);

    std::vector<nlohmann::json> items;  // in list order
    long long offset = 0;
    int pages = 0;
    for (bool more = true; more; ++pages) {
      ASSERT_LT(pages, 50) << "list never ends";
      auto r = curl(s, {"--compressed", list_url(s, offset, o.token)});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const auto page = nlohmann::json::parse(r.out);
      ASSERT_EQ(page.at("ret"), 0) << r.out;
      const auto inner = nlohmann::json::parse(page.at("general_msg_list").get<std::string>());
      const auto& list = inner.at("list");
      EXPECT_EQ(page.at("msg_count"), list.size());
      EXPECT_EQ(page.at("next_offset"), offset + static_cast<long long>(list.size()));
      offset = page.at("next_offset");
      more = page.at("can_msg_continue") == 1;
      EXPECT_EQ(more, offset < messages);
      for (const auto& m : list) {
        EXPECT_EQ(m.at("comm_msg_info").at("type"), 49);
        const auto& ext = m.at("app_msg_ext_info");
        items.push_back(ext);
        for (const auto& extra : ext.at("multi_app_msg_item_list")) items.push_back(extra);
      }
    }
    EXPECT_EQ(offset, messages);
    EXPECT_EQ(pages, (messages + c.page_size - 1) / c.page_size);
    ASSERT_EQ(items.size(), want.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].at("title"), want[i].title);
      EXPECT_EQ(items[i].at("copyright_stat"), want[i].original ? 11 : 0);
      const std::string url = items[i].at("content_url");
      EXPECT_EQ(url.rfind("http://" + s.host() + "/s?__biz=", 0), 0u) << url;
      EXPECT_NE(url.find("&amp;mid="), std::string::npos) << url;
      EXPECT_EQ(as_https(url), platform::article_link(s, want[i]));
    }

    // Past the end: an empty last page; a wrong token: no session.
    auto past = nlohmann::json::parse(curl(s, {"--compressed", list_url(s, messages, o.token)}).out);
    EXPECT_EQ(past.at("msg_count"), 0);
    EXPECT_EQ(past.at("can_msg_continue"), 0);
    auto stale = nlohmann::json::parse(curl(s, {"--compressed", list_url(s, 0, "stale")}).out);
    EXPECT_EQ(stale.at("ret"), -3);
  }
}

TEST(PlatformAccount, ArticlePagesAndCommentsMatchTheList) {
  Server s;
  platform::AccountOptions o;
  o.articles = 12;
  o.article_bytes = 6000;
  platform::install_account(s, o);
  const auto articles = platform::account_articles(o);
  std::set<std::string> comment_ids;
  int redirects = 0, closed = 0, empty = 0, gzipped = 0;

  for (const auto& a : articles) {
    SCOPED_TRACE(a.title);
    const std::string link = platform::article_link(s, a);
    auto r = curl(s, {"-i", "-L", "--compressed", link});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // With -L curl prints every answer's head; the page is after the last.
    const std::size_t last_head = r.out.rfind("HTTP/1.1 ");
    const HttpAnswer page = split_answer(r.out.substr(last_head));
    const bool was_redirected = last_head != 0;
    EXPECT_EQ(was_redirected, a.redirected);
    redirects += was_redirected;
    if (a.redirected) {
      EXPECT_NE(r.out.find("HTTP/1.1 302"), std::string::npos);
      EXPECT_NE(r.out.find("Location: " + s.base() + a.page_path), std::string::npos);
    }
    gzipped += page.value("Content-Encoding") == "gzip";
    EXPECT_EQ(page.value("Content-Encoding") == "gzip", a.gzip);

    EXPECT_TRUE(same_bytes(page.body, platform::article_page(o, a)))
        << "pages are the same on every request";
    EXPECT_GE(page.body.size(), o.article_bytes);
    EXPECT_LT(page.body.size(), o.article_bytes + 2000);
    for (const std::string& marker :
         {std::string("<!DOCTYPE html>"),
          std::string("<meta property=\"twitter:site\" content=\"微信公众平台\" />"),
          std::string("-webkit-user-select:none;user-select:none"),
          std::string("class=\"pay__gift\""), std::string("<img class=\"rich_pages wxw-img\""),
          std::string("data-src=\"http://mmbiz.qpic.cn/"), std::string("f=new Date(1e3*e)"),
          std::string("<a href=\"javascript:void(0);\" id=\"js_name\">") +
              std::string(platform::kAccountName) + "</a>",
          "var comment_id = \"" + a.comment_id + "\" || \"0\" * 1;",
          std::string("<h1 class=\"rich_media_title\""),
          std::string("<div id=\"js_like_toast\" style=\"display: none;\">")}) {
      EXPECT_NE(page.body.find(marker), std::string::npos) << marker;
    }
    EXPECT_GT(page.body.find("js_like_toast"), page.body.size() * 3 / 4) << "toast is near the end";

    if (a.comment_id == "0") {
      ++closed;
      continue;
    }
    EXPECT_TRUE(comment_ids.insert(a.comment_id).second) << "comment ids are distinct";
    auto c = curl(s, {"--compressed", s.base() + "/mp/appmsg_comment?action=getcomment&scene=0&__biz=" +
                                          std::string(platform::kAccountBiz) + "&appmsgid=" +
                                          std::to_string(a.mid) + "&idx=" + std::to_string(a.idx) +
                                          "&comment_id=" + a.comment_id +
                                          "&offset=0&limit=100&f=json"});
    ASSERT_EQ(c.exit_code, 0) << c.err;
    const auto j = nlohmann::json::parse(c.out);
    EXPECT_EQ(j.at("base_resp").at("ret"), 0);
    const auto& elected = j.at("elected_comment");
    ASSERT_EQ(elected.size(), a.replies.size());
    EXPECT_EQ(j.at("elected_comment_total_cnt"), a.replies.size());
    empty += elected.empty();
    for (std::size_t i = 0; i < elected.size(); ++i) {
      EXPECT_EQ(elected[i].at("reply_new").at("reply_list").size(),
                static_cast<std::size_t>(a.replies[i]));
    }
  }
  EXPECT_EQ(redirects, 1);
  EXPECT_GE(closed, 1);
  EXPECT_GE(empty, 1);
  EXPECT_GT(gzipped, 0);
  EXPECT_LT(gzipped, static_cast<int>(articles.size()));

  // Without Accept-Encoding nothing comes compressed.
  for (const auto& a : articles) {
    if (!a.gzip || a.redirected) continue;
    auto r = curl(s, {"-i", platform::article_link(s, a)});
    EXPECT_EQ(split_answer(r.out).count("Content-Encoding"), 0);
    break;
  }
  auto wrong = curl(s, {s.base() + "/mp/appmsg_comment?action=getcomment&comment_id=42&f=json"});
  EXPECT_NE(nlohmann::json::parse(wrong.out).at("base_resp").at("ret"), 0);
}

TEST(PlatformAccount, ImageHostServesRealImagesOfEachFormat) {
  Server s;
  platform::AccountOptions o;
  o.articles = 10;
  o.article_bytes = 6000;
  o.image_host = s.host();
  o.missing_images = true;
  platform::install_account(s, o);
  const struct {
    std::string path, type, magic;
    std::size_t min_bytes, max_bytes;
  } cases[] = {
      {"/mmbiz_jpg/a/640", "image/jpeg", "\xff\xd8\xff", 20000, 200000},
      {"/mmbiz_png/b/640", "image/png", "\x89PNG\r\n\x1a\n", 20000, 200000},
      {"/mmbiz_gif/c/640", "image/gif", "GIF89a", 20000, 200000},
      {"/mmbiz_webp/d/640", "image/webp", "RIFF", 20000, 200000},
      {"/mmopen/rd0001/132", "image/jpeg", "\xff\xd8\xff", 2000, 20000},
  };
  for (const auto& c : cases) {
    auto r = curl(s, {"-i", s.base() + c.path + "?wx_fmt=x"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const HttpAnswer a = split_answer(r.out);
    EXPECT_EQ(a.head.substr(0, 12), "HTTP/1.1 200") << c.path;
    EXPECT_EQ(a.value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(a.body.substr(0, c.magic.size()), c.magic) << c.path;
    EXPECT_GE(a.body.size(), c.min_bytes) << c.path;
    EXPECT_LE(a.body.size(), c.max_bytes) << c.path;
    EXPECT_TRUE(same_bytes(a.body, platform::account_image(o, c.path).body));
  }
  // The pages name the host's images, and one of every fifth article's is missing.
  const auto articles = platform::account_articles(o);
  const std::string page = platform::article_page(o, articles[0]);
  EXPECT_NE(page.find("data-src=\"http://" + s.host() + "/mmbiz_"), std::string::npos);
  EXPECT_NE(page.find("url(&quot;https://" + s.host() + "/mmbiz_"), std::string::npos);
  const auto missing = page.find("/missing0000/");
  ASSERT_NE(missing, std::string::npos);
  const std::string path = page.substr(page.rfind('/', missing - 1), page.find('?', missing) - page.rfind('/', missing - 1));
  auto r = curl(s, {"-i", s.base() + path});
  EXPECT_EQ(split_answer(r.out).head.substr(0, 12), "HTTP/1.1 404") << path;
}

TEST(PlatformAccount, LatencyDelaysEveryAnswer) {
  Server s;
  platform::AccountOptions o;
  o.latency = 400ms;
  platform::install_account(s, o);
  const auto a = platform::account_articles(o).front();
  for (const std::string& url : {platform::history_link(s), list_url(s, 0, o.token),
                                 platform::article_link(s, a)}) {
    auto r = curl(s, {"-o", "/dev/null", url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_GE(r.elapsed, 400ms) << url;
  }
}

// --- the standalone program --------------------------------------------------

class PlatformProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("brenvale-platform-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(std::filesystem::exists(platform_binary())) << platform_binary();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(PlatformProgram, ServesUntilToldToStopAndLogsRequests) {
  enum class Stop { CloseInput, Sigterm, Sigint };
  for (Stop stop : {Stop::CloseInput, Stop::Sigterm, Stop::Sigint}) {
    SCOPED_TRACE(static_cast<int>(stop));
    const auto info = dir_ / "info.txt", ca = dir_ / "ca.pem", log = dir_ / "requests.log";
    e2e::RunOptions ro;
    ro.keep_input_open = stop == Stop::CloseInput;
    ro.timeout = 30s;
    e2e::Spawned p(platform_binary(),
                   {"--articles", "5", "--latency-ms", "1", "--info-out", info.string(),
                    "--ca-out", ca.string(), "--requests-log", log.string()},
                   ro);
    ASSERT_TRUE(p.wait_for_output("#wechat_redirect\n", 10s)) << p.output();
    const std::string printed = p.output();
    EXPECT_EQ(read_file(info), printed);
    const std::string host = printed.substr(0, printed.find('\n'));
    const std::string link = printed.substr(host.size() + 1, printed.size() - host.size() - 2);
    EXPECT_EQ(link.rfind("https://" + host + "/mp/profile_ext?action=home&__biz=", 0), 0u) << link;

    auto r = curl(ca.string(), {"--compressed", link});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("window.appmsg_token"), std::string::npos);

    if (stop == Stop::Sigterm) p.signal(SIGTERM);
    if (stop == Stop::Sigint) p.signal(SIGINT);
    auto done = p.finish();
    EXPECT_EQ(done.exit_code, 0) << done.err;
    EXPECT_FALSE(done.timed_out);
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find(" /mp/profile_ext?action=home&__biz="), std::string::npos) << logged;
  }
}

TEST_F(PlatformProgram, NullInputKeepsItRunning) {
  e2e::Spawned p(platform_binary(), {"--articles", "2"}, {});
  ASSERT_TRUE(p.wait_for_output("#wechat_redirect\n", 10s));
  std::this_thread::sleep_for(500ms);
  p.signal(SIGTERM);
  auto done = p.finish();
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_GE(done.elapsed, 500ms) << "it stopped on its own";
}

}  // namespace

// --- the harness that runs programs ------------------------------------------

TEST(RunProgram, CapturesWhatTheProgramDoes) {
  struct Case {
    const char* name;
    std::string script;
    e2e::RunOptions options;
    int exit_code;
    std::string out, err;
  };
  e2e::RunOptions env, cwd, input;
  env.env = {{"BRV_RUN_A", "one"}, {"PATH", std::getenv("PATH")}};
  env.unset = {"HOME"};
  cwd.cwd = "/";
  input.input = "line 1\nline 2\n";
  const Case cases[] = {
      // Both pipes far beyond their buffers: read concurrently or deadlock.
      {"full pipes", "head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2; exit 3",
       {}, 3, std::string(300000, 'a'), std::string(300000, 'b')},
      {"environment", "echo \"$BRV_RUN_A:${HOME-unset}\"", env, 0, "one:unset\n", ""},
      {"working directory", "pwd", cwd, 0, "/\n", ""},
      {"standard input", "cat; echo end", input, 0, "line 1\nline 2\nend\n", ""},
      {"no input by default", "cat; echo end", {}, 0, "end\n", ""},
      {"killed by a signal", "kill -TERM $$", {}, 128 + SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = e2e::run_program("sh", {"-c", c.script}, c.options);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_TRUE(same_bytes(r.out, c.out));
    EXPECT_TRUE(same_bytes(r.err, c.err));
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunProgram, DeadlineKillsAndInterruptArrives) {
  e2e::RunOptions deadline;
  deadline.timeout = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto killed = e2e::run_program("sh", {"-c", "echo started; sleep 30"}, deadline);
  EXPECT_TRUE(killed.timed_out);
  EXPECT_EQ(killed.exit_code, 128 + SIGKILL);
  EXPECT_EQ(killed.out, "started\n");
  // A surviving sleep would hold the pipes open until the drain gives up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "its child was killed too";

  e2e::RunOptions interrupt;
  interrupt.interrupt_after = 300ms;
  auto stopped = e2e::run_program(
      "sh",
      {"-c", "sleep 30 & child=$!; trap 'kill $child; echo interrupted; exit 130' INT; wait"},
      interrupt);
  EXPECT_FALSE(stopped.timed_out);
  EXPECT_EQ(stopped.exit_code, 130);
  EXPECT_EQ(stopped.out, "interrupted\n");
  EXPECT_GE(stopped.elapsed, 300ms);

  EXPECT_THROW(e2e::run_program("/nonexistent/brenvale-no-such-program", {}), std::system_error);
}
