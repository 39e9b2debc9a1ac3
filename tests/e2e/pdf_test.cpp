// -pdf end to end with Debian's Chromium: a PDF beside every saved page
// that holds the page's text, comments and stored images, printed without
// a single request; -pdf -u on an archive saved without it; and the lines
// of a missing browser, one that dies on a page and a page that never
// finishes loading.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <set>

#include "brenvale_fixture.hpp"
#include "media_host.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Text with every blank gone: a PDF's lines break where the page's do not.
std::string unblanked(const std::string& text) {
  std::string out;
  for (unsigned char c : text)
    if (!std::isspace(c) && c != '\f') out += char(c);
  return out;
}

// The texts between the tags of a saved page's region (the article's
// text, the comment block), entities read, each without blanks.
std::vector<std::string> texts_of(const std::string& html, const std::string& from, const std::string& to) {
  std::vector<std::string> out;
  const std::size_t start = html.find(from);
  if (start == std::string::npos) return out;
  std::size_t end = html.find(to, start);
  if (end == std::string::npos) end = html.size();
  end = html.rfind('<', end);  // where the tag the marker is in starts
  const std::string region = html.substr(start, end - start);
  static const std::regex tags("<script[\\s\\S]*?</script>|<style[\\s\\S]*?</style>|<[^>]*>");
  std::sregex_token_iterator it(region.begin(), region.end(), tags, -1), done;
  for (; it != done; ++it) {
    std::string t = *it;
    for (auto [entity, c] : std::vector<std::pair<std::string, std::string>>{
             {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}, {"&amp;", "&"}})
      for (std::size_t at; (at = t.find(entity)) != std::string::npos;) t.replace(at, entity.size(), c);
    t = unblanked(t);
    // The first piece is the rest of the tag the region starts in.
    if (!t.empty() && t.find('=') == std::string::npos) out.push_back(t);
  }
  return out;
}

// The distinct stored images a region of the page shows.
std::set<std::string> images_of(const std::string& html, const std::string& from, const std::string& to) {
  std::set<std::string> out;
  const std::size_t start = html.find(from);
  const std::size_t end = html.find(to, start);
  const std::string region = html.substr(start, end == std::string::npos ? std::string::npos : end - start);
  static const std::regex image("images/[0-9a-f]{32}\\.[a-z]+");
  for (std::sregex_iterator it(region.begin(), region.end(), image), done; it != done; ++it) out.insert(it->str());
  return out;
}

// The rows of `pdfimages -list` that are pictures (not the masks of their
// transparency).
int pictures_in(const fs::path& pdf) {
  RunResult list = run_program("pdfimages", {"-list", pdf.string()});
  int n = 0;
  for (const std::string& line : lines_of(list.out)) {
    std::istringstream words(line);
    std::string page, num, type;
    if (words >> page >> num >> type && type == "image" && std::isdigit(static_cast<unsigned char>(page[0]))) ++n;
  }
  return n;
}

std::string pdf_text(const fs::path& pdf) { return run_program("pdftotext", {pdf.string(), "-"}).out; }

class PdfTest : public BrenvaleTest {
 protected:
  void SetUp() override {
    BrenvaleTest::SetUp();
    fs::create_directories(dir / "bin");
  }

  // Tests that print need the browser and poppler's tools (Debian's
  // chromium and poppler-utils).
  static bool can_print() { return fs::exists(kChromium) && fs::exists("/usr/bin/pdftotext"); }

  RunResult run_pdf(std::vector<std::string> args, Env extra = {}) {
    extra.push_back({"BRENVALE_BROWSER", kChromium});
    return run(std::move(args), std::move(extra));
  }

  // The saved pages (html files of the articles) in the folder.
  std::vector<fs::path> pages() const {
    std::vector<fs::path> out;
    for (const std::string& f : files_in(dir))
      if (f.ends_with(".html") && f != "index.html") out.push_back(dir / fs::u8path(f));
    return out;
  }

  static fs::path pdf_of(const fs::path& page) { return fs::path(page).replace_extension(".pdf"); }

  // A hand-made article page whose text is `content`.
  static std::string article(const std::string& title, const std::string& content) {
    return "<html><head><meta property=\"og:title\" content=\"" + title +
           "\" /></head><body><h1 class=\"rich_media_title\">" + title +
           "</h1><a href=\"javascript:void(0);\" id=\"js_name\">号</a>"
           "<div class=\"rich_media_content\" id=\"js_content\">" + content + "</div></body></html>";
  }

  // Serves hand-made articles (mid 1, 2, ...) and their list.
  void serve_articles(const std::vector<std::pair<std::string, std::string>>& articles) {
    server.route("/s", [this, articles](const platform::Recorded& r) {
      const std::size_t mid = std::stoul(r.query.at("mid"));
      return body_reply(article(articles.at(mid - 1).first, articles.at(mid - 1).second));
    });
    json messages = json::array();
    for (std::size_t i = 0; i < articles.size(); ++i)
      messages.push_back(list_message(article_url(int(i) + 1), articles[i].first, 11, 1600000000 - long(i) * 86400));
    serve_list_pages({{"0", list_page(messages, long(articles.size()), 0)}});
  }
};

TEST_F(PdfTest, EveryPageOfAnAccountWithImagesVideoAndCommentsGetsAPdfOfItsTextAndImages) {
  SKIP_UNDER_WINE("a Linux browser prints");
  if (!can_print()) GTEST_SKIP() << "needs Debian's chromium and poppler-utils";
  platform::Tunnel tunnel(server.port());
  platform::AccountOptions o;
  o.articles = 3;
  o.non_original_every = 0;
  o.article_bytes = 4000;
  o.image_host = server.host();
  o.images_per_article = 3;
  o.videos_every = 2;
  o.video_bytes = 200000;
  o.comments = 2;
  o.replies = 2;
  platform::install_account(server, o);
  RunResult r = run(std::vector<std::string>{"-img", "-media", "-pdf", platform::history_link(server)},
                    {{"BRENVALE_BROWSER", kChromium},
                     {"https_proxy", "http://127.0.0.1:" + std::to_string(tunnel.port())},
                     {"no_proxy", ""},
                     {"NO_PROXY", ""}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\nPDF 开启：每篇文章旁另存同名 .pdf 文件（由本机浏览器离线打印）\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n已生成 PDF 3 个（共 3 篇）\n已保存3篇"), std::string::npos) << r.out;

  const std::vector<fs::path> saved = pages();
  ASSERT_EQ(saved.size(), 3u);
  std::map<std::string, std::string> titles;
  const json record = read_record(dir);
  for (const json& a : record.at("articles"))
    titles[a.at("file").get<std::string>()] = a.at("title").get<std::string>();
  int videos = 0;
  for (const fs::path& page : saved) {
    SCOPED_TRACE(page.filename().string());
    ASSERT_TRUE(fs::exists(pdf_of(page)));
    const std::string html = read_file(page);
    videos += count_of(html, "<video controls");
    const std::string text = unblanked(pdf_text(pdf_of(page)));
    const std::string title = titles[page.filename().string()];
    ASSERT_FALSE(title.empty());
    EXPECT_NE(text.find(unblanked(title)), std::string::npos) << title << "\n" << text.substr(0, 300);
    EXPECT_NE(text.find(std::string(platform::kAccountName)), std::string::npos);
    // The date the page shows, from its publication time.
    EXPECT_TRUE(std::regex_search(text, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}[0-9]{2}:[0-9]{2}"))) << text.substr(0, 300);
    const std::vector<std::string> body = texts_of(html, "id=\"js_content\"", "class=\"pay__gift\"");
    EXPECT_GE(body.size(), 4u);
    for (const std::string& t : body) EXPECT_NE(text.find(t), std::string::npos) << t;
    // Every elected comment and reply, with their writers' names.
    const std::vector<std::string> comments = texts_of(html, "class=\"discuss_container\"", "</ul>");
    EXPECT_GE(comments.size(), 2u * 2 + 2);
    for (const std::string& t : comments) EXPECT_NE(text.find(t), std::string::npos) << t;
    // Each stored picture the article and its comments show, once.
    std::set<std::string> shown = images_of(html, "id=\"js_content\"", "</ul>");
    EXPECT_GE(shown.size(), 3u);
    for (const std::string& f : shown) EXPECT_TRUE(fs::exists(dir / f)) << f;
    EXPECT_EQ(pictures_in(pdf_of(page)), int(shown.size()));
  }
  EXPECT_EQ(videos, 2);
  // Each picture was asked for once, by the image step: the browser asked
  // for none.
  std::map<std::string, int> asked;
  for (const platform::Recorded& q : server.requests())
    if (q.path.rfind("/mmbiz", 0) == 0 || q.path.rfind("/mmopen", 0) == 0) ++asked[q.target];
  EXPECT_FALSE(asked.empty());
  for (const auto& [target, n] : asked) EXPECT_EQ(n, 1) << target;
}

TEST_F(PdfTest, PrintingAsksForNothingARemotePictureShowsItsPlaceholder) {
  SKIP_UNDER_WINE("a Linux browser prints");
  if (!can_print()) GTEST_SKIP() << "needs Debian's chromium and poppler-utils";
  // Without -img a page names its pictures where they are; the browser may
  // reach the local platform, and is asked for every kind of request.
  const std::string base = server.base();
  serve_articles({{"远方的图片",
                   "<p>正文第一段，图片在下面。</p><img src=\"" + base + "/remote-picture.png\" alt=\"图\">"
                   "<link rel=\"stylesheet\" href=\"" + base + "/remote.css\">"
                   "<script src=\"" + base + "/remote.js\"></script>"
                   "<iframe src=\"" + base + "/remote-frame\"></iframe>"
                   "<div style=\"background-image:url(" + base + "/remote-background.png)\">背景</div>"
                   "<video src=\"" + base + "/remote.mp4\" poster=\"" + base + "/remote-poster.jpg\"></video>"
                   "<img src=\"http://127.0.0.1:" + std::to_string(server.port()) + "/plain-http.png\">"
                   "<script>fetch('" + base + "/remote-fetch'); navigator.sendBeacon('" + base + "/remote-beacon');"
                   "new WebSocket('wss://" + server.host() + "/remote-socket');</script>"
                   "<p>最后一段。</p>"}});
  RunResult r = run_pdf({"-pdf", history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const fs::path pdf = dir / fs::u8path("远方的图片.pdf");
  ASSERT_TRUE(fs::exists(pdf));
  const std::string text = unblanked(pdf_text(pdf));
  EXPECT_NE(text.find("正文第一段，图片在下面。"), std::string::npos) << text;
  EXPECT_NE(text.find("最后一段。"), std::string::npos) << text;
  for (const platform::Recorded& q : server.requests())
    EXPECT_TRUE(q.path == "/s" || q.path == "/mp/profile_ext") << "asked for while printing: " << q.target;
}

TEST_F(PdfTest, UpdateMakesTheMissingPdfsWithoutAskingForAPageAndABetterPageGetsANewOne) {
  SKIP_UNDER_WINE("a Linux browser prints");
  if (!can_print()) GTEST_SKIP() << "needs Debian's chromium and poppler-utils";
  platform::AccountOptions o;
  o.articles = 3;
  o.non_original_every = 0;
  o.article_bytes = 3000;
  o.image_host = server.host();
  o.images_per_article = 2;
  platform::install_account(server, o);
  RunResult first = run({"-img", platform::history_link(server)});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(pages().size(), 3u);
  for (const fs::path& page : pages()) ASSERT_FALSE(fs::exists(pdf_of(page)));

  server.clear();
  RunResult update = run_pdf({"-u", "-img", "-pdf", platform::history_link(server)});
  EXPECT_EQ(update.exit_code, 0) << update.err;
  EXPECT_NE(update.out.find("已生成 PDF 3 个（共 3 篇）"), std::string::npos) << update.out;
  for (const fs::path& page : pages()) EXPECT_TRUE(fs::exists(pdf_of(page))) << page;
  // The list was walked; no page, comment or picture was asked for.
  for (const platform::Recorded& q : server.requests())
    EXPECT_EQ(q.path, "/mp/profile_ext") << q.target;

  // Settled now: a second -u makes none.
  RunResult again = run_pdf({"-u", "-pdf", platform::history_link(server)});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out.find("已生成 PDF"), std::string::npos) << again.out;

  // A page fetched again with a comment more replaces the copy and its PDF.
  const platform::AccountArticle a = platform::account_articles(o)[0];
  const fs::path page = dir / fs::u8path(a.title + ".html");
  ASSERT_TRUE(fs::exists(page));
  const std::string before = unblanked(pdf_text(pdf_of(page)));
  o.comments = 3;
  platform::install_account(server, o);
  RunResult better = run_pdf({"-img", "-pdf", platform::history_link(server)});
  EXPECT_EQ(better.exit_code, 0) << better.err;
  const std::string after = unblanked(pdf_text(pdf_of(page)));
  const std::vector<std::string> comments = texts_of(read_file(page), "class=\"discuss_container\"", "</ul>");
  bool new_text = false;
  for (const std::string& t : comments) {
    EXPECT_NE(after.find(t), std::string::npos) << t;
    new_text = new_text || before.find(t) == std::string::npos;
  }
  EXPECT_TRUE(new_text) << "the new comment is in the new PDF only";
}

TEST_F(PdfTest, WithoutABrowserThePagesAreSavedAndOneLineSaysWhatWasLookedFor) {
  serve_articles({{"甲", "<p>正文</p>"}, {"乙", "<p>正文</p>"}});
  struct Case {
    const char* what;
    Env env;
    std::vector<std::string> said;
  };
  const std::string nowhere = (dir / "no-such-browser").string();
  std::vector<Case> cases = {
      {"BRENVALE_BROWSER names a file that is not there",
       {{"BRENVALE_BROWSER", nowhere}},
       {"环境变量 BRENVALE_BROWSER 指明的浏览器 " + nowhere + " 不存在"}},
  };
  if (under_wine()) {
    cases.push_back({"none at Windows' places", {{"BRENVALE_BROWSER", ""}},
                     {"没有找到 Chromium 内核的浏览器", "Microsoft\\Edge\\Application\\msedge.exe",
                      "Google\\Chrome\\Application\\chrome.exe", "App Paths\\msedge.exe", "BRENVALE_BROWSER"}});
  } else {
    cases.push_back({"none in PATH", {{"BRENVALE_BROWSER", ""}, {"PATH", (dir / "bin").string()}},
                     {"没有找到 Chromium 内核的浏览器（找过：chromium、chromium-browser、google-chrome）",
                      "BRENVALE_BROWSER"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "out");
    fs::create_directories(dir / "out");
    RunResult r = run({"-pdf", "-p", "out/", history_url()}, c.env);
    EXPECT_EQ(r.exit_code, 1);
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    for (const std::string& s : c.said) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("页面照常保存"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(counts_line(2, 0, 0)), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(dir / "out" / fs::u8path("甲.html")));
    EXPECT_TRUE(fs::exists(dir / "out" / fs::u8path("乙.html")));
    EXPECT_FALSE(fs::exists(dir / "out" / fs::u8path("甲.pdf")));
  }
}

TEST_F(PdfTest, ABrowserThatDiesOnAPageIsStartedOnceMoreThenThatPdfIsLost) {
  SKIP_UNDER_WINE("a Linux browser prints");
  if (!can_print()) GTEST_SKIP() << "needs Debian's chromium and poppler-utils";
  serve_articles({{"第一篇", "<p>第一篇的正文</p>"}, {"crash-me", "<p>让浏览器退出的一篇</p>"}, {"第三篇", "<p>第三篇的正文</p>"}});
  // The browser behind a wrapper that keeps what it is sent and kills the
  // browser when it is asked to open the page named crash-me.
  const fs::path wrapper = dir / "bin" / "dying-browser";
  write_file(wrapper, std::string("#!/bin/sh\nlog=$(mktemp)\n") +
                          "tee \"$log\" <&3 4>&- | " + kChromium + " \"$@\" 3<&0 4>&4 &\n"
                          "pid=$!\nexec 3<&- 4>&-\n"
                          "while kill -0 $pid 2>/dev/null; do\n"
                          "  if grep -q crash-me \"$log\"; then kill -9 $pid; fi\n"
                          "  sleep 0.05\ndone\nrm -f \"$log\"\n");
  ::chmod(wrapper.c_str(), 0755);
  RunResult r = run({"-pdf", history_url()}, {{"BRENVALE_BROWSER", wrapper.string()}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("用于生成 PDF 的浏览器意外退出，已重新启动"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("文章《crash-me》的 PDF 未能生成：浏览器重新启动后再次意外退出"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "crash-me.pdf"));
  EXPECT_TRUE(fs::exists(dir / "crash-me.html"));
  // Every other page has its PDF or a line that says it has none.
  for (const char* title : {"第一篇", "第三篇"})
    EXPECT_TRUE(fs::exists(dir / fs::u8path(std::string(title) + ".pdf")) ||
                r.err.find(std::string("文章《") + title + "》的 PDF 未能生成") != std::string::npos)
        << title << "\n" << r.err;
  EXPECT_NE(r.out.find(counts_line(3, 0, 0)), std::string::npos) << r.out;
}

TEST_F(PdfTest, APageThatNeverFinishesLoadingLosesItsPdfAtTheTimeLimitTheOthersArePrinted) {
  SKIP_UNDER_WINE("a Linux browser prints");
  if (!can_print()) GTEST_SKIP() << "needs Debian's chromium and poppler-utils";
  serve_articles({{"正常的一篇", "<p>正常</p>"},
                  {"停不下来", "<p>一个不停的脚本</p><script>for (;;) {}</script>"},
                  {"另一篇", "<p>也正常</p>"}});
  RunResult r = run_pdf({"-pdf", history_url()}, {{"BRENVALE_PDF_PAGE_LIMIT_MS", "4000"}});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("文章《停不下来》的 PDF 未能生成：页面在 4 秒内没有载入完成"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / fs::u8path("停不下来.pdf")));
  EXPECT_TRUE(fs::exists(dir / fs::u8path("正常的一篇.pdf")));
  EXPECT_TRUE(fs::exists(dir / fs::u8path("另一篇.pdf")));
  EXPECT_NE(r.out.find("已生成 PDF 2 个（共 3 篇）"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace e2e
