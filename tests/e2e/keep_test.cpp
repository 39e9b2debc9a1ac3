// The archive never loses what it holds: a good copy outlives every worse
// answer, the platform's stand-in pages are recognised, the record survives
// kills, one run holds a folder at a time, older records are imported, and
// hostile bodies stay bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

// An article page as the platform serves it, in small: the account-name
// link, the content element, the date script.
std::string page_of(int mid, const std::string& text = "") {
  return "<html><head><meta property=\"og:title\" content=\"t" + std::to_string(mid) +
         "\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a><div id=\"js_content\"><p>article " +
         std::to_string(mid) + text + "</p></div><script>var f=new Date(1e3*e);</script></body></html>";
}

const std::string kVerification =
    "<html><head><title>验证</title></head><body><div class=\"weui-msg\"><p>环境异常</p>"
    "<p>完成验证后即可继续访问。</p><a id=\"js_verify\">去验证</a></div></body></html>";
const std::string kRemoved =
    "<html><head><title>微信公众平台</title></head><body><div class=\"weui-msg\">"
    "<p class=\"weui-msg__title\">该内容已被发布者删除</p></div></body></html>";

class KeepTest : public BrenvaleTest {
 protected:
  struct Script {
    std::mutex mu;
    std::map<int, std::deque<platform::Reply>> replies;  // taken in order; the last one stays
  };
  std::shared_ptr<Script> script = std::make_shared<Script>();

  void SetUp() override {
    BrenvaleTest::SetUp();
    server.route("/s", [s = script](const platform::Recorded& r) {
      const int mid = std::stoi(r.query.at("mid"));
      std::lock_guard lock(s->mu);
      auto it = s->replies.find(mid);
      if (it == s->replies.end() || it->second.empty()) return body_reply(page_of(mid));
      platform::Reply rep = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
      return rep;
    });
  }

  void answer(int mid, std::vector<platform::Reply> replies) {
    std::lock_guard lock(script->mu);
    script->replies[mid] = std::deque<platform::Reply>(replies.begin(), replies.end());
  }

  // Articles a<mid> for the mids given, newest first, one message each.
  void list(const std::vector<int>& mids, const std::map<int, std::string>& titles = {},
            const std::map<int, std::string>& urls = {}) {
    json m = json::array();
    for (int mid : mids) {
      const auto t = titles.find(mid);
      const auto u = urls.find(mid);
      m.push_back(list_message(u == urls.end() ? article_url(mid) : u->second,
                               t == titles.end() ? "a" + std::to_string(mid) : t->second, 11, 1700000000));
    }
    serve_list_pages({{"0", list_page(m, long(mids.size()), 0)}});
  }

  std::size_t requests_for(int mid) const {
    std::size_t n = 0;
    for (const auto& r : server.requests_to("/s")) n += std::stoi(r.query.at("mid")) == mid;
    return n;
  }

  json entry_of(const std::string& file) const {
    const json record = read_record(dir);
    for (const auto& e : record.at("articles"))
      if (e.at("file") == file) return e;
    return nullptr;
  }

  void clean_dir() {
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
  }

  static platform::Reply status_reply(int status, std::string body = "<html>error</html>") {
    platform::Reply rep;
    rep.status = status;
    rep.body = std::move(body);
    return rep;
  }
  static platform::Reply cut_reply() {
    platform::Reply rep = body_reply(page_of(1) + std::string(5000, ' '));
    rep.cut_after = 100;
    return rep;
  }
};

TEST_F(KeepTest, AGoodCopyOutlivesEveryWorseAnswer) {
  const struct {
    std::string name;
    platform::Reply reply;
    int exit_code;
    std::string said;
    int saved, failed;
    std::size_t lines = 1;  // lines on stderr beside those saying the pace
  } cases[] = {
      {"404", status_reply(404), 1, "错误状态 404", 0, 1},
      {"500 every time", status_reply(500), 1, "错误状态 500", 0, 1},
      {"a body cut short", cut_reply(), 1, "未完整接收", 0, 1},
      {"an empty 200", body_reply(""), 1, "不是文章", 0, 1},
      // Asked for again after each pause, and refused after the longest:
      // the line for the article and the line that the run stopped.
      {"a verification page every time", body_reply(kVerification), 1, "验证页面", 0, 1, 2},
      // The copy is what the platform took away: kept, and counted as saved.
      {"a removal notice", body_reply(kRemoved), 0, "已被平台删除（“该内容已被发布者删除”）", 1, 0},
  };
  list({1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    answer(1, {});
    ASSERT_EQ(run({history_url()}).exit_code, 0);
    const std::string good = read_file(dir / "a1.html");
    ASSERT_NE(good.find("js_content"), std::string::npos);

    answer(1, {c.reply});
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(read_file(dir / "a1.html"), good);  // byte for byte
    ASSERT_EQ(losses(r.err).size(), c.lines) << r.err;
    EXPECT_NE(r.err.find("a1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(counts_line(c.saved, 0, c.failed) + "下载完毕\n"), std::string::npos) << r.out;
    EXPECT_EQ(entry_of("a1.html").at("whole"), true);

    // The copy is good, so -u leaves it alone.
    server.clear();
    RunResult u = run({"-u", history_url()});
    EXPECT_EQ(u.exit_code, 0) << u.err;
    EXPECT_EQ(requests_for(1), 0u);
    EXPECT_NE(u.out.find(counts_line(0, 1, 0)), std::string::npos) << u.out;
    const bool removed = c.name == "a removal notice";
    EXPECT_EQ(entry_of("a1.html").at("removed_ms").get<long long>() != 0, removed);
    const std::string index = read_file(dir / "index.html");
    EXPECT_EQ(index.find("平台已删除，") != std::string::npos, removed) << index;
  }
}

TEST_F(KeepTest, FirstAnswersThatAreNotTheArticle) {
  const struct {
    std::string name;
    std::vector<platform::Reply> replies;  // in turn; the last one stays
    int exit_code;
    std::string said;  // "" = nothing on stderr but the pace's notes
    bool file;         // a file is saved
    bool whole;        // ... and recorded whole
    std::size_t next_u_requests;
    std::size_t lines = 1;  // lines on stderr beside the pace's notes
  } cases[] = {
      {"404", {status_reply(404)}, 1, "错误状态 404", true, false, 1},
      {"a body cut short", {cut_reply()}, 1, "未完整接收", true, false, 1},
      {"an empty 200", {body_reply("")}, 0, "", true, true, 0},
      // Asked for again after each pause; after the longest the run stops.
      {"a verification page every time", {body_reply(kVerification)}, 1, "验证页面", false, false, 1, 2},
      // Asked for again after a pause: saved.
      {"a verification page, then the article", {body_reply(kVerification), body_reply(page_of(1))}, 0, "", true,
       true, 0, 0},
      {"429, then the article", {status_reply(429), body_reply(page_of(1))}, 0, "", true, true, 0, 0},
      {"a removal notice", {body_reply(kRemoved)}, 1, "已被平台删除", false, false, 0},
      {"an article that mentions the wordings", {body_reply(page_of(1, "：评论区说操作频繁、环境异常"))}, 0, "", true,
       true, 0},
  };
  list({1});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clean_dir();
    server.clear();
    answer(1, c.replies);
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.said.empty()) {
      EXPECT_TRUE(losses(r.err).empty()) << r.err;
    } else {
      ASSERT_EQ(losses(r.err).size(), c.lines) << r.err;
      EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
    EXPECT_EQ(fs::exists(dir / "a1.html"), c.file);
    const json e = entry_of("a1.html");
    EXPECT_EQ(!e.is_null() && e.at("whole").get<bool>(), c.whole);

    server.clear();
    answer(1, {});
    RunResult u = run({"-u", history_url()});
    EXPECT_EQ(requests_for(1), c.next_u_requests) << u.err;
    EXPECT_EQ(u.exit_code, 0) << u.err << u.out;
  }
}

TEST_F(KeepTest, ThroughAProxyAnOriginThatFailsAfterConnectLeavesTheCopy) {
  const char* tinyproxy = "/usr/bin/tinyproxy";
  if (!fs::exists(tinyproxy)) GTEST_SKIP() << tinyproxy << " is missing (Debian package tinyproxy)";
  // An origin that takes the tunnel's connection and resets it at once.
  platform::ResetListener origin(false);
  const int port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return int(ntohs(a.sin_port));
  }();
  const fs::path conf_dir = dir.parent_path() / (dir.filename().string() + "-tinyproxy");
  fs::create_directories(conf_dir);
  std::ofstream(conf_dir / "tinyproxy.conf")
      << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\nAllow 127.0.0.1\n"
      << "ConnectPort " << server.port() << "\nConnectPort " << origin.port() << "\n";
  RunOptions to;
  to.timeout = 120s;
  Spawned proxy(tinyproxy, {"-d", "-c", (conf_dir / "tinyproxy.conf").string()}, to);
  std::this_thread::sleep_for(500ms);

  const std::string moved = "https://" + platform::Host_name() + ":" + std::to_string(origin.port()) +
                            "/s?__biz=QklaMTIz&mid=1&idx=1&sn=abc1&chksm=99";
  const Env through = {{"https_proxy", "http://127.0.0.1:" + std::to_string(port)}, {"no_proxy", ""},
                       {"NO_PROXY", ""}};
  list({1});
  RunResult first = run({history_url()}, through);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string good = read_file(dir / "a1.html");

  list({1}, {}, {{1, moved}});
  RunResult r = run({history_url()}, through);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_GE(origin.connections(), 1);
  EXPECT_EQ(read_file(dir / "a1.html"), good);
  ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("下载失败"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("正在下载"), std::string::npos) << r.out;  // no answer came, so no page either
  proxy.signal(SIGTERM);
  proxy.finish();
  std::error_code ec;
  fs::remove_all(conf_dir, ec);
}

TEST_F(KeepTest, KilledAtRandomMomentsTheRecordNamesOnlyWholeFiles) {
  // Under wine SIGKILL ends the process hosting the program at once, as
  // TerminateProcess or a power cut would.
  constexpr int kArticles = 30;
  std::vector<int> mids;
  for (int mid = 1; mid <= kArticles; ++mid) mids.push_back(mid);
  list(mids);
  auto page = [](int mid) { return page_of(mid) + std::string(200000 + 1000 * mid, 'x'); };
  // The page as saved: its account-name link and date script rewritten.
  auto saved = [&](int mid) {
    std::string s = page(mid);
    s.replace(s.find("javascript:void(0);"), std::string("javascript:void(0);").size(), article_url(mid));
    s.replace(s.find("f=new Date(1e3*e)"), std::string("f=new Date(1e3*e)").size(), "f=new Date(1700000000000)");
    return s;
  };
  for (int mid : mids) {
    platform::Reply slow = body_reply(page(mid));
    slow.delay = std::chrono::milliseconds(5 * (mid % 7));
    answer(mid, {slow});
  }
  std::mt19937 rng(20261215);
  // The program under wine takes longer to start and to get going.
  std::uniform_int_distribution<int> moment(0, under_wine() ? 1500 : 400);
  RunOptions o;
  o.env = platform_env();
  o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  o.cwd = dir.string();
  o.timeout = 60s;
  for (int kill = 0; kill < 20; ++kill) {
    SCOPED_TRACE(kill);
    {
      Spawned p(program_under_test().exe, program_under_test().with({"-u", history_url()}), o);
      std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
      p.signal(SIGKILL);
      p.finish();
    }
    if (!fs::exists(dir / "brenvale-archive.db")) continue;  // killed before it was made
    bool ok = false;
    const json record = read_record(dir, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(record_integrity(dir), "ok");
    for (const auto& e : record.at("articles")) {
      if (!e.at("whole").get<bool>()) continue;
      const std::string file = e.at("file");
      EXPECT_TRUE(read_file(dir / file) == saved(std::stoi(file.substr(1)))) << file << " is not whole";
    }
  }
  // What the kills left undone, one run completes, each article once.
  server.clear();
  RunResult rest = run({"-u", history_url()});
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  std::set<int> fetched;
  for (const auto& r : server.requests_to("/s")) EXPECT_TRUE(fetched.insert(std::stoi(r.query.at("mid"))).second);
  const json record = read_record(dir);
  EXPECT_EQ(record.at("articles").size(), std::size_t(kArticles));
  for (const auto& e : record.at("articles")) {
    EXPECT_TRUE(e.at("whole").get<bool>()) << e.at("file");
    const std::string file = e.at("file");
    EXPECT_TRUE(read_file(dir / file) == saved(std::stoi(file.substr(1)))) << file << " is not whole";
  }
  int html = 0;
  for (const auto& f : article_files(dir)) html += f.ends_with(".html");
  EXPECT_EQ(html, kArticles);
}

TEST_F(KeepTest, ASecondRunOnTheSameFolderIsRefusedAtOnce) {
  list({1, 2, 3});
  for (int mid : {1, 2, 3}) {
    platform::Reply slow = body_reply(page_of(mid));
    slow.delay = 3s;
    answer(mid, {slow});
  }
  RunOptions o;
  o.env = platform_env();
  o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  o.cwd = dir.string();
  o.timeout = 120s;
  Spawned first(program_under_test().exe, program_under_test().with({history_url()}), o);
  ASSERT_TRUE(first.wait_for_output("收集完毕", 60s)) << first.output();
  const auto requests_before = server.requests_to("/mp/profile_ext").size();
  RunResult second = run({"-p", "./", history_url()});
  EXPECT_EQ(second.exit_code, 1);
  ASSERT_EQ(lines_of(second.err).size(), 1u) << second.err;
  EXPECT_NE(second.err.find("./"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("另一个运行中的 Brenvale"), std::string::npos) << second.err;
  EXPECT_EQ(second.out.find("获取到Cookie"), std::string::npos) << second.out;  // nothing asked of the platform
  EXPECT_EQ(server.requests_to("/mp/profile_ext").size(), requests_before);
  RunResult done = first.finish();
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(read_record(dir).at("articles").size(), 3u);
}

TEST_F(KeepTest, TheJsonRecordOfEarlierVersionsIsImportedOnce) {
  list({1, 2, 3});
  ASSERT_EQ(run({history_url()}).exit_code, 0);
  // The folder as an earlier version left it: its JSON record, no database.
  const json before = read_record(dir).at("articles");
  json old = {{"format", "brenvale-archive"}, {"version", 1}, {"articles", json::array()}};
  for (json e : before) {
    const bool whole = e.at("file") != "a3.html";
    e.erase("removed_ms");
    e["whole"] = whole;
    e["published"] = "2023-11-15 06:13";
    old["articles"].push_back(e);
  }
  fs::remove(dir / "brenvale-archive.db");
  std::ofstream(dir / "brenvale-archive.json") << old.dump(1);

  server.clear();
  RunResult r = run({"-u", history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("导入"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("3 篇"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "brenvale-archive.json"));
  EXPECT_TRUE(fs::exists(dir / "brenvale-archive.json.imported"));
  // Only what was not whole is fetched again; names, dates and all stay.
  EXPECT_EQ(server.requests_to("/s").size(), 1u);
  EXPECT_EQ(requests_for(3), 1u);
  const json after = read_record(dir).at("articles");
  ASSERT_EQ(after.size(), 3u);
  for (const auto& b : before) {
    auto same = std::find_if(after.begin(), after.end(), [&](const json& a) { return a.at("key") == b.at("key"); });
    ASSERT_NE(same, after.end());
    for (const char* field : {"file", "url", "title", "date_ms", "comments"}) EXPECT_EQ(same->at(field), b.at(field));
    EXPECT_TRUE(same->at("whole").get<bool>());
  }

  // A second run imports nothing again.
  server.clear();
  RunResult again = run({"-u", history_url()});
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(server.requests_to("/s").empty());
}

TEST_F(KeepTest, TitlesThatDifferOnlyInNonAsciiCaseGetTwoFiles) {
  list({2, 1}, {{1, "ÉTÉ à Paris"}, {2, "été à paris"}});
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(article_files(dir), (std::vector<std::string>{"ÉTÉ à Paris.html", "été à paris (2023-11-15).html"}));
  EXPECT_EQ(read_file(dir / "ÉTÉ à Paris.html").find("article 1") != std::string::npos, true);
  EXPECT_EQ(read_file(dir / "été à paris (2023-11-15).html").find("article 2") != std::string::npos, true);
}

// A gzip body of `bytes` zeros.
std::string gzip_of_zeros(std::size_t bytes) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out, zeros(1 << 20, '\0');
  char buf[1 << 16];
  for (std::size_t left = bytes;;) {
    const std::size_t n = std::min(left, zeros.size());
    left -= n;
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = uInt(n);
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = deflate(&zs, flush);
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  return out;
}

TEST_F(KeepTest, AGzipBombAndAnEndlessBodyAreRefusedInBoundedMemory) {
  SKIP_UNDER_WINE("/usr/bin/time would measure the wine loader");
  if (!fs::exists("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is missing (Debian package time)";
  platform::Reply bomb;
  bomb.body = gzip_of_zeros(std::size_t(1) << 30);  // 1 GB once unpacked, about 1 MB sent
  bomb.headers = {{"Content-Encoding", "gzip"}};
  platform::Reply endless = body_reply(std::string(1 << 16, 'z'));
  endless.endless_up_to = std::size_t(1) << 30;
  endless.content_type = "application/octet-stream";  // a type httplib does not compress
  list({1, 2, 3});
  answer(1, {bomb});
  answer(2, {endless});
  const fs::path rss = dir.parent_path() / (dir.filename().string() + "-rss");
  RunOptions ro;
  ro.env = platform_env();
  ro.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  ro.cwd = dir.string();
  ro.timeout = 120s;
  RunResult r = run_program("/usr/bin/time", {"-f", "%M", "-o", rss.string(), BRENVALE_BINARY, history_url()}, ro);
  // time writes "Command exited with non-zero status 1" before the figure.
  const auto rss_lines = lines_of(read_file(rss));
  const std::string peak_kb = rss_lines.empty() ? std::string() : rss_lines.back();
  fs::remove(rss);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
  EXPECT_NE(r.err.find("文章《a1》的页面解压后内容超过 67108864 字节的上限，未保存"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("文章《a2》的页面内容超过 67108864 字节的上限，未保存"), std::string::npos) << r.err;
  EXPECT_EQ(article_files(dir), std::vector<std::string>{"a3.html"});
  ASSERT_FALSE(peak_kb.empty());
  RecordProperty("peak_rss_kb", peak_kb);
#if !defined(__SANITIZE_ADDRESS__)
  // Two bodies held at their 64 MB limit, each costing up to about twice
  // that while its buffer grows (about 330 MB measured): well below the
  // gigabyte either would take whole, and the same for a bigger bomb.
  EXPECT_LT(std::stol(peak_kb), 450L * 1024) << "peak RSS " << peak_kb << " KB";
#endif
}

}  // namespace
}  // namespace e2e
