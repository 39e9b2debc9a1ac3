#include "outputs/catalog.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "archive/rebuild.hpp"
#include "page/article_page.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
  return n;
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

TEST(IndexHtml, NewestFirstWholeEntriesOnlyEscaped) {
  std::vector<ArchiveEntry> entries = {
      {"k1", "https://h/1?a=1&b=2", "old <b>", 1600000000000, "old.html", 1, "", true, {}},
      {"k2", "javascript:alert(1)", "new", 1700000000000, "new #1.html", 0, "", true, {}},
      {"k3", "https://h/3", "gone", 1800000000000, "gone.html", 0, "", false, {}},
      // Kept after the platform removed it (first seen so on 2026-12-14 in China).
      {"k4", "https://h/4", "kept", 1500000000000, "kept.html", 2, "", true, {}, 1797177600000},
  };
  Record record;
  Record_open_in_memory(record);
  std::vector<std::pair<ArchiveEntry, std::string>> keyed;
  for (const auto& e : entries) keyed.emplace_back(e, Name_key(e.File));
  ASSERT_EQ(Record_put_all(record, keyed), entries.size());
  const fs::path dir = fs::temp_directory_path() / "brenvale-catalog-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Write_catalog(record, dir.string() + "/", Record_whole_count(record));
  const std::string html = read_file(dir / "index.html");
  EXPECT_LT(html.find(">new<"), html.find("old &lt;b&gt;"));
  EXPECT_EQ(html.find("gone"), std::string::npos);
  EXPECT_NE(html.find("href=\"./new%20%231.html\""), std::string::npos) << html;
  EXPECT_NE(html.find("<a href=\"https://h/1?a=1&amp;b=2\">"), std::string::npos) << html;
  EXPECT_EQ(html.find("href=\"javascript:"), std::string::npos);  // shown, never a link
  EXPECT_NE(html.find("共 3 篇"), std::string::npos);
  EXPECT_NE(html.find(">kept</a><span class=\"removed\">（平台已删除，2026-12-14发现）</span>"), std::string::npos) << html;
  EXPECT_EQ(count_of(html, "平台已删除"), 1);

  const std::string csv = read_file(dir / "articles.csv");
  fs::remove_all(dir);
  EXPECT_EQ(csv,
            "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除\r\n"
            "2023-11-15 06:13,new,new #1.html,javascript:alert(1),0,\r\n"
            "2020-09-13 20:26,old <b>,old.html,https://h/1?a=1&b=2,1,\r\n"
            "2017-07-14 10:40,kept,kept.html,https://h/4,2,2026-12-14\r\n");
}

// An archive that knows albums gets their column and list; one that never
// met an album keeps every byte of its index and CSV.
TEST(IndexHtml, AlbumsAddTheirColumnOnlyWhereTheArchiveKnowsThem) {
  const ArchiveEntry e{"k1", "https://h/1", "春雨", 1600000000000, "春雨.html", 1, "", true, {}};
  CatalogAlbums albums;
  auto album = [](std::string id, std::string title) {
    Album a;
    a.Id = std::move(id);
    a.Title = std::move(title);
    return a;
  };
  albums.albums = {album("11", "四季 & 读书"), album("22", "=旧文")};
  albums.places["k1"] = {{"11", "四季 & 读书", 3}, {"22", "=旧文", 0}};
  const CatalogAlbums none_known;

  EXPECT_EQ(Csv_head(&albums), "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除,合集\r\n");
  EXPECT_EQ(Csv_row(e, &albums), "2020-09-13 20:26,春雨,春雨.html,https://h/1,1,,四季 & 读书、=旧文\r\n");
  EXPECT_EQ(Csv_row({"k2", "u", "t", 0, "t.html", 0, "", true, {}}, &albums), ",t,t.html,u,0,,\r\n");
  // Within the cell too, a formula is never what a spreadsheet reads.
  CatalogAlbums formula = albums;
  formula.places["k1"] = {{"22", "=旧文", 0}};
  EXPECT_EQ(Csv_row(e, &formula), "2020-09-13 20:26,春雨,春雨.html,https://h/1,1,,'=旧文\r\n");

  const std::string row = Index_row(e, &albums);
  EXPECT_EQ(row.rfind("<tr data-albums=\"11 22\">", 0), 0u) << row;
  EXPECT_NE(row.find("<td class=\"a\">四季 &amp; 读书（第3篇）、=旧文</td></tr>"), std::string::npos) << row;
  const std::string head = Index_head(1, &albums);
  EXPECT_NE(head.find("<option value=\"11\">四季 &amp; 读书</option>"), std::string::npos) << head;
  EXPECT_NE(head.find("<th>留言</th><th>合集</th>"), std::string::npos) << head;
  EXPECT_NE(Index_tail(&albums).find("getElementById(\"album\")"), std::string::npos);

  // Without albums: the files as they always were.
  EXPECT_EQ(Index_head(1, nullptr), Index_head(1));
  EXPECT_EQ(Index_head(1).find("album"), std::string::npos);
  EXPECT_EQ(Index_row(e).find("album"), std::string::npos);
  EXPECT_EQ(Index_tail().find("album"), std::string::npos);
  EXPECT_EQ(Csv_row(e), "2020-09-13 20:26,春雨,春雨.html,https://h/1,1,\r\n");
  EXPECT_NE(Index_row(e, &none_known), Index_row(e));  // the column is there, empty
}

// The index names the account its saved pages show, and only when every
// article is of that one account.
TEST(IndexHtml, TitleNamesTheAccountOfAnArchiveOfOne) {
  const fs::path dir = fs::temp_directory_path() / "brenvale-catalog-account-test";
  const struct {
    const char* case_name;
    std::vector<std::string> keys;
    const char* title;
  } cases[] = {
      {"one account", {"MzA1/1/1", "MzA1/2/1"}, "<title>晨读 &amp; 札记 · 文章目录</title>"},
      {"two accounts", {"MzA1/1/1", "MzB2/2/1"}, "<title>文章目录</title>"},
      {"an address for a key", {"MzA1/1/1", "https://h/s/x"}, "<title>文章目录</title>"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    Record record;
    Record_open_in_memory(record);
    std::vector<std::pair<ArchiveEntry, std::string>> keyed;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      const std::string name(1, char('a' + i)), file = name + ".html";
      std::ofstream(dir / file) << "<a href=\"https://h/s/x\" id=\"js_name\">晨读 &amp; 札记</a><div id=\"js_content\"></div>";
      keyed.emplace_back(ArchiveEntry{c.keys[i], "https://h/" + name, "t", 1600000000000 + std::int64_t(i), file, 0, "", true, {}},
                         Name_key(file));
    }
    ASSERT_EQ(Record_put_all(record, keyed), keyed.size());
    Write_catalog(record, dir.string() + "/", Record_whole_count(record));
    const std::string html = read_file(dir / "index.html");
    EXPECT_NE(html.find(c.title), std::string::npos) << c.case_name << ": " << html.substr(0, 400);
  }
  fs::remove_all(dir);
  EXPECT_NE(Index_head(1).find("<h1>文章目录</h1>"), std::string::npos);
  EXPECT_NE(Index_head(1, nullptr, false, "<号>").find("<h1>&lt;号&gt; · 文章目录</h1>"), std::string::npos);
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

}  // namespace
