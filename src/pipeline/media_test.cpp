#include "pipeline/media.hpp"

#include <gtest/gtest.h>

#include "page/page_rewrite.hpp"

namespace {

// What a test expects of one medium: its kind, id, address to fetch,
// chosen quality and the placeholder's text in the page.
struct Want {
  Medium_kind kind;
  std::string id, url, quality, placeholder;
};

std::vector<Want> found_in(const std::string& page) {
  std::vector<Want> out;
  for (const Page_medium& m : Find_media(page)) {
    EXPECT_LE(m.at + m.len, page.size());
    out.push_back({m.kind, m.id, m.url, m.quality, page.substr(m.at, m.len)});
  }
  return out;
}

bool operator==(const Want& a, const Want& b) {
  return a.kind == b.kind && a.id == b.id && a.url == b.url && a.quality == b.quality &&
         a.placeholder == b.placeholder;
}
void PrintTo(const Want& w, std::ostream* os) {
  *os << (w.kind == Medium_kind::Video ? "video " : "voice ") << w.id << " " << w.url << " " << w.quality << " ["
      << w.placeholder << "]";
}

constexpr Medium_kind V = Medium_kind::Video;
constexpr Medium_kind A = Medium_kind::Voice;

const std::string kIframe =
    R"(<iframe class="video_iframe rich_pages" data-vidtype="2" data-mpvid="wxv_1001" data-cover="http%3A%2F%2Fmmbiz.qpic.cn%2Fc.jpg" )"
    R"(data-src="https://mp.weixin.qq.com/mp/readtemplate?t=pages/video_player_tmpl&amp;action=mpvideo&amp;auto=0&amp;vid=wxv_1001"></iframe>)";
const std::string kSpan = R"(<span class="video_placeholder" data-mpvid="wxv_2002"><span>视频</span></span>)";

// A script group of two qualities, the better one second; `url_quote`
// wraps each address as the page does.
std::string group(const std::string& id, const std::string& path, const std::string& amp) {
  return "{ video_id: '" + id + "', mp_video_trans_info: [\n"
         "  { video_quality_level: '1' * 1, video_quality_wording: \"流畅\", url: ('http://mpvideo.qpic.cn/" + path +
         ".f10003.mp4?dis_k=aa" + amp + "dis_t=1700000000'), filesize: '100' * 1 },\n"
         "  { video_quality_level: '3' * 1, video_quality_wording: \"超清\", url: ('http://mpvideo.qpic.cn/" + path +
         ".f10002.mp4?dis_k=bb" + amp + "dis_t=1700000000" + amp + "play_scene=10120'), filesize: '900' * 1 },\n"
         "] }";
}

std::string best(const std::string& path) {
  return "http://mpvideo.qpic.cn/" + path + ".f10002.mp4?dis_k=bb&dis_t=1700000000&play_scene=10120";
}

std::string page(const std::string& content, const std::string& script) {
  return "<html><head><script>var x = 1;</script></head><body><div class=\"rich_media_content\" id=\"js_content\">" +
         content + "</div><script>var videoPageInfos = [" + script + "];</script></body></html>";
}

TEST(FindMedia, EveryFormOfPlaceholderAndList) {
  const std::string voice =
      R"(<mpvoice frameborder="0" class="res_iframe js_editor_audio" name="早安 &amp; 晚安" play_length="62000" )"
      R"(voice_encode_fileid="MzA5NzQ1_100000001"></mpvoice>)";
  const std::string audio =
      R"(<mp-common-mpaudio class="js_editor_audio" name="第二段" play_length="5000" voice_encode_fileid="MzA5NzQ1_2+/="></mp-common-mpaudio>)";
  const struct {
    const char* what;
    std::string page;
    std::vector<Want> want;
  } cases[] = {
      {"older iframe, its group named by id, \\x26amp; in the address",
       page(kIframe, group("wxv_1001", "v1", "\\x26amp;")), {{V, "wxv_1001", best("v1"), "超清", kIframe}}},
      {"newer placeholder, &amp; in the address", page(kSpan, group("wxv_2002", "v2", "&amp;")),
       {{V, "wxv_2002", best("v2"), "超清", kSpan}}},
      {"a group without an id, plain & in the address", page(kSpan, group("", "v3", "&")), {{V, "wxv_2002", best("v3"), "超清", kSpan}}},
      {"groups without ids go to the videos in order",
       page(kIframe + "<p>中间</p>" + kSpan, group("", "first", "\\x26") + "," + group("", "second", "\\u0026")),
       {{V, "wxv_1001", best("first"), "超清", kIframe}, {V, "wxv_2002", best("second"), "超清", kSpan}}},
      {"groups naming their videos, in the other order",
       page(kIframe + kSpan, group("wxv_2002", "b", "&") + "," + group("wxv_1001", "a", "&")),
       {{V, "wxv_1001", best("a"), "超清", kIframe}, {V, "wxv_2002", best("b"), "超清", kSpan}}},
      {"a video post: its list, no placeholder, first in the content",
       "<div id=\"js_content\"><p>正文</p></div><script>window.__mpVideoTransInfo = [\n"
       "{ url: 'https:\\/\\/mpvideo.qpic.cn\\/post.f10004.mp4?dis_k=x\\x26amp;dis_t=1', video_quality_wording: '\\u9ad8\\u6e05', width: 1280, height: 720 },\n"
       "{ url: 'https://mpvideo.qpic.cn/post.f10003.mp4?dis_k=y', video_quality_wording: '流畅', width: 640, height: 360 }\n"
       "];\nvar vid = 'wxv_3003';</script>",
       {{V, "wxv_3003", "https://mpvideo.qpic.cn/post.f10004.mp4?dis_k=x&dis_t=1", "高清", ""}}},
      {"a video post's list fills its placeholder",
       "<div id=\"js_content\">" + kSpan + "</div><script>window.__mpVideoTransInfo=[{url:\"https://mpvideo.qpic.cn/p.mp4?a=1\"}];</script>",
       {{V, "wxv_2002", "https://mpvideo.qpic.cn/p.mp4?a=1", "", kSpan}}},
      {"a placeholder whose page lists no file", page(kSpan, ""), {{V, "wxv_2002", "", "", kSpan}}},
      {"a video post's file named by its path when the page names no id",
       "<div id=\"js_content\"></div><script>window.__mpVideoTransInfo = [{url: 'https://mpvideo.qpic.cn/dir/p.mp4/?x=1'}];</script>",
       {{V, "p.mp4", "https://mpvideo.qpic.cn/dir/p.mp4/?x=1", "", ""}}},
      {"both voice elements",
       page("<p>" + voice + "</p><section>" + audio + "</section>", ""),
       {{A, "MzA5NzQ1_100000001", "https://res.wx.qq.com/voice/getvoice?mediaid=MzA5NzQ1_100000001", "", voice},
        {A, "MzA5NzQ1_2+/=", "https://res.wx.qq.com/voice/getvoice?mediaid=MzA5NzQ1_2%2B%2F%3D", "", audio}}},
      {"Tencent Video embeds and Channels cards are not ours",
       page(R"(<iframe class="video_iframe" data-src="https://v.qq.com/txp/iframe/player.html?vid=x0012abcd"></iframe>)"
            R"(<mp-common-videosnap class="js_uneditable" data-id="export/abc" data-nickname="n"></mp-common-videosnap>)"
            R"(<iframe src="https://mp.weixin.qq.com/mp/readtemplate?vid=v123"></iframe>)",
            ""),
       {}},
      {"not in comments, scripts or text areas",
       "<!-- " + kSpan + " --><script>var s = '" + kSpan + "';</script><textarea>" + kIframe + "</textarea>", {}},
      {"a placeholder cut off at the end of the page", "<span data-mpvid=\"wxv_9\">", {{V, "wxv_9", "", "", "<span data-mpvid=\"wxv_9\">"}}},
      {"unclosed placeholders, then ones of the same name that close",
       "<span data-mpvid=\"wxv_1\"><span data-mpvid=\"wxv_2\"><p>x</p>" + kSpan + "<span data-mpvid=\"wxv_3\">a<span>b</span></span>",
       {{V, "wxv_1", "", "", "<span data-mpvid=\"wxv_1\">"}, {V, "wxv_2", "", "", "<span data-mpvid=\"wxv_2\">"},
        {V, "wxv_2002", "", "", kSpan}, {V, "wxv_3", "", "", "<span data-mpvid=\"wxv_3\">a<span>b</span></span>"}}},
      {"a list cut off at the end of the page", page(kSpan, "") + "<script>mp_video_trans_info: [{ url: 'http://h/v.mp4", {{V, "wxv_2002", "", "", kSpan}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found_in(c.page), c.want) << c.what;
}

TEST(FindMedia, ThePageAfterItsRewritesReadsTheSame) {
  // The rewrites turn data-src into src and every "&amp;" into "&".
  for (const std::string amp : {"&amp;", "\\x26amp;"}) {
    const std::string raw = page(kIframe + kSpan, group("wxv_1001", "a", amp) + "," + group("", "b", amp));
    const std::string rewritten = Rewrite_page(raw, "https://mp.weixin.qq.com/s?x", "style.css", 0);
    const auto before = Find_media(raw), after = Find_media(rewritten);
    ASSERT_EQ(before.size(), 2u);
    ASSERT_EQ(after.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(after[k].id, before[k].id);
      EXPECT_EQ(after[k].url, before[k].url) << amp;
      EXPECT_EQ(after[k].poster, k == 0 ? "http://mmbiz.qpic.cn/c.jpg" : "") << "the iframe's cover, percent-decoded";
    }
  }
}

TEST(BestSource, TheBestWordingThenTheLargerPictureThenTheLargerFile) {
  auto source = [](const char* wording, std::int64_t height, std::int64_t size, std::int64_t level) {
    Video_source v;
    v.url = std::string("u-") + wording + std::to_string(height) + "-" + std::to_string(size);
    v.wording = wording;
    v.width = height * 16 / 9;
    v.height = height;
    v.filesize = size;
    v.level = level;
    return v;
  };
  const struct {
    std::vector<Video_source> sources;
    std::size_t best;
  } cases[] = {
      {{source("流畅", 360, 10, 1), source("超清", 720, 30, 3), source("高清", 480, 20, 2)}, 1},
      {{source("超清", 720, 30, 1), source("流畅", 1080, 90, 3)}, 0},  // the wording counts before the size
      {{source("", 360, 10, 0), source("", 720, 5, 0)}, 1},
      {{source("", 0, 10, 0), source("", 0, 50, 0)}, 1},
      {{source("", 0, 0, 2), source("", 0, 0, 1)}, 0},
      {{source("1080P 蓝光", 1080, 9, 0), source("超清", 1080, 90, 0)}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Best_source(c.sources).url, c.sources[c.best].url);
  // Sizes no picture has compare as the largest one, without overflow.
  Video_source wild = source("", 0, 1, 0), big = source("", 0, 2, 0);
  wild.width = 1280;
  wild.height = 799999999999999999;
  big.width = big.height = 1 << 20;
  EXPECT_EQ(Best_source({wild, big}).url, big.url);
}

TEST(MediumKey, OneNamePerFileWhateverItsSignature) {
  const std::string a1 = Medium_key("http://mpvideo.qpic.cn/abc.f10002.mp4?dis_k=1&dis_t=2");
  EXPECT_EQ(a1.size(), 32u);
  EXPECT_EQ(a1, Medium_key("https://MPVIDEO.qpic.cn/abc.f10002.mp4?dis_k=9&dis_t=8&auth_key=z"));
  EXPECT_NE(a1, Medium_key("http://mpvideo.qpic.cn/abc.f10003.mp4?dis_k=1&dis_t=2"));
  EXPECT_NE(Medium_key(Voice_address("one")), Medium_key(Voice_address("two")));
  EXPECT_EQ(Medium_key(Voice_address("one")), Medium_key(Voice_address("one")));
  EXPECT_EQ(Media_folder("out/pre-"), "out/media/");
  EXPECT_EQ(Media_folder(""), "media/");
}

TEST(MediumStart, OnlyTheContainersWeStoreAreSound) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string start;
    bool video, voice;
  } cases[] = {
      {"MP4, ftyp first", "\x00\x00\x00\x20" "ftypisom\x00\x00\x02\x00"s, true, false},
      {"QuickTime, moov first", "\x00\x00\x10\x00" "moov\x00\x00\x00\x6c" "mvhd"s, true, false},
      {"mdat with a 64-bit size", "\x00\x00\x00\x01" "mdat\x00\x00\x00\x00\x00\x10\x00\x00"s, true, false},
      {"a box too small for its header", "\x00\x00\x00\x04" "ftypisom"s, false, false},
      {"an unknown first box", "\x00\x00\x00\x20" "abcdisom"s, false, false},
      {"ID3v2.4", "ID3\x04\x00\x00\x00\x00\x01\x7f" "abcdef"s, false, true},
      {"ID3 with a size byte above 7 bits", "ID3\x04\x00\x00\x00\x00\x01\x80"s, false, false},
      {"MPEG-1 Layer III frame", "\xff\xfb\x90\x64\x00\x00"s, false, true},
      {"MPEG-2 Layer III frame", "\xff\xf3\x48\xc4"s, false, true},
      {"a reserved bit rate", "\xff\xfb\xf0\x64"s, false, false},
      {"a reserved sampling rate", "\xff\xfb\x9c\x64"s, false, false},
      {"ADTS AAC", "\xff\xf1\x50\x80\x02\x1f\xfc"s, false, true},
      {"JPEG", "\xff\xd8\xff\xe0\x00\x10JFIF\x00"s, false, false},
      {"PNG", "\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR"s, false, false},
      {"an error page", "<html><body>链接已过期</body></html>", false, false},
      {"JSON", R"({"base_resp":{"ret":-1}})", false, false},
      {"text that happens to hold ftyp later", "    ftyp but text", false, false},
      {"empty", "", false, false},
      {"cut inside the first box's header", "\x00\x00\x00\x20" "fty"s, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Medium_start_is_sound(c.start, Medium_kind::Video), c.video) << c.what;
    EXPECT_EQ(Medium_start_is_sound(c.start, Medium_kind::Voice), c.voice) << c.what;
  }
}

TEST(MediumType, DocumentsAreRefusedAndTheRestIsLeftToTheBytes) {
  for (const char* refused : {"text/html", "TEXT/HTML; charset=utf-8", "text/plain", "application/json",
                              "application/problem+json", "application/xml", "image/jpeg", "application/javascript"})
    EXPECT_NE(Medium_type_problem(refused), "") << refused;
  for (const char* left : {"", "video/mp4", "audio/mpeg", "audio/mp3", "application/octet-stream",
                           "binary/octet-stream", "video/MP4; codecs=avc1"})
    EXPECT_EQ(Medium_type_problem(left), "") << left;
}

TEST(RepointMedia, PlayersInPlaceOfTheStoredAndTheRestAsItWas) {
  const std::string voice = R"(<mpvoice name="早安 &quot;你好&quot;" play_length="62000" voice_encode_fileid="f1"></mpvoice>)";
  const std::string content = "<p>a</p>" + kIframe + "<p>b</p>" + kSpan + voice + "<p>c</p>";
  const std::string p = page(content, group("", "x", "&"));
  const auto media = Find_media(p);
  ASSERT_EQ(media.size(), 3u);
  const std::string out = Repoint_media(p, media, {{0, {"media/v.mp4", "images/c.jpg"}}, {2, {"media/a.mp3", ""}}});
  EXPECT_EQ(out.find(kIframe), std::string::npos);
  EXPECT_NE(out.find("<p>a</p><video controls preload=\"metadata\" src=\"media/v.mp4\" poster=\"images/c.jpg\" "
                     "data-mpvid=\"wxv_1001\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("<p>b</p>" + kSpan + "<span class=\"brenvale_voice\""), std::string::npos) << "not stored: kept";
  EXPECT_NE(out.find("<audio controls preload=\"metadata\" src=\"media/a.mp3\""), std::string::npos);
  EXPECT_NE(out.find(">语音：早安 &quot;你好&quot;（1:02）</span></span><p>c</p>"), std::string::npos) << out;
  EXPECT_EQ(Repoint_media(p, media, {}), p);
  // A medium that could not be stored keeps its placeholder, marked.
  const std::string marked = Repoint_media(p, media, {{1, {"", "", true}}});
  EXPECT_NE(marked.find("<p>b</p>" + std::string(kMediaMissingMark) + kSpan + voice), std::string::npos) << marked;
}

TEST(RepointMedia, AVideoPostsVideoOpensTheContent) {
  const std::string p = "<div id=\"js_content\" style=\"x\"><p>正文</p></div><script>window.__mpVideoTransInfo = "
                        "[{url: 'https://mpvideo.qpic.cn/post.mp4?k=1'}];</script>";
  const auto media = Find_media(p);
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0].id, "post.mp4");  // no wxv_ id anywhere: the file's name
  const std::string out = Repoint_media(p, media, {{0, {"media/p.mp4", ""}}});
  EXPECT_EQ(out.rfind("<div id=\"js_content\" style=\"x\"><video controls preload=\"metadata\" src=\"media/p.mp4\"", 0), 0u)
      << out;
}

}  // namespace

#include "convert/markdown.hpp"

namespace {

TEST(MediaMarkdown, EachStoredMediumIsALinkToItsFile) {
  const std::string voice = R"(<mpvoice name="早安" play_length="62000" voice_encode_fileid="f1"></mpvoice>)";
  const std::string p = page("<p>前</p>" + kSpan + "<p>" + voice + "</p>", group("", "x", "&"));
  const auto media = Find_media(p);
  ASSERT_EQ(media.size(), 2u);
  const std::string played = Repoint_media(p, media, {{0, {"media/v.mp4", ""}}, {1, {"media/a.mp3", ""}}});
  EXPECT_EQ(Page_markdown(played, {}), "前\n\n[视频](media/v.mp4)\n\n[语音](media/a.mp3) 语音：早安（1:02）\n");
}

}  // namespace
