#include "outputs/search.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SearchTest, ArticleTextIsWhatTheContentElementShows) {
  const struct {
    const char* name;
    std::string page;
    std::string text;
  } cases[] = {
      {"no content element", "<html><body><div id=\"other\">正文</div></body></html>", ""},
      {"nested elements of its own kind end where it ends",
       "<h1>标题</h1><div class=\"rich_media_content\" id=\"js_content\" style=\"visibility: hidden;\">"
       "<section><div>第一<span>段</span></div><div><p>第二段</p></div></section></div><div>评论区</div>",
       "第一段 第二段"},
      {"scripts, styles and comments are not text",
       "<div id=\"js_content\"><p>前</p><script type=\"text/javascript\">var s = \"</div>\"; if (a < b) x();</script>"
       "<STYLE>p{color:red}</STYLE><!-- <p>注释</p> -->后</div>",
       "前 后"},
      {"entities decoded", "<div id=\"js_content\">A &amp; B &lt;c&gt; &quot;d&quot; &#39;e&#39; &#20013;&#x6587; &hellip;</div>",
       "A & B <c> \"d\" 'e' 中文 …"},
      {"spaces of every kind collapse, none at the ends",
       "<div id=\"js_content\">\n  <p>  一&nbsp;&nbsp;二\t\r\n三 </p><br/><p>四&#160;五</p>\n</div>", "一 二 三 四 五"},
      {"inline elements do not split words", "<div id=\"js_content\"><p><span>红</span><strong>烧</strong>肉</p></div>",
       "红烧肉"},
      {"a '>' inside an attribute value stays in the tag",
       "<div id=\"js_content\"><img alt=\"a > b\" data-src=\"x.jpg\"><p>图后</p></div>", "图后"},
      {"what is no entity or tag stays as written", "<div id=\"js_content\">3 < 5 &unknown; &#; R&D</div>",
       "3 < 5 &unknown; &#; R&D"},
      {"content that never closes runs to the end", "<div id=\"js_content\"><p>截断的页面", "截断的页面"},
  };
  for (const auto& c : cases) EXPECT_EQ(Article_text(c.page), c.text) << c.name;
}

TEST(SearchTest, SnippetShowsTheFirstMatchWithWholeCharactersAround) {
  const std::string digits = "一二三四五六七八九十";
  const struct {
    const char* name;
    std::string text;
    std::string query;  // as typed
    std::size_t around;
    std::string snippet;
  } cases[] = {
      {"cut on both sides", digits + "关键词" + digits, "关键词", 3, "…八九十关键词一二三…"},
      {"near the start: nothing cut there", "开头关键词" + digits, "关键词", 3, "开头关键词一二三…"},
      {"the first of two matches", "甲关键词乙关键词丙", "关键词", 1, "甲关键词乙…"},
      {"letters of any case", "xx Ünïcode and ÉTÉ here", "été", 4, "…and ÉTÉ her…"},
      {"a fold longer than its letter", "abc STRAẞE def", "strasse", 2, "…c STRAẞE d…"},
      {"title-only match: the start of the text", digits, "标题", 2, "一二三四…"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Search_snippet(c.text, Search_query(c.query), c.around), c.snippet) << c.name;
}

TEST(SearchTest, QueriesAreFoldedLikeTheStoredText) {
  EXPECT_EQ(Search_query("  Straße \t ÉTÉ  "), "strasse été");
  EXPECT_EQ(Search_query(" \n "), "");
  // Either side of the run of caseless CJK characters, letters still fold.
  EXPECT_EQ(Search_query("ＡⒶ〇中鿿ꙀΣ"), "ａⓐ〇中鿿ꙁσ");
  const SearchText t = Search_text_of("k", "Café 标题", "<div id=\"js_content\">ÉCOLE</div>");
  EXPECT_EQ(t.text, "ÉCOLE");
  EXPECT_EQ(t.folded, "café 标题\nécole");
}

ArchiveEntry article(std::string key, std::int64_t date, bool whole = true) {
  ArchiveEntry e;
  e.Key = key;
  e.Url = "https://h/s?" + key;
  e.Title = "标题" + key;
  e.Date = date;
  e.File = key + ".html";
  e.Whole = whole;
  return e;
}

class RecordSearchTest : public ::testing::Test {
 protected:
  Record record;
  int saves = 0;
  void SetUp() override { Record_open_in_memory(record); }

  void add(const std::string& key, std::int64_t date, const std::string& title, const std::string& body,
           bool whole = true) {
    ArchiveEntry e = article(key, date, whole);
    e.Title = title;
    // Each save is a new one: its text is stored again.
    e.Saved_at = std::to_string(++saves);
    ASSERT_EQ(Record_put(record, e, key), "");
    std::size_t added = 0;
    const auto text_of = [&](const ArchiveEntry& stored) -> std::optional<SearchText> {
      if (stored.Key != key) return std::nullopt;
      return Search_text_of(key, title, "<div id=\"js_content\">" + body + "</div>");
    };
    ASSERT_EQ(Record_index_missing(record, text_of, added), "");
  }

  std::vector<std::string> keys(std::string_view typed) {
    std::vector<std::string> out;
    const std::string why = Record_search(record, Search_query(typed),
                                          [&](const ArchiveEntry& e, std::string_view) { out.push_back(e.Key); });
    EXPECT_EQ(why, "") << typed;
    return out;
  }
};

TEST_F(RecordSearchTest, FindsTitleOrTextNewestFirst) {
  add("old", 1000, "山间小路", "雨水格外多，河水漫过了石阶。");
  add("new", 3000, "春天的第一场雨", "清晨的街道还很安静。ÉCOLE Straße [x]");
  add("mid", 2000, "Café 笔记", "读书 like a book; 50% *star* 和 a?b");
  add("cut", 4000, "雨中的书", "雨水 读书 * ? [x]", /*whole=*/false);
  using Keys = std::vector<std::string>;
  const struct {
    const char* query;
    Keys found;
  } cases[] = {
      {"雨", {"new", "old"}},         // one character: title of one, text of the other
      {"读书", {"mid"}},              // two characters
      {"第一场", {"new"}},            // three: through the trigram index
      {"河水漫过了", {"old"}},
      {"école", {"new"}},
      {"ÉCOLE", {"new"}},
      {"STRASSE", {"new"}},           // ß folds to ss
      {"CAFÉ", {"mid"}},              // title only
      {"Like A Book", {"mid"}},
      {"  读书  ", {"mid"}},
      {"不存在的词", {}},
      {"*", {"mid"}},                 // GLOB's own characters are taken literally
      {"?", {"mid"}},
      {"a?b", {"mid"}},
      {"a*b", {}},
      {"[x]", {"new"}},
      {"[", {"new"}},
      {"%", {"mid"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.query), c.found) << c.query;
}

TEST_F(RecordSearchTest, SavingAgainReplacesTheText) {
  add("a", 1000, "标题", "旧的正文");
  add("a", 1000, "标题", "新的正文");
  EXPECT_EQ(keys("旧的"), std::vector<std::string>{});
  EXPECT_EQ(keys("新的"), std::vector<std::string>{"a"});
}

TEST_F(RecordSearchTest, ArticlesWithoutTextAreIndexedOnceFromTheirPages) {
  ASSERT_EQ(Record_put(record, article("saved", 2000), "saved"), "");
  ASSERT_EQ(Record_put(record, article("unreadable", 3000), "unreadable"), "");
  ASSERT_EQ(Record_put(record, article("partial", 1000, false), "partial"), "");
  std::vector<std::string> asked;
  auto make = [&](const ArchiveEntry& e) -> std::optional<SearchText> {
    asked.push_back(e.Key);
    if (e.Key == "unreadable") return std::nullopt;
    return Search_text_of(e.Key, e.Title, "<div id=\"js_content\">页面里的文字</div>");
  };
  std::size_t added = 9;
  ASSERT_EQ(Record_index_missing(record, make, added), "");
  EXPECT_EQ(added, 1u);
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"saved", "unreadable"}));
  EXPECT_EQ(keys("页面里"), std::vector<std::string>{"saved"});
  asked.clear();
  ASSERT_EQ(Record_index_missing(record, make, added), "");
  EXPECT_EQ(added, 0u);
  EXPECT_EQ(asked, std::vector<std::string>{"unreadable"});
}

TEST_F(RecordSearchTest, APageSavedAgainIsReadAgainByTheNextSearch) {
  std::string body = "第一次保存的文字";
  auto make = [&](const ArchiveEntry& e) -> std::optional<SearchText> {
    return Search_text_of(e.Key, e.Title, "<div id=\"js_content\">" + body + "</div>");
  };
  ArchiveEntry e = article("a", 1000);
  e.Saved_at = "2026-01-01T00:00:00Z";
  ASSERT_EQ(Record_put(record, e, "a"), "");
  std::size_t added = 0;
  ASSERT_EQ(Record_index_missing(record, make, added), "");
  EXPECT_EQ(keys("第一次"), std::vector<std::string>{"a"});
  // Saved again (a later saved_at), with other text.
  body = "第二次保存的文字";
  e.Saved_at = "2026-02-01T00:00:00Z";
  ASSERT_EQ(Record_put(record, e, "a"), "");
  ASSERT_EQ(Record_index_missing(record, make, added), "");
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(keys("第一次"), std::vector<std::string>{});
  EXPECT_EQ(keys("第二次"), std::vector<std::string>{"a"});
}

}  // namespace
