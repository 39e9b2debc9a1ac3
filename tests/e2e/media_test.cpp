// -media end to end: videos and voice messages of the forms pages use,
// reached by the names pages give their hosts through a forward proxy,
// stored once in media/ and played by the saved page; losses, their line,
// the -u run that completes them, and the record rebuilt from the pages.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "brenvale_fixture.hpp"
#include "media_host.hpp"
#include "sample_images.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using platform::MediaFile;
using platform::MediaHosts;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// curl through the tunnel, trusting only the platform's CA.
RunResult curl_via(const platform::Tunnel& tunnel, const std::string& ca, std::vector<std::string> args) {
  std::vector<std::string> all = {"-q", "-sS", "--proxy", "http://127.0.0.1:" + std::to_string(tunnel.port()),
                                  "--noproxy", "", "--cacert", ca};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("curl", all, {}, "", std::chrono::seconds(60));
}

TEST(MediaPlatform, SignedAddressesExpireRangesAnswerAndTheFirstTransferIsCut) {
  platform::Server server;
  MediaHosts hosts(server);
  platform::Tunnel tunnel(server.port());
  const std::string bytes = platform::media_bytes(300000, 7, false);
  hosts.add({"/v1.f10002.mp4", false, bytes, false, 100000});
  hosts.add({"MzA_voice", true, platform::media_bytes(5000, 8, true)});
  const std::string good = hosts.video_url("/v1.f10002.mp4", MediaHosts::now() + 3600);
  const std::string https = "https" + good.substr(4);
  const fs::path out = fs::temp_directory_path() / ("brenvale-media-curl-" + std::to_string(::getpid()));

  // The first transfer breaks off; a range request gets the rest.
  RunResult cut = curl_via(tunnel, server.ca_file(), {"-o", out.string(), https});
  EXPECT_NE(cut.exit_code, 0);
  EXPECT_EQ(fs::file_size(out), 100000u);
  RunResult rest = curl_via(tunnel, server.ca_file(), {"-C", "-", "-o", out.string(), "-D", "-", https});
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_NE(rest.out.find("206"), std::string::npos) << rest.out;
  EXPECT_NE(rest.out.find("bytes 100000-299999/300000"), std::string::npos) << rest.out;
  EXPECT_TRUE(read_file(out) == bytes);
  fs::remove(out);

  // Expired, signed for another file, or never signed: 403.
  for (const std::string& bad : std::vector<std::string>{hosts.video_url("/v1.f10002.mp4", MediaHosts::now() - 10),
                                 "https://mpvideo.qpic.cn/v1.f10002.mp4?dis_k=0&dis_t=99999999999",
                                 "https://mpvideo.qpic.cn/v1.f10002.mp4"}) {
    RunResult r = curl_via(tunnel, server.ca_file(), {"-o", "/dev/null", "-w", "%{http_code}", "https" + bad.substr(bad.find(':'))});
    EXPECT_EQ(r.out, "403") << bad;
  }
  RunResult voice = curl_via(tunnel, server.ca_file(), {"https://res.wx.qq.com/voice/getvoice?mediaid=MzA_voice"});
  EXPECT_EQ(voice.out.substr(0, 3), "ID3");
  EXPECT_EQ(voice.out.size(), 5000u);
  const auto names = tunnel.connects();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mpvideo.qpic.cn:443"), 5);
  EXPECT_EQ(std::count(names.begin(), names.end(), "res.wx.qq.com:443"), 1);
}


class MediaTest : public BrenvaleTest {
 protected:
  MediaHosts hosts{server};
  platform::Tunnel tunnel{server.port()};

  // Every request of the run goes through the tunnel, so the media hosts'
  // names reach the local platform.
  RunResult run_media(std::vector<std::string> args) { return run_through(tunnel.port(), std::move(args)); }

  // A video of two qualities on the video host: the better one is `best`.
  std::string video_group(const std::string& id, const std::string& best, const std::string& amp,
                          long long expires) {
    hosts.add({"/" + id + ".f10003.mp4", false, platform::media_bytes(3000, 1, false)});
    const std::string low = hosts.video_url("/" + id + ".f10003.mp4", expires);
    const std::string high = hosts.video_url("/" + id + ".f10002.mp4", expires);
    (void)best;
    return platform::trans_info_group({{low, "流畅", 1, 640, 360, 3000}, {high, "超清", 3, 1280, 720, 90000}}, amp);
  }

  static std::string article(const std::string& content, const std::string& script) {
    return "<html><head><title>t</title></head><body><a href=\"javascript:void(0);\" id=\"js_name\">号</a>"
           "<div class=\"rich_media_content\" id=\"js_content\">" +
           content + "</div><script>var a = 1;\n" + script + "</script></body></html>";
  }

  std::vector<std::string> stored() const { return fs::exists(dir / "media") ? files_in(dir / "media") : std::vector<std::string>{}; }

  long long count_sql(const std::string& query) const { return BrenvaleTest::count_sql(dir, query); }
};

const std::string kTencent =
    R"(<iframe class="video_iframe" data-src="https://v.qq.com/txp/iframe/player.html?origin=x&amp;vid=x0012abcd"></iframe>)";

TEST_F(MediaTest, EveryFormIsStoredOnceAndPlayedFromTheSavedPage) {
  const long long later = MediaHosts::now() + 3600;
  const std::string v1 = platform::media_bytes(400000, 11, false), v2 = platform::media_bytes(200000, 12, false),
                    v3 = platform::media_bytes(150000, 13, false), a1 = platform::media_bytes(40000, 14, true),
                    a2 = platform::media_bytes(30000, 15, true);
  hosts.add({"/v1.f10002.mp4", false, v1, false, 150000});  // cut the first time
  hosts.add({"/v2.f10002.mp4", false, v2});
  hosts.add({"/v3.f10004.mp4", false, v3});
  hosts.add({"MzA_voice_one", true, a1});
  hosts.add({"MzA_voice_two", true, a2});
  const std::string iframe =
      R"(<iframe class="video_iframe rich_pages" data-mpvid="wxv_1001" data-src="https://mp.weixin.qq.com/mp/readtemplate?t=pages/video_player_tmpl&amp;action=mpvideo&amp;vid=wxv_1001"></iframe>)";
  const std::string span = R"(<span class="js_video_placeholder" data-mpvid="wxv_2002"></span>)";
  const std::string voice_one = R"(<mpvoice name="早安" play_length="62000" voice_encode_fileid="MzA_voice_one"></mpvoice>)";
  const std::string voice_two = R"(<mp-common-mpaudio name="晚安" play_length="5000" voice_encode_fileid="MzA_voice_two"></mp-common-mpaudio>)";
  // Article 1: both placeholders (one group naming its video, one by
  // order), a voice message and a Tencent Video embed. Article 2: a video
  // post, the second video again under another signature, both voices.
  const std::string page1 = article(
      "<p>一</p>" + iframe + "<p>二</p>" + span + "<p>" + voice_one + "</p>" + kTencent,
      "var videoPageInfos = [{ video_id: 'wxv_1001', " + video_group("v1", "", "\\x26amp;", later) + "}, { " +
          video_group("v2", "", "&amp;", later) + "}];");
  const std::string page2 = article(
      "<p>视频</p>" + span + voice_one + voice_two,
      "var videoPageInfos = [{ video_id: 'wxv_2002', " + video_group("v2", "", "&amp;", later + 60) + " }];\n"
      "window.__mpVideoTransInfo = [{ url: '" + hosts.video_url("/v3.f10004.mp4", later) +
          "', video_quality_wording: '高清' }];\nvar vid = 'wxv_3003';");
  serve_list_pages({{"0", list_page(json::array({list_message(article_url(1), "一文"), list_message(article_url(2), "二文")}), 2, 0)}});
  server.route("/s", [&](const platform::Recorded& q) { return body_reply(q.query.at("mid") == "1" ? page1 : page2); });

  RunResult r = run_media({"-media", history_url()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(lines_of(r.out)[5], "离线视频和语音开启，保存到media/处");

  // Each file once, the best quality only, with the player's headers, by
  // the names the pages give the hosts; the cut one went on from where it
  // stopped.
  EXPECT_EQ(stored().size(), 5u);
  for (const char* path : {"/v1.f10003.mp4", "/v2.f10003.mp4"}) EXPECT_TRUE(server.requests_to(path).empty()) << path;
  EXPECT_EQ(server.requests_to("/v2.f10002.mp4").size(), 1u) << "shared by both articles";
  EXPECT_EQ(server.requests_to("/voice/getvoice").size(), 2u);
  const auto v1_requests = server.requests_to("/v1.f10002.mp4");
  ASSERT_EQ(v1_requests.size(), 2u);
  EXPECT_EQ(v1_requests[0].header("Range"), "");
  EXPECT_EQ(v1_requests[1].header("Range"), "bytes=150000-");
  for (const char* path : {"/v1.f10002.mp4", "/v2.f10002.mp4", "/v3.f10004.mp4", "/voice/getvoice"})
    for (const auto& q : server.requests_to(path)) {
      EXPECT_EQ(q.header("Referer"), "https://mp.weixin.qq.com/") << path;
      EXPECT_EQ(q.header("User-Agent").rfind("Mozilla/5.0 ", 0), 0u) << path;
      EXPECT_EQ(q.header_count("Cookie"), 0) << path;
      EXPECT_EQ(q.header("Host").rfind(std::string(path).rfind("/voice", 0) == 0 ? "res.wx.qq.com" : "mpvideo.qpic.cn", 0), 0u);
    }
  const auto names = tunnel.connects();
  EXPECT_NE(std::find(names.begin(), names.end(), "mpvideo.qpic.cn:443"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "res.wx.qq.com:443"), names.end());

  // The saved pages play the stored files: each source exists and holds
  // the platform's bytes.
  static const std::regex source(R"re(<(video|audio) controls preload="metadata" src="(media/[0-9a-f]{32}\.mp[34])")re");
  std::map<std::string, std::string> played;  // file -> bytes it should hold
  const std::map<std::string, std::vector<std::string>> want = {{"一文.html", {v1, v2, a1}},
                                                                 {"二文.html", {v3, v2, a1, a2}}};
  for (const auto& [name, bytes] : want) {
    const std::string saved = read_file(dir / name);
    std::vector<std::string> sources;
    for (std::sregex_iterator m(saved.begin(), saved.end(), source), end; m != end; ++m) sources.push_back((*m)[2]);
    ASSERT_EQ(sources.size(), bytes.size()) << name;
    for (std::size_t k = 0; k < sources.size(); ++k) {
      ASSERT_TRUE(fs::exists(dir / sources[k])) << sources[k];
      EXPECT_TRUE(read_file(dir / sources[k]) == bytes[k]) << name << " " << sources[k];
    }
    EXPECT_EQ(saved.find("data-mpvid=\"wxv_2002\"></span>"), std::string::npos) << "placeholder replaced";
    EXPECT_NE(saved.find(">语音：早安（1:02）<"), std::string::npos) << name;
    EXPECT_EQ(saved.find("dis_k=") == std::string::npos, false) << "the page's own script is kept";
  }
  EXPECT_NE(read_file(dir / "一文.html").find(R"(<iframe class="video_iframe" src="https://v.qq.com/txp/iframe/player.html?origin=x&vid=x0012abcd"></iframe>)"),
            std::string::npos)
      << "Tencent Video is left alone (as the page rewrites leave it)";
  EXPECT_EQ(read_file(dir / "二文.html").find("<div class=\"rich_media_content\" id=\"js_content\"><video controls"), 0u + read_file(dir / "二文.html").find("<div class=\"rich_media_content\""));

  // The record: each medium once, and who plays it; the index marks them.
  EXPECT_EQ(count_sql("SELECT count(*) FROM media"), 5);
  EXPECT_EQ(count_sql("SELECT count(*) FROM article_media"), 7);
  EXPECT_EQ(count_sql("SELECT count(*) FROM media WHERE kind = 'video' AND id = 'wxv_2002'"), 1);
  const std::string index = read_file(dir / "index.html");
  EXPECT_EQ(count_of(index, "<span class=\"media\">视频</span><span class=\"media\">语音</span>"), 2) << index;

  // The record made anew from the pages: both whole while their media are
  // there, so -u asks for nothing; without one of them, that article again.
  fs::remove(dir / "brenvale-archive.db");
  server.clear();
  RunResult again = run_media({"-media", "-u", history_url()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.out.find(counts_line(0, 2, 0)), std::string::npos) << again.out;
  EXPECT_EQ(count_sql("SELECT count(*) FROM article_media"), 7);
  fs::remove(dir / "brenvale-archive.db");
  const std::string second = read_file(dir / "二文.html");
  const std::size_t post = second.rfind("src=\"media/", second.find("data-mpvid=\"wxv_3003\""));
  ASSERT_NE(post, std::string::npos);
  const std::string gone = second.substr(post + 11, 36);
  ASSERT_TRUE(fs::exists(dir / "media" / gone)) << gone;
  fs::remove(dir / "media" / gone);
  server.clear();
  RunResult third = run_media({"-media", "-u", history_url()});
  EXPECT_EQ(third.exit_code, 0) << third.err;
  EXPECT_NE(third.out.find(counts_line(1, 1, 0)), std::string::npos) << third.out;
  EXPECT_TRUE(read_file(dir / "media" / gone) == v3);
  EXPECT_EQ(server.requests_to("/v2.f10002.mp4").size(), 0u) << "stored already";
}

TEST_F(MediaTest, ALostMediumIsALossAndTheNextUpdateCompletesIt) {
  const long long later = MediaHosts::now() + 3600;
  const std::string good = platform::media_bytes(50000, 21, false), fresh = platform::media_bytes(60000, 22, false),
                    voice = platform::media_bytes(9000, 23, true);
  hosts.add({"/good.f10002.mp4", false, good});
  hosts.add({"/old.f10002.mp4", false, fresh});
  hosts.add({"/huge.f10002.mp4", false, platform::media_bytes(1000, 24, false), false, static_cast<std::size_t>(-1),
             (std::uint64_t(5) << 30)});
  MediaFile missing{"MzA_voice_late", true, voice};
  missing.missing = true;
  hosts.add(missing);
  auto page = [&](long long old_until) {
    return article(R"(<span data-mpvid="wxv_1"></span><span data-mpvid="wxv_2"></span><span data-mpvid="wxv_3"></span>)"
                   R"(<mpvoice name="迟到" voice_encode_fileid="MzA_voice_late"></mpvoice>)",
                   "var videoPageInfos = [{ video_id: 'wxv_1', mp_video_trans_info: [{ url: '" +
                       hosts.video_url("/good.f10002.mp4", later) + "' }] }, { video_id: 'wxv_2', mp_video_trans_info: [{ url: '" +
                       hosts.video_url("/old.f10002.mp4", old_until) + "' }] }, { video_id: 'wxv_3', mp_video_trans_info: [{ url: '" +
                       hosts.video_url("/huge.f10002.mp4", later) + "' }] }];");
  };
  long long old_until = MediaHosts::now() - 60;  // expired before it is asked for
  serve_list_pages({{"0", list_page(json::array({list_message(article_url(1), "缺")}), 1, 0)}});
  server.route("/s", [&](const platform::Recorded&) { return body_reply(page(old_until)); });

  RunResult r = run_media({"-media", history_url()});
  EXPECT_EQ(r.exit_code, 1);
  const auto err = lines_of(r.err);
  ASSERT_EQ(err.size(), 1u) << r.err;
  EXPECT_NE(err[0].find("《缺》"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("缺少 3 个视频或语音"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("视频 wxv_2（服务器答复状态 403"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("视频 wxv_3（文件超过 4 GiB 的上限，已跳过）"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("语音“迟到”（MzA_voice_late）（服务器答复状态 404）"), std::string::npos) << err[0];
  EXPECT_EQ(r.err.find("dis_k"), std::string::npos) << "signed queries stay secret";
  const std::string saved = read_file(dir / "缺.html");
  EXPECT_NE(saved.find(R"(<span data-mpvid="wxv_2"></span>)"), std::string::npos);
  EXPECT_NE(saved.find(R"(<mpvoice name="迟到")"), std::string::npos);
  EXPECT_EQ(saved.find(R"(<span data-mpvid="wxv_1"></span>)"), std::string::npos);
  EXPECT_EQ(stored().size(), 1u);
  const json lost = read_record(dir);  // held: a loop over a temporary's member would outlive it
  for (const json& e : lost.at("articles")) EXPECT_FALSE(e.at("whole").get<bool>());

  // Fresh addresses, the voice back, the huge file gone: -u asks for the
  // page again and only what is missing.
  old_until = later;
  hosts.add({"MzA_voice_late", true, voice});
  hosts.add({"/huge.f10002.mp4", false, platform::media_bytes(7000, 25, false)});
  server.clear();
  RunResult u = run_media({"-media", "-u", history_url()});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  // The first run saved nothing whole, so it left no record: this one reads
  // the page back, which shows what it lacks.
  EXPECT_EQ(lines_of(u.err).size(), 1u) << u.err;
  EXPECT_NE(u.err.find("已从文件夹中的页面重建"), std::string::npos) << u.err;
  EXPECT_EQ(server.requests_to("/s").size(), 1u);
  EXPECT_EQ(server.requests_to("/good.f10002.mp4").size(), 0u);
  EXPECT_EQ(server.requests_to("/old.f10002.mp4").size(), 1u);
  EXPECT_EQ(stored().size(), 4u);
  EXPECT_TRUE(read_record(dir).at("articles").at(0).at("whole").get<bool>());
  const std::string completed = read_file(dir / "缺.html");
  EXPECT_EQ(count_of(completed, "<video controls preload=\"metadata\""), 3);
  EXPECT_EQ(count_of(completed, "<audio controls preload=\"metadata\""), 1);
}

TEST_F(MediaTest, WhatCannotBeTheMediumIsNeverStoredAndTheNextRunFetchesIt) {
  const long long later = MediaHosts::now() + 3600;
  const std::string expired = "<html><body>链接已过期</body></html>\n";
  // Each case an article of its own playing one medium the host answers
  // wrongly at first.
  struct Case {
    const char* title;
    bool voice;
    MediaFile wrong;
    const char* said;  // in the article's line
  };
  std::vector<Case> cases = {
      {"网页", false, {"/html.f10002.mp4", false, expired}, "服务器答复的是“text/html”"},
      {"JSON", false, {"/json.f10002.mp4", false, R"({"base_resp":{"ret":-1,"errmsg":"expired"}})"},
       "服务器答复的是“application/json”"},
      {"截断", false,
       {"/short.f10002.mp4", false, platform::media_bytes(40000, 31, false), false, static_cast<std::size_t>(-1), 90000},
       "未完整接收"},
      {"图片", true, {"MzA_voice_picture", true, platform::jpeg_image(64, 48, 5)}, "收到的内容不是音频文件，而是开头为 ff d8"},
      {"伪装", false, {"/guise.f10002.mp4", false, expired}, "收到的内容不是视频文件，而是一个网页（HTML）"},
  };
  cases[0].wrong.content_type = "text/html; charset=utf-8";
  cases[1].wrong.content_type = "application/json";
  cases[3].wrong.content_type = "application/octet-stream";
  // "伪装" keeps video/mp4: only its bytes show what it is.
  json messages = json::array();
  std::map<std::string, std::string> pages;  // mid -> page
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    hosts.add(c.wrong);
    const std::string mid = std::to_string(k + 1);
    pages[mid] = c.voice ? article(R"(<mpvoice name="声" voice_encode_fileid=")" + c.wrong.path + R"("></mpvoice>)", "")
                         : article(R"(<span data-mpvid="wxv_)" + mid + R"("></span>)",
                                   "var videoPageInfos = [{ video_id: 'wxv_" + mid + "', mp_video_trans_info: [{ url: '" +
                                       hosts.video_url(c.wrong.path, later) + "' }] }];");
    messages.push_back(list_message(article_url(int(k) + 1), c.title));
  }
  serve_list_pages({{"0", list_page(messages, int(cases.size()), 0)}});
  server.route("/s", [&](const platform::Recorded& q) { return body_reply(pages.at(q.query.at("mid"))); });

  RunResult r = run_media({"-media", history_url()});
  EXPECT_EQ(r.exit_code, 1);
  const auto err = lines_of(r.err);
  EXPECT_EQ(err.size(), cases.size()) << r.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const auto line = std::find_if(err.begin(), err.end(), [&](const std::string& l) {
      return l.find(std::string("《") + c.title + "》缺少 1 个视频或语音") != std::string::npos;
    });
    ASSERT_NE(line, err.end()) << r.err;
    EXPECT_NE(line->find(c.said), std::string::npos) << *line;
    EXPECT_NE(read_file(dir / (std::string(c.title) + ".html")).find("<!--brenvale:media-missing-->"), std::string::npos);
  }
  EXPECT_EQ(r.err.find("dis_k"), std::string::npos);
  EXPECT_EQ(stored(), std::vector<std::string>{}) << "nothing kept, not even a part";

  // The host serves the files: the next run fetches each of them.
  std::vector<std::string> good;
  for (std::size_t k = 0; k < cases.size(); ++k) {
    good.push_back(platform::media_bytes(cases[k].voice ? 9000 : 30000 + k, 40 + k, cases[k].voice));
    hosts.add({cases[k].wrong.path, cases[k].voice, good.back()});
  }
  server.clear();
  RunResult u = run_media({"-media", "-u", history_url()});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(server.requests_to("/s").size(), cases.size());
  std::vector<std::string> want = good, have;
  for (const std::string& f : stored()) have.push_back(read_file(dir / "media" / f));
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_TRUE(have == want) << have.size() << " files";
}

TEST_F(MediaTest, AStoredFileThatIsNoMediumIsFetchedAgain) {
  const long long later = MediaHosts::now() + 3600;
  const std::string bytes = platform::media_bytes(30000, 51, false);
  hosts.add({"/kept.f10002.mp4", false, bytes});
  const std::string page = article(R"(<span data-mpvid="wxv_9"></span>)",
                                   "var videoPageInfos = [{ video_id: 'wxv_9', mp_video_trans_info: [{ url: '" +
                                       hosts.video_url("/kept.f10002.mp4", later) + "' }] }];");
  serve_list_pages({{"0", list_page(json::array({list_message(article_url(1), "旧")}), 1, 0)}});
  server.route("/s", [&](const platform::Recorded&) { return body_reply(page); });
  ASSERT_EQ(run_media({"-media", history_url()}).exit_code, 0);
  ASSERT_EQ(stored().size(), 1u);
  const fs::path file = dir / "media" / stored()[0];

  // An error page in the video's place, as an older version kept it: a
  // plain run fetches the video again; so does -u, with the record as it
  // is and once the record is rebuilt from the pages, which counts the
  // page as not whole.
  enum class Run { Plain, Update, Rebuilt };
  for (Run run : {Run::Plain, Run::Update, Run::Rebuilt}) {
    SCOPED_TRACE(run == Run::Plain ? "a plain run" : run == Run::Update ? "-u" : "-u, the record rebuilt");
    write_file(file, "<html><body>链接已过期</body></html>");
    if (run == Run::Rebuilt) fs::remove(dir / "brenvale-archive.db");
    server.clear();
    RunResult r = run_media(run != Run::Plain ? std::vector<std::string>{"-media", "-u", history_url()}
                                              : std::vector<std::string>{"-media", history_url()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server.requests_to("/kept.f10002.mp4").size(), 1u);
    EXPECT_TRUE(read_file(file) == bytes);
  }
}

// The account of the demo and the benchmark with its media: videos in
// both player forms (one with a cover), voice in both element forms, all
// of them playable files made as they are sent.
class MediaAccountTest : public BrenvaleTest {
 protected:
  platform::Tunnel tunnel{server.port()};

  RunResult run_media(std::vector<std::string> args) { return run_through(tunnel.port(), std::move(args)); }

  static platform::AccountOptions account() {
    platform::AccountOptions o;
    o.articles = 4;
    o.non_original_every = 0;
    o.article_bytes = 4000;
    o.videos_every = 1;
    o.voices_every = 2;
    o.video_bytes = 300000;
    o.voice_bytes = 40000;
    return o;
  }
};

TEST(MediaBody, ServesAnySpanOfAPlayableFileOfAnySize) {
  // The same bytes whole and in pieces, of every size around the index.
  for (bool voice : {false, true}) {
    for (std::uint64_t size : {0u, 5u, 9u, 10u, 11u, 400u, 700u, 1200u, 1500u, 5000u, 123457u}) {
      const platform::MediaBody body(size, 3, voice);
      const std::string whole = body.whole();
      ASSERT_EQ(whole.size(), size);
      for (std::uint64_t at : {std::uint64_t(0), size / 3, size / 2 + 1, size > 0 ? size - 1 : 0}) {
        if (at >= size) continue;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, 2000));
        std::string piece(n, '\0');
        body.read(at, piece.data(), n);
        EXPECT_TRUE(piece == whole.substr(at, n)) << voice << " " << size << " " << at;
      }
    }
  }
  // An MP3: an ID3 tag, then frames of 96 bytes from its end to the file's.
  const std::string mp3 = platform::media_bytes(5000, 8, true);
  EXPECT_EQ(mp3.substr(0, 3), "ID3");
  const std::size_t first = 10 + (5000 - 10) % 96;
  for (std::size_t at = first; at < mp3.size(); at += 96) EXPECT_EQ(mp3.substr(at, 3), "\xff\xfb\x14") << at;
  // An MP4: ftyp, moov, free, then mdat reaching the end.
  const std::string mp4 = platform::media_bytes(300000, 7, false);
  EXPECT_EQ(mp4.substr(4, 8), "ftypisom");
  const std::size_t mdat = mp4.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  EXPECT_LT(mp4.find("moov"), mdat);
  std::uint64_t data = 0;
  for (int k = 0; k < 8; ++k) data = data << 8 | static_cast<unsigned char>(mp4[mdat + 4 + k]);
  EXPECT_EQ(mdat - 4 + data, mp4.size());
  // Seeds make different files; a seed makes the same file every time.
  EXPECT_NE(platform::media_bytes(300000, 8, false), mp4);
  EXPECT_TRUE(platform::media_bytes(300000, 7, false) == mp4);
  EXPECT_NEAR(platform::MediaBody(300000, 7, false).seconds(), double(data - 16) / 960 * 0.024, 1e-9);
}

TEST_F(MediaAccountTest, ChromiumWithoutNetworkPlaysTheSavedVideosAndVoice) {
  platform::AccountOptions o = account();
  o.image_host = server.host();
  o.images_per_article = 1;
  platform::install_account(server, o);
  RunResult r = run_media({"-media", "-img", platform::history_link(server)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Every article's video (and every other one's voice) stored with the
  // bytes the platform made, its cover with the images.
  const json record = read_record(dir);
  ASSERT_EQ(record.at("articles").size(), 4u);
  std::vector<fs::path> pages;
  for (const json& a : record.at("articles")) {
    const fs::path page = dir / a.at("file").get<std::string>();
    ASSERT_TRUE(fs::exists(page)) << page;
    pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end(), [](const fs::path& x, const fs::path& y) {
    // By the article's number, the last （n） of its title.
    auto number = [](const fs::path& p) {
      const std::string s = p.filename().string();
      return std::stoi(s.substr(s.rfind("（") + 3));
    };
    return number(x) < number(y);
  });
  for (std::size_t n = 0; n < pages.size(); ++n) {
    const std::string saved = read_file(pages[n]);
    SCOPED_TRACE(pages[n].filename().string());
    EXPECT_EQ(count_of(saved, "<video controls preload=\"metadata\" src=\"media/"), 1);
    EXPECT_EQ(count_of(saved, "<audio controls preload=\"metadata\" src=\"media/"), n % 2 == 0 ? 1 : 0);
    EXPECT_EQ(count_of(saved, " poster=\"images/"), n % 2 == 0 ? 1 : 0) << "the iframe's cover";
    EXPECT_EQ(count_of(saved, "video_iframe") + count_of(saved, "<mpvoice") + count_of(saved, "<mp-common-mpaudio"), 0)
        << "a placeholder left";
  }
  const std::vector<std::string> stored = files_in(dir / "media");
  EXPECT_EQ(stored.size(), 6u);
  std::set<std::uint64_t> sizes;
  for (const std::string& f : stored) sizes.insert(fs::file_size(dir / "media" / f));
  EXPECT_EQ(sizes, (std::set<std::uint64_t>{40000, 300000}));
  EXPECT_TRUE(read_file(dir / "media" / stored.front()).substr(0, 3) == "ID3" ||
              read_file(dir / "media" / stored.front()).substr(4, 4) == "ftyp");

  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << chromium << " is missing (Debian package chromium)";
  // A copy of each page beside it, with a script that reports, once the
  // page has loaded (a media element holds the load event back until it
  // knows its length) and every player has its metadata or an error, what
  // each one knows.
  const std::string script = R"js(<script>
window.addEventListener("load", async () => {
  const players = [...document.querySelectorAll("video, audio")];
  await Promise.all(players.map(p => p.readyState >= 1 || p.error ? null : new Promise(done => {
    p.addEventListener("loadedmetadata", done);
    p.addEventListener("error", done);
  })));
  const out = document.createElement("pre");
  out.id = "media-check";
  out.textContent = "MEDIA " + players.map(p => `${p.tagName.toLowerCase()} ready=${p.readyState} ` +
      `duration=${p.duration} error=${p.error ? p.error.code : 0}`).join(" ; ") + " END";
  document.body.prepend(out);
});
</script>)js";
  const fs::path profile = dir.parent_path() / (dir.filename().string() + "-media-chromium");
  const double video_seconds = platform::MediaBody(o.video_bytes, 0, false).seconds();
  const double voice_seconds = platform::MediaBody(o.voice_bytes, 0, true).seconds();
  for (const fs::path& page : pages) {
    std::string probe = read_file(page);
    probe.insert(probe.rfind("</body>"), script);
    const fs::path probe_page = dir / "probe.html";
    write_file(probe_page, probe);
    RunOptions co;
    co.timeout = 120s;
    // No network at all: no name resolves, and every request, the local
    // platform's address included, goes to a proxy that does not exist.
    RunResult view = run_program(
        chromium,
        headless_chromium_args(profile, {"--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                                         "--virtual-time-budget=10000", "--dump-dom", file_url(probe_page)}),
        co);
    EXPECT_EQ(view.exit_code, 0) << view.err.substr(0, 3000);
    const auto at = view.out.find("MEDIA ");
    ASSERT_NE(at, std::string::npos) << page << "\n" << view.out.substr(0, 3000);
    const std::string report = view.out.substr(at + 6, view.out.find(" END", at) - at - 6);
    std::istringstream players(report);
    int videos = 0, voices = 0;
    for (std::string kind, ready, duration, error; players >> kind >> ready >> duration >> error;) {
      std::string semicolon;
      players >> semicolon;
      SCOPED_TRACE(page.filename().string() + ": " + report);
      EXPECT_EQ(error, "error=0");
      ASSERT_EQ(ready.rfind("ready=", 0), 0u);
      EXPECT_GE(std::stoi(ready.substr(6)), 1);
      ASSERT_EQ(duration.rfind("duration=", 0), 0u);
      const double seconds = std::strtod(duration.substr(9).c_str(), nullptr);
      // The whole length: the player read the file's index (or every
      // frame's header) to its end.
      EXPECT_NEAR(seconds, kind == "video" ? video_seconds : voice_seconds, 0.1);
      (kind == "video" ? videos : voices)++;
    }
    EXPECT_EQ(videos, 1) << report;
    EXPECT_EQ(voices, page == pages[0] || page == pages[2] ? 1 : 0) << report;
    fs::remove(probe_page);
  }
  std::error_code ec;
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace e2e
