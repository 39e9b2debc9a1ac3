// Album links: the album's JSON pages walked with every quirk the platform
// shows, its articles saved as their own links save them, the album kept in
// the record and shown in the catalog, -u on albums that grow and on walks
// that were cut, and album lines in -f files.
#include <set>

#include "album.hpp"
#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class AlbumTest : public BrenvaleTest {
 protected:
  // One article a message, so each has a time of its own; number 0 is the newest.
  static platform::AccountOptions account(int articles = 50) {
    platform::AccountOptions o;
    o.articles = articles;
    o.per_message = 1;
    o.page_size = 10;
    o.article_bytes = 3000;
    o.non_original_every = 0;
    o.redirect_one = false;
    o.gzip_some = false;
    return o;
  }

  // The album of the account's articles `newest` to `oldest` (numbers).
  static platform::AlbumOptions album(int newest, int oldest) {
    platform::AlbumOptions a;
    for (int n = oldest; n >= newest; --n) a.members.push_back(n);
    return a;
  }

  void install(const platform::AccountOptions& o, const std::vector<platform::AlbumOptions>& albums) {
    platform::install_account(server, o);
    platform::install_albums(server, o, albums);
  }

  std::vector<platform::Recorded> json_requests() const {
    std::vector<platform::Recorded> out;
    for (const auto& r : server.requests_to("/mp/appmsgalbum"))
      if (r.query.count("f") && r.query.at("f") == "json") out.push_back(r);
    return out;
  }

  // sn of every article page asked for, in arrival order.
  std::vector<std::string> articles_asked() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests_to("/s")) out.push_back(r.query.at("sn"));
    return out;
  }

  static std::string key_of(const platform::AccountArticle& a) {
    return std::string(platform::kAccountBiz) + "/" + std::to_string(a.mid) + "/" + std::to_string(a.idx);
  }

  // key -> position of the album's articles in the folder's record.
  std::map<std::string, long long> members(const std::string& album_id, const fs::path& folder) const {
    std::map<std::string, long long> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((folder / "brenvale-archive.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT key, position FROM album_articles WHERE album = ?1", -1, &q, nullptr) ==
          SQLITE_OK) {
        sqlite3_bind_text(q, 1, album_id.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(q) == SQLITE_ROW)
          out[reinterpret_cast<const char*>(sqlite3_column_text(q, 0))] = sqlite3_column_int64(q, 1);
      }
      sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return out;
  }
};

// The album's shapes the platform is known to send; each must give the
// whole album, asked for page after page from the last article received.
TEST_F(AlbumTest, AFortyFiveArticleAlbumInPagesOfTwentyIsSavedWhole) {
  const auto o = account();
  const auto all = platform::account_articles(o);
  const struct {
    const char* shape;
    bool newest_first;
    bool repeat_last;
    bool strings;
    bool empty_page_at_end;
    int oldest;  // the album holds articles 5..oldest
    std::vector<int> per_page;  // articles on each JSON page the platform sends
  } cases[] = {
      {"newest first, numbers as strings", true, false, true, false, 49, {20, 20, 5}},
      {"oldest first, numbers as numbers", false, false, false, false, 49, {20, 20, 5}},
      {"each page begins with the last article of the one before", true, true, true, false, 49, {20, 20, 7}},
      {"an empty page after the last", false, false, true, true, 44, {20, 20, 0}},
      {"the last page one article, given as an object", true, false, true, false, 45, {20, 20, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    platform::AlbumOptions a = album(5, c.oldest);
    a.newest_first = c.newest_first;
    a.repeat_last = c.repeat_last;
    a.numbers_as_strings = c.strings;
    a.empty_page_at_end = c.empty_page_at_end;
    install(o, {a});
    server.clear();
    const fs::path out = dir / fs::u8path(c.shape);
    fs::create_directories(out);
    const std::string folder = c.shape + std::string("/");
    const RunResult r = run({"-p", folder, platform::album_link(server, a)});
    const int size = int(a.members.size());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The banner as for any link, a progress line per JSON page, the counts.
    EXPECT_EQ(r.out.rfind("配置读取完毕，当前需要下载-1篇文章\n保存到" + folder + "处\n", 0), 0u) << r.out;
    std::string progress;
    int collected = 0;
    for (std::size_t p = 0; p < c.per_page.size(); ++p) {
      collected += c.per_page[p] - (c.repeat_last && p > 0 ? 1 : 0);
      progress += "正在收集文章，已收集" + std::to_string(collected) + "篇\r";
    }
    EXPECT_NE(r.out.find("\n" + progress + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(collected, size);
    EXPECT_NE(r.out.find(counts_line(size, 0, 0) + "下载完毕\n"), std::string::npos) << r.out;

    // The JSON pages: 20 at a time, each after the last article received.
    const auto pages = json_requests();
    ASSERT_EQ(pages.size(), c.per_page.size());
    std::vector<platform::AccountArticle> listed;
    for (int n : a.members) listed.push_back(all[std::size_t(n)]);
    if (c.newest_first) std::reverse(listed.begin(), listed.end());
    std::size_t received = 0;
    for (std::size_t p = 0; p < pages.size(); ++p) {
      const auto& q = pages[p].query;
      EXPECT_EQ(q.at("action"), "getalbum");
      EXPECT_EQ(q.at("album_id"), a.id);
      EXPECT_EQ(q.at("__biz"), platform::kAccountBiz);
      EXPECT_EQ(q.at("count"), "20");
      if (p == 0) {
        EXPECT_EQ(q.count("begin_msgid"), 0u);
      } else {
        EXPECT_EQ(q.at("begin_msgid"), std::to_string(listed[received - 1].mid)) << p;
        EXPECT_EQ(q.at("begin_itemidx"), std::to_string(listed[received - 1].idx)) << p;
      }
      received += std::size_t(c.per_page[p]) - (c.repeat_last && p > 0 ? 1 : 0);
    }
    // Each article once, from its own link: no comment request.
    const auto asked = articles_asked();
    EXPECT_EQ(asked.size(), std::size_t(size));
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), std::size_t(size));
    EXPECT_TRUE(server.requests_to("/mp/appmsg_comment").empty());
    EXPECT_EQ(article_files(out).size(), std::size_t(size));
    EXPECT_EQ(whole_in_record(out), std::size_t(size));

    // The album in the record, each article at its place from the oldest.
    const auto places = members(a.id, out);
    ASSERT_EQ(places.size(), std::size_t(size));
    for (int i = 0; i < size; ++i) EXPECT_EQ(places.at(key_of(all[std::size_t(a.members[std::size_t(i)])])), i + 1);
    const std::string index = read_file(out / "index.html");
    EXPECT_NE(index.find("<option value=\"" + a.id + "\">" + a.title + "</option>"), std::string::npos);
    EXPECT_NE(index.find(a.title + "（第1篇）"), std::string::npos);
    const auto csv = lines_of(read_file(out / "articles.csv"));
    EXPECT_EQ(csv.at(0), "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除,合集\r");
    EXPECT_EQ(csv.at(1).substr(csv.at(1).size() - a.title.size() - 2), "," + a.title + "\r");
  }
}

TEST_F(AlbumTest, PagesArePausedBetween) {
  const auto o = account();
  const platform::AlbumOptions a = album(5, 49);
  install(o, {a});
  const RunResult r = run({platform::album_link(server, a)}, {{"BRENVALE_PAGE_PAUSE_MS", "300"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto pages = json_requests();
  ASSERT_EQ(pages.size(), 3u);
  // The request reaches the platform a little after it starts: a margin.
  for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_GE(pages[i].at - pages[i - 1].at, 250ms) << i;
}

TEST_F(AlbumTest, AnArticleOfTheAlbumAndTheHistoryIsOneArticleInBoth) {
  platform::AccountOptions o = account(12);
  o.per_message = 2;
  o.page_size = 2;
  const auto all = platform::account_articles(o);
  platform::AlbumOptions a = album(2, 7);
  platform::AlbumOptions b = album(6, 9);
  b.id = "2718281828459045235";
  b.title = "旧文重读";
  install(o, {a, b});

  // The history first: its copies hold the elected comments.
  const RunResult history = run({platform::history_link(server)});
  ASSERT_EQ(history.exit_code, 0) << history.err;
  const std::vector<std::string> before = article_files(dir);
  std::map<std::string, std::string> pages;
  for (const auto& f : before) pages[f] = read_file(dir / fs::u8path(f));

  // The album: a copy with comments stays as it is; each article keeps its one file.
  server.clear();
  const RunResult first = run({platform::album_link(server, a)});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.err.find("保留原副本"), std::string::npos) << first.err;
  EXPECT_EQ(article_files(dir), before);
  for (const auto& f : before) {
    if (pages[f].find("class=\"discuss_item_hd") != std::string::npos) {
      EXPECT_EQ(read_file(dir / fs::u8path(f)), pages[f]) << f;
    }
  }
  EXPECT_EQ(read_record(dir)["articles"].size(), all.size());

  // A second album sharing two articles; under -u nothing is asked again.
  server.clear();
  const RunResult second = run({"-u", platform::album_link(server, b)});
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(articles_asked().empty());
  EXPECT_NE(second.out.find(counts_line(0, 4, 0)), std::string::npos) << second.out;
  EXPECT_EQ(article_files(dir), before);
  EXPECT_EQ(members(a.id, dir).size(), 6u);
  EXPECT_EQ(members(b.id, dir).size(), 4u);

  // The catalog names both albums of a shared article; one in none has an empty cell.
  const std::string csv = read_file(dir / "articles.csv");
  int both = 0, none = 0;
  for (const auto& line : lines_of(csv)) {
    both += line.find("," + a.title + "、" + b.title + "\r") != std::string::npos;
    none += line.size() > 2 && line.substr(line.size() - 2) == ",\r";
  }
  EXPECT_EQ(both, 2) << csv;
  EXPECT_EQ(none, 4) << csv;
  const std::string index = read_file(dir / "index.html");
  EXPECT_EQ(count_of(index, "data-albums=\"" + a.id + " " + b.id + "\""), 2) << index;
  EXPECT_NE(index.find("<select id=\"album\">"), std::string::npos);

  // In a browser the album list shows the rows of one album, with the
  // year/month list and the filter box in the same handler.
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is missing (Debian package chromium)";
  const std::string probe = R"js(<script>
(function () {
  var pick = document.getElementById("album"), when = document.getElementById("when");
  var rows = document.querySelectorAll("#articles tbody tr");
  function shown(album, month) {
    pick.value = album;
    pick.dispatchEvent(new Event("change"));
    when.value = month;
    when.dispatchEvent(new Event("change"));
    var n = 0;
    for (var i = 0; i < rows.length; i++) n += rows[i].style.display == "none" ? 0 : 1;
    return n;
  }
  var no_year = "1999";  // an option that matches no row
  when.add(new Option(no_year, no_year));
  parent.document.documentElement.setAttribute("data-shown",
      [shown("ALBUM_A", ""), shown("ALBUM_B", ""), shown("ALBUM_B", no_year), shown("", "")].join(","));
})();
</script>
)js";
  std::string script = probe;
  script.replace(script.find("ALBUM_A"), 7, a.id);
  script.replace(script.find("ALBUM_B"), 7, b.id);
  script.replace(script.find("ALBUM_B"), 7, b.id);
  const fs::path profile = dir.parent_path() / (dir.filename().string() + "-album-chromium");
  auto found = probe_in_chromium(dir / "index.html", script, 1000, {"data-shown"}, profile);
  EXPECT_EQ(found["data-shown"], "6,4,0," + std::to_string(count_of(index, "<tr") - 1));
  std::error_code ec;
  fs::remove_all(profile, ec);
}

// An album listed newest first grows at its start, one listed oldest first
// at its end: either way -u asks for one JSON page and the new articles.
TEST_F(AlbumTest, UnderUpdateAGrownAlbumAsksForOnePageAndTheNewArticles) {
  const auto o = account();
  const auto all = platform::account_articles(o);
  const struct {
    const char* order;
    bool newest_first;
    bool repeat_last;
    int skipped;  // known articles on the one page
  } cases[] = {
      {"newest first", true, false, 17},
      {"oldest first", false, false, 0},
      {"oldest first, repeating the last article", false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    platform::AlbumOptions a = album(5, 49);
    a.newest_first = c.newest_first;
    a.repeat_last = c.repeat_last;
    install(o, {a});
    server.clear();
    const RunResult first = run({"-u", platform::album_link(server, a)});
    ASSERT_EQ(first.exit_code, 0) << first.err;

    platform::AlbumOptions grown = album(2, 49);
    grown.newest_first = c.newest_first;
    grown.repeat_last = c.repeat_last;
    install(o, {grown});
    server.clear();
    const RunResult update = run({"-u", platform::album_link(server, grown)});
    EXPECT_EQ(update.exit_code, 0) << update.err;
    EXPECT_EQ(update.err, "");
    EXPECT_EQ(json_requests().size(), 1u);
    const auto asked = articles_asked();
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()),
              (std::set<std::string>{all[2].sn, all[3].sn, all[4].sn}));
    EXPECT_EQ(asked.size(), 3u);
    EXPECT_NE(update.out.find(counts_line(3, c.skipped, 0)), std::string::npos) << update.out;
    const auto places = members(grown.id, dir);
    EXPECT_EQ(places.size(), 48u);
    EXPECT_EQ(places.at(key_of(all[2])), 48);
    EXPECT_EQ(places.at(key_of(all[49])), 1);

    // Nothing new: still one page, no article.
    server.clear();
    const RunResult again = run({"-u", platform::album_link(server, grown)});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(json_requests().size(), 1u);
    EXPECT_TRUE(articles_asked().empty());
  }
}

// A walk cut short (the platform refusing a JSON page, or -n) goes on where
// it stopped with the next -u run; each article is asked for once.
TEST_F(AlbumTest, AnAlbumWalkCutShortGoesOnWithTheNextUpdate) {
  const auto o = account();
  const auto all = platform::account_articles(o);
  const struct {
    const char* cut;
    bool newest_first;
    int refusal;  // 0: -n 25 cuts the walk
    std::vector<std::size_t> second_pages;  // where the second run's JSON pages begin (index in the listing)
    int skipped_second;  // known articles the second walk lists again
  } cases[] = {
      {"a refusal, newest first", true, -6, {0, 20, 40}, 20},
      {"a refusal, oldest first", false, 200013, {20, 40}, 0},
      // The walk went on to the end of its second page; what it listed and
      // -n left out is fetched beside the rest.
      {"-n, newest first", true, 0, {0, 40}, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cut);
    for (const auto& f : files_in(dir)) fs::remove_all(dir / f);
    platform::AlbumOptions a = album(5, 49);
    a.newest_first = c.newest_first;
    std::vector<platform::AccountArticle> listed;
    for (int n : a.members) listed.push_back(all[std::size_t(n)]);
    if (c.newest_first) std::reverse(listed.begin(), listed.end());
    if (c.refusal != 0) {
      a.json_requests_allowed = 1;
      a.refusal = c.refusal;
    }
    install(o, {a});
    server.clear();
    const RunResult first =
        c.refusal != 0 ? run({"-u", platform::album_link(server, a)}) : run({"-u", "-n", "25", platform::album_link(server, a)});
    const std::size_t saved_first = c.refusal != 0 ? 20 : 25;
    EXPECT_EQ(first.exit_code, c.refusal != 0 ? 1 : 0) << first.err;
    if (c.refusal != 0) {
      ASSERT_EQ(lines_of(first.err).size(), 1u) << first.err;
      EXPECT_NE(first.err.find("ret=" + std::to_string(c.refusal)), std::string::npos) << first.err;
      EXPECT_NE(first.err.find("平台正在限制请求"), std::string::npos) << first.err;
      EXPECT_NE(first.err.find("加上 -u 再运行，会从这里继续"), std::string::npos) << first.err;
    }
    EXPECT_NE(first.out.find(counts_line(int(saved_first), 0, 0)), std::string::npos) << first.out;
    EXPECT_EQ(whole_in_record(dir), saved_first);
    std::vector<std::string> asked = articles_asked();
    a.json_requests_allowed = -1;
    install(o, {a});
    server.clear();
    const RunResult second = run({"-u", platform::album_link(server, a)});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_NE(second.out.find(counts_line(45 - int(saved_first), c.skipped_second, 0)), std::string::npos)
        << second.out;
    std::vector<std::size_t> begins;
    for (const auto& q : json_requests()) {
      std::size_t at = 0;
      if (q.query.count("begin_msgid"))
        while (at < listed.size() && std::to_string(listed[at].mid) != q.query.at("begin_msgid")) ++at;
      begins.push_back(q.query.count("begin_msgid") ? at + 1 : 0);
    }
    EXPECT_EQ(begins, c.second_pages);
    for (const auto& sn : articles_asked()) asked.push_back(sn);
    EXPECT_EQ(asked.size(), 45u);
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), 45u);
    EXPECT_EQ(whole_in_record(dir), 45u);
    EXPECT_EQ(members(a.id, dir).size(), 45u);
  }
}

TEST_F(AlbumTest, AnErrorCodeIsSaidInOneLineAndWhatWasSavedStays) {
  const auto o = account();
  platform::AlbumOptions a = album(5, 49);
  install(o, {a});
  ASSERT_EQ(run({platform::album_link(server, a)}).exit_code, 0);
  std::map<std::string, std::string> before;
  for (const auto& f : files_in(dir))
    if (f.rfind("brenvale-archive.db", 0) != 0) before[f] = read_file(dir / fs::u8path(f));
  platform::AlbumOptions unknown = a;
  unknown.id = "1000000000000000001";
  const struct {
    const char* what;
    int refusal;
    const platform::AlbumOptions& link;
    std::string said;
    std::string named = "合集《四季随笔》";
  } cases[] = {
      {"freq control", -6, a, "ret=-6 errmsg=freq control。平台正在限制请求（请求过于频繁）：请等几个小时再运行"},
      {"freq control as 200013", 200013, a, "ret=200013 errmsg=freq control。平台正在限制请求"},
      {"another code", -1, a, "ret=-1 errmsg=system error。请稍后再运行"},
      {"an album the platform does not know", 0, unknown, "ret=-2 errmsg=invalid args。平台不认这个合集链接",
       "合集（编号 1000000000000000001）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::AlbumOptions refusing = a;
    refusing.json_requests_allowed = c.refusal != 0 ? 0 : -1;
    refusing.refusal = c.refusal;
    install(o, {refusing});
    server.clear();
    const RunResult r = run({"-u", platform::album_link(server, c.link)});
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(counts_line(0, 0, 0) + "下载完毕\n"), std::string::npos) << r.out;
    EXPECT_TRUE(articles_asked().empty());
    // The archive holds what it held: pages, index and CSV byte for byte.
    std::map<std::string, std::string> after;
    for (const auto& f : files_in(dir))
      if (f.rfind("brenvale-archive.db", 0) != 0) after[f] = read_file(dir / fs::u8path(f));
    EXPECT_TRUE(after == before);
    EXPECT_EQ(whole_in_record(dir), 45u);
  }
}

TEST_F(AlbumTest, AFileOfLinksMayHoldAlbums) {
  platform::AccountOptions o = account(12);
  const auto all = platform::account_articles(o);
  const platform::AlbumOptions a = album(2, 7);
  install(o, {a});
  {
    std::ofstream f(dir / "links.txt", std::ios::binary);
    f << "# an album, an article of it and one that is not\n"
      << platform::album_link(server, a) << "\n"
      << "\"" << platform::short_article_link(server, all[3]) << "\"\n"
      << platform::article_link(server, all[10]) << "\n";
  }
  const RunResult r = run({"-u", "-f", "links.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(count_of(r.out, "下载完毕"), 1) << r.out;
  EXPECT_NE(r.out.find(counts_line(7, 1, 0)), std::string::npos) << r.out;
  EXPECT_EQ(json_requests().size(), 1u);
  EXPECT_EQ(article_files(dir).size(), 8u);  // seven pages and the links file
  EXPECT_EQ(members(a.id, dir).size(), 6u);
}

}  // namespace
}  // namespace e2e
