// -img end to end: every kind of image reference stored once and re-pointed,
// no second fetch in the run or in a later one, failures kept and reported,
// and addresses that try to leave the images folder.
#include <atomic>
#include <memory>
#include <regex>
#include <set>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

// Character references an attribute value may hold here.
std::string unescape(std::string s) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"&quot;", "\""}, {"&amp;", "&"}})
    for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

std::string path_of(const std::string& url) {
  const auto host_end = url.find('/', url.find("://") + 3);
  const auto query = url.find('?', host_end);
  return url.substr(host_end, query == std::string::npos ? std::string::npos : query - host_end);
}

// A reference in a saved page: the local address, the original kept beside
// it, and where it was.
struct Repointed {
  std::string kind, local, original;
};

std::vector<Repointed> repointed_in(const std::string& page) {
  std::vector<Repointed> out;
  static const std::regex img(R"re(<img data-original-src="([^"]*)"[^>]*? src="(images/[^"]*)")re");
  static const std::regex style_attr(
      R"re(data-original-urls="([^"]*)" style="[^"]*url\(&quot;(images/[^&]*)&quot;\))re");
  static const std::regex style_elem(R"re(<style data-original-urls="([^"]*)">[^<]*url\("(images/[^"]*)"\))re");
  for (const auto& [kind, re] : {std::pair<std::string, const std::regex*>{"img", &img},
                                 {"style attribute", &style_attr}, {"style element", &style_elem}})
    for (std::sregex_iterator m(page.begin(), page.end(), *re), end; m != end; ++m)
      out.push_back({kind, (*m)[2], unescape((*m)[1])});
  return out;
}

// The page without the attributes that keep the original addresses.
std::string without_originals(std::string page) {
  static const std::regex originals(R"re( data-original-(src|urls)="[^"]*")re");
  return std::regex_replace(page, originals, "");
}

bool is_stored_name(const std::string& name) {
  static const std::regex re("[0-9a-f]{32}\\.(jpg|png|gif|webp|avif|bmp|svg|ico|tif)");
  return std::regex_match(name, re);
}

class ImagesTest : public BrenvaleTest {
 protected:
  // Every article original, so every listed one is saved.
  platform::AccountOptions account() const {
    platform::AccountOptions o;
    o.articles = 6;
    o.per_message = 3;
    o.page_size = 2;
    o.non_original_every = 0;
    o.article_bytes = 6000;
    o.image_host = server.host();
    return o;
  }

  std::vector<platform::Recorded> image_requests() const {
    std::vector<platform::Recorded> out;
    for (auto& r : server.requests())
      if (r.path.rfind("/mmbiz_", 0) == 0 || r.path.rfind("/mmopen/", 0) == 0 || r.path.rfind("/img/", 0) == 0)
        out.push_back(r);
    return out;
  }

  // One article on the list whose page is `body`.
  void serve_one_article(const std::string& title, const std::string& body) {
    serve_list_pages({{"0", list_page(json::array({list_message(article_url(1), title)}), 1, 0)}});
    serve_fixed("/s", body_reply(body));
  }
};

TEST_F(ImagesTest, EveryKindOfReferenceIsStoredOnceAndTheSecondRunFetchesNone) {
  const platform::AccountOptions o = account();
  platform::install_account(server, o);
  fs::create_directories(dir / "out");
  RunResult r = run({"-img", "-p", "out/", platform::history_link(server)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(r.out)[5], "离线图片开启，图片保存到out/images/处");

  // One request per distinct image, however many articles show it, and each
  // without the platform's fields, cookies or a Referer.
  const auto first = image_requests();
  std::set<std::string> distinct;
  for (const auto& q : first) {
    EXPECT_TRUE(distinct.insert(q.target).second) << "fetched twice: " << q.target;
    EXPECT_EQ(q.header_count("Authority"), 0) << q.target;
    EXPECT_EQ(q.header_count("Scheme"), 0) << q.target;
    EXPECT_EQ(q.header_count("Cookie"), 0) << q.target;
    EXPECT_EQ(q.header_count("Referer"), 0) << q.target;
    EXPECT_NE(q.header("User-Agent").find("MicroMessenger"), std::string::npos);
    EXPECT_NE(q.header("Accept").find("image/webp"), std::string::npos);
  }
  EXPECT_EQ(server.requests_to("/mmbiz_png/shared-banner/640").size() +
                server.requests_to("/mmbiz_jpg/shared-banner/640").size() +
                server.requests_to("/mmbiz_gif/shared-banner/640").size() +
                server.requests_to("/mmbiz_webp/shared-banner/640").size(),
            4u);  // the banner in its four formats, shown by every article

  const auto stored = files_in(dir / "out" / "images");
  EXPECT_EQ(stored.size(), distinct.size());
  for (const auto& f : stored) EXPECT_TRUE(is_stored_name(f)) << f;

  std::map<std::string, int> kinds;
  std::map<std::string, std::string> pages;
  for (const auto& name : article_files(dir / "out")) {
    if (name == "images") continue;
    const std::string page = read_file(dir / "out" / name);
    pages[name] = page;
    for (const auto& ref : repointed_in(page)) {
      ++kinds[ref.kind];
      SCOPED_TRACE(name + ": " + ref.original);
      EXPECT_EQ(ref.original.rfind("https://" + server.host() + "/", 0), 0u);
      const platform::Reply served = platform::account_image(o, path_of(ref.original));
      ASSERT_TRUE(fs::exists(dir / "out" / ref.local));
      EXPECT_TRUE(read_file(dir / "out" / ref.local) == served.body) << "stored bytes differ";
    }
    kinds["avatar"] += count_of(page, "<img data-original-src=\"https://" + server.host() + "/mmopen/");
    // Nothing shown still points at the image host, and metadata is left alone.
    EXPECT_EQ(count_of(without_originals(page), server.host() + "/mm"), 0) << name;
    EXPECT_NE(page.find("<meta property=\"og:image\" content=\"http://mmbiz.qpic.cn/"), std::string::npos);
  }
  EXPECT_EQ(pages.size(), 6u);
  // The record knows each article's stored images.
  const json record = read_record(dir / "out");
  ASSERT_EQ(record.at("articles").size(), 6u);
  for (const json& entry : record.at("articles")) {
    const auto& images = entry.at("images");
    EXPECT_GE(images.size(), 4u) << entry.dump();
    for (const json& f : images) EXPECT_TRUE(fs::exists(dir / "out" / f.get<std::string>())) << f;
  }
  EXPECT_EQ(kinds["img"], 6 * 4 + kinds["avatar"]);
  EXPECT_EQ(kinds["style attribute"], 6 * 2);
  EXPECT_EQ(kinds["style element"], 6);
  EXPECT_GT(kinds["avatar"], 0);

  // A second run into the same folder finds every image stored.
  server.clear();
  RunResult again = run({"-p", "out/", platform::history_link(server), "-img"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(image_requests().empty());
  EXPECT_EQ(files_in(dir / "out" / "images"), stored);
  for (const auto& [name, page] : pages) EXPECT_TRUE(read_file(dir / "out" / name) == page) << name;
}

TEST_F(ImagesTest, FailedImagesKeepTheirAddressAndTheRunSaysWhichAndHowMany) {
  const std::string base = server.base();
  serve_fixed("/img/ok.png", [] {
    platform::Reply r;
    r.content_type = "image/png";
    r.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    return r;
  }());
  serve_fixed("/img/gone.png", [] {
    platform::Reply r;
    r.status = 404;
    r.body = "not here";
    return r;
  }());
  serve_fixed("/img/page.png", body_reply("<html>an error page, not an image</html>"));
  serve_fixed("/img/huge.jpg", [] {
    platform::Reply r;
    r.content_type = "image/jpeg";
    r.body = std::string((50u << 20) + 1, 'j');
    return r;
  }());
  serve_fixed("/img/cut.gif", [] {
    platform::Reply r;
    r.content_type = "image/gif";
    r.body = std::string(20000, 'g');
    r.cut_after = 5000;
    return r;
  }());
  const std::vector<std::string> failing = {
      base + "/img/gone.png", base + "/img/page.png", base + "/img/huge.jpg", base + "/img/cut.gif",
      "https://127.0.0.1:1/img/nobody.png"};  // nothing listens there
  std::string body = "<html><body><img src=\"" + base + "/img/ok.png\">";
  for (const auto& u : failing) body += "<img src=\"" + u + "\"><p style=\"background:url(&quot;" + u + "&quot;)\">x</p>";
  body += "</body></html>";
  serve_one_article("坏图", body);

  RunResult r = run({"-img", history_url()});
  EXPECT_EQ(r.exit_code, 1);
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_NE(err[0].find("《坏图》"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("缺少 5 张图片"), std::string::npos) << err[0];
  for (const auto& u : failing) EXPECT_NE(err[0].find(u), std::string::npos) << u;

  const std::string page = read_file(dir / "坏图.html");
  for (const auto& u : failing) {
    EXPECT_NE(page.find("<img src=\"" + u + "\">"), std::string::npos) << u;
    EXPECT_NE(page.find("url(&quot;" + u + "&quot;)"), std::string::npos) << u;
  }
  const auto stored = files_in(dir / "images");
  ASSERT_EQ(stored.size(), 1u);  // only the good one
  EXPECT_EQ(stored[0].substr(32), ".png");
  EXPECT_NE(page.find("src=\"images/" + stored[0] + "\""), std::string::npos);
  EXPECT_EQ(server.requests_to("/img/gone.png").size(), 1u) << "the two references share one fetch";
}

TEST_F(ImagesTest, ImageRequestsAreTriedAgainLikePages) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.route("/img/busy.png", [calls, png](const platform::Recorded&) {
    platform::Reply r;
    if (calls->fetch_add(1) == 0) {
      r.status = 503;
      r.body = "busy";
      return r;
    }
    r.content_type = "image/png";
    r.body = png;
    return r;
  });
  serve_one_article("忙图", "<html><body><img src=\"" + server.base() + "/img/busy.png\"></body></html>");
  RunResult r = run({"-img", history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(calls->load(), 2);
  const auto stored = files_in(dir / "images");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(read_file(dir / "images" / stored[0]) == png);
}

TEST_F(ImagesTest, AddressesMadeToLeaveTheFolderNeverDo) {
  // Every path but the platform's own answers with the same small PNG (the
  // client squashes "/../" before asking).
  serve_fixed("/", [] {
    platform::Reply r;
    r.content_type = "image/png";
    r.body = std::string("\x89PNG\r\n\x1a\n", 8) + "escape-test";
    return r;
  }());
  const std::string base = server.base();
  const std::vector<std::string> tricky = {
      "/img/../../../../../tmp/brenvale-escape.png",
      "/img/%2e%2e/%2e%2e/%2e%2e/brenvale-escape.png",
      "/img/..%2f..%2f..%2fbrenvale-escape.png",
      "/img/..%5c..%5cbrenvale-escape.png",
      "/img/C:%5CWindows%5Cbrenvale-escape.png",
      "/img//etc/brenvale-escape.png",
      "/img/a:b*c%3Fd%3Ce%3Ef%7Cg%22h.png",
      "/img/CON",
      "/img/x.png?name=../../brenvale-escape.png",
  };
  std::string body = "<html><body>";
  for (const auto& t : tricky) body += "<img src=\"" + base + t + "\">";
  body += "</body></html>";
  serve_one_article("越界", body);
  fs::create_directories(dir / "pages" / "deep");

  RunResult r = run({"-img", "-p", "pages/deep/", history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Nothing outside the pages' folder and its images folder, and every
  // stored name is a hash.
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    all.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(all.begin(), all.end());
  ASSERT_GE(all.size(), 4u);
  for (const auto& p : all) {
    if (p == "pages" || p == "pages/deep" || p == "pages/deep/越界.html" || p == "pages/deep/images") continue;
    if (p.rfind("pages/deep/", 0) == 0 &&
        std::find(archive_files().begin(), archive_files().end(), p.substr(11)) != archive_files().end())
      continue;
    ASSERT_EQ(p.rfind("pages/deep/images/", 0), 0u) << p;
    EXPECT_TRUE(is_stored_name(p.substr(18))) << p;
  }
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "brenvale-escape.png"));
  const std::string page = read_file(dir / "pages" / "deep" / "越界.html");
  EXPECT_EQ(count_of(page, "src=\"images/"), int(tricky.size()));
  EXPECT_EQ(count_of(without_originals(page), server.host()), 0);
}

TEST_F(ImagesTest, ImagesOfSeveralArticlesShareOneBoundOnRequestsInFlight) {
  // All images on one path (the query tells them apart), each answered
  // slowly, so the platform's peak for that path is the number in flight.
  serve_fixed("/img/slow.png", [] {
    platform::Reply r;
    r.content_type = "image/png";
    r.body = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(2000, 's');
    r.delay = std::chrono::milliseconds(600);
    return r;
  }());
  json messages = json::array();
  for (int mid = 1; mid <= 3; ++mid) messages.push_back(list_message(article_url(mid), "文" + std::to_string(mid)));
  serve_list_pages({{"0", list_page(messages, 3, 0)}});
  const std::string base = server.base();
  server.route("/s", [base](const platform::Recorded& q) {
    std::string body = "<html><body>";
    for (int k = 0; k < 24; ++k)
      body += "<img src=\"" + base + "/img/slow.png?a=" + q.query.at("mid") + "&n=" + std::to_string(k) + "\">";
    return body_reply(body + "</body></html>");
  });
  RunResult r = run({"-img", history_url()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.requests_to("/img/slow.png").size(), 72u);
  EXPECT_EQ(files_in(dir / "images").size(), 72u);
  // Never more than the run-wide bound, and more than one article's eight
  // workers side by side (a loaded machine may not reach the bound itself).
  // The platform counts a request until its handler lets go, a moment after
  // the client has the last byte and may have sent its next request: one
  // over the bound is that moment, not a 17th request in flight.
  EXPECT_LE(server.max_in_flight("/img/slow.png"), 16 + 1);
  EXPECT_GE(server.max_in_flight("/img/slow.png"), 9);
}

TEST_F(ImagesTest, ImgAloneShowsTheHelpWithItsLineAndNoArgumentsWithout) {
  RunResult r = run({"-img"}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}});
  EXPECT_EQ(r.exit_code, 0);
  const auto lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 21u) << r.out;
  EXPECT_EQ(lines[0], "帮助：");
  EXPECT_EQ(lines[8], "-img 同时保存文章中的图片到页面旁的 images 文件夹，离线打开页面也能看到图片");
  EXPECT_EQ(lines[9].rfind("-u ", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10].rfind("-wait ", 0), 0u) << lines[10];
  EXPECT_EQ(lines[11].rfind("-md ", 0), 0u) << lines[11];
  EXPECT_EQ(lines[12].rfind("-f ", 0), 0u) << lines[12];
  EXPECT_EQ(lines[13].rfind("合集链接（", 0), 0u) << lines[13];
  EXPECT_EQ(lines[14].rfind("-media ", 0), 0u) << lines[14];
  EXPECT_EQ(lines[15].rfind("-capture ", 0), 0u) << lines[15];
  EXPECT_EQ(lines[16].rfind("-sysproxy ", 0), 0u) << lines[16];
  EXPECT_EQ(lines[17].rfind("-epub ", 0), 0u) << lines[17];
  EXPECT_EQ(lines[18].rfind("-pdf ", 0), 0u) << lines[18];
  EXPECT_EQ(lines[19].rfind("-find ", 0), 0u) << lines[19];
  EXPECT_EQ(lines[20].rfind("--help（或 -h、-?、/?）", 0), 0u) << lines[20];
  std::string added;
  for (std::size_t i = 8; i < lines.size(); ++i) added += lines[i] + "\n";
  EXPECT_EQ(run({}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}}).out + added, r.out);
  EXPECT_EQ(run({"-u"}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}}).out, r.out);
  EXPECT_EQ(run({"-md"}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}}).out, r.out);
  EXPECT_EQ(run({"-media"}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}}).out, r.out);
  EXPECT_EQ(run({"-pdf"}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}}).out, r.out);
  EXPECT_EQ(run({"-sysproxy"}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}}).out, r.out);
  // An added option that takes a value, alone without it, shows the same
  // help: nothing to wait between, no file to read, no word to search for.
  for (const char* alone : {"-wait", "-f", "-find"}) {
    const RunResult a = run({alone}, {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}});
    EXPECT_EQ(a.exit_code, 0) << alone;
    EXPECT_EQ(a.out, r.out) << alone;
    EXPECT_EQ(a.err, "") << alone;
  }
  EXPECT_EQ(files_in(dir), std::vector<std::string>{});  // -find alone made no record
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace e2e
