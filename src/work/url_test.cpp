#include "work/url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ArticleKey, AccountMessageAndPositionElseTheAddress) {
  const struct {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://mp.weixin.qq.com/s?__biz=MzA5==&mid=2650&idx=2&sn=abc&chksm=1#rd", "MzA5==/2650/2"},
      {"https://h/s?sn=x&idx=1&mid=7&__biz=B", "B/7/1"},
      {"https://h/s?__biz=B&mid=7&sn=x", "https://h/s?__biz=B&mid=7&sn=x"},
      {"https://h/s/AbCdEf", "https://h/s/AbCdEf"},
      {"https://h/s?x__biz=B&mid=7&idx=1", "https://h/s?x__biz=B&mid=7&idx=1"},
      {"https://h/s?__biz=B&mid=7&idx=1#idx=9", "B/7/1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Article_key(c.url), c.want) << c.url;
}

TEST(ClassifyLink, FirstMatchingTestDecides) {
  const struct {
    const char* url;
    LinkKind want;
  } cases[] = {
      {"https://mp.weixin.qq.com/mp/profile_ext?action=home&__biz=X", LinkKind::History},
      {"https://h/s/abc/mp/profile_ext?action=home", LinkKind::History},
      {"https://mp.weixin.qq.com/s?__biz=X&mid=1", LinkKind::ArticleQuery},
      {"https://mp.weixin.qq.com/s?__biz=X&exportkey=Y", LinkKind::ArticleQuery},
      {"https://mp.weixin.qq.com/s/AbCdEf", LinkKind::ArticleShort},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=X&action=getalbum&album_id=12#wechat_redirect", LinkKind::Album},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__biz=X&action=getalbum", LinkKind::Other},
      {"", LinkKind::Other},
      {"https://mp.weixin.qq.com/mp/profile_ext?action=HOME", LinkKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify_link(c.url), c.want) << c.url;
}

TEST(MaskLink, SecretValuesOfTheLinkAreNeverShown) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://h/mp/profile_ext?action=home&__biz=B&uin=MTIz&key=abc&pass_ticket=x%2By#wechat_redirect",
       "https://h/mp/profile_ext?action=home&__biz=B&uin=******&key=******&pass_ticket=******#wechat_redirect"},
      {"http://h/p?key=&uin=1", "http://h/p?key=&uin=******"},
      {"https://h/p?monkey=1&key", "https://h/p?monkey=1&key"},
      {"https://h/p#key=1", "https://h/p#key=1"},
      {"https://h/p", "https://h/p"},
      {"", ""},
      {"https://h/p?&&key=2&", "https://h/p?&&key=******&"},
      {"https://h/s?__biz=B&mid=1&idx=1&sn=S&exportkey=EK%2B1&pass_ticket=P",
       "https://h/s?__biz=B&mid=1&idx=1&sn=S&exportkey=******&pass_ticket=******"},
      // However the link writes a session parameter, its value is hidden and
      // the rest stays as written.
      {"https://h/s?__biz=B&amp;mid=1&amp;key=K1&amp;Uin=U1&amp;amp;pass_ticket=P1",
       "https://h/s?__biz=B&amp;mid=1&amp;key=******&amp;Uin=******&amp;amp;pass_ticket=******"},
      {"https://h/s?KEY=K2&Pass_Ticket=P2&EXPORTKEY=E2&k%65y=K3",
       "https://h/s?KEY=******&Pass_Ticket=******&EXPORTKEY=******&k%65y=******"},
      {"https://h/s?appmsg_token=T1&wxtoken=T2&session_us=S1&devicekey=D1&mid=1",
       "https://h/s?appmsg_token=******&wxtoken=******&session_us=******&devicekey=******&mid=1"},
      {"https://h/s/AbC?Appmsg_Token=T3#x", "https://h/s/AbC?Appmsg_Token=******#x"},
      // Names that only contain a secret one are not secret.
      {"https://h/p?monkey=1&keys=2&amp=3&ukey=4", "https://h/p?monkey=1&keys=2&amp=3&ukey=4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Mask_link(c.url), c.shown) << c.url;
}

TEST(LinkWithoutSecrets, KeepsOnlyWhatNamesTheArticle) {
  const struct {
    const char* url;
    const char* kept;
  } cases[] = {
      {"https://h/s?__biz=B&mid=1&idx=1&sn=S&exportkey=EK&pass_ticket=P&key=K&uin=U#rd",
       "https://h/s?__biz=B&mid=1&idx=1&sn=S"},
      {"https://h/s?exportkey=EK&__biz=B&mid=1", "https://h/s?__biz=B&mid=1"},
      {"https://h/s?key=K&uin=U", "https://h/s"},
      {"https://h/s?key=&sn=1", "https://h/s?sn=1"},
      // Separators written as in a page, names in any case: read as a server reads them.
      {"https://h/s?__biz=B&amp;mid=1&amp;idx=2&amp;sn=S&amp;chksm=C&amp;key=K",
       "https://h/s?__biz=B&mid=1&idx=2&sn=S&chksm=C"},
      {"https://h/s?__BIZ=B&MID=1&Idx=2&SN=S&KEY=K&Uin=U&appmsg_token=T", "https://h/s?__biz=B&mid=1&idx=2&sn=S"},
      // Whatever else the link carries is left out, known to be secret or not.
      {"https://h/s?__biz=B&mid=1&idx=1&sn=S&scene=27&wxtoken=W&session_us=G&devicetype=X&clicktime=9#wechat_redirect",
       "https://h/s?__biz=B&mid=1&idx=1&sn=S"},
      {"https://h/s?__biz=B&mid=1&idx=1&sn=S&ab%3Dc=1&=2&amp;&flag", "https://h/s?__biz=B&mid=1&idx=1&sn=S"},
      // A short link: its path alone.
      {"https://h/s/AbC", "https://h/s/AbC"},
      {"https://h/s/AbC?key=K&amp;uin=U#rd", "https://h/s/AbC"},
      {"https://h/s/AbC#frag", "https://h/s/AbC"},
      {"https://h/s/AbC?__biz=B&mid=1", "https://h/s/AbC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Link_without_secrets(c.url), c.kept) << c.url;
}

}  // namespace
