#include "work/archive.hpp"
#include "work/article_page.hpp"
#include "work/file_names.hpp"

#include <set>

#include <gtest/gtest.h>

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
}

TEST(ArticleKey, AccountMessageAndPositionElseTheAddress) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://mp.weixin.qq.com/s?__biz=MzA5==&mid=2650&idx=2&sn=abc&chksm=1#rd", "MzA5==/2650/2"},
      {"https://h/s?sn=x&idx=1&mid=7&__biz=B", "B/7/1"},
      {"https://h/s?__biz=B&mid=7&sn=x", "https://h/s?__biz=B&mid=7&sn=x"},
      {"https://h/s/AbCdEf", "https://h/s/AbCdEf"},
      {"https://h/s?x__biz=B&mid=7&idx=1", "https://h/s?x__biz=B&mid=7&idx=1"},
      {"https://h/s?__biz=B&mid=7&idx=1#idx=9", "B/7/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Article_key(c.url), c.want) << c.url;
}

TEST(DateText, ChinaStandardTime) {
  const struct {
    std::int64_t ms;
    const char* suffix;
    const char* text;
  } cases[] = {
      {0, "", ""},
      {1600000000000, " (2020-09-13)", "2020-09-13 20:26"},
      {1699977599000, " (2023-11-14)", "2023-11-14 23:59"},  // 15:59:59 UTC
      {1699977600000, " (2023-11-15)", "2023-11-15 00:00"},
      {951753600000, " (2000-02-29)", "2000-02-29 00:00"},
      {-28800000, " (1970-01-01)", "1970-01-01 00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Date_suffix(c.ms), c.suffix) << c.ms;
    EXPECT_EQ(Date_time_text(c.ms), c.text) << c.ms;
  }
}

TEST(ChooseName, PlainThenDatedThenCounted) {
  const std::int64_t may1 = 1714521600000;  // 2024-05-01 08:00 China time
  const struct {
    const char* name;
    std::string prefix, title;
    std::int64_t date;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"free", "", "标题", may1, {}, "标题.html"},
      {"taken: dated", "", "标题", may1, {"标题.html"}, "标题 (2024-05-01).html"},
      {"dated taken: counter", "", "标题", may1, {"标题.html", "标题 (2024-05-01).html"},
       "标题 (2024-05-01) (2).html"},
      {"counters taken", "", "标题", may1,
       {"标题.html", "标题 (2024-05-01).html", "标题 (2024-05-01) (2).html"}, "标题 (2024-05-01) (3).html"},
      {"unknown date: counter", "", "标题", 0, {"标题.html"}, "标题 (2).html"},
      {"prefix", "pre_", "标题", may1, {"pre_标题.html"}, "pre_标题 (2024-05-01).html"},
      {"device name", "", "con", may1, {}, "_con.html"},
      {"device name taken", "", "con", may1, {"_con.html"}, "_con (2024-05-01).html"},
  };
  for (const auto& c : cases) {
    const std::string got =
        Choose_name(c.prefix, c.title, c.date, [&](const std::string& n) { return c.taken.count(n) > 0; });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ChooseName, LongTitlesLeaveRoomForTheSuffix) {
  const std::string title(300, 'x');
  const std::int64_t may1 = 1714521600000;
  std::set<std::string> taken;
  for (int i = 0; i < 4; ++i) {
    const std::string got = Choose_name("p-", title, may1, [&](const std::string& n) { return taken.count(n) > 0; });
    EXPECT_LE(got.size(), 255u) << got;
    EXPECT_EQ(got.substr(got.size() - 5), ".html");
    EXPECT_EQ(taken.count(got), 0u) << got;
    taken.insert(got);
  }
}

TEST(NameKey, NamesThatWindowsTakesForOneAreOne) {
  EXPECT_EQ(Name_key("Index.HTML"), Name_key("index.html"));
  EXPECT_EQ(Name_key("标题ABC.html"), "标题abc.html");
  EXPECT_NE(Name_key("a.html"), Name_key("b.html"));
  // Windows compares names by Unicode case, not only ASCII.
  EXPECT_EQ(Name_key("ÉTÉ.html"), Name_key("été.html"));
  EXPECT_EQ(Name_key("ΣΟΦΊΑ.html"), Name_key("σοφία.html"));
  EXPECT_EQ(Name_key("ＡＢＣ.html"), Name_key("ａｂｃ.html"));
  EXPECT_NE(Name_key("e\xCC\x81.html"), Name_key("é.html"));  // no normalisation: two names on Windows too
  EXPECT_EQ(Name_key("bad\xFF.HTML"), "bad\xFF.html");          // not UTF-8: ASCII folding only
}

TEST(HtmlEscape, MarkupAndQuotesBecomeText) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"普通标题", "普通标题"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"a & b &amp; c", "a &amp; b &amp;amp; c"},
      {"\"x\" 'y'", "&quot;x&quot; &#39;y&#39;"},
  };
  for (const auto& c : cases) EXPECT_EQ(Html_escape(c.in), c.want) << c.in;
}

TEST(CsvField, QuotedPerRfc4180FormulasKeptAsText) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"标题", "标题"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=1+1", "'=1+1"},
      {"+86 10", "'+86 10"},
      {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"=HYPERLINK(\"u\"),x", "\"'=HYPERLINK(\"\"u\"\"),x\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(Csv_field(c.in), c.want) << c.in;
}

TEST(OldRecord, ReadsWhatEarlierVersionsWrote) {
  // As the JSON record of earlier versions stood on disk.
  const std::string text = R"({
 "format": "brenvale-archive",
 "version": 1,
 "articles": [
  {"key": "B/1/1", "url": "https://h/s?__biz=B&mid=1&idx=1", "title": "第一 \"篇\"", "date_ms": 1700000000000,
   "published": "2023-11-15 06:13", "file": "第一.html", "comments": 3, "images": ["images/0a1b.jpg", "images/2c3d.png"],
   "saved_at": "2026-01-02T03:04:05Z", "whole": true},
  {"key": "https://h/s/x", "url": "https://h/s/x", "title": "x", "date_ms": 0, "published": "", "file": "x.html",
   "comments": 0, "images": [], "saved_at": "", "whole": false}
 ]
}
)";
  const ParsedRecord back = Parse_record(text);
  ASSERT_TRUE(back.ok) << back.problem;
  ASSERT_EQ(back.entries.size(), 2u);
  const ArchiveEntry& a = back.entries[0];
  EXPECT_EQ(a.Key, "B/1/1");
  EXPECT_EQ(a.Url, "https://h/s?__biz=B&mid=1&idx=1");
  EXPECT_EQ(a.Title, "第一 \"篇\"");
  EXPECT_EQ(a.Date, 1700000000000);
  EXPECT_EQ(a.File, "第一.html");
  EXPECT_EQ(a.Comments, 3);
  EXPECT_EQ(a.Saved_at, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(a.Whole);
  EXPECT_EQ(a.Images, (std::vector<std::string>{"images/0a1b.jpg", "images/2c3d.png"}));
  EXPECT_FALSE(back.entries[1].Whole);
}

TEST(Record, DamagedTextIsNotARecordUnusableEntriesAreLeftOut) {
  const std::string good =
      R"({"format":"brenvale-archive","version":1,"articles":[{"key":"B/1/1","url":"https://h/s?a","title":"t",)"
      R"("date_ms":1,"file":"t.html","comments":0,"images":[],"saved_at":"","whole":true}]})";
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<std::string> files;
  } cases[] = {
      {"whole", good, true, {"t.html"}},
      {"cut short", good.substr(0, good.size() / 2), false, {}},
      {"empty", "", false, {}},
      {"an array", "[1,2]", false, {}},
      {"no list", R"({"version":1})", false, {}},
      {"file leaves the folder",
       R"({"articles":[{"url":"u","file":"../x.html"},{"url":"u2","file":"sub\\y.html"},{"url":"u3","file":"ok.html"}]})",
       true, {"ok.html"}},
      {"not a page, or the index",
       R"({"articles":[{"url":"u","file":"x.exe"},{"url":"u2","file":"INDEX.html"},{"url":"u3","file":".html"}]})", true, {}},
      {"no address, no file, wrong types",
       R"({"articles":[{"file":"a.html"},{"url":"u"},{"url":1,"file":"b.html"},7,{"url":"u4","file":"c.html","date_ms":"x"}]})",
       true, {"c.html"}},
  };
  for (const auto& c : cases) {
    const ParsedRecord r = Parse_record(c.text);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    if (!r.ok) {
      EXPECT_FALSE(r.problem.empty()) << c.name;
    }
    std::vector<std::string> files;
    for (const auto& e : r.entries) files.push_back(e.File);
    EXPECT_EQ(files, c.files) << c.name;
  }
}

TEST(EntryFromPage, WhatASavedPageTellsAboutItself) {
  const std::string page =
      "<meta property=\"og:title\" content=\"原题\" /><a href=\"https://h/s?__biz=B&mid=5&idx=2&sn=q\" "
      "id=\"js_name\">号</a><script>f=new Date(1700000000000)</script>"
      "<li class=\"js_comment_item discuss_item\">1</li><li class=\"js_comment_item discuss_item\">2</li>";
  const RebuiltEntry r = Entry_from_page(page, "原题.html");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.entry.Key, "B/5/2");
  EXPECT_EQ(r.entry.Url, "https://h/s?__biz=B&mid=5&idx=2&sn=q");
  EXPECT_EQ(r.entry.Title, "原题");
  EXPECT_EQ(r.entry.Date, 1700000000000);
  EXPECT_EQ(r.entry.Comments, 2);
  EXPECT_EQ(r.entry.File, "原题.html");
  // Without the rewritten account link it is no page of ours (an error
  // page, a file of the user's).
  EXPECT_FALSE(Entry_from_page("<html><h1>404</h1></html>", "x.html").ok);
  EXPECT_FALSE(Entry_from_page("<a href=\"javascript:void(0);\" id=\"js_name\">", "x.html").ok);
}

TEST(EntryFromPage, TitlesAreDecodedFromThePageAndEscapedOnceInTheIndex) {
  const struct {
    const char* written;  // as the page writes it, in og:title and in its script
    const char* title;
    const char* in_index;
  } cases[] = {
      {"他说&quot;慢一点&quot;", "他说\"慢一点\"", ">他说&quot;慢一点&quot;</a>"},
      {"A &amp; B", "A & B", ">A &amp; B</a>"},
      {"It&#39;s &lt;new&gt;", "It's <new>", ">It&#39;s &lt;new&gt;</a>"},
      {"&#x4e2d;文", "中文", ">中文</a>"},
      {"春天的第一场雨", "春天的第一场雨", ">春天的第一场雨</a>"},
  };
  for (const auto& c : cases) {
    const std::string page = std::string("<meta property=\"og:title\" content=\"") + c.written +
                             "\" /><a href=\"https://h/s/AbC\" id=\"js_name\">号</a>"
                             "<script>var msg_title = '" + c.written + "'.html(false);\n"
                             "var biz = \"B\";\nvar mid = \"5\";\nvar idx = \"1\";\n</script>";
    const RebuiltEntry r = Entry_from_page(page, "t.html");
    ASSERT_TRUE(r.ok) << c.written;
    EXPECT_EQ(r.entry.Title, c.title) << c.written;
    EXPECT_EQ(Identity_in_page(page).title, c.title) << c.written;
    const std::string row = Index_row(r.entry);
    EXPECT_NE(row.find(c.in_index), std::string::npos) << row;
    EXPECT_EQ(row.find("&amp;quot;"), std::string::npos) << row;
    EXPECT_EQ(row.find("&amp;#"), std::string::npos) << row;
  }
}

TEST(IndexHtml, NewestFirstWholeEntriesOnlyEscaped) {
  std::vector<ArchiveEntry> entries = {
      {"k1", "https://h/1?a=1&b=2", "old <b>", 1600000000000, "old.html", 1, "", true, {}},
      {"k2", "javascript:alert(1)", "new", 1700000000000, "new #1.html", 0, "", true, {}},
      {"k3", "https://h/3", "gone", 1800000000000, "gone.html", 0, "", false, {}},
      // Kept after the platform removed it (first seen so on 2026-12-14 in China).
      {"k4", "https://h/4", "kept", 1500000000000, "kept.html", 2, "", true, {}, 1797177600000},
  };
  const std::string html = Index_html(entries);
  EXPECT_LT(html.find(">new<"), html.find("old &lt;b&gt;"));
  EXPECT_EQ(html.find("gone"), std::string::npos);
  EXPECT_NE(html.find("href=\"./new%20%231.html\""), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://h/1?a=1&amp;b=2\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos);  // shown, never a link
  EXPECT_NE(html.find("共 3 篇"), std::string::npos);
  EXPECT_NE(html.find(">kept</a><span class=\"removed\">（平台已删除，2026-12-14发现）</span>"), std::string::npos) << html;
  EXPECT_EQ(count_of(html, "平台已删除"), 1);

  const std::string csv = Articles_csv(entries);
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除\r\n"
            "2023-11-15 06:13,new,new #1.html,javascript:alert(1),0,\r\n"
            "2020-09-13 20:26,old <b>,old.html,https://h/1?a=1&b=2,1,\r\n"
            "2017-07-14 10:40,kept,kept.html,https://h/4,2,2026-12-14\r\n");
}

}  // namespace
