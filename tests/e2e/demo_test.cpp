// The demo path (make demo) on a small account, so CI guards it.
#include <set>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

TEST(Demo, RunsTwiceTheSecondSkipsWhatTheFirstSaved) {
  const fs::path out = fs::temp_directory_path() / ("brenvale-demo-" + std::to_string(::getpid()));
  RunOptions o;
  o.env = {{"BUILD", BRENVALE_BUILD_DIR}, {"DEMO_OUT", out.string()}, {"DEMO_ARTICLES", "12"},
           {"DEMO_ARTICLE_BYTES", "20000"}};
  o.timeout = std::chrono::seconds(120);
  RunResult r = run_program("bash", {std::string(BRENVALE_SOURCE_DIR) + "/scripts/demo.sh"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;

  platform::AccountOptions account;
  account.articles = 12;
  account.per_message = 3;
  account.page_size = 4;
  std::size_t originals = 0, videos = 0, voices = 0;
  for (const auto& a : platform::account_articles(account)) {
    originals += a.original;
    // The demo's account: a video in every sixth article, a voice message
    // in every fourth.
    videos += a.original && a.number % 6 == 0;
    voices += a.original && a.number % 4 == 0;
  }

  ASSERT_TRUE(fs::exists(out));
  std::size_t pages = 0, with_comments = 0, played_videos = 0, played_voices = 0;
  for (const auto& e : fs::directory_iterator(out)) {
    if (e.path().filename() == "images" || e.path().filename() == "media") continue;
    const std::string name = e.path().filename().string();
    if (std::find(archive_files().begin(), archive_files().end(), name) != archive_files().end()) continue;
    EXPECT_EQ(e.path().extension(), ".html") << e.path();
    // Every image is stored: no address on the image host is left to show.
    const std::string page = read_file(e.path());
    EXPECT_EQ(count_of(page, " src=\"https://"), 0) << e.path();
    EXPECT_EQ(count_of(page, "url(&quot;https://"), 0) << e.path();
    ++pages;
    with_comments += read_file(e.path()).find("js_comment_item discuss_item") != std::string::npos;
    // Every video and voice message is stored and played from media/.
    played_videos += count_of(page, "<video controls preload=\"metadata\" src=\"media/");
    played_voices += count_of(page, "<audio controls preload=\"metadata\" src=\"media/");
    EXPECT_EQ(count_of(page, "video_iframe") + count_of(page, "<mpvoice") + count_of(page, "<mp-common-mpaudio"), 0)
        << e.path() << ": a placeholder left";
  }
  EXPECT_GT(videos, 0u);
  EXPECT_EQ(played_videos, videos);
  EXPECT_EQ(played_voices, voices);
  EXPECT_EQ(files_in(out / "media").size(), videos + voices);
  EXPECT_EQ(pages, originals);
  EXPECT_GT(with_comments, 0u);
  // Four formats stored under their own extensions.
  std::set<std::string> extensions;
  for (const auto& e : fs::directory_iterator(out / "images")) extensions.insert(e.path().extension().string());
  EXPECT_EQ(extensions, (std::set<std::string>{".gif", ".jpg", ".png", ".webp"}));
  EXPECT_EQ(count_of(r.out, "下载完毕\n"), 2);
  EXPECT_NE(r.out.find(counts_line(int(originals), 0, 0)), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(counts_line(0, int(originals), 0)), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(out / "index.html"));
  EXPECT_NE(r.out.find("完成：" + std::to_string(originals) + " 个页面"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("，" + std::to_string(videos + voices) + " 个视频和语音保存在"), std::string::npos) << r.out;
  std::error_code ec;
  fs::remove_all(out, ec);
}

}  // namespace
}  // namespace e2e
