#include "app/command_line.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

TEST(ReadInteger, SignAndDigitsOnlyElseZeroAndSaturates) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"abc", 0},  {"+7", 7},   {"007", 7},  {"-5", -5},  {"", 0},        {"+", 0},
      {"-", 0},    {" 5", 0},   {"5 ", 0},   {"1.5", 0},  {"1,000", 0},   {"--5", 0},
      {"0x10", 0}, {"-0", 0},   {"12a", 0},
      {"9223372036854775807", max},  {"9223372036854775808", max},
      {"99999999999999999999999", max}, {"-9223372036854775808", min},
      {"-9223372036854775809", min}, {"-99999999999999999999999", min},
  };
  for (const auto& c : cases) EXPECT_EQ(Read_integer(c.text), c.want) << '"' << c.text << '"';
}

struct ScanCase {
  std::vector<std::string> args;
  std::int64_t number;
  std::string path;
  std::int64_t offset;
  bool original;
  std::string url;
  std::string typed;
};

TEST(ScanArgs, EveryArgumentIsExaminedInTurn) {
  const std::string link = "https://mp.weixin.qq.com/mp/profile_ext?action=home&__biz=X";
  const ScanCase cases[] = {
      {{"prog", "-n", "100", "-p", "C:/download", "-off", "3", "-O", link},
       100, "C:/download", 3, false, link, link},
      {{"prog", link}, -1, "", 0, true, link, link},
      {{"prog", "http://a/x?y=http://b"}, -1, "", 0, true, "https://a/x?y=http://b",
       "http://a/x?y=http://b"},
      {{"prog", "https://a/?r=http://b"}, -1, "", 0, true, "https://a/?r=https://b",
       "https://a/?r=http://b"},
      {{"prog", "https://first", "https://second"}, -1, "", 0, true, "https://second",
       "https://second"},
      // a -p value that contains "http" and stands after the link is both
      {{"prog", link, "-p", "https://dir/"}, -1, "https://dir/", 0, true, "https://dir/",
       "https://dir/"},
      {{"prog", "-p", "-O", link}, -1, "-O", 0, false, link, link},
      {{"prog", "-o", "-O"}, -1, "", 0, false, "", ""},
      {{"prog", "-O", "-o"}, -1, "", 0, true, "", ""},
      {{"prog", "-p", "-n", "5"}, 5, "-n", 0, true, "", ""},
      {{"prog", "-n", "5", "-n", "8"}, 8, "", 0, true, "", ""},
      {{"prog", "-n", "abc"}, 0, "", 0, true, "", ""},
      // argument 0 is examined too
      {{"/opt/http-tools/Brenvale", "-n", "1"}, 1, "", 0, true, "/opt/http-tools/Brenvale",
       "/opt/http-tools/Brenvale"},
      // a value option as the very last argument is ignored
      {{"prog", "-n", "4", "-n"}, 4, "", 0, true, "", ""},
      {{"prog", "-p"}, -1, "", 0, true, "", ""},
      {{"prog", "-off"}, -1, "", 0, true, "", ""},
      // only whole, same-case names are options
      {{"prog", "-N", "3", "--n", "4", "-n5", "-OFF", "2", "-P", "x"}, -1, "", 0, true, "", ""},
  };
  for (const auto& c : cases) {
    Scanned s = Scan_args(c.args);
    std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Number, c.number) << where;
    EXPECT_EQ(s.conf.Path, c.path) << where;
    EXPECT_EQ(s.conf.Offset, c.offset) << where;
    EXPECT_EQ(s.conf.Original, c.original) << where;
    EXPECT_EQ(s.conf.Url, c.url) << where;
    EXPECT_EQ(s.typed_url, c.typed) << where;
  }
}

TEST(Banner, FiveLinesWithTheLinkAsTyped) {
  Scanned s = Scan_args({"prog", "-n", "-7", "-p", "out/", "-off", "+3", "-O", "http://h/p"});
  EXPECT_EQ(Banner(s.conf, s.typed_url),
            "配置读取完毕，当前需要下载-7篇文章\n保存到out/处\n从第3篇开始下载\n"
            "原创校验开启状态为false\n下载链接：http://h/p\n");
  Scanned none = Scan_args({"prog", "x"});
  EXPECT_EQ(Banner(none.conf, none.typed_url),
            "配置读取完毕，当前需要下载-1篇文章\n保存到处\n从第0篇开始下载\n"
            "原创校验开启状态为true\n下载链接：\n");
}

TEST(AddedOptions, ImgAnywhereAddsOneBannerLineAndOnlyThen) {
  const struct {
    std::vector<std::string> args;
    bool images;
    const char* extra;
  } cases[] = {
      {{"prog", "-img", "-p", "out/", "http://h/p"}, true, "离线图片开启，图片保存到out/images/处\n"},
      {{"prog", "-p", "C:/download", "http://h/p", "-img"}, true, "离线图片开启，图片保存到C:/images/处\n"},
      // Scanned like -O: also an option where it is the value of -p.
      {{"prog", "-p", "-img", "http://h/p"}, true, "离线图片开启，图片保存到images/处\n"},
      {{"prog", "-IMG", "-images", "http://h/p"}, false, ""},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    EXPECT_EQ(s.conf.Images, c.images) << c.args[1];
    EXPECT_EQ(Extension_banner_lines(s.conf), c.extra) << c.args[1];
  }
  EXPECT_TRUE(Only_added_options({"prog", "-img"}));
  EXPECT_TRUE(Only_added_options({"prog", "-u", "-img"}));
  EXPECT_FALSE(Only_added_options({"prog"}));
  EXPECT_FALSE(Only_added_options({"prog", "-img", "-n", "3"}));
  EXPECT_EQ(Extension_help_lines().find("-img "), 0u);
  EXPECT_NE(Extension_help_lines().find("\n-u "), std::string::npos);
  // The album link, named with where the client gives it.
  EXPECT_NE(Extension_help_lines().find("\n合集链接（在微信中打开合集页面，点右上角“…”再点“复制链接”）"), std::string::npos);
}

TEST(AddedOptions, UpdateAddsOneBannerLineAfterTheOthersOnlyWhenGiven) {
  const struct {
    std::vector<std::string> args;
    bool update;
  } cases[] = {
      {{"prog", "-u", "https://h/p"}, true},
      {{"prog", "https://h/p", "-u"}, true},
      {{"prog", "-U", "--u", "-up", "https://h/p"}, false},
      {{"prog", "https://h/p"}, false},
  };
  for (const auto& c : cases) {
    Scanned s = Scan_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Update, c.update) << where;
    EXPECT_EQ(Extension_banner_lines(s.conf), c.update ? "更新存档：跳过存档记录中已保存且文件仍在的文章\n" : "")
        << where;
  }
}

TEST(AddedOptions, WaitTakesSecondsAndAddsItsBannerLine) {
  const struct {
    std::vector<std::string> args;
    double wait;
    const char* extra;
  } cases[] = {
      {{"prog", "-wait", "5", "https://h/p"}, 5, "请求间隔：文章请求之间平均间隔5秒\n"},
      {{"prog", "https://h/p", "-wait", "2.5"}, 2.5, "请求间隔：文章请求之间平均间隔2.5秒\n"},
      {{"prog", "-wait", "-1", "https://h/p"}, 0, ""},
      {{"prog", "-wait", "1e3", "https://h/p"}, 0, ""},
      {{"prog", "-wait", "5s", "https://h/p"}, 0, ""},
      {{"prog", "-wait", "999999", "https://h/p"}, 86400, "请求间隔：文章请求之间平均间隔86400秒\n"},
      {{"prog", "https://h/p", "-wait"}, 0, ""},
      {{"prog", "-Wait", "5", "https://h/p"}, 0, ""},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Wait, c.wait) << where;
    EXPECT_EQ(Extension_banner_lines(s.conf), c.extra) << where;
  }
  EXPECT_TRUE(Only_added_options({"prog", "-wait", "3"}));
  EXPECT_TRUE(Only_added_options({"prog", "-u", "-wait", "3", "-img"}));
  EXPECT_FALSE(Only_added_options({"prog", "-wait", "3", "x"}));
  EXPECT_NE(Extension_help_lines().find("\n-wait 秒数 "), std::string::npos);
}

TEST(AddedOptions, MarkdownAddsOneBannerLineAfterTheOthersOnlyWhenGiven) {
  const struct {
    std::vector<std::string> args;
    bool markdown;
  } cases[] = {
      {{"prog", "-md", "https://h/p"}, true},
      {{"prog", "https://h/p", "-md"}, true},
      // Scanned like -O: also an option where it is the value of -p.
      {{"prog", "-p", "-md", "https://h/p"}, true},
      {{"prog", "-MD", "--md", "-markdown", "-md.", "https://h/p"}, false},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Markdown, c.markdown) << where;
    EXPECT_EQ(Extension_banner_lines(s.conf), c.markdown ? "Markdown 开启：每篇文章旁另存同名 .md 文件\n" : "")
        << where;
  }
  const Scanned all = Scan_args({"prog", "-md", "-u", "-img", "-p", "out/", "https://h/p"});
  EXPECT_EQ(Extension_banner_lines(all.conf),
            "离线图片开启，图片保存到out/images/处\n更新存档：跳过存档记录中已保存且文件仍在的文章\n"
            "Markdown 开启：每篇文章旁另存同名 .md 文件\n");
  EXPECT_TRUE(Only_added_options({"prog", "-md"}));
  EXPECT_TRUE(Only_added_options({"prog", "-img", "-md", "-u"}));
  EXPECT_FALSE(Only_added_options({"prog", "-md", "-n", "3"}));
  EXPECT_NE(Extension_help_lines().find("\n-md 同时把每篇文章保存为 Markdown 文件（同名 .md），便于笔记软件使用\n"),
            std::string::npos);
}

TEST(AddedOptions, LinkFileValueIsAFileNameNeverTheLink) {
  const struct {
    std::vector<std::string> args;
    std::string file, url;
    bool only_added;
  } cases[] = {
      {{"prog", "-f", "links.txt"}, "links.txt", "", true},
      // A file whose name holds "http" is still the file, not the link.
      {{"prog", "-f", "http-links.txt"}, "http-links.txt", "", true},
      {{"prog", "-f", "a.txt", "https://h/s/X"}, "a.txt", "https://h/s/X", false},
      {{"prog", "https://h/s/X", "-f"}, "", "https://h/s/X", false},
      // Standing alone without its file: nothing to read, the help.
      {{"prog", "-f"}, "", "", true},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Link_file, c.file) << where;
    EXPECT_EQ(s.conf.Url, c.url) << where;
    EXPECT_EQ(Only_added_options(c.args), c.only_added) << where;
    EXPECT_EQ(Extension_banner_lines(s.conf),
              c.file.empty() ? "" : "链接文件：" + c.file + "，逐个下载其中的链接\n")
        << where;
  }
}

TEST(AddedOptions, OnlyAddedOptionsWithoutAWordToSearchAskForTheHelp) {
  const struct {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      // An option that takes a value, standing alone without it, is still
      // an added option and nothing else.
      {{"prog", "-wait"}, true},
      {{"prog", "-f"}, true},
      {{"prog", "-find"}, true},
      {{"prog", "-img", "-u", "-md", "-find"}, true},
      {{"prog", "-wait", "2", "-find"}, true},
      {{"prog", "-f", "links.txt", "-find"}, true},
      // -find with its word is a search, whatever the word looks like.
      {{"prog", "-find", "雨"}, false},
      {{"prog", "-find", "-img"}, false},
      {{"prog", "-find", ""}, false},
      {{"prog", "-find", "-find"}, false},
      // A folder or a count given: the user meant a run or a search.
      {{"prog", "-p", "out/", "-find"}, false},
      {{"prog", "-n", "3", "-wait"}, false},
      {{"prog", "-Find"}, false},
      {{"prog", "-wait", "x", "y"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Only_added_options(c.args), c.help) << ::testing::PrintToString(c.args);
}

TEST(AddedOptions, FindTakesTheNextArgumentAndTheFolderOfP) {
  const struct {
    std::vector<std::string> args;
    std::optional<FindRequest> want;
  } cases[] = {
      {{"prog", "-find", "雨", "-p", "out/"}, FindRequest{"雨", "out/"}},
      {{"prog", "-p", "C:/a/", "-find", "https://h/p"}, FindRequest{"https://h/p", "C:/a/"}},
      // Its value is the query even when it looks like an option.
      {{"prog", "-find", "-p"}, FindRequest{"-p", ""}},
      {{"prog", "-find"}, FindRequest{"", ""}},
      {{"prog", "-FIND", "雨", "https://h/p"}, std::nullopt},
      {{"prog", "-p", "-find", "https://h/p"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Scan_find(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << where;
    if (!got) continue;
    EXPECT_EQ(got->query, c.want->query) << where;
    EXPECT_EQ(got->path, c.want->path) << where;
  }
  const std::string help = Extension_help_lines();
  EXPECT_NE(help.find("\n-find 文字 "), std::string::npos) << help;
}

TEST(Banner, ShowsTheLinkMaskedButRunsItAsGiven) {
  Scanned s = Scan_args({"prog", "https://h/p?key=SECRET"});
  EXPECT_EQ(s.conf.Url, "https://h/p?key=SECRET");  // only what is shown is masked
  EXPECT_EQ(Banner(s.conf, s.typed_url).find("SECRET"), std::string::npos);
}

}  // namespace

namespace {

TEST(AddedOptions, MediaAddsItsBannerLineOnlyWhenGivenAndStandsAloneForTheHelp) {
  const struct {
    std::vector<std::string> args;
    bool media;
    std::string extra;
  } cases[] = {
      {{"prog", "https://h/p"}, false, ""},
      {{"prog", "-media", "https://h/p"}, true, "离线视频和语音开启，保存到media/处\n"},
      {{"prog", "https://h/p", "-p", "out/x-", "-media"}, true, "离线视频和语音开启，保存到out/media/处\n"},
      {{"prog", "-MEDIA", "https://h/p"}, false, ""},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Media, c.media) << where;
    EXPECT_EQ(Extension_banner_lines(s.conf), c.extra) << where;
  }
  EXPECT_TRUE(Only_added_options({"prog", "-media"}));
  EXPECT_TRUE(Only_added_options({"prog", "-img", "-media", "-u"}));
  EXPECT_FALSE(Only_added_options({"prog", "-media", "x"}));
  EXPECT_NE(Extension_help_lines().find("\n-media 同时保存文章中的微信视频和语音到页面旁的 media 文件夹"), std::string::npos);
}

}  // namespace

TEST(ScanEpub, TakesTheAlbumAfterItUnlessAnotherOptionFollows) {
  const struct {
    std::vector<std::string> args;
    std::optional<EpubRequest> want;
  } cases[] = {
      {{"prog", "-epub"}, EpubRequest{"", ""}},
      {{"prog", "-epub", "-p", "out/"}, EpubRequest{"", "out/"}},
      {{"prog", "-p", "out/", "-epub", "四季随笔"}, EpubRequest{"四季随笔", "out/"}},
      {{"prog", "-epub", "四季 随笔", "-p", "C:/d/"}, EpubRequest{"四季 随笔", "C:/d/"}},
      {{"prog", "-p", "-epub"}, std::nullopt},  // -epub is -p's value
      {{"prog", "-find", "雨"}, std::nullopt},
      {{"prog", "-EPUB"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = Scan_epub(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << where;
    if (!got) continue;
    EXPECT_EQ(got->album, c.want->album) << where;
    EXPECT_EQ(got->path, c.want->path) << where;
  }
}

TEST(AddedOptions, PdfAnywhereAddsItsBannerLineLastAndItsHelpLine) {
  const struct {
    std::vector<std::string> args;
    bool pdf;
    const char* extra;
  } cases[] = {
      {{"prog", "-pdf", "http://h/p"}, true, "PDF 开启：每篇文章旁另存同名 .pdf 文件（由本机浏览器离线打印）\n"},
      {{"prog", "http://h/p", "-md", "-pdf"},
       true,
       "Markdown 开启：每篇文章旁另存同名 .md 文件\nPDF 开启：每篇文章旁另存同名 .pdf 文件（由本机浏览器离线打印）\n"},
      {{"prog", "-PDF", "--pdf", "http://h/p"}, false, ""},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    EXPECT_EQ(s.conf.Pdf, c.pdf) << c.args[1];
    EXPECT_EQ(Extension_banner_lines(s.conf), c.extra) << c.args[1];
  }
  EXPECT_TRUE(Only_added_options({"prog", "-pdf"}));
  EXPECT_TRUE(Only_added_options({"prog", "-u", "-pdf"}));
  EXPECT_NE(Extension_help_lines().find("\n-pdf 同时用本机的 Edge、Chrome 或 Chromium 浏览器"), std::string::npos);
}

TEST(AddedOptions, CaptureTakesAPortAndSysproxyAddsItsBannerLineOnlyWhenGiven) {
  const struct {
    std::vector<std::string> args;
    bool capture;
    int port;
    bool system_proxy;
    const char* extra;
  } cases[] = {
      {{"prog", "-capture"}, true, 0, false, "抓取链接：从微信自己的请求中取得历史消息链接\n"},
      {{"prog", "-capture", "8899", "-p", "out/"}, true, 8899, false, "抓取链接：从微信自己的请求中取得历史消息链接\n"},
      {{"prog", "-capture", "65536"}, true, 0, false, "抓取链接：从微信自己的请求中取得历史消息链接\n"},
      {{"prog", "-p", "out/", "-sysproxy", "-capture"}, true, 0, true,
       "抓取链接：从微信自己的请求中取得历史消息链接\n系统代理：抓取期间设为本地抓取代理，结束时恢复\n"},
      {{"prog", "-SYSPROXY", "-capture"}, true, 0, false, "抓取链接：从微信自己的请求中取得历史消息链接\n"},
  };
  for (const auto& c : cases) {
    const Scanned s = Scan_args(c.args);
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(s.conf.Capture, c.capture) << where;
    EXPECT_EQ(s.conf.Capture_port, c.port) << where;
    EXPECT_EQ(s.conf.Capture_system_proxy, c.system_proxy) << where;
    EXPECT_EQ(Extension_banner_lines(s.conf), c.extra) << where;
  }
  EXPECT_TRUE(Only_added_options({"prog", "-sysproxy"}));
  EXPECT_NE(Extension_help_lines().find("\n-sysproxy 与 -capture 同用（Windows）："), std::string::npos);
}
