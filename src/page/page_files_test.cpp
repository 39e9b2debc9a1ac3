#include "page/page_files.hpp"

#include <gtest/gtest.h>

#include "page/page_images.hpp"
#include "page/page_media.hpp"

namespace {

// A page re-pointed by the image step names each original so that an image
// whose file went missing can be fetched again from it, whatever the
// address holds (&, a blank) and wherever it was (<img>, style, <style>).
TEST(PageFiles, EveryRepointedImageCanBeFoundFromItsFileAgain) {
  const std::vector<std::string> urls = {"https://a.example/x.jpg?w=1&h=2", "https://a.example/with blank.png",
                                         "http://b.example/bg.gif", "https://b.example/el.webp"};
  const std::string page = "<p><img src=\"https://a.example/x.jpg?w=1&amp;h=2\"><img src=\"https://a.example/with blank.png\">"
                           "<span style=\"background: url(&quot;http://b.example/bg.gif&quot;)\"></span></p>"
                           "<style>.x { background: url(\"https://b.example/el.webp\") }</style>";
  std::map<std::string, std::string> local;
  for (const auto& url : urls) local[url] = "images/" + Image_key(url) + ".jpg";
  const std::string saved = Repoint_images(page, Find_image_refs(page), local);

  const Page_files files = Stored_files_in_page(saved);
  ASSERT_EQ(files.images.size(), urls.size()) << saved;
  EXPECT_TRUE(files.media.empty());
  const auto originals = Image_originals(saved);
  for (const auto& url : urls) {
    auto it = originals.find(Image_key(url));
    ASSERT_NE(it, originals.end()) << url;
    EXPECT_EQ(it->second, url);
  }
}

TEST(PageFiles, WhatASavedPageNeedsOfEachKind) {
  const std::string stored_image = "<img data-original-src=\"https://a.example/1.jpg\" src=\"images/" +
                                   std::string(32, 'a') + ".jpg\">";
  const std::string remote_image = "<img src=\"https://a.example/2.jpg\">";
  const std::string player = "<video controls preload=\"metadata\" src=\"media/" + std::string(32, 'b') + ".mp4\"></video>";
  const std::string missing_mark = std::string(kMediaMissingMark) + "<span data-mpvid=\"wxv_1\"></span>";
  const std::string a = "images/" + std::string(32, 'a') + ".jpg", b = "media/" + std::string(32, 'b') + ".mp4";
  const struct {
    std::string page;
    std::vector<std::string> present;
    bool images, media;
  } cases[] = {
      {stored_image + player, {a, b}, false, false},
      {stored_image + player, {b}, true, false},
      {stored_image + player, {a}, false, true},
      {stored_image + remote_image, {a}, true, false},
      {missing_mark, {}, false, true},
      {"<p>text</p>", {}, false, false},
  };
  for (const auto& c : cases) {
    const auto needs = What_page_needs(c.page, true, true, [&](const std::string& f) {
      return std::find(c.present.begin(), c.present.end(), f) != c.present.end();
    });
    EXPECT_EQ(needs.images, c.images) << c.page;
    EXPECT_EQ(needs.media, c.media) << c.page;
    // Nothing is needed of what the run does not make.
    const auto none = What_page_needs(c.page, false, false, [](const std::string&) { return false; });
    EXPECT_FALSE(none.images || none.media);
  }
}

}  // namespace
