#include "base/text_find.hpp"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

// Every needle against every start in texts built to put matches, near
// misses and the ends of the text at each offset of the 16-, 32- and
// 64-byte steps: the answer must be std::string_view::find's.
TEST(FindText, AgreesWithFindEverywhere) {
  const std::string needles[] = {"", "<", "<a", "ab", "aba", "data-src", "&amp;", "<div id=\"js_like_toast\">",
                                 "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"};
  std::mt19937 rng(7);
  std::string texts[] = {"", "a", "ab", "<", "data-sr", "data-src", "xdata-src", std::string(100, 'a')};
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  for (int t = 0; t < 300; ++t) {
    // A small alphabet and pieces of the needles make matches and near
    // misses common.
    std::string s;
    const std::size_t len = rng() % 300;  // several 64-byte steps, then the shorter tails
    while (s.size() < len) {
      if (rng() % 4 == 0) {
        const std::string& n = needles[rng() % std::size(needles)];
        s += n.substr(0, rng() % (n.size() + 1));
      } else {
        s += "ab<d&"[rng() % 5];
      }
    }
    all.push_back(s);
  }
  for (const std::string& s : all)
    for (const std::string& w : needles)
      for (std::size_t from = 0; from <= s.size() + 1; ++from)
        ASSERT_EQ(Find_text(s, w, from), std::string_view(s).find(w, from))
            << "text \"" << s << "\" needle \"" << w << "\" from " << from;
}

}  // namespace
