#include "work/file_names.hpp"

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

}  // namespace
