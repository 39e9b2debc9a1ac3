#include "archive/rebuild.hpp"

#include <gtest/gtest.h>

#include "page/article_page.hpp"

namespace {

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

}  // namespace
