#include "base/url.hpp"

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

// However a link spells an account, its articles and the account itself
// are one: what is compared is the form the platform reads.
TEST(OneSpelling, EveryWayOfWritingALinkGivesOneAccountAndOneKey) {
  const struct {
    const char* spelling;
    const char* url;
  } cases[] = {
      {"as the platform writes it", "https://h/s?__biz=MzA5NzQ1Mzk3NQ==&mid=2650&idx=2&sn=S#rd"},
      {"percent-encoded", "https://h/s?__biz=MzA5NzQ1Mzk3NQ%3D%3D&mid=2650&idx=2&sn=S"},
      {"small escapes", "https://h/s?__biz=MzA5NzQ1Mzk3NQ%3d%3d&mid=2650&idx=2&sn=S"},
      {"&amp; separators", "https://h/s?__biz=MzA5NzQ1Mzk3NQ==&amp;mid=2650&amp;idx=2&amp;sn=S"},
      {"escaped twice", "https://h/s?__biz=MzA5NzQ1Mzk3NQ%3D%3D&amp;amp;mid=2650&amp;amp;idx=2"},
      {"names in capitals", "https://h/s?__BIZ=MzA5NzQ1Mzk3NQ==&MID=2650&Idx=2&SN=S"},
      {"escaped names", "https://h/s?%5F%5Fbiz=MzA5NzQ1Mzk3NQ==&m%69d=2650&idx=%32"},
      {"in another order", "https://h/s?idx=2&sn=S&mid=2650&__biz=MzA5NzQ1Mzk3NQ%3D%3D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Article_key(c.url), "MzA5NzQ1Mzk3NQ==/2650/2") << c.spelling;
    EXPECT_EQ(Link_account(c.url), "MzA5NzQ1Mzk3NQ==") << c.spelling;
  }
  const char* histories[] = {
      "https://h/mp/profile_ext?action=home&__biz=MzA5NzQ1Mzk3NQ==&scene=124#wechat_redirect",
      "https://h/mp/profile_ext?action=home&__biz=MzA5NzQ1Mzk3NQ%3D%3D&scene=124",
      "https://h/mp/profile_ext?action=home&amp;__biz=MzA5NzQ1Mzk3NQ==&amp;scene=124",
      "https://h/mp/profile_ext?ACTION=home&__BIZ=MzA5NzQ1Mzk3NQ==",
      "https://h/mp/profile_ext?__biz=MzA5NzQ1Mzk3NQ%3D%3D&action=home",
  };
  for (const char* h : histories) {
    EXPECT_EQ(Classify_link(h), LinkKind::History) << h;
    EXPECT_EQ(Link_account(h), "MzA5NzQ1Mzk3NQ==") << h;
  }
}

TEST(OneSpelling, EscapesDecodedOnlyWhereTheyAreEscapes) {
  const struct {
    const char* text;
    const char* decoded;
  } cases[] = {
      {"MzA%3D%3D", "MzA=="}, {"a%2Fb%2fc", "a/b/c"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"},     {"a+b", "a+b"},         {"%E4%B8%AD", "中"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Percent_decoded(c.text), c.decoded) << c.text;
  // A parameter that is not there, or only looks like it, is not read.
  EXPECT_EQ(Query_parameter("https://h/s?x__biz=B&biz=C#__biz=D", "__biz"), std::nullopt);
  EXPECT_EQ(Query_parameter("https://h/s?__biz=&__biz=B", "__biz"), "");
  EXPECT_EQ(Article_key("https://h/s?__biz=&mid=1&idx=1"), "https://h/s?__biz=&mid=1&idx=1");
}

TEST(OneSpelling, KeysOfEarlierVersionsReadAsKeysOfNow) {
  const struct {
    const char* stored;
    const char* now;
  } cases[] = {
      {"MzA5NzQ1Mzk3NQ%3D%3D/2650/2", "MzA5NzQ1Mzk3NQ==/2650/2"},
      {"MzA5NzQ1Mzk3NQ==/2650/2", "MzA5NzQ1Mzk3NQ==/2650/2"},
      // A key that is an address stays as it is, as Article_key gives it.
      {"https://h/s/Ab%3DC", "https://h/s/Ab%3DC"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical_key(c.stored), c.now) << c.stored;
}

TEST(AddressToRequest, SeparatorsAsABrowserSendsThemTheRestAsWritten) {
  const struct {
    const char* link;
    const char* asked;
  } cases[] = {
      {"https://h/s?__biz=B%3D%3D&amp;mid=1&amp;idx=2&amp;sn=S#rd", "https://h/s?__biz=B%3D%3D&mid=1&idx=2&sn=S#rd"},
      {"https://h/s?__biz=B&amp;amp;mid=1&AMP;idx=2", "https://h/s?__biz=B&mid=1&idx=2"},
      {"https://h/mp/profile_ext?action=home&amp;__biz=B==&amp;key=K", "https://h/mp/profile_ext?action=home&__biz=B==&key=K"},
      {"https://h/s?__BIZ=B&MID=1&key=a%26b", "https://h/s?__BIZ=B&MID=1&key=a%26b"},
      {"https://h/s/AbC", "https://h/s/AbC"},
      {"https://h/s/AbC#x&amp;y", "https://h/s/AbC#x&amp;y"},
  };
  for (const auto& c : cases) EXPECT_EQ(Address_to_request(c.link), c.asked) << c.link;
  EXPECT_EQ(Query_escaped("MzA5NzQ1Mzk3NQ=="), "MzA5NzQ1Mzk3NQ==");
  EXPECT_EQ(Query_escaped("a+b/c&d"), "a%2Bb%2Fc%26d");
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
      // Parameters read as the platform reads them.
      {"https://mp.weixin.qq.com/s?mid=1&__biz=X", LinkKind::ArticleQuery},
      {"https://mp.weixin.qq.com/s?__BIZ=X&MID=1", LinkKind::ArticleQuery},
      {"https://mp.weixin.qq.com/s?mid=1&amp;__biz=X", LinkKind::ArticleQuery},
      {"https://mp.weixin.qq.com/mp/appmsgalbum?__BIZ=X&ACTION=getalbum&Album_Id=12", LinkKind::Album},
      {"https://mp.weixin.qq.com/s?x=profile_ext?action=home&__biz=X", LinkKind::ArticleQuery},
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

TEST(FileAddress, APathOfEitherSystemAsTheBrowserOpensIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/tmp/out/文章.html", "file:///tmp/out/%E6%96%87%E7%AB%A0.html"},
      {"/a b/x#1?.html", "file:///a%20b/x%231%3F.html"},
      {"C:/Users/甲/a.html", "file:///C:/Users/%E7%94%B2/a.html"},
      {"C:\\Users\\a%b.html", "file:///C:/Users/a%25b.html"},
      {"/问与答_ 为什么（2）.html", "file:///%E9%97%AE%E4%B8%8E%E7%AD%94_%20%E4%B8%BA%E4%BB%80%E4%B9%88%EF%BC%882%EF%BC%89.html"},
  };
  for (const auto& [path, address] : cases) EXPECT_EQ(File_address(path), address) << path;
}
