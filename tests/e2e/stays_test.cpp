// What a saved page needs stays with it: a later run, whatever its options
// or its kind of link, never points a page away from the images and media
// stored beside it, and -u brings back what a page needs and the folder
// lacks, asking only for what it must.
#include <fstream>
#include <regex>
#include <set>

#include "album.hpp"
#include "brenvale_fixture.hpp"
#include "media_host.hpp"

namespace e2e {
namespace {

// The stored files a saved page names, "images/..." and "media/...".
std::set<std::string> stored_in(const std::string& page) {
  static const std::regex ref(R"re((images|media)/[0-9a-f]{32}\.[a-z0-9]{3,4})re");
  std::set<std::string> out;
  for (std::sregex_iterator m(page.begin(), page.end(), ref), end; m != end; ++m) out.insert(m->str());
  return out;
}

bool is_media_request(const platform::Recorded& r) {
  return r.path.find(".mp4") != std::string::npos || r.path.rfind("/voice/", 0) == 0;
}

bool is_image_request(const platform::Recorded& r) {
  return r.path.rfind("/mmbiz_", 0) == 0 || r.path.rfind("/mmopen/", 0) == 0;
}

class StaysTest : public BrenvaleTest {
 protected:
  platform::Tunnel tunnel{server.port()};
  platform::AccountOptions o = account();

  static platform::AccountOptions account() {
    platform::AccountOptions a;
    a.articles = 4;
    a.non_original_every = 0;
    a.article_bytes = 4000;
    a.images_per_article = 2;
    a.videos_every = 2;
    a.voices_every = 3;
    a.video_bytes = 200000;
    a.voice_bytes = 30000;
    a.redirect_one = false;
    return a;
  }

  void SetUp() override {
    BrenvaleTest::SetUp();
    o.image_host = server.host();
    platform::install_account(server, o);
  }

  RunResult run_via(std::vector<std::string> args) { return run_through(tunnel.port(), std::move(args)); }

  // Each saved page with the stored files it names.
  std::map<std::string, std::set<std::string>> pages_in(const fs::path& folder) const {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& name : article_files(folder))
      if (name.size() > 5 && name.substr(name.size() - 5) == ".html") out[name] = stored_in(read_file(folder / name));
    return out;
  }


  std::size_t count_requests(bool (*which)(const platform::Recorded&)) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += which(r) ? 1 : 0;
    return n;
  }
};

TEST_F(StaysTest, ALaterRunWithoutTheOptionsKeepsEveryStoredFileOfItsPages) {
  const platform::AlbumOptions album{.members = {3, 2, 1, 0}};
  platform::install_albums(server, o, {album});
  std::string links;
  for (const auto& a : platform::account_articles(o)) links += platform::article_link(server, a) + "\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"history", {platform::history_link(server)}},
      {"album", {platform::album_link(server, album)}},
      {"single", {platform::article_link(server, platform::account_articles(o)[0])}},
      {"file", {"-f", "links.txt"}},
  };
  std::ofstream(dir / "links.txt") << links;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = std::string(c.name) + "/";
    fs::create_directories(dir / c.name);
    RunResult first = run_via({"-img", "-media", "-p", folder, platform::history_link(server)});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const auto before = pages_in(dir / c.name);
    std::size_t images = 0, media = 0;
    for (const auto& [name, files] : before)
      for (const auto& f : files) (f.rfind("media/", 0) == 0 ? media : images) += 1;
    ASSERT_GT(images, 0u);
    ASSERT_GT(media, 0u);
    const long long media_rows = count_sql(dir / c.name, "SELECT count(*) FROM article_media");
    const long long image_rows = count_sql(dir / c.name, "SELECT count(*) FROM images");

    server.clear();
    std::vector<std::string> args = {"-p", folder};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult again = run_via(args);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_FALSE(server.requests_to("/s").empty()) << "the pages were asked for again";
    EXPECT_EQ(count_requests(is_media_request) + count_requests(is_image_request), 0u);
    EXPECT_EQ(pages_in(dir / c.name), before);
    for (const auto& [name, files] : before)
      for (const auto& f : files) EXPECT_TRUE(fs::exists(dir / c.name / f)) << f;
    EXPECT_EQ(count_sql(dir / c.name, "SELECT count(*) FROM article_media"), media_rows);
    EXPECT_EQ(count_sql(dir / c.name, "SELECT count(*) FROM images"), image_rows);
  }
}

TEST_F(StaysTest, UpdateBringsBackWhatAPageNeedsAndAsksOnlyForThat) {
  RunResult first = run_via({"-img", "-media", "-md", platform::history_link(server)});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto pages = pages_in(dir);
  // One file of each kind, and the page that needs it.
  auto pick = [&](const std::string& prefix, const std::string& ext) -> std::pair<std::string, std::string> {
    for (const auto& [name, files] : pages)
      for (const auto& f : files)
        if (f.rfind(prefix, 0) == 0 && f.substr(f.size() - ext.size()) == ext) return {name, f};
    return {};
  };
  const auto image = pick("images/", "");
  const auto video = pick("media/", ".mp4");
  const auto voice = pick("media/", ".mp3");
  ASSERT_FALSE(image.second.empty());
  ASSERT_FALSE(video.second.empty());
  ASSERT_FALSE(voice.second.empty());
  const std::string md = pages.begin()->first.substr(0, pages.begin()->first.size() - 5) + ".md";
  // Pages that name a file: the articles a run completes when it is gone.
  auto naming = [&](const std::string& file) {
    int n = 0;
    for (const auto& [name, files] : pages) n += files.count(file) ? 1 : 0;
    return n;
  };
  const struct {
    const char* name;
    std::string gone;    ///< the file deleted
    std::string option;  ///< what the run asks to make
    int completed;       ///< articles that need it
    bool page;           ///< whether those articles' pages must be asked for again
    std::size_t media;   ///< media requests
    std::size_t images;  ///< image requests
  } cases[] = {
      {"image", image.second, "-img", naming(image.second), false, 0, 1},
      {"video", video.second, "-media", naming(video.second), true, 1, 0},
      {"voice", voice.second, "-media", naming(voice.second), true, 1, 0},
      {"markdown", md, "-md", 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = read_file(dir / c.gone);
    ASSERT_FALSE(bytes.empty());
    fs::remove(dir / c.gone);
    server.clear();
    RunResult r = run_via({c.option, "-u", platform::history_link(server)});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(counts_line(c.completed, int(pages.size()) - c.completed, 0)), std::string::npos) << r.out;
    ASSERT_TRUE(fs::exists(dir / c.gone));
    EXPECT_TRUE(read_file(dir / c.gone) == bytes);
    EXPECT_EQ(server.requests_to("/s").size(), c.page ? std::size_t(c.completed) : 0u);
    EXPECT_EQ(count_requests(is_media_request), c.media);
    EXPECT_EQ(count_requests(is_image_request), c.images);
    EXPECT_EQ(pages_in(dir), pages);
  }
}

TEST_F(StaysTest, OptionsGivenLaterEndInTheSameArchiveAsGivenFromTheStart) {
  fs::create_directories(dir / "start");
  fs::create_directories(dir / "later");
  RunResult all = run_via({"-img", "-media", "-md", "-p", "start/", platform::history_link(server)});
  ASSERT_EQ(all.exit_code, 0) << all.err;

  RunResult plain = run_via({"-p", "later/", platform::history_link(server)});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  server.clear();
  // Images and the .md from the saved pages, with no page asked for again.
  RunResult images = run_via({"-img", "-md", "-u", "-p", "later/", platform::history_link(server)});
  EXPECT_EQ(images.exit_code, 0) << images.err;
  EXPECT_NE(images.out.find(counts_line(4, 0, 0)), std::string::npos) << images.out;
  EXPECT_TRUE(server.requests_to("/s").empty());
  EXPECT_GT(count_requests(is_image_request), 0u);
  // Media need their pages again: their addresses expire.
  server.clear();
  RunResult media = run_via({"-img", "-media", "-md", "-u", "-p", "later/", platform::history_link(server)});
  EXPECT_EQ(media.exit_code, 0) << media.err;
  EXPECT_EQ(server.requests_to("/s").size(), 3u) << "the articles with a video or a voice message";

  const auto start = pages_in(dir / "start"), later = pages_in(dir / "later");
  EXPECT_EQ(later, start);
  EXPECT_EQ(files_in(dir / "later" / "images"), files_in(dir / "start" / "images"));
  EXPECT_EQ(files_in(dir / "later" / "media"), files_in(dir / "start" / "media"));
  for (const auto& [name, files] : start) {
    const std::string stem = name.substr(0, name.size() - 5);
    EXPECT_TRUE(fs::exists(dir / "later" / (stem + ".md"))) << stem;
  }
  server.clear();
  RunResult settled = run_via({"-img", "-media", "-md", "-u", "-p", "later/", platform::history_link(server)});
  EXPECT_EQ(settled.exit_code, 0) << settled.err;
  EXPECT_NE(settled.out.find(counts_line(0, 4, 0)), std::string::npos) << settled.out;
  EXPECT_TRUE(server.requests_to("/s").empty());
}

}  // namespace
}  // namespace e2e
