#include "page/article_page.hpp"

#include <gtest/gtest.h>

TEST(IdentityInPage, ReadFromThePagesScriptAsThePlatformWritesIt) {
  const struct {
    const char* what;
    const char* page;
    const char* key;
    const char* title;
    long long time_s;
  } cases[] = {
      {"value after the empty alternative",
       "var ct = \"1700000000\";\nvar msg_title = 'A &amp; B &#39;C&#39; &#x4E2D;'.html(false);\n"
       "var biz = \"\" || \"MzA5==\";\nvar mid = \"\" || \"2247\";\nvar idx = \"\" || \"2\";\n",
       "MzA5==/2247/2", "A & B 'C' 中", 1700000000},
      {"value before it; mid from appmsgid; title from og:title",
       "<meta property=\"og:title\" content=\"T &lt;1&gt;\" />var bizuin = \"X\";\nvar biz = \"Qk==\" || \"\";\n"
       "var appmsgid = \"77\" || \"\";\nvar idx = \"1\" || \"\";\n",
       "Qk==/77/1", "T <1>", 0},
      {"names that only begin alike are not the variable",
       "var bizuin = \"X\";\nvar midx = \"9\";\nvar idxs = \"3\";\nvar ctime = \"5\";\n", "", "", 0},
      {"mid or idx that is not a number", "var biz = \"B\";\nvar mid = \"m1\";\nvar idx = \"1\";\n", "", "", 0},
      {"script escapes before entities, as pages write them",
       "var msg_title = '\\x26quot;\\u6162\\x26quot; \\'a\\' \\\\ \\ud83d\\ude00 \\x2'.html(false);\n"
       "var biz = \"B\";\nvar mid = \"1\";\nvar idx = \"1\";\n",
       "B/1/1", "\"慢\" 'a' \\ \xF0\x9F\x98\x80 x2", 0},
      {"nothing", "<html><body>环境异常</body></html>", "", "", 0},
      {"unterminated quote", "var biz = \"B", "", "", 0},
  };
  for (const auto& c : cases) {
    const Page_identity id = Identity_in_page(c.page);
    EXPECT_EQ(id.key(), c.key) << c.what;
    EXPECT_EQ(id.title, c.title) << c.what;
    EXPECT_EQ(id.time_s, c.time_s) << c.what;
  }
}
