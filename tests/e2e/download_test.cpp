// Downloads, rewrites and saves, end to end.
#include <sys/stat.h>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

class DownloadTest : public BrenvaleTest {
 protected:
  // One list page with `n` articles (mids 1..n) titled "a<mid>".
  void serve_articles(int n, std::function<platform::Reply(int mid)> page) {
    json m = json::array();
    for (int i = 1; i <= n; ++i) {
      std::string url = article_url(i);
      url.replace(0, 5, "http");  // the list gives http addresses with &amp;
      for (auto p = url.find('&'); p != std::string::npos; p = url.find('&', p + 1)) url.insert(p + 1, "amp;");
      m.push_back(list_message(url, "a" + std::to_string(i)));
    }
    serve_list_pages({{"0", list_page(m, n, 0)}});
    server.route("/s", [page](const platform::Recorded& r) { return page(std::stoi(r.query.at("mid"))); });
  }

  static platform::Reply simple(int mid) {
    platform::Reply rep;
    rep.body = "<html>article " + std::to_string(mid) + " &amp; <img data-src=\"http://i/" +
               std::to_string(mid) + ".png\"></html>";
    return rep;
  }

  std::vector<int> mids_requested() const {
    std::vector<int> out;
    for (const auto& r : server.requests_to("/s")) out.push_back(std::stoi(r.query.at("mid")));
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST_F(DownloadTest, NumberDecidesWhichArticlesAreFetched) {
  const struct {
    std::vector<std::string> n;
    std::vector<int> fetched;
    std::string shown;
  } cases[] = {
      {{"-n", "3"}, range(1, 3), "3"},
      {{}, range(1, 25), "-1"},
      {{"-n", "-7"}, range(1, 25), "-7"},
      {{"-n", "30"}, range(1, 25), "30"},
      {{"-n", "25"}, range(1, 25), "25"},
  };
  serve_articles(25, simple);
  for (const auto& c : cases) {
    server.clear();
    std::vector<std::string> args = c.n;
    args.push_back(history_url());
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(mids_requested(), c.fetched);
    // One progress line per article: seq from 0, Number as given, file name.
    std::vector<std::string> progress;
    for (const auto& line : lines_of(r.out))
      if (line.rfind("正在下载（", 0) == 0) progress.push_back(line);
    ASSERT_EQ(progress.size(), c.fetched.size());
    std::sort(progress.begin(), progress.end());
    std::vector<std::string> want;
    for (std::size_t i = 0; i < c.fetched.size(); ++i)
      want.push_back("正在下载（" + std::to_string(i) + "/" + c.shown + "）：a" + std::to_string(i + 1) + ".html");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(progress, want);
    // The completion line once, and last.
    EXPECT_EQ(count_of(r.out, "下载完毕"), 1);
    EXPECT_EQ(r.out.substr(r.out.size() - std::string("下载完毕\n").size()), "下载完毕\n");
    for (int mid : c.fetched) EXPECT_TRUE(fs::exists(dir / ("a" + std::to_string(mid) + ".html"))) << mid;
    for (const auto& f : files_in(dir)) fs::remove(dir / f);
  }
}

TEST_F(DownloadTest, PagesAreRewrittenAndSavedWhateverTheirStatusButErrorsAreLosses) {
  serve_articles(4, [](int mid) {
    platform::Reply rep = simple(mid);
    if (mid == 1) rep.status = 404;
    if (mid == 2) rep.status = 500;
    if (mid == 3) rep.gzip = true;
    return rep;
  });
  RunResult r = run({"-p", "out-", history_url()});
  // An error page is saved as it came, but it is not the article: one line
  // each with its status, and the run has lost them.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(lines_of(r.err).size(), 2u) << r.err;
  EXPECT_NE(r.err.find("《a1》的页面返回错误状态 404"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("《a2》的页面返回错误状态 500"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(counts_line(2, 0, 2) + "下载完毕\n"), std::string::npos) << r.out;
  // 5xx is transient: tried three times; 404 never again.
  EXPECT_EQ(server.requests_to("/s").size(), 1u + 3u + 1u + 1u);
  for (int mid = 1; mid <= 4; ++mid) {
    // -p is a bare prefix: "out-" + name + ".html"
    EXPECT_EQ(read_file(dir / ("out-a" + std::to_string(mid) + ".html")),
              "<html>article " + std::to_string(mid) + " & <img src=\"https://i/" + std::to_string(mid) +
                  ".png\"></html>")
        << mid;
  }
  // Article requests carry the profile fields and no cookies.
  for (const auto& req : server.requests_to("/s")) {
    EXPECT_EQ(req.header("Authority"), server.host());
    EXPECT_EQ(req.header_count("Cookie"), 0);
  }
}

TEST_F(DownloadTest, RedirectedArticleSavesTheLastPage) {
  json m = json::array({list_message(server.base() + "/moved?x=1", "moved")});
  serve_list_pages({{"0", list_page(m, 1, 0)}});
  platform::Reply moved = redirect_reply(server.base() + "/final", 301);
  moved.body = "redirect body";
  serve_fixed("/moved", moved);
  serve_fixed("/final", body_reply("final page"));
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "moved.html"), "final page");
  ASSERT_EQ(server.requests_to("/final").size(), 1u);
  EXPECT_EQ(server.requests_to("/final")[0].header("Scheme"), "https");
}

TEST_F(DownloadTest, NeverMoreThanTenArticlesInFlight) {
  serve_articles(30, [](int mid) {
    platform::Reply rep = simple(mid);
    rep.delay = std::chrono::milliseconds(600);
    return rep;
  });
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(mids_requested(), range(1, 30));
  // The bound holds, and is reached: the downloads do run side by side (a
  // loaded machine may start the tenth only as the first ends).
  EXPECT_LE(server.max_in_flight("/s"), 10);
  EXPECT_GE(server.max_in_flight("/s"), 8);
  EXPECT_EQ(article_files(dir).size(), 30u);
}

TEST_F(DownloadTest, AMissingFolderOfPIsMadeAsMkdirPWould) {
  serve_articles(3, simple);
  struct Case {
    std::string path, folder, prefix;
  };
  for (const Case& c : {Case{"missing/", "missing", ""}, Case{"out/deeper/x", "out/deeper", "x"}}) {
    SCOPED_TRACE(c.path);
    RunResult r = run({"-p", c.path, history_url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count_of(r.out, "下载完毕\n"), 1);
    for (const char* name : {"a1.html", "a2.html", "a3.html"})
      EXPECT_TRUE(fs::is_regular_file(dir / c.folder / (c.prefix + name))) << name;
    EXPECT_TRUE(fs::is_regular_file(dir / c.folder / "index.html"));
  }
}

TEST_F(DownloadTest, SaveFailuresAreNamedAndTheOthersGoOn) {
  serve_articles(3, simple);

  // A folder without the right to write (root ignores mode bits, so use a
  // name the file system refuses instead when running as root).
  fs::create_directories(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0555);
  const bool root = ::geteuid() == 0;
  RunResult ro = run({"-p", root ? std::string(300, 'x') : std::string("ro/"), history_url()});
  EXPECT_EQ(ro.exit_code, 1);
  EXPECT_EQ(count_of(ro.err, "保存失败"), 3) << ro.err;
  ::chmod((dir / "ro").c_str(), 0755);
}

TEST_F(DownloadTest, FetchFailureLosesOnlyThatArticle) {
  serve_articles(3, [](int mid) {
    platform::Reply rep = simple(mid);
    if (mid == 2) rep.cut_after = 0;     // headers, then the connection drops
    return rep;
  });
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(fs::exists(dir / "a1.html"));
  EXPECT_TRUE(fs::exists(dir / "a3.html"));
  EXPECT_NE(r.err.find("a2"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.out, "下载完毕\n"), 1);
}

TEST_F(DownloadTest, SavingReplacesAnExistingFileWhole) {
  serve_articles(2, simple);
  {
    std::ofstream old(dir / "a1.html", std::ios::binary);
    old << std::string(100000, 'Z');
  }
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(dir / "a1.html"), "<html>article 1 & <img src=\"https://i/1.png\"></html>");
  EXPECT_EQ(article_files(dir), (std::vector<std::string>{"a1.html", "a2.html"}));  // no temporary left
}

TEST_F(DownloadTest, TwoArticlesWithOneTitleAreBothKeptTheLaterDated) {
  json m = json::array({list_message(article_url(1), "same"), list_message(article_url(2), "same")});
  serve_list_pages({{"0", list_page(m, 2, 0)}});
  server.route("/s", [](const platform::Recorded& r) {
    platform::Reply rep;
    rep.body = std::string(r.query.at("mid") == "1" ? 300000 : 1000, r.query.at("mid")[0]);
    return rep;
  });
  RunResult r = run({history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Both have one publication time; the list is newest first, so the second
  // listed counts as the earlier one and keeps the plain name.
  EXPECT_EQ(article_files(dir), (std::vector<std::string>{"same (2020-09-13).html", "same.html"}));
  EXPECT_EQ(read_file(dir / "same.html"), std::string(1000, '2'));
  EXPECT_EQ(read_file(dir / "same (2020-09-13).html"), std::string(300000, '1'));
}

}  // namespace
}  // namespace e2e
