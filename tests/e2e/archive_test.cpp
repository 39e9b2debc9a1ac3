// The archive end to end: the record, -u, names that never collide across
// runs, publication times, retries, and the index and CSV.
#include <signal.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

struct Listed {
  int mid;
  std::string title;
  long long datetime = 1700000000;
};

// An article page with what the rewrites and a rebuild of the record read:
// the account-name link, the content element and the date script.
std::string page_of(int mid) {
  return "<html><head><meta property=\"og:title\" content=\"t" + std::to_string(mid) +
         "\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a><div id=\"js_content\"><p>article " +
         std::to_string(mid) + "</p></div><script>var f=new Date(1e3*e);</script></body></html>";
}

// The saved form of page_of(mid) for an article address and time.
std::string saved_of(int mid, const std::string& url, long long datetime) {
  std::string s = page_of(mid);
  s.replace(s.find("javascript:void(0);"), std::string("javascript:void(0);").size(), url);
  s.replace(s.find("f=new Date(1e3*e)"), std::string("f=new Date(1e3*e)").size(),
            datetime ? "f=new Date(" + std::to_string(datetime * 1000) + ")" : "f=new Date()");
  return s;
}

class ArchiveTest : public BrenvaleTest {
 protected:
  // Replies per mid, taken in order; the last one stays. Mids without any
  // get page_of(mid).
  struct Script {
    std::mutex mu;
    std::map<int, std::deque<platform::Reply>> replies;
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

  void list(const std::vector<Listed>& articles) {
    json m = json::array();
    for (const auto& a : articles) m.push_back(list_message(article_url(a.mid), a.title, 11, a.datetime));
    serve_list_pages({{"0", list_page(m, long(articles.size()), 0)}});
  }

  std::vector<int> mids_requested() const {
    std::vector<int> out;
    for (const auto& r : server.requests_to("/s")) out.push_back(std::stoi(r.query.at("mid")));
    std::sort(out.begin(), out.end());
    return out;
  }

  json record() const { return read_record(dir); }

  // file -> key of every whole entry of the record.
  std::map<std::string, std::string> recorded_files() const {
    std::map<std::string, std::string> out;
    const json r = record();
    for (const auto& e : r.at("articles"))
      if (e.at("whole").get<bool>()) out[e.at("file").get<std::string>()] = e.at("key").get<std::string>();
    return out;
  }

  static platform::Reply status_reply(int status, std::string body = "<html>error</html>") {
    platform::Reply rep;
    rep.status = status;
    rep.body = std::move(body);
    return rep;
  }
};

TEST_F(ArchiveTest, UpdateSkipsSavedArticlesAndFetchesNewAndFailedOnes) {
  list({{1, "a1"}, {2, "a2"}, {3, "a3"}});
  answer(2, {status_reply(404)});
  RunResult first = run({history_url()});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_NE(first.out.find(counts_line(2, 0, 1) + "下载完毕\n"), std::string::npos) << first.out;
  EXPECT_EQ(recorded_files(), (std::map<std::string, std::string>{{"a1.html", "QklaMTIz/1/1"},
                                                                  {"a3.html", "QklaMTIz/3/1"}}));

  // A new article above the others, and a2 answers now.
  server.clear();
  list({{4, "a4"}, {1, "a1"}, {2, "a2"}, {3, "a3"}});
  answer(2, {});
  RunResult second = run({"-u", history_url()});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(mids_requested(), (std::vector<int>{2, 4}));
  EXPECT_NE(second.out.find("下载链接：" + server.base()), std::string::npos);
  EXPECT_NE(second.out.find("\n更新存档："), std::string::npos) << second.out;
  EXPECT_EQ(count_of(second.out, "正在下载（"), 2);
  EXPECT_NE(second.out.find(counts_line(2, 2, 0) + "下载完毕\n"), std::string::npos) << second.out;
  EXPECT_EQ(recorded_files().size(), 4u);

  // A recorded file that is gone is fetched again.
  server.clear();
  fs::remove(dir / "a1.html");
  RunResult third = run({history_url(), "-u"});
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_EQ(mids_requested(), (std::vector<int>{1}));
  EXPECT_EQ(read_file(dir / "a1.html"), saved_of(1, article_url(1), 1700000000));

  // Without -u everything is fetched again, each into its own file.
  server.clear();
  RunResult all = run({history_url()});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_EQ(mids_requested(), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_NE(all.out.find(counts_line(4, 0, 0) + "下载完毕\n"), std::string::npos) << all.out;
  EXPECT_EQ(article_files(dir), (std::vector<std::string>{"a1.html", "a2.html", "a3.html", "a4.html"}));

  // A saved article whose page now comes back as an error page: the good
  // copy stays as it is, and stays recorded.
  answer(3, {status_reply(404)});
  RunResult error = run({history_url()});
  EXPECT_EQ(error.exit_code, 1);
  EXPECT_NE(error.err.find("错误状态 404"), std::string::npos) << error.err;
  EXPECT_NE(error.err.find("a3.html 保持不变"), std::string::npos) << error.err;
  EXPECT_EQ(read_file(dir / "a3.html"), saved_of(3, article_url(3), 1700000000));
  EXPECT_EQ(recorded_files().count("a3.html"), 1u);
}

TEST_F(ArchiveTest, SharedTitlesKeepTheirNamesAcrossRuns) {
  const long long week1 = 1700000000, week2 = 1700600000;  // 2023-11-15 and -22, China time
  list({{1, "周报", week1}});
  ASSERT_EQ(run({history_url()}).exit_code, 0);
  EXPECT_EQ(article_files(dir), (std::vector<std::string>{"周报.html"}));

  // Two more with the same title, one week later, on the same day; and an
  // article whose title names the index.
  list({{3, "周报", week2}, {2, "周报", week2}, {1, "周报", week1}, {4, "INDEX", week2}});
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(article_files(dir), (std::vector<std::string>{"INDEX (2023-11-22).html", "周报 (2023-11-22) (2).html",
                                                            "周报 (2023-11-22).html", "周报.html"}));
    EXPECT_EQ(read_file(dir / "周报.html"), saved_of(1, article_url(1), week1));
    EXPECT_EQ(read_file(dir / "周报 (2023-11-22).html"), saved_of(2, article_url(2), week2));
    EXPECT_EQ(read_file(dir / "周报 (2023-11-22) (2).html"), saved_of(3, article_url(3), week2));
  }
}

// What a failing disk leaves: the file's first `kept` bytes as they were,
// the rest noise; with `version` set, the header's record version (byte 60)
// made that first.
void garbage_after(const fs::path& p, std::size_t kept, long long version = -1) {
  if (version >= 0) {
    sqlite3* db = nullptr;
    sqlite3_open(p.string().c_str(), &db);
    sqlite3_exec(db, ("PRAGMA user_version = " + std::to_string(version)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string bytes = read_file(p);
  std::mt19937 noise(20261219);
  for (std::size_t i = kept; i < bytes.size(); ++i) bytes[i] = char(noise() & 0xff);
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

TEST_F(ArchiveTest, DamagedOrMissingRecordIsRebuiltFromThePages) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> damage;
    std::string said;
  } cases[] = {
      {"cut in half", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }, "已损坏"},
      {"not a record", [](const fs::path& p) { std::ofstream(p) << "[1,2,3]"; }, "已损坏"},
      {"removed", [](const fs::path& p) { fs::remove(p); }, "不存在"},
      // The header intact, the pages noise: no newer version's record.
      {"a sound header, noise in the pages", [](const fs::path& p) { garbage_after(p, 100); }, "已损坏"},
      {"a newer version's header, noise in the pages", [](const fs::path& p) { garbage_after(p, 100, 99); },
       "已损坏"},
      // Only the first bytes left: whatever byte 60 says is no version.
      {"noise after the header's first line",
       [](const fs::path& p) {
         garbage_after(p, 16);
         std::string bytes = read_file(p);
         bytes.replace(60, 4, std::string("\x5d\x98\x3a\x95", 4));  // 1570255253
         std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
       },
       "文件头中的"},
  };
  list({{1, "a1", 1700000000}, {2, "a2", 1600000000}, {3, "a3", 1500000000}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& f : files_in(dir)) fs::remove(dir / f);
    ASSERT_EQ(run({history_url()}).exit_code, 0);
    const json before = record().at("articles");
    c.damage(dir / "brenvale-archive.db");
    const std::string damaged = fs::exists(dir / "brenvale-archive.db") ? read_file(dir / "brenvale-archive.db") : "";
    const std::vector<std::string> files_before = files_in(dir);
    server.clear();
    RunResult r = run({"-u", history_url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("存档记录"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("找回 3 篇"), std::string::npos) << r.err;
    EXPECT_EQ(mids_requested(), std::vector<int>{});
    EXPECT_NE(r.out.find(counts_line(0, 3, 0)), std::string::npos) << r.out;
    // A damaged record is moved aside byte for byte, never deleted.
    if (c.said != "不存在") {
      EXPECT_NE(r.err.find("已损坏"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("更新版本"), std::string::npos) << r.err;
      const auto files_after = files_in(dir);
      const auto aside = std::find_if(files_after.begin(), files_after.end(), [](const std::string& f) {
        return f.rfind("brenvale-archive.db.damaged-", 0) == 0;
      });
      ASSERT_NE(aside, files_after.end()) << r.err;
      EXPECT_EQ(read_file(dir / *aside), damaged);
      EXPECT_EQ(files_after.size(), files_before.size() + 1);
    }
    // What the pages tell comes back: address, file, publication time.
    json after = record().at("articles");
    ASSERT_EQ(after.size(), 3u);
    for (const auto& b : before) {
      auto same = std::find_if(after.begin(), after.end(), [&](const json& a) { return a.at("key") == b.at("key"); });
      ASSERT_NE(same, after.end()) << b.dump();
      EXPECT_EQ(same->at("file"), b.at("file"));
      EXPECT_EQ(same->at("url"), b.at("url"));
      EXPECT_EQ(same->at("date_ms"), b.at("date_ms"));
    }
  }
}

TEST_F(ArchiveTest, RecordStaysTrueToTheFilesAfterAnInterruptedRun) {
  if (std::getenv("BRENVALE_BIN")) GTEST_SKIP() << "interrupts the program with a POSIX signal";
  constexpr int kArticles = 40;
  std::vector<Listed> articles;
  for (int mid = 1; mid <= kArticles; ++mid) articles.push_back({mid, "a" + std::to_string(mid)});
  list(articles);
  for (int mid = 1; mid <= kArticles; ++mid) {
    platform::Reply slow = body_reply(page_of(mid) + std::string(400000, 'x'));
    slow.delay = 50ms;
    answer(mid, {slow});
  }
  RunOptions o;
  o.env = platform_env();
  o.unset = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  o.cwd = dir.string();
  o.timeout = 120s;
  {
    Spawned p(BRENVALE_BINARY, {history_url()}, o);
    ASSERT_TRUE(p.wait_for_output("正在下载（15/", 60s)) << p.output();
    p.signal(SIGINT);
    RunResult r = p.finish();
    EXPECT_EQ(r.exit_code, 128 + SIGINT) << r.err;
  }
  // Valid, and every article it names is there whole.
  const auto recorded = recorded_files();
  EXPECT_GT(recorded.size(), 0u);
  for (const auto& [file, key] : recorded) {
    const int mid = std::stoi(file.substr(1));
    EXPECT_EQ(read_file(dir / file), saved_of(mid, article_url(mid), 1700000000) + std::string(400000, 'x'))
        << file;
  }
  // The next run with -u fetches exactly what the record does not hold.
  server.clear();
  RunResult rest = run({"-u", history_url()});
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_EQ(int(mids_requested().size()), kArticles - int(recorded.size()));
  for (int mid : mids_requested()) EXPECT_EQ(recorded.count("a" + std::to_string(mid) + ".html"), 0u) << mid;
  EXPECT_EQ(recorded_files().size(), std::size_t(kArticles));
}

TEST_F(ArchiveTest, PagesAndFilesCarryThePublicationTime) {
  list({{1, "known", 1700000000}, {2, "unknown", 0}});
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "known.html"), saved_of(1, article_url(1), 1700000000));
  EXPECT_EQ(read_file(dir / "unknown.html"), saved_of(2, article_url(2), 0));
  const auto mtime = std::chrono::floor<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(dir / "known.html")));
  EXPECT_EQ(mtime.time_since_epoch().count(), 1700000000);
  EXPECT_EQ(record().at("articles").size(), 2u);
}

TEST_F(ArchiveTest, TransientFailuresAreTriedThreeTimesOthersOnce) {
  platform::Reply dropped = body_reply(page_of(1));
  dropped.cut_after = 10;
  platform::Reply limited = status_reply(429, "slow down");
  limited.headers = {{"Retry-After", "1"}};
  const struct {
    std::string name;
    std::vector<platform::Reply> replies;
    std::size_t requests;
    int exit_code;
    std::string stderr_has;  // "" = standard error stays empty
    std::chrono::milliseconds min_gap{0};  // between the first two requests
  } cases[] = {
      {"503, 502, then the page", {status_reply(503), status_reply(502), body_reply(page_of(1))}, 3, 0, ""},
      {"500 every time", {status_reply(500)}, 3, 1, "错误状态 500"},
      {"body cut short every time", {dropped}, 3, 1, "未完整接收"},
      {"body cut short, then the page", {dropped, body_reply(page_of(1))}, 2, 0, ""},
      {"429 with Retry-After, then the page", {limited, body_reply(page_of(1))}, 2, 0, "", 950ms},
      {"404", {status_reply(404)}, 1, 1, "错误状态 404"},
      {"403", {status_reply(403)}, 1, 1, "错误状态 403"},
  };
  list({{1, "a1"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    for (const auto& f : files_in(dir)) fs::remove(dir / f);
    answer(1, c.replies);
    RunResult r = run({history_url()});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const auto reqs = server.requests_to("/s");
    EXPECT_EQ(reqs.size(), c.requests);
    if (c.stderr_has.empty()) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(read_file(dir / "a1.html"), saved_of(1, article_url(1), 1700000000));
      EXPECT_EQ(recorded_files().size(), 1u);
    } else {
      // Only the last failure is told.
      EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << r.err;
      EXPECT_TRUE(recorded_files().empty());
    }
    if (c.min_gap.count() && reqs.size() >= 2) {
      EXPECT_GE(reqs[1].at - reqs[0].at, c.min_gap);
    }
  }
}

TEST_F(ArchiveTest, CommentRequestsAreTriedAgainToo) {
  list({{1, "a1"}});
  const std::string toast = "<div id=\"js_like_toast\" style=\"display: none;\">";
  answer(1, {body_reply("<p>x</p>var comment_id = \"7\";" + toast + "</div>")});
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.route("/mp/appmsg_comment", [calls](const platform::Recorded&) {
    platform::Reply rep;
    if (calls->fetch_add(1) == 0) return status_reply(503, "busy");
    rep.content_type = "application/json";
    rep.body = R"({"elected_comment":[{"nick_name":"N","content":"C"},{"nick_name":"M","content":"D"}]})";
    return rep;
  });
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(calls->load(), 2);
  EXPECT_EQ(count_of(read_file(dir / "a1.html"), "<li class=\"js_comment_item discuss_item\">"), 2);
  EXPECT_EQ(record().at("articles").at(0).at("comments"), 2);
}

TEST_F(ArchiveTest, IndexAndCsvListTheRecordNewestFirstAsText) {
  const std::string tricky = "<script>alert(1)</script> & 朋友";
  const std::string formula = "=HYPERLINK(\"http://x\"), \"引号\"";
  list({{2, formula, 1700100000}, {1, tricky, 1700000000}, {3, "普通 标题#1 100%", 1600000000}});
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  const std::string index = read_file(dir / "index.html");
  const std::string shown = "&lt;script&gt;alert(1)&lt;/script&gt; &amp; 朋友";
  EXPECT_NE(index.find(shown), std::string::npos) << index;
  EXPECT_EQ(index.find("<script>alert"), std::string::npos);
  EXPECT_NE(index.find("href=\"./普通%20标题%231%20100%25.html\""), std::string::npos) << index;
  EXPECT_NE(index.find("2023-11-15 06:13"), std::string::npos);  // China time
  // Newest first, rows in the page itself.
  EXPECT_LT(index.find("HYPERLINK"), index.find(shown));
  EXPECT_LT(index.find(shown), index.find("普通 标题"));
  // Nothing from the network.
  EXPECT_EQ(index.find("<link"), std::string::npos);
  EXPECT_EQ(index.find(" src="), std::string::npos);
  EXPECT_EQ(index.find("@import"), std::string::npos);

  const std::string csv = read_file(dir / "articles.csv");
  EXPECT_EQ(csv.substr(0, 3), "\xEF\xBB\xBF");
  const fs::path rows_json = dir.parent_path() / (dir.filename().string() + "-rows.json");
  RunResult py = run_program("python3",
                             {"-c",
                              "import csv, json, sys\n"
                              "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
                              "open(sys.argv[2], 'w', encoding='utf-8').write(json.dumps(rows))\n",
                              (dir / "articles.csv").string(), rows_json.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  const json rows = json::parse(read_file(rows_json));
  fs::remove(rows_json);
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  EXPECT_EQ(rows[0], json({"发布时间", "标题", "文件", "原文地址", "留言数", "平台已删除"}));
  EXPECT_EQ(rows[1][1], "'" + formula);  // a formula stays text
  EXPECT_EQ(rows[2][1], tricky);
  EXPECT_EQ(rows[2][3], article_url(1));
  EXPECT_EQ(rows[3][2], "普通 标题#1 100%.html");
  EXPECT_EQ(rows[3][0], "2020-09-13 20:26");
  EXPECT_EQ(rows[3][4], "0");

  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << chromium << " is missing (Debian package chromium)";
  const fs::path profile = dir.parent_path() / (dir.filename().string() + "-chromium");
  auto dom_of = [&](const std::string& hash) {
    RunOptions co;
    co.timeout = 120s;
    RunResult view =
        run_program(chromium, headless_chromium_args(profile, {"--dump-dom", file_url(dir / "index.html") + hash}), co);
    EXPECT_EQ(view.exit_code, 0) << view.err.substr(0, 2000);
    return view.out;
  };
  const std::string all = dom_of("");
  EXPECT_EQ(count_of(all, "<tr>"), 4) << all;  // the head and three rows, none hidden
  EXPECT_NE(all.find(shown), std::string::npos);  // shown as text, not run
  // The filter, given through the address: one row left.
  const std::string narrowed = dom_of("#%E6%9C%8B%E5%8F%8B");  // 朋友
  EXPECT_EQ(count_of(narrowed, "style=\"display: none;\""), 2) << narrowed;
  const auto kept = narrowed.find(shown);
  ASSERT_NE(kept, std::string::npos);
  EXPECT_EQ(narrowed.rfind("<tr", kept), narrowed.rfind("<tr>", kept));  // its row is not hidden
  std::error_code ec;
  fs::remove_all(profile, ec);
}

// On a phone (390 px) the index scrolls nowhere sideways and no title is
// squeezed narrower than its address; at 1280 px neither. Its title names
// the account; the year/month list counts the rows and narrows them together
// with the filter box, which looks at titles only. Measured in headless
// Chromium by a script added to a copy of the index.
TEST_F(ArchiveTest, IndexReadsOnAPhoneAndNarrowsByYearAndMonth) {
  const std::string long_title = "一个很长很长的标题，说的是城市夜晚的灯光与清晨的早餐铺，以及其间的种种小事";
  const std::string one_word = "Supercalifragilisticexpialidocious_without_any_space_at_all_in_it";
  list({{4, "十一月的第二篇", 1700500000},   // 2023-11-21 China time
        {1, long_title, 1700000000},        // 2023-11-15
        {2, one_word, 1697000000},          // 2023-10-11
        {3, "旧文 127.0.0.1", 1600000000}});  // 2020-09-13
  RunResult r = run({history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string index = read_file(dir / "index.html");
  EXPECT_NE(index.find("<title>号 · 文章目录</title>"), std::string::npos) << index.substr(0, 600);
  EXPECT_NE(index.find("<h1>号 · 文章目录</h1>"), std::string::npos);

  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is missing (Debian package chromium)";
  const std::string probe = R"js(<script>
(function () {
  var de = document.documentElement, out = parent.document.documentElement;
  var rows = document.querySelectorAll("#articles tbody tr");
  var narrow = 0;
  for (var i = 0; i < rows.length; i++)
    if (rows[i].cells[1].getBoundingClientRect().width < rows[i].cells[2].getBoundingClientRect().width) narrow++;
  out.setAttribute("data-widths", de.scrollWidth + "/" + window.innerWidth + "/" + narrow);
  var when = document.getElementById("when"), box = document.getElementById("filter");
  var labels = [];
  for (var j = 0; j < when.options.length; j++) labels.push(when.options[j].value + "=" + when.options[j].text);
  out.setAttribute("data-when", labels.join("|"));
  function shown(month, words) {
    when.value = month;
    when.dispatchEvent(new Event("change"));
    box.value = words;
    box.dispatchEvent(new Event("input"));
    var n = 0;
    for (var i = 0; i < rows.length; i++) n += rows[i].style.display == "none" ? 0 : 1;
    return n;
  }
  out.setAttribute("data-shown", [shown("2023-11", ""), shown("2023", ""), shown("2023", "灯光"), shown("", "127.0.0.1"),
                                  shown("", "")].join(","));
})();
</script>
)js";
  const fs::path profile = dir.parent_path() / (dir.filename().string() + "-phone-chromium");
  for (const int width : {390, 1280}) {
    SCOPED_TRACE(std::to_string(width) + " px");
    auto found = probe_in_chromium(dir / "index.html", probe, width, {"data-widths", "data-when", "data-shown"}, profile);
    int scroll = 0, viewport = 0, narrow = -1;
    ASSERT_EQ(std::sscanf(found["data-widths"].c_str(), "%d/%d/%d", &scroll, &viewport, &narrow), 3)
        << found["data-widths"];
    EXPECT_EQ(viewport, width);
    EXPECT_LE(scroll, viewport) << "the index scrolls sideways";
    EXPECT_EQ(narrow, 0) << "titles narrower than their addresses";
    EXPECT_EQ(found["data-when"],
              "=全部年月|2023=2023年（3篇）|2023-11=\u30002023年11月（2篇）|2023-10=\u30002023年10月（1篇）|"
              "2020=2020年（1篇）|2020-09=\u30002020年9月（1篇）");
    // 2023-11; 2023; 2023 and 灯光; an address's words find no title; all.
    EXPECT_EQ(found["data-shown"], "2,3,1,1,4");
  }
  std::error_code ec;
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace e2e
