// -find over an archive the program saved: matches newest first with their
// snippet, the exit statuses, no request and no banner, and an archive made
// before its pages' text was kept becoming searchable on first use.
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

struct Saved {
  int mid;
  std::string title;
  long long datetime;
  std::string content;  // inside the content element, as served
};

// Newest first, one day apart: 2023-11-17, 16 and 15 in China.
const std::vector<Saved> kArticles = {
    {3, "周末厨房", 1700000000 + 2 * 86400, "<p>母亲做的<b>红烧肉</b> &amp; 米饭</p>"},
    {2, "Café 与读书", 1700000000 + 86400, "<p>读一本好书：ÉCOLE des Beaux-Arts</p>"},
    {1, "春天的第一场雨", 1700000000, "<section><p>清晨的街道还很安静，</p><p>雨水打湿了石阶。</p></section>"},
};

std::string page_of(const Saved& a) {
  return "<html><head><meta property=\"og:title\" content=\"" + a.title +
         "\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a>"
         "<div class=\"rich_media_content\" id=\"js_content\">" + a.content +
         "</div><script>var f=new Date(1e3*e); var s = \"红烧肉 雨\";</script></body></html>";
}

class SearchRunTest : public BrenvaleTest {
 protected:
  void save_articles() {
    json messages = json::array();
    for (const auto& a : kArticles) {
      messages.push_back(list_message(article_url(a.mid), a.title, 11, a.datetime));
    }
    server.route("/s", [](const platform::Recorded& r) {
      const int mid = std::stoi(r.query.at("mid"));
      for (const auto& a : kArticles)
        if (a.mid == mid) return body_reply(page_of(a));
      return body_reply("<html>none</html>");
    });
    serve_list_pages({{"0", list_page(messages, long(messages.size()), 0)}});
    const RunResult r = run({history_url()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void sql(const std::string& statements) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "brenvale-archive.db").string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statements.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::int64_t number(const std::string& query) {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    sqlite3_open((dir / "brenvale-archive.db").string().c_str(), &db);
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
      n = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    sqlite3_close(db);
    return n;
  }
};

const std::string kKitchen = "2023-11-17  周末厨房  周末厨房.html";
const std::string kCafe = "2023-11-16  Café 与读书  Café 与读书.html";
const std::string kRain = "2023-11-15  春天的第一场雨  春天的第一场雨.html";

TEST_F(SearchRunTest, PrintsMatchesNewestFirstWithTheirSnippet) {
  save_articles();
  const std::size_t requests = server.requests().size();
  const struct {
    std::string query;
    std::vector<std::string> lines;  // heading and snippet of each match
  } cases[] = {
      {"雨", {kRain, "    清晨的街道还很安静， 雨水打湿了石阶。"}},
      {"的", {kKitchen, "    母亲做的红烧肉 & 米饭", kRain, "    清晨的街道还很安静， 雨水打湿了石阶。"}},
      {"读书", {kCafe, "    读一本好书：ÉCOLE des Beaux-Arts"}},  // the title only
      {"红烧肉", {kKitchen, "    母亲做的红烧肉 & 米饭"}},
      {"école", {kCafe, "    读一本好书：ÉCOLE des Beaux-Arts"}},
      {"BEAUX-arts", {kCafe, "    读一本好书：ÉCOLE des Beaux-Arts"}},
      {"&", {kKitchen, "    母亲做的红烧肉 & 米饭"}},
      {"var", {}},  // the page's script is no text
      {"石阶。清晨", {}},
  };
  for (const auto& c : cases) {
    const RunResult r = run({"-find", c.query});
    EXPECT_EQ(r.exit_code, c.lines.empty() ? 1 : 0) << c.query << "\n" << r.err;
    EXPECT_EQ(lines_of(r.out), c.lines) << c.query;
    EXPECT_EQ(r.err, "") << c.query;
  }
  EXPECT_EQ(server.requests().size(), requests);  // nothing asked of the platform
}

TEST_F(SearchRunTest, ErrorsEndWithStatusTwoAndOneLineOnStandardError) {
  save_articles();
  fs::create_directories(dir / "empty");
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"-find", "雨", "-p", "empty/"}, "没有存档"},
      {{"-find", "雨", "-p", "missing/"}, "没有存档"},
      {{"-find", " ", "-p", ""}, "-find 后面需要给出要查找的文字"},
      // Alone, -find shows the help (ImagesTest); with a folder it was a search.
      {{"-p", "", "-find"}, "-find 后面需要给出要查找的文字"},
  };
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.exit_code, 2) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(count_of(r.err, "\n"), 1) << where << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << where << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "empty" / "brenvale-archive.db"));  // none made
  EXPECT_EQ(files_in(dir / "empty"), std::vector<std::string>{});
}

TEST_F(SearchRunTest, AFolderThatARunHoldsIsNotSearched) {
  SKIP_UNDER_WINE("the test holds the record with Linux file locks, which the Windows build does not see");
  save_articles();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "brenvale-archive.db").string().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr),
            SQLITE_OK);
  const RunResult busy = run({"-find", "雨"});
  sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_EQ(busy.exit_code, 2);
  EXPECT_EQ(busy.out, "");
  EXPECT_NE(busy.err.find("正被另一个运行中的 Brenvale 使用"), std::string::npos) << busy.err;
}

TEST_F(SearchRunTest, AnArchiveMadeBeforeIsIndexedOnFirstUse) {
  save_articles();
  // The record as the version before left it: no search table.
  sql("DROP TABLE search; DROP TABLE search_keys; PRAGMA user_version = 1;");
  const RunResult r = run({"-find", "红烧肉"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{kKitchen, "    母亲做的红烧肉 & 米饭"}));
  EXPECT_EQ(number("PRAGMA user_version"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM search"), 3);
  // An article no longer whole is not shown, though its text is stored.
  sql("UPDATE articles SET whole = 0 WHERE title = '周末厨房'");
  EXPECT_EQ(run({"-find", "红烧肉"}).exit_code, 1);
  EXPECT_EQ(number("SELECT count(*) FROM search"), 3);
}

}  // namespace
}  // namespace e2e
