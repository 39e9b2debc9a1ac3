#include "sources/history.hpp"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/url.hpp"

namespace {

using json = nlohmann::json;

TEST(CaptureCookie, PlainTextRemovalsThenFirstEquals) {
  const struct {
    std::vector<std::string> values;
    CookieMap want;
  } cases[] = {
      {{"a=1; Path=/; HttpOnly"}, {{"a", "1"}}},
      {{"a=1; HttpOnly; Path=/"}, {{"a", "1"}}},
      {{"sid=abc; Path=/; Secure; HttpOnly"}, {{"sid", "abc; Secure"}}},
      {{"a=x=y; Path=/"}, {{"a", "x=y"}}},
      {{"a=1; Path=/mp"}, {{"a", "1mp"}}},
      {{"a=1; httponly"}, {{"a", "1; httponly"}}},
      {{"a=1", "a=2"}, {{"a", "2"}}},
      {{"=v"}, {{"", "v"}}},
      {{"novalue; Path=/", "b=2"}, {{"b", "2"}}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    CookieMap got;
    for (const auto& v : c.values) Capture_cookie(got, v);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.values);
  }
  CookieMap m;
  EXPECT_FALSE(Capture_cookie(m, "flag; HttpOnly"));
}

TEST(CookieEcho, NamesInByteOrderValuesNeverShown) {
  EXPECT_EQ(Cookie_echo({}), "获取到Cookie：");
  const CookieMap m{{"wxuin", "SECRET1"}, {"Zed", "SECRET2"}, {"a", "SECRET3"}};
  const std::string line = Cookie_echo(m);
  EXPECT_EQ(line, "获取到Cookie：Zed:****** a:****** wxuin:******");
  EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

TEST(FindToken, LeftmostMatchGreedyWithinItsLine) {
  const struct {
    const char* page;
    const char* want;
  } cases[] = {
      {"x\nwindow.appmsg_token = \"abc\";\n", "abc"},
      {"window.appmsg_token = \"abc\"; var b = \"c\";\n", "abc\"; var b = \"c"},
      {"window.appmsg_token = \"one\";\nwindow.appmsg_token = \"two\";\n", "one"},
      {"window_appmsg_token = \"dot\";", "dot"},
      {"window.appmsg_token = \"a\nb\";", ""},
      {"no token here", ""},
      {"window.appmsg_token = \"\";", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Find_token(c.page), c.want) << c.page;
}

TEST(SaysOpenInClient, OnlyThePageThatAsksForTheClientInsteadOfTheHistory) {
  const struct {
    const char* page;
    bool asks;
  } cases[] = {
      {"<p class=\"weui-msg__desc\">请在微信客户端打开链接。</p>", true},
      // A history whose text happens to hold the words is still the history.
      {"window.appmsg_token = \"tok\";\n<p>请在微信客户端打开链接</p>", false},
      {"window.appmsg_token = \"tok\";\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Says_open_in_client(c.page), c.asks) << c.page;
}

TEST(ListAddress, FirstHomeReplacedFragmentDropped) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://mp.weixin.qq.com/mp/profile_ext?action=home&__biz=X&scene=124",
       "https://mp.weixin.qq.com/mp/profile_ext?action=getmsg&__biz=X&scene=124"
       "&f=json&count=10&is_ok=1&offset="},
      {"https://mp.weixin.qq.com/mp/profile_ext?action=home&__biz=X#wechat_redirect",
       "https://mp.weixin.qq.com/mp/profile_ext?action=getmsg&__biz=X"
       "&f=json&count=10&is_ok=1&offset="},
      {"https://h/home/mp/profile_ext?action=home&x=1",
       "https://h/getmsg/mp/profile_ext?action=home&x=1&f=json&count=10&is_ok=1&offset="},
  };
  for (const auto& c : cases) EXPECT_EQ(List_address(c.url), c.want) << c.url;
}

TEST(NormalizeAddress, AmpersandsAndSchemes) {
  EXPECT_EQ(Normalize_address("http://h/s?a=1&amp;b=2&amp;amp;c"), "https://h/s?a=1&b=2&amp;c");
  EXPECT_EQ(Normalize_address("https://h/s?u=http%3A"), "https://h/s?u=https%3A");
  EXPECT_EQ(Normalize_address("HTTP://h"), "HTTP://h");
}

// A list page whose inner document is the given messages.
std::string page_body(const json& messages, double next_offset = 10, double cont = 1) {
  json inner = {{"list", messages}};
  json outer = {{"ret", 0},
                {"errmsg", "ok"},
                {"msg_count", messages.size()},
                {"can_msg_continue", cont},
                {"general_msg_list", inner.dump()},
                {"next_offset", next_offset}};
  return outer.dump();
}

json item(const std::string& url, const std::string& title, json stat = 11) {
  return {{"content_url", url}, {"title", title}, {"copyright_stat", stat}};
}

json message(json first, json more = json::array(), json datetime = 1600000000) {
  first["multi_app_msg_item_list"] = std::move(more);
  return {{"comm_msg_info", {{"datetime", datetime}, {"type", 49}}},
          {"app_msg_ext_info", std::move(first)}};
}

std::vector<std::string> names(const ListPage& p) {
  std::vector<std::string> out;
  for (const auto& a : p.articles) out.push_back(a.Name);
  return out;
}

TEST(DecodeListPage, OffsetsAreTruncatedTowardZero) {
  MainConf conf;
  const struct {
    double next, cont;
    std::int64_t want_next, want_cont;
  } cases[] = {{20.7, 1, 20, 1}, {-0.5, 0.9, 0, 0}, {-3.9, 1.0, -3, 1}, {1e30, 2, INT64_MAX, 2}};
  for (const auto& c : cases) {
    ListPage p = Decode_list_page(page_body(json::array(), c.next, c.cont), conf);
    ASSERT_TRUE(p.is_list);
    EXPECT_EQ(p.next_offset, c.want_next) << c.next;
    EXPECT_EQ(p.can_msg_continue, c.want_cont) << c.cont;
  }
}

TEST(DecodeListPage, ArticlesAreNormalisedFilteredAndDated) {
  const json messages = json::array({
      message(item("http://h/s?__biz=B&amp;mid=1&amp;idx=1", "A/B: \"C\" <D>?"),
              json::array({item("https://h/s?m=2", "second", 0), item("http://h/s?m=3", "third")}),
              1600000000),
      // empty address: dropped, its further articles still examined
      message(item("", "gone"), json::array({item("http://h/s?m=5", "kept")}), 1),
      message(item("http://h/s?m=6", "float stat", 11.0)),
      message(item("abcd", "four bytes", "not even a number")),
  });
  MainConf on;
  ListPage p = Decode_list_page(page_body(messages), on);
  ASSERT_TRUE(p.is_list);
  EXPECT_TRUE(p.dropped.empty());
  EXPECT_EQ(names(p), (std::vector<std::string>{"A_B_ C D_", "third", "kept"}));
  EXPECT_EQ(p.articles[0].Url, "https://h/s?__biz=B&mid=1&idx=1");
  EXPECT_EQ(p.articles[0].Date, 1600000000000);
  EXPECT_EQ(p.articles[1].Date, 1600000000000);  // further article: its message's date
  EXPECT_EQ(p.articles[2].Date, 1000);
  EXPECT_TRUE(p.articles[0].Comment_id.empty());
  EXPECT_EQ(p.not_original, 2);  // "second" and "float stat"; an entry without address is none

  MainConf off;
  off.Original = false;
  const ListPage every = Decode_list_page(page_body(messages), off);
  EXPECT_EQ(names(every), (std::vector<std::string>{"A_B_ C D_", "second", "third", "kept", "float stat"}));
  EXPECT_EQ(every.not_original, 0);
}

TEST(DecodeListPage, DatetimeNotABase10IntegerGivesZero) {
  MainConf conf;
  const json cases[] = {json(1.5), json(1e3), json(9223372036854775807LL), json(18446744073709551615ULL),
                        json(-9223372036854775807LL)};
  for (const auto& dt : cases) {
    ListPage p = Decode_list_page(page_body(json::array({message(item("http://h/s", "t"), json::array(), dt)})), conf);
    ASSERT_EQ(p.articles.size(), 1u) << dt;
    EXPECT_EQ(p.articles[0].Date, 0) << dt;
  }
}

TEST(DecodeListPage, NotAListPageNamesWhatCameBack) {
  MainConf conf;
  const struct {
    std::string body;
    std::string in_problem;
    Refusal refusal = Refusal::None;
  } cases[] = {
      {R"({"ret":-3,"errmsg":"no session","cookie_count":1})", "ret=-3 errmsg=no session", Refusal::Expired},
      {R"({"ret":-6,"errmsg":"unknown error"})", "ret=-6", Refusal::Limited},
      {R"({"base_resp":{"ret":200013,"errmsg":"freq control"}})", "ret=200013", Refusal::Limited},
      {R"({"ret":-6.5,"errmsg":"x"})", "ret=-6.5"},
      {R"({"ret":1e300,"errmsg":"no session"})", "ret=1e+300", Refusal::Expired},
      {R"({"next_offset":1,"can_msg_continue":1})", "不是文章列表"},
      {R"({"next_offset":"1","can_msg_continue":1,"general_msg_list":"{}"})", "不是文章列表"},
      {"<html>502</html>", "不是JSON"},
      {"", "不是JSON"},
      {"[1,2]", "不是JSON"},
  };
  for (const auto& c : cases) {
    ListPage p = Decode_list_page(c.body, conf);
    EXPECT_FALSE(p.is_list) << c.body;
    EXPECT_NE(p.problem.find(c.in_problem), std::string::npos) << p.problem;
    EXPECT_EQ(p.refusal, c.refusal) << c.body;
  }
}

TEST(MissingSessionValues, WhatALinkCutAtAnAmpersandLacks) {
  const std::string full =
      "https://h/mp/profile_ext?action=home&__biz=B&scene=124&uin=U&key=K&devicetype=Windows&pass_ticket=P#wechat_redirect";
  const struct {
    std::string link;
    std::vector<std::string> missing;
  } cases[] = {
      {full, {}},
      {"https://h/mp/profile_ext?action=home", {"key", "uin", "pass_ticket"}},
      {full.substr(0, full.find("&devicetype")), {"pass_ticket"}},
      {"https://h/mp/profile_ext?action=home&__biz=B&uin=U&key=&pass_ticket=P", {"key"}},
      // Spelled as the platform reads it.
      {"https://h/mp/profile_ext?action=home&amp;KEY=K&amp;uin=U&amp;pass%5Fticket=P", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Missing_session_values(c.link), c.missing) << c.link;
  // The advice names what is missing and how to quote, never a value.
  const std::string advice = Cut_link_advice({"key", "pass_ticket"});
  EXPECT_NE(advice.find("缺少 key、pass_ticket"), std::string::npos) << advice;
  EXPECT_NE(advice.find("cmd 中写 Brenvale \"https://"), std::string::npos) << advice;
  EXPECT_NE(advice.find("PowerShell 中写 .\\Brenvale \"https://"), std::string::npos) << advice;
}

TEST(DecodeListPage, BrokenEntriesDropOnlyThemselves) {
  MainConf conf;
  conf.Original = false;
  const json messages = json::array({
      json("not an object"),
      json{{"comm_msg_info", {{"datetime", 1}}}},  // a text message: no article, nothing lost
      message(item("http://h/s?1", "ok1"), json::array({json(5), json{{"title", "no url"}},
                                                        item("http://h/s?2", "ok2")})),
      message(json{{"content_url", "http://h/s?3"}, {"title", "no stat"}}),
      message(json{{"content_url", 7}, {"title", "bad url"}, {"copyright_stat", 11}}),
  });
  ListPage p = Decode_list_page(page_body(messages), conf);
  ASSERT_TRUE(p.is_list);
  EXPECT_EQ(names(p), (std::vector<std::string>{"ok1", "ok2"}));
  EXPECT_EQ(p.dropped.size(), 5u);

  // Inner documents without a list of messages give no articles, and say so;
  // the walk goes on by the outer document.
  for (const char* inner : {"{}", "[]", "{\"list\":{}}", "null"}) {
    json outer = {{"next_offset", 5}, {"can_msg_continue", 0}, {"general_msg_list", inner}};
    ListPage q = Decode_list_page(outer.dump(), conf);
    EXPECT_TRUE(q.is_list) << inner;
    EXPECT_EQ(q.next_offset, 5) << inner;
    EXPECT_TRUE(q.articles.empty()) << inner;
    EXPECT_EQ(q.dropped.size(), 1u) << inner;
  }
  // Further articles that are not a list are lost, and say so; missing
  // ones are a message with one article.
  json single = message(item("http://h/s?1", "one"));
  single["app_msg_ext_info"].erase("multi_app_msg_item_list");
  json odd = message(item("http://h/s?2", "two"), json::object());
  ListPage q = Decode_list_page(page_body(json::array({single, odd})), conf);
  EXPECT_EQ(names(q), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(q.dropped.size(), 1u);
  json broken = {{"next_offset", 5}, {"can_msg_continue", 0}, {"general_msg_list", "{\"list\":["}};
  ListPage r = Decode_list_page(broken.dump(), conf);
  EXPECT_TRUE(r.is_list);
  EXPECT_EQ(r.dropped.size(), 1u);
}

}  // namespace


namespace {

// A list page that lists one article a message, `keys` from the top, with
// the platform's next offset and continue flag.
ListPage list_page(std::vector<std::string> keys, std::int64_t next, std::int64_t more) {
  ListPage page;
  page.is_list = true;
  page.next_offset = next;
  page.can_msg_continue = more;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    page.every.emplace_back(keys[i], std::int64_t(i));
    Article a;
    a.Url = "https://mp.weixin.qq.com/s?__biz=B&mid=" + keys[i];
    a.Key = keys[i];
    page.articles.push_back(a);
  }
  return page;
}

}  // namespace

TEST(NextHistoryStep, WhatTheWalkDoesAfterOnePage) {
  // The last walk met "top" as the list's first message and stopped at
  // offset 40, or reached the end (complete).
  const Walk unfinished{"B", "top", 0, 40, false};
  const Walk finished{"B", "top", 0, -1, true};
  const std::map<std::string, std::int64_t> record{{"top", 5000}, {"old", 4000}, {"k1", 3000}, {"k2", 2000}};
  const Recorded_date recorded = [&](const std::string& key) -> std::optional<std::int64_t> {
    const auto it = record.find(key);
    if (it == record.end()) return std::nullopt;
    return it->second;
  };
  const struct {
    const char* what;
    std::optional<Walk> before;
    bool skipping;
    Walk_phase phase;
    std::int64_t offset;
    ListPage page;
    History_step want;
    std::int64_t want_offset;
    Walk_phase want_phase;
    std::int64_t want_shift;
    std::string want_top;
  } cases[] = {
      {"a first walk goes on at the next offset", std::nullopt, false, Walk_phase::Plain, 0,
       list_page({"n1", "n2"}, 10, 1), History_step::Go_on, 10, Walk_phase::Plain, -1, "n1"},
      {"the last page", std::nullopt, false, Walk_phase::Plain, 10, list_page({"n1"}, 11, 0),
       History_step::Go_on, 11, Walk_phase::Plain, -1, "n1"},
      {"a next offset that does not move on", std::nullopt, false, Walk_phase::Plain, 10,
       list_page({"n1"}, 10, 1), History_step::Not_advancing, 10, Walk_phase::Plain, -1, "n1"},
      {"a refusal leaves the state", unfinished, true, Walk_phase::Top, 10, ListPage{}, History_step::Refused,
       10, Walk_phase::Top, -1, ""},
      {"a known page past the last top: on from its resume point, moved down", unfinished, true,
       Walk_phase::Top, 10, list_page({"top", "k1"}, 20, 1), History_step::Go_on, 50, Walk_phase::Resumed, 10,
       "top"},
      {"meets it above new articles: goes on from the top", unfinished, true, Walk_phase::Top, 0,
       list_page({"n1", "n2", "n3", "top", "k9"}, 10, 1), History_step::Go_on, 10, Walk_phase::Top, 3, "n1"},
      {"a known page below a complete walk", finished, true, Walk_phase::Top, 0,
       list_page({"top", "k1", "k2"}, 10, 1), History_step::Known_end, 10, Walk_phase::Top, 0, "top"},
      {"without -u nothing stops early", finished, false, Walk_phase::Top, 0,
       list_page({"top", "k1", "k2"}, 10, 1), History_step::Go_on, 10, Walk_phase::Top, 0, "top"},
      {"a resume point above the page walks on plainly", Walk{"B", "top", 0, 3, false}, true, Walk_phase::Top,
       0, list_page({"top", "k1"}, 10, 1), History_step::Go_on, 10, Walk_phase::Plain, 0, "top"},
      {"the top gone: an older recorded article stands in", unfinished, true, Walk_phase::Top, 0,
       list_page({"n1", "old", "k1"}, 10, 1), History_step::Go_on, 10, Walk_phase::Plain, 0, "n1"},
      {"resumed: a known page below a complete walk ends it", Walk{"B", "top", 0, 40, true}, true,
       Walk_phase::Resumed, 43, list_page({"k1", "k2"}, 53, 1), History_step::Known_end, 53,
       Walk_phase::Resumed, -1, ""},
  };
  for (const auto& c : cases) {
    History_walk walk;
    walk.before = c.before;
    walk.remembering = true;
    walk.skipping = c.skipping;
    walk.top_date = c.skipping && c.before ? 5000 : 0;
    walk.phase = c.phase;
    walk.offset = c.offset;
    EXPECT_EQ(Next_history_step(walk, c.page, recorded), c.want) << c.what;
    EXPECT_EQ(walk.offset, c.want_offset) << c.what;
    EXPECT_EQ(walk.phase, c.want_phase) << c.what;
    EXPECT_EQ(walk.shift, c.want_shift) << c.what;
    EXPECT_EQ(walk.new_top, c.want_top) << c.what;
  }
}

TEST(WalkToRecord, WhereTheNextWalkGoesOn) {
  const Walk before{"B", "top", 5, 40, true};
  const auto walk_of = [&](Walk_phase phase, std::int64_t offset, bool more, std::int64_t shift,
                           std::string new_top, std::optional<Walk> last) {
    History_walk w;
    w.remembering = true;
    w.before = last;
    w.phase = phase;
    w.offset = offset;
    w.more = more;
    w.shift = shift;
    w.new_top = std::move(new_top);
    w.new_top_message = 2;
    return w;
  };
  const struct {
    const char* what;
    History_walk walk;
    bool interrupted, met_known_end;
    std::optional<Walk> want;
  } cases[] = {
      {"the end reached", walk_of(Walk_phase::Plain, 90, false, -1, "n1", std::nullopt), false, false,
       Walk{"B", "n1", 2, -1, true}},
      {"a known end met", walk_of(Walk_phase::Top, 20, true, 0, "n1", before), false, true,
       Walk{"B", "n1", 2, -1, true}},
      {"a first walk cut short", walk_of(Walk_phase::Plain, 30, true, -1, "n1", std::nullopt), true, false,
       Walk{"B", "n1", 2, 30, false}},
      {"cut above the last top: the state stays", walk_of(Walk_phase::Top, 10, true, -1, "n1", before), true,
       false, std::nullopt},
      {"cut below it: the further resume point and completeness stay",
       walk_of(Walk_phase::Top, 20, true, 3, "n1", before), true, false, Walk{"B", "n1", 2, 43, true}},
      {"cut after walking on plainly: not complete", walk_of(Walk_phase::Plain, 60, true, 3, "n1", before), true,
       false, Walk{"B", "n1", 2, 60, false}},
      {"no article met: the last top stays", walk_of(Walk_phase::Resumed, 60, true, 3, "", before), true, false,
       Walk{"B", "top", 5, 60, true}},
      {"not remembering", History_walk{}, false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Walk_to_record(c.walk, "B", c.interrupted, c.met_known_end);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->Account, c.want->Account) << c.what;
    EXPECT_EQ(got->Top_key, c.want->Top_key) << c.what;
    EXPECT_EQ(got->Top_message, c.want->Top_message) << c.what;
    EXPECT_EQ(got->Resume_at, c.want->Resume_at) << c.what;
    EXPECT_EQ(got->Complete, c.want->Complete) << c.what;
  }
}
