#include "work/keep.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MayReplace, AGoodCopyNeverGivesWayToAWorseAnswer) {
  constexpr Earlier_copy none{};
  constexpr Earlier_copy partial{true, false, true};    // saved before without all its comments
  constexpr Earlier_copy whole{true, true, true};       // the record's whole copy
  constexpr Earlier_copy not_article{true, false, false};  // an earlier error page saved as it came
  const struct {
    Answer kind;
    bool complete;
    Earlier_copy earlier;
    bool replace;
  } cases[] = {
      {Answer::Article, true, none, true},
      {Answer::Article, true, whole, true},
      {Answer::Article, false, none, true},
      {Answer::Article, false, partial, true},
      {Answer::Article, false, whole, false},
      {Answer::Damaged, false, none, true},
      {Answer::Damaged, false, not_article, false},
      {Answer::Damaged, false, partial, false},
      {Answer::Not_an_article, true, none, true},
      {Answer::Not_an_article, true, not_article, true},
      {Answer::Not_an_article, true, partial, false},
      {Answer::Not_an_article, false, whole, false},
      {Answer::Refused, true, none, false},
      {Answer::Removed, true, none, false},
      {Answer::Removed, true, whole, false},
      {Answer::Lost, true, none, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(May_replace(c.kind, c.complete, c.earlier), c.replace)
        << int(c.kind) << " complete=" << c.complete << " exists=" << c.earlier.exists
        << " whole=" << c.earlier.recorded_whole << " article=" << c.earlier.is_article;
}

}  // namespace
