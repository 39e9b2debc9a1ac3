#include "work/catalog.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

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

}  // namespace
