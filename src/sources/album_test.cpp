#include "sources/album.hpp"

#include <gtest/gtest.h>

namespace {

// An album page body with the given article_list text and continue_flag text.
std::string album_body(const std::string& list, const std::string& flag = R"("1")",
                       const std::string& base_info = R"({"title":"读书合集","article_count":"45"})") {
  return R"({"base_resp":{"ret":0,"errmsg":"ok"},"getalbum_resp":{"base_info":)" + base_info +
         R"(,"continue_flag":)" + flag + R"(,"article_list":)" + list + "}}";
}

constexpr const char* kItemStrings =
    R"({"title":"春雨","url":"http://mp.weixin.qq.com/s?__biz=B&amp;mid=22&amp;idx=1&amp;sn=S#rd",)"
    R"("msgid":"2247506207","itemidx":"1","create_time":"1600000000","cover_img_1_1":"http://x/c.jpg"})";
constexpr const char* kItemNumbers =
    R"({"title":"夏夜","url":"https://mp.weixin.qq.com/s?__biz=B&mid=23&idx=2&sn=T",)"
    R"("msgid":2247506208,"itemidx":2,"create_time":1600086400})";

TEST(DecodeAlbumPage, EveryQuirkOfTheAnswerGivesTheSameArticles) {
  const struct {
    const char* quirk;
    std::string body;
    bool ok;
    bool more;
    std::vector<std::string> msgids;
  } cases[] = {
      {"array, numbers as strings", album_body(std::string("[") + kItemStrings + "," + kItemNumbers + "]"), true, true,
       {"2247506207", "2247506208"}},
      {"one article as an object", album_body(kItemStrings, R"("0")"), true, false, {"2247506207"}},
      {"continue_flag as a number", album_body(std::string("[") + kItemNumbers + "]", "1"), true, true,
       {"2247506208"}},
      {"continue_flag absent ends the album",
       R"({"base_resp":{"ret":0},"getalbum_resp":{"article_list":[)" + std::string(kItemNumbers) + "]}}", true, false,
       {"2247506208"}},
      {"empty page", album_body("[]", R"("0")"), true, false, {}},
      {"empty page without a list", R"({"base_resp":{"ret":"0"},"getalbum_resp":{"continue_flag":"0"}})", true,
       false, {}},
      {"null list", album_body("null", R"("0")"), true, false, {}},
      {"ret as a string", R"({"base_resp":{"ret":"0"},"getalbum_resp":{"continue_flag":"1","article_list":)" +
                              std::string(kItemStrings) + "}}",
       true, true, {"2247506207"}},
      {"error code", R"({"base_resp":{"ret":-6,"errmsg":"freq control"}})", false, false, {}},
      {"error code as a string", R"({"base_resp":{"ret":"200013","errmsg":"freq control"}})", false, false, {}},
      {"error at the top level", R"({"ret":-2,"errmsg":"invalid args"})", false, false, {}},
      {"not JSON", "<html>验证</html>", false, false, {}},
      {"JSON without the album", R"({"base_resp":{"ret":0}})", false, false, {}},
      {"an array", "[1,2]", false, false, {}},
      {"members read past: deep, long, of every type, and structures where text is wanted",
       R"({"x":[[[[{"article_list":[1]}]]]],"base_resp":{"ret":0,"more":{"ret":5}},"getalbum_resp":{"extra":)" +
           std::string(5000, '[') + std::string(5000, ']') +
           R"(,"base_info":{"title":["合集"]},"continue_flag":"1","article_list":[{"title":{"t":1},"url":"https://h/s?a=1",)"
           R"("msgid":"11","tags":[{"msgid":"99"}],"itemidx":[1]}, [)" + kItemNumbers + "], " + kItemNumbers + "]}}",
       true, true, {"11", "2247506208"}},
      {"cut off inside the list", album_body(std::string("[") + kItemStrings + ",{"), false, false, {}},
      {"text after the answer", album_body("[]") + "x", false, false, {}},
  };
  for (const auto& c : cases) {
    const AlbumPage page = Decode_album_page(c.body);
    EXPECT_EQ(page.ok, c.ok) << c.quirk;
    EXPECT_EQ(page.ok, page.problem.empty()) << c.quirk;
    EXPECT_EQ(page.more, c.more) << c.quirk;
    std::vector<std::string> msgids;
    for (const auto& item : page.items) msgids.push_back(item.msgid);
    EXPECT_EQ(msgids, c.msgids) << c.quirk;
  }
}

TEST(DecodeAlbumPage, ArticlesReadAsTheDownloadsNeedThem) {
  const AlbumPage page = Decode_album_page(album_body(std::string("[") + kItemStrings + "," + kItemNumbers + "]"));
  ASSERT_EQ(page.items.size(), 2u);
  EXPECT_EQ(page.title, "读书合集");
  EXPECT_EQ(page.article_count, 45);
  // Escaped separators undone, every address https.
  EXPECT_EQ(page.items[0].url, "https://mp.weixin.qq.com/s?__biz=B&mid=22&idx=1&sn=S#rd");
  EXPECT_EQ(page.items[0].title, "春雨");
  EXPECT_EQ(page.items[0].itemidx, "1");
  EXPECT_EQ(page.items[0].create_time, 1600000000);
  EXPECT_EQ(page.items[1].itemidx, "2");
  EXPECT_EQ(page.items[1].create_time, 1600086400);
}

TEST(DecodeAlbumPage, ErrorCodesAndBrokenEntriesAreNamed) {
  const AlbumPage refused = Decode_album_page(R"({"base_resp":{"ret":"200013","errmsg":"freq control"}})");
  EXPECT_EQ(refused.ret, 200013);
  EXPECT_NE(refused.problem.find("200013"), std::string::npos) << refused.problem;
  EXPECT_NE(refused.problem.find("freq control"), std::string::npos) << refused.problem;

  const AlbumPage mixed = Decode_album_page(album_body(
      std::string("[7,{\"title\":\"无地址\"},{\"title\":\"坏数字\",\"url\":\"http://h/s?a=1\",\"msgid\":\"x1\","
                  "\"itemidx\":-3,\"create_time\":\"昨天\"},") +
      kItemNumbers + "]"));
  ASSERT_TRUE(mixed.ok);
  ASSERT_EQ(mixed.items.size(), 2u);
  EXPECT_EQ(mixed.items[0].msgid, "");  // kept: its address says which article it is
  EXPECT_EQ(mixed.items[0].itemidx, "");
  EXPECT_EQ(mixed.items[0].create_time, 0);
  ASSERT_EQ(mixed.dropped.size(), 2u);
  EXPECT_NE(mixed.dropped[1].find("无地址"), std::string::npos) << mixed.dropped[1];
}

TEST(AlbumOfLink, TheSharedFormsAndNothingElse) {
  const struct {
    const char* url;
    std::optional<AlbumLink> want;
  } cases[] = {
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=MzA5NzQ1Mzk3NQ==&action=getalbum&album_id=1234567890",
       AlbumLink{"MzA5NzQ1Mzk3NQ==", "1234567890"}},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?action=getalbum&album_id=42&__biz=B&scene=173&nolastread=1"
       "#wechat_redirect",
       AlbumLink{"B", "42"}},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=B&amp;action=getalbum&amp;album_id=7", AlbumLink{"B", "7"}},
      // One account however the link spells it.
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=MzA5NzQ1Mzk3NQ%3D%3D&action=getalbum&album_id=7",
       AlbumLink{"MzA5NzQ1Mzk3NQ==", "7"}},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__BIZ=MzA5NzQ1Mzk3NQ==&Action=getalbum&ALBUM_ID=7",
       AlbumLink{"MzA5NzQ1Mzk3NQ==", "7"}},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=B&action=getalbum", std::nullopt},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=B&action=getalbum&album_id=12a", std::nullopt},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=B&action=home&album_id=12", std::nullopt},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?action=getalbum&album_id=12", std::nullopt},
      {"https://mp.weixin.qq.com/s?__biz=B&mid=1&idx=1&sn=S", std::nullopt},
      {"https://mp.weixin.qq.com/mp/profile_ext?action=home&__biz=B", std::nullopt},
      {"https://h/x#/mp/appmsgalbum?action=getalbum&__biz=B&album_id=1", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Album_of_link(c.url);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (!got) continue;
    EXPECT_EQ(got->biz, c.want->biz) << c.url;
    EXPECT_EQ(got->album_id, c.want->album_id) << c.url;
  }
}

TEST(AlbumPageAddress, FirstPageThenAfterTheLastArticleReceived) {
  const AlbumLink album{"B==", "77"};
  const std::string link = "http://mp.weixin.qq.com/mp/appmsgalbum?__biz=B==&action=getalbum&album_id=77#wechat_redirect";
  EXPECT_EQ(Album_page_address(link, album, 20),
            "https://mp.weixin.qq.com/mp/appmsgalbum?action=getalbum&__biz=B==&album_id=77&count=20&f=json");
  AlbumItem last;
  last.msgid = "2247506207";
  last.itemidx = "3";
  // A value that a server would read otherwise is written escaped.
  EXPECT_EQ(Album_page_address(link, AlbumLink{"B+/=", "77"}, 20),
            "https://mp.weixin.qq.com/mp/appmsgalbum?action=getalbum&__biz=B%2B%2F=&album_id=77&count=20&f=json");
  EXPECT_EQ(Album_page_address("https://127.0.0.1:8443/mp/appmsgalbum?x", album, 20, &last),
            "https://127.0.0.1:8443/mp/appmsgalbum?action=getalbum&__biz=B==&album_id=77&count=20"
            "&begin_msgid=2247506207&begin_itemidx=3&f=json");
}

}  // namespace

namespace {

// An album page listing the articles of messages `mids` (msgid = mid, one
// day apart from `first_time` down or up), with the continue flag.
AlbumPage walk_page(std::vector<int> mids, bool more, std::int64_t first_time = 1600000000, int step = -86400) {
  AlbumPage page;
  page.ok = true;
  page.more = more;
  page.article_count = 10;
  std::int64_t t = first_time;
  for (int mid : mids) {
    AlbumItem item;
    item.url = "https://mp.weixin.qq.com/s?__biz=B&mid=" + std::to_string(mid) + "&idx=1&sn=S";
    item.title = "文章" + std::to_string(mid);
    item.msgid = mid < 0 ? "" : std::to_string(mid);
    item.itemidx = "1";
    item.create_time = t;
    t += step;
    page.items.push_back(item);
  }
  return page;
}

std::string key_of_mid(int mid) {
  return Article_key("https://mp.weixin.qq.com/s?__biz=B&mid=" + std::to_string(mid) + "&idx=1&sn=S");
}

Album album_before(bool complete, std::string resume_msgid, int top_mid) {
  Album a;
  a.Id = "A";
  a.Account = "B";
  a.Newest_first = 1;
  a.Complete = complete;
  a.Resume_msgid = std::move(resume_msgid);
  a.Resume_itemidx = a.Resume_msgid.empty() ? "" : "1";
  a.Resume_position = a.Resume_msgid.empty() ? 0 : 4;
  a.Top_key = key_of_mid(top_mid);
  return a;
}

}  // namespace

TEST(NextAlbumStep, WhatTheWalkDoesAfterOnePage) {
  const struct {
    const char* what;
    std::optional<Album> before;
    bool update;
    std::vector<AlbumPage> pages;  // the last one is judged
    Album_step want;
    std::size_t want_walked;
    Walk_phase want_phase;
    int want_segment;
    std::string want_cursor;
    int want_newest_first;
  } cases[] = {
      {"a first page, newest first", std::nullopt, false, {walk_page({9, 8}, true)}, Album_step::Go_on, 2,
       Walk_phase::Plain, 0, "8", 1},
      {"a page that repeats the last article only", std::nullopt, false,
       {walk_page({9, 8}, true), walk_page({8}, true)}, Album_step::Not_advancing, 2, Walk_phase::Plain, 0, "8", 1},
      {"a last article without msgid", std::nullopt, false, {walk_page({9, -1}, true)}, Album_step::No_msgid, 2,
       Walk_phase::Plain, 0, "", 1},
      {"the end of the album", std::nullopt, false, {walk_page({1, 2}, false, 1600000000, 86400)}, Album_step::Go_on,
       2, Walk_phase::Plain, 0, "2", 0},
      {"meets the first article of a complete walk", album_before(true, "", 8), true, {walk_page({9, 8}, true)},
       Album_step::Known_end, 2, Walk_phase::Top, 0, "8", 1},
      {"meets it below an unfinished walk: on where it stopped", album_before(false, "5", 8), true,
       {walk_page({9, 8}, true)}, Album_step::Go_on, 2, Walk_phase::Resumed, 1, "5", 1},
      {"meets it, no resume point: walks on plainly", album_before(false, "", 8), true, {walk_page({9, 8}, true)},
       Album_step::Go_on, 2, Walk_phase::Plain, 0, "8", 1},
      {"without -u it walks from the start", album_before(true, "", 8), false, {walk_page({9, 8}, true)},
       Album_step::Go_on, 2, Walk_phase::Plain, 0, "8", 1},
      {"a refusal", std::nullopt, false, {AlbumPage{}}, Album_step::Refused, 0, Walk_phase::Plain, 0, "", -1},
  };
  for (const auto& c : cases) {
    Album_walk walk = Start_album_walk(c.before, c.update);
    Album_step step = Album_step::Go_on;
    for (const auto& page : c.pages) step = Next_album_step(walk, page);
    EXPECT_EQ(step, c.want) << c.what;
    EXPECT_EQ(walk.walked.size(), c.want_walked) << c.what;
    EXPECT_EQ(walk.phase, c.want_phase) << c.what;
    EXPECT_EQ(walk.segment, c.want_segment) << c.what;
    EXPECT_EQ(walk.cursor ? walk.cursor->msgid : "", c.want_cursor) << c.what;
    EXPECT_EQ(walk.newest_first, c.want_newest_first) << c.what;
  }
  // Oldest first under -u: on after the article the last walk stopped at.
  Album oldest_first = album_before(false, "5", 1);
  oldest_first.Newest_first = 0;
  const Album_walk resumed = Start_album_walk(oldest_first, true);
  EXPECT_EQ(resumed.phase, Walk_phase::Resumed);
  EXPECT_EQ(resumed.segment, 1);
  ASSERT_TRUE(resumed.cursor);
  EXPECT_EQ(resumed.cursor->msgid, "5");
}

TEST(AlbumToRecord, WhereTheNextWalkGoesOn) {
  const auto walked = [](std::optional<Album> before, bool update, std::vector<AlbumPage> pages) {
    Album_walk walk = Start_album_walk(before, update);
    for (const auto& page : pages) Next_album_step(walk, page);
    return walk;
  };
  const struct {
    const char* what;
    Album_walk walk;
    bool interrupted, met_known_end;
    bool want_complete;
    std::string want_resume, want_top;
    std::int64_t want_first_position;
  } cases[] = {
      {"oldest first to the end: on after its last article",
       walked(std::nullopt, false, {walk_page({1, 2}, false, 1600000000, 86400)}), false, false, true, "2",
       key_of_mid(1), 1},
      {"newest first to the end: from the start next time", walked(std::nullopt, false, {walk_page({9, 8}, false)}),
       false, false, true, "", key_of_mid(9), 10},
      {"cut short on a first walk: on after the last article", walked(std::nullopt, false, {walk_page({9, 8}, true)}),
       true, false, false, "8", key_of_mid(9), 10},
      {"cut above the last walk's first article: its state stays",
       walked(album_before(false, "5", 3), true, {walk_page({9, 8}, true)}), true, false, false, "5", key_of_mid(3),
       10},
      {"a known end met", walked(album_before(true, "", 8), true, {walk_page({9, 8}, true)}), false, true, true, "",
       key_of_mid(9), 10},
  };
  for (const auto& c : cases) {
    Album after = c.walk.before ? *c.walk.before : Album{};
    const auto members = Album_to_record(c.walk, c.interrupted, c.met_known_end, after);
    ASSERT_EQ(members.size(), c.walk.walked.size()) << c.what;
    EXPECT_EQ(after.Complete, c.want_complete) << c.what;
    EXPECT_EQ(after.Resume_msgid, c.want_resume) << c.what;
    EXPECT_EQ(after.Top_key, c.want_top) << c.what;
    EXPECT_EQ(members.front().Position, c.want_first_position) << c.what;
  }
}
