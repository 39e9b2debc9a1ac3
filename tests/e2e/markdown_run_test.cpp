// -md in a run: a Markdown file beside each saved page, its front matter
// from the page and the list, its images where the page's are.
#include <regex>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

class MarkdownRunTest : public BrenvaleTest {};

TEST_F(MarkdownRunTest, EachSavedPageGetsItsMarkdownWithLocalImages) {
  platform::AccountOptions o;
  o.articles = 6;
  o.per_message = 3;
  o.page_size = 2;
  o.non_original_every = 0;
  o.article_bytes = 6000;
  o.image_host = server.host();
  platform::install_account(server, o);
  fs::create_directories(dir / "out");
  RunResult r = run({"-md", "-img", "-p", "out/", platform::history_link(server)});
  EXPECT_NE(r.out.find("\nMarkdown 开启：每篇文章旁另存同名 .md 文件\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  int pages = 0;
  for (const auto& f : files_in(dir / "out")) {
    if (!f.ends_with(".html") || f == "index.html") continue;
    ++pages;
    const fs::path md = dir / "out" / fs::u8path(f.substr(0, f.size() - 5) + ".md");
    ASSERT_TRUE(fs::exists(md)) << f;
    const std::string text = read_file(md);
    EXPECT_EQ(text.rfind("---\n", 0), 0u) << f;
    EXPECT_NE(text.find("\naccount: " ), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find(std::string(platform::kAccountName)), std::string::npos) << text.substr(0, 400);
    EXPECT_NE(text.find("+08:00"), std::string::npos) << text.substr(0, 400);
    // Every image it shows is one of the stored files beside it.
    const std::regex image(R"(!\[[^\]]*\]\((images/[0-9a-f]{32}\.[a-z]+)\))");
    int images = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), image), end; it != end; ++it, ++images)
      EXPECT_TRUE(fs::exists(dir / "out" / (*it)[1].str())) << (*it)[1].str();
    EXPECT_GT(images, 0) << f;
  }
  EXPECT_EQ(pages, 6);
}

TEST_F(MarkdownRunTest, AnArticleTooLargeToConvertKeepsItsPageAndSaysSo) {
  // Two articles: a plain one, and one whose text holds 1.2 MB of small
  // elements, past the converter's cap.
  auto page = [](const std::string& title, const std::string& content) {
    return "<html><head><meta property=\"og:title\" content=\"" + title +
           "\" /></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a>"
           "<div class=\"rich_media_content\" id=\"js_content\">" + content + "</div></body></html>";
  };
  std::string huge;
  while (huge.size() < 1200000) huge += "<p>字<b>x</b></p>";
  server.route("/s", [&, huge](const platform::Recorded& r) {
    return body_reply(r.query.at("mid") == "1" ? page("小", "<p>正文</p>") : page("大", huge));
  });
  json m = json::array({list_message(article_url(1), "小"), list_message(article_url(2), "大")});
  serve_list_pages({{"0", list_page(m, 2, 0)}});
  RunResult r = run({"-md", history_url()});
  EXPECT_EQ(r.exit_code, 1);
  ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
  EXPECT_NE(r.err.find("文章《大》的正文部分有 1.1 MB，超过 Markdown 转换的上限 1 MB"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir / "小.md"));
  EXPECT_FALSE(fs::exists(dir / "大.md"));
  EXPECT_NE(read_file(dir / "大.html").find(huge), std::string::npos);
  // The page is whole: a later -u has nothing to fetch again.
  server.clear();
  RunResult again = run({"-u", "-md", history_url()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(server.requests_to("/s").empty());
}

}  // namespace
}  // namespace e2e
