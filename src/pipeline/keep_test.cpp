#include "pipeline/keep.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MayReplace, AGoodCopyNeverGivesWayToAWorseAnswer) {
  const Earlier_copy none{};
  const Earlier_copy partial{true, false, true, 0, {}};      // saved before without all its comments
  const Earlier_copy whole{true, true, true, 0, {}};         // the record's whole copy
  const Earlier_copy not_article{true, false, false, 0, {}};  // an earlier error page saved as it came
  // Saved before with its images and a video stored beside it, and two
  // elected comments.
  const Earlier_copy stored{true, true, true, 2, {"images/a.jpg", "media/v.mp4"}};
  const Earlier_copy stored_partial{true, false, true, 2, {"images/a.jpg"}};
  const New_copy complete{true, 0, {}};
  const New_copy incomplete{false, 0, {}};
  const New_copy same_files{true, 2, {"images/a.jpg", "media/v.mp4"}};
  const New_copy more_files{true, 3, {"images/a.jpg", "images/b.png", "media/v.mp4"}};
  const New_copy no_media{true, 2, {"images/a.jpg"}};         // built by a run without -media
  const New_copy fewer_comments{true, 1, {"images/a.jpg", "media/v.mp4"}};
  const New_copy same_incomplete{false, 2, {"images/a.jpg", "media/v.mp4"}};
  const struct {
    Answer kind;
    New_copy fresh;
    Earlier_copy earlier;
    bool replace;
  } cases[] = {
      {Answer::Article, complete, none, true},
      {Answer::Article, complete, whole, true},
      {Answer::Article, incomplete, none, true},
      {Answer::Article, incomplete, partial, true},
      {Answer::Article, incomplete, whole, false},
      {Answer::Damaged, incomplete, none, true},
      {Answer::Damaged, incomplete, not_article, false},
      {Answer::Damaged, incomplete, partial, false},
      {Answer::Not_an_article, complete, none, true},
      {Answer::Not_an_article, complete, not_article, true},
      {Answer::Not_an_article, complete, partial, false},
      {Answer::Not_an_article, incomplete, whole, false},
      {Answer::Refused, complete, none, false},
      {Answer::Removed, complete, none, false},
      {Answer::Removed, complete, whole, false},
      {Answer::Lost, complete, none, false},
      // What is stored beside a page stays named by it.
      {Answer::Article, same_files, stored, true},
      {Answer::Article, more_files, stored, true},
      {Answer::Article, complete, stored, false},
      {Answer::Article, no_media, stored, false},
      {Answer::Article, no_media, stored_partial, true},
      {Answer::Article, same_incomplete, stored, false},
      {Answer::Article, incomplete, stored_partial, false},
      // A whole copy keeps its elected comments; one that is not whole
      // gives way to a complete answer with fewer.
      {Answer::Article, fewer_comments, stored, false},
      {Answer::Article, {true, 0, {"images/a.jpg"}}, stored_partial, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(May_replace(c.kind, c.fresh, c.earlier), c.replace)
        << int(c.kind) << " complete=" << c.fresh.complete << " comments=" << c.fresh.comments
        << " files=" << c.fresh.stored.size() << " exists=" << c.earlier.exists
        << " whole=" << c.earlier.recorded_whole << " article=" << c.earlier.is_article
        << " earlier files=" << c.earlier.stored.size();
}

}  // namespace
