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
  if (under_wine()) {
    // The Windows build has no HTML parser yet: it says so and saves the pages.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("无法生成 Markdown"), std::string::npos) << r.err;
    for (const auto& f : files_in(dir / "out")) EXPECT_FALSE(f.ends_with(".md")) << f;
    return;
  }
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

}  // namespace
}  // namespace e2e
