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
  std::string written = "";  // the title as the page writes it; empty: as listed
};

// Newest first, one day apart: 2023-11-17, 16 and 15 in China.
const std::vector<Saved> kArticles = {
    {3, "周末厨房", 1700000000 + 2 * 86400, "<p>母亲做的<b>红烧肉</b> &amp; 米饭</p>"},
    {2, "Café 与读书", 1700000000 + 86400, "<p>读一本好书：ÉCOLE des Beaux-Arts</p>"},
    {1, "春天的第一场雨", 1700000000, "<section><p>清晨的街道还很安静，</p><p>雨水打湿了石阶。</p></section>"},
};

std::string page_of(const Saved& a) {
  return "<html><head><meta property=\"og:title\" content=\"" + (a.written.empty() ? a.title : a.written) +
         "\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a>"
         "<div class=\"rich_media_content\" id=\"js_content\">" + a.content +
         "</div><script>var f=new Date(1e3*e); var s = \"红烧肉 雨\";</script></body></html>";
}

class SearchRunTest : public BrenvaleTest {
 protected:
  void save_articles(const std::vector<Saved>& articles = kArticles) {
    json messages = json::array();
    for (const auto& a : articles) {
      messages.push_back(list_message(article_url(a.mid), a.title, 11, a.datetime));
    }
    server.route("/s", [articles](const platform::Recorded& r) {
      const int mid = std::stoi(r.query.at("mid"));
      for (const auto& a : articles)
        if (a.mid == mid) return body_reply(page_of(a));
      return body_reply("<html>none</html>");
    });
    serve_list_pages({{"0", list_page(messages, long(messages.size()), 0)}});
    const RunResult r = run({history_url()});
    ASSERT_EQ(r.exit_code, 0) << "stdout:\n" << r.out << "stderr:\n" << r.err;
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
    // Nothing found is said in one line naming the words; a match says nothing there.
    EXPECT_EQ(r.err, c.lines.empty() ? "没有找到包含 " + c.query + " 的文章\n" : "") << c.query;
  }
  // The words as typed, their outer blanks and inner runs made one line.
  const RunResult spaced = run({"-find", "  红烧 \t 鱼 "});
  EXPECT_EQ(spaced.exit_code, 1);
  EXPECT_EQ(spaced.out, "");
  EXPECT_EQ(spaced.err, "没有找到包含 红烧 鱼 的文章\n");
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
  EXPECT_EQ(number("PRAGMA user_version"), 6);
  EXPECT_EQ(number("SELECT count(*) FROM search"), 3);
  // An article no longer whole is not shown, though its text is stored.
  sql("UPDATE articles SET whole = 0 WHERE title = '周末厨房'");
  EXPECT_EQ(run({"-find", "红烧肉"}).exit_code, 1);
  EXPECT_EQ(number("SELECT count(*) FROM search"), 3);
}

TEST_F(SearchRunTest, AnArticleWhosePageIsGoneIsNotListed) {
  save_articles();
  ASSERT_EQ(run({"-find", "的"}).exit_code, 0);  // its text is stored
  fs::remove(dir / fs::u8path("周末厨房.html"));
  const RunResult r = run({"-find", "的"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{kRain, "    清晨的街道还很安静， 雨水打湿了石阶。"}));
  const RunResult gone = run({"-find", "红烧肉"});
  EXPECT_EQ(gone.exit_code, 1) << gone.err;
  EXPECT_EQ(gone.out, "");
}

TEST_F(SearchRunTest, DamagedSearchTablesAreMadeAgainFromThePages) {
  const struct {
    const char* damage;
    std::function<void()> apply;
  } cases[] = {
      {"index blocks overwritten", [&] { sql("UPDATE search_data SET block = randomblob(64) WHERE id > 1"); }},
      {"a table of the index gone", [&] { sql("DROP TABLE search_content"); }},
      {"the keys table gone", [&] { sql("DROP TABLE search_keys"); }},
      {"the index's first page overwritten", [&] {
         const std::int64_t root = number("SELECT rootpage FROM sqlite_schema WHERE name = 'search_data'");
         const std::int64_t size = number("PRAGMA page_size");
         ASSERT_GT(root, 1);
         ASSERT_FALSE(fs::exists(dir / "brenvale-archive.db-wal") && fs::file_size(dir / "brenvale-archive.db-wal") > 0);
         std::fstream f(dir / "brenvale-archive.db", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp((root - 1) * size);
         f << std::string(std::size_t(size), '\xff');
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    save_articles();
    ASSERT_EQ(run({"-find", "雨"}).exit_code, 0) << c.damage;  // the text is stored
    c.apply();
    const RunResult r = run({"-find", "红烧肉"});
    EXPECT_EQ(r.exit_code, 0) << c.damage << "\n" << r.err;
    EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{kKitchen, "    母亲做的红烧肉 & 米饭"})) << c.damage;
    EXPECT_EQ(lines_of(r.err).size(), 1u) << c.damage << "\n" << r.err;
    EXPECT_NE(r.err.find("已从文件夹中的页面重新建立"), std::string::npos) << c.damage << "\n" << r.err;
    // Made again once: the next search says nothing, and the record is sound.
    const RunResult again = run({"-find", "的"});
    EXPECT_EQ(again.exit_code, 0) << c.damage;
    EXPECT_EQ(again.err, "") << c.damage;
    EXPECT_EQ(lines_of(again.out).size(), 4u) << c.damage << "\n" << again.out;
    EXPECT_EQ(record_integrity(dir), "ok") << c.damage;
    EXPECT_EQ(read_record(dir)["articles"].size(), kArticles.size()) << c.damage;
  }
}

TEST_F(SearchRunTest, TheJsonRecordOfAnEarlierVersionIsImportedAndSearched) {
  save_articles();
  // The folder as an earlier version left it: its record in JSON, no database.
  const json record = read_record(dir);
  ASSERT_EQ(record["articles"].size(), kArticles.size());
  std::ofstream(dir / "brenvale-archive.json", std::ios::binary) << record.dump();
  fs::remove(dir / "brenvale-archive.db");
  const RunResult r = run({"-find", "红烧肉"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lines_of(r.out), (std::vector<std::string>{kKitchen, "    母亲做的红烧肉 & 米饭"}));
  EXPECT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("已把旧的存档记录"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir / "brenvale-archive.db"));
  EXPECT_FALSE(fs::exists(dir / "brenvale-archive.json"));
  const RunResult again = run({"-find", "雨"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(lines_of(again.out), (std::vector<std::string>{kRain, "    清晨的街道还很安静， 雨水打湿了石阶。"}));
}

TEST_F(SearchRunTest, TitlesOfARecordRebuiltFromPagesAreDecoded) {
  const std::vector<Saved> articles = {
      {11, "他说\"慢一点\"", 1700000000 + 4 * 86400, "<p>甲文</p>", "他说&quot;慢一点&quot;"},
      {12, "A & B", 1700000000 + 3 * 86400, "<p>乙文</p>", "A &amp; B"},
      {13, "It's <new>", 1700000000 + 2 * 86400, "<p>丙文</p>", "It&#39;s &lt;new&gt;"},
      {14, "中文", 1700000000 + 86400, "<p>丁文</p>", "&#x4e2d;文"},
      {15, "春天", 1700000000, "<p>戊文</p>", "春天"},
  };
  save_articles(articles);
  for (const char* f : {"brenvale-archive.db", "index.html", "articles.csv"}) fs::remove(dir / f);
  // Run again: the record is made from the pages, whose titles are HTML.
  const RunResult rebuilt = run({"-u", history_url()});
  ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
  ASSERT_NE(rebuilt.err.find("已从文件夹中的页面重建，找回 5 篇文章"), std::string::npos) << rebuilt.err;
  const std::string index = read_file(dir / "index.html");
  for (const char* twice : {"&amp;quot;", "&amp;amp;", "&amp;#", "&amp;lt;"})
    EXPECT_EQ(index.find(twice), std::string::npos) << twice << "\n" << index;
  const json record = read_record(dir);
  for (const auto& a : articles) {
    bool found = false;
    for (const auto& e : record["articles"]) found = found || e["title"] == a.title;
    EXPECT_TRUE(found) << a.title << "\n" << record.dump();
    const RunResult r = run({"-find", a.content.substr(3, 6)});  // the two characters of its text
    EXPECT_EQ(r.exit_code, 0) << a.title << "\n" << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_NE(lines[0].find("  " + a.title + "  "), std::string::npos) << lines[0];
  }
  EXPECT_NE(index.find(">他说&quot;慢一点&quot;</a>"), std::string::npos) << index;
  EXPECT_NE(index.find(">It&#39;s &lt;new&gt;</a>"), std::string::npos) << index;
  EXPECT_NE(index.find(">中文</a>"), std::string::npos) << index;
}

}  // namespace
}  // namespace e2e
