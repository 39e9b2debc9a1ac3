#include "outputs/epub.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Book, GroupsChaptersByYearAndMonthInChinaTime) {
  // 2023-12-31 20:00 UTC is 2024-01-01 in China.
  const std::vector<Book_chapter> chapters = {
      {"a", 1701388800000, ""}, {"b", 1701475200000, ""}, {"c", 1704052800000, ""}, {"d", 0, ""}};
  const auto years = Group_by_month(chapters);
  ASSERT_EQ(years.size(), 3u);
  EXPECT_EQ(years[0].label, "2023年");
  ASSERT_EQ(years[0].groups.size(), 1u);
  EXPECT_EQ(years[0].groups[0].label, "12月");
  EXPECT_EQ(years[0].groups[0].chapters, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(years[1].label, "2024年");
  EXPECT_EQ(years[1].groups[0].label, "1月");
  EXPECT_EQ(years[2].label, "日期不明");
  EXPECT_EQ(years[2].chapters, (std::vector<std::size_t>{3}));
}

TEST(Book, PictureKindsAndIdentifiers) {
  EXPECT_EQ(Picture_media_type("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(Picture_media_type("\x89PNG\r\n\x1A\n...."), "image/png");
  EXPECT_EQ(Picture_media_type("GIF89a.."), "image/gif");
  EXPECT_EQ(Picture_media_type("RIFF\x10\0\0\0WEBPVP8 "), "");  // not a kind every reader shows
  EXPECT_EQ(Picture_media_type(""), "");
  const std::string id = Book_identifier("account:MzA1;");
  EXPECT_EQ(id, Book_identifier("account:MzA1;"));
  EXPECT_NE(id, Book_identifier("account:MzA2;"));
  EXPECT_EQ(id.size(), std::string("urn:uuid:").size() + 36);
  EXPECT_EQ(Book_time(1700000000000), "2023-11-14T22:13:20Z");
}

}  // namespace
