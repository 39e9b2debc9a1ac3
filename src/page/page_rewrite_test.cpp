#include "page/page_rewrite.hpp"

#include <gtest/gtest.h>

namespace {

TEST(RewritePage, EveryRuleInOrderFirstOrAll) {
  const std::string page =
      "<style>a{-webkit-user-select:none;user-select:none}</style>\n"
      "<meta property=\"twitter:site\" content=\"微信公众平台\" />\n"
      "<meta property=\"twitter:site\" content=\"微信公众平台\" />\n"
      "<div class=\"pay__gift\">1</div><div class=\"pay__gift\">2</div>\n"
      "<img data-src=\"http://i/1.png\"><img data-src=\"https://i/2.png\"><i data-src=x>\n"
      "<p>a &amp; b &amp;amp; c</p>\n"
      "<script>f=new Date(1e3*e);f=new Date(1e3*e)</script>\n"
      "<a href=\"javascript:void(0);\" id=\"js_name\">N</a>"
      "<a href=\"javascript:void(0);\" id=\"js_name\">M</a>\n";
  // The stylesheet address goes in at rule 3, so rules 5 and 6 see it; the
  // article address goes in last and stays as it is.
  const std::string got = Rewrite_page(page, "https://h/s?a=1&amp;b=2", "s.css?data-src&amp;");
  EXPECT_EQ(got,
            "<style>a{-webkit-usr-select:none;usr-select:none}</style>\n"
            "<meta name=\"referrer\" content=\"never\"><link rel=\"stylesheet\" href=\"s.css?src&\">\n"
            "<meta property=\"twitter:site\" content=\"微信公众平台\" />\n"
            "<div class=\"pay__gift\" style=\"display:none;\">1</div><div class=\"pay__gift\">2</div>\n"
            "<img src=\"https://i/1.png\"><img src=\"https://i/2.png\"><i src=x>\n"
            "<p>a & b &amp; c</p>\n"
            "<script>f=new Date();f=new Date(1e3*e)</script>\n"
            "<a href=\"https://h/s?a=1&amp;b=2\" id=\"js_name\">N</a>"
            "<a href=\"javascript:void(0);\" id=\"js_name\">M</a>\n");
}

TEST(RewritePage, DateScriptShowsThePublicationTimeWhenKnown) {
  const std::string page = "<script>f=new Date(1e3*e);g=new Date(1e3*e)</script>";
  const struct {
    std::int64_t date_ms;
    std::string want;
  } cases[] = {
      {0, "<script>f=new Date();g=new Date(1e3*e)</script>"},
      {1700000000000, "<script>f=new Date(1700000000000);g=new Date(1e3*e)</script>"},
      {-86400000, "<script>f=new Date(-86400000);g=new Date(1e3*e)</script>"},
  };
  for (const auto& c : cases) EXPECT_EQ(Rewrite_page(page, "u", "c", c.date_ms), c.want) << c.date_ms;
}

TEST(RewritePage, TextWithoutSearchedPartsIsUnchanged) {
  for (const std::string page : {"", "plain text", "<meta property=\"twitter:site\" content=\"x\" />",
                                 "data-sr", "&amp", "user-selec"}) {
    EXPECT_EQ(Rewrite_page(page, "u", "c"), page);
  }
}

}  // namespace
