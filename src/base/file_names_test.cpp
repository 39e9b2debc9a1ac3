#include "base/file_names.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(SanitizeTitle, CharactersAFileNameCannotHoldGoOrBecomeUnderscores) {
  EXPECT_EQ(Sanitize_title("A/B: \"C\" <D>?"), "A_B_ C D_");
  EXPECT_EQ(Sanitize_title("a\\b*c|d"), "a_b_c_d");
  EXPECT_EQ(Sanitize_title(" 标题 &amp; "), " 标题 &amp; ");
}

TEST(SafeFileStem, NamesWindowsWouldRefuseOrChange) {
  const struct {
    std::string title;
    std::string stem;
  } cases[] = {
      {"普通标题", "普通标题"},
      {"Notes...", "Notes..."},  // with ".html" after it the name is fine as it is
      {"trailing  ", "trailing  "},
      {"CON", "_CON"},
      {"con", "_con"},
      {"Aux.v2", "_Aux.v2"},
      {"NUL .x", "_NUL .x"},
      {"COM1", "_COM1"},
      {"lpt9", "_lpt9"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"MY CON", "MY CON"},
      {std::string("a\x01" "b\x1f" "c\n", 6), "abc"},
      {std::string("\x01" "CON", 4), "_CON"},  // dropping a control byte may reveal a device name
  };
  for (const auto& c : cases) EXPECT_EQ(Safe_file_stem(c.title, 5), c.stem) << c.title;
}

TEST(SafeFileStem, LongTitlesAreCutOnACharacterBoundaryToFitTheTail) {
  std::string chinese;
  for (int i = 0; i < 100; ++i) chinese += "汉";  // 300 bytes
  const std::string stem = Safe_file_stem(chinese, 5);
  EXPECT_EQ(stem.size(), 249u);  // 83 characters of 3 bytes; 84 would pass 255 with ".html"
  EXPECT_EQ(stem, chinese.substr(0, 249));

  const std::string cut = Safe_file_stem(chinese, 20);
  EXPECT_LE(cut.size() + 20, kMaxNameBytes);
  EXPECT_EQ(cut.size() % 3, 0u);

  const std::string ascii(300, 'a');
  EXPECT_EQ(Safe_file_stem(ascii, 5).size(), 250u);
  EXPECT_EQ(Safe_file_stem(std::string(250, 'a'), 5).size(), 250u);

  // A 4-byte character straddling the limit goes whole.
  const std::string emoji = std::string(248, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(Safe_file_stem(emoji, 5), std::string(248, 'a'));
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

}  // namespace
