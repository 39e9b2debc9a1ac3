// The help on request (--help, -h, -?, /? anywhere on the line) and the
// man page, which names every option the help names.
#include <regex>
#include <set>

#include "brenvale_fixture.hpp"

namespace e2e {
namespace {

class HelpTest : public BrenvaleTest {
 protected:
  // The help's example line names the platform host: one value for all.
  RunResult run_help(std::vector<std::string> args) {
    return run(std::move(args), {{"BRENVALE_PLATFORM_HOST", "mp.weixin.qq.com"}});
  }
};

TEST_F(HelpTest, AskedForAnywhereOnTheLineItShowsEveryOptionAndEndsWithZero) {
  // The eight help lines alone, exactly as without arguments...
  const RunResult bare = run_help({});
  EXPECT_EQ(bare.exit_code, 0);
  ASSERT_EQ(lines_of(bare.out).size(), 8u) << bare.out;
  EXPECT_EQ(bare.out.find("--help"), std::string::npos) << bare.out;
  // ...and what -img alone shows, the added options' lines after them.
  const RunResult full = run_help({"-img"});
  ASSERT_EQ(full.out.rfind(bare.out, 0), 0u) << full.out;
  EXPECT_NE(full.out.find("\n-epub [合集名] "), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("\n--help（或 -h、-?、/?）显示这份帮助"), std::string::npos) << full.out;

  platform::install_account(server);
  const std::string link = platform::history_link(server);
  const std::vector<std::string> cases[] = {
      {"--help"},
      {"-h"},
      {"-?"},
      {"/?"},
      // Among other arguments, before or after them: nothing else is done.
      {"-n", "5", "-p", "out/", link, "--help"},
      {"-h", "-img", "-u", link},
      {link, "-?"},
      {"-find", "雨", "/?"},
      {"-epub", "-h"},
      {"-f", "links.txt", "-O", "--help"},
  };
  for (const auto& args : cases) {
    const std::string where = ::testing::PrintToString(args);
    const RunResult r = run_help(args);
    EXPECT_EQ(r.exit_code, 0) << where << r.err;
    EXPECT_EQ(r.out, full.out) << where;
    EXPECT_EQ(r.err, "") << where;
  }
  // Only the exact words: "-H", "--Help", "-help" are no request for it,
  // but arguments like any other (here: no link).
  for (const char* near : {"-H", "--Help", "-help", "/h"}) {
    const RunResult r = run_help({near});
    EXPECT_EQ(r.exit_code, 1) << near;
    EXPECT_EQ(r.out.rfind("配置读取完毕", 0), 0u) << near << r.out;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(files_in(dir), std::vector<std::string>{});  // no archive, no book, no search record
}

// Every option the help names, read from the help itself, so that an option
// added to the help without its man page entry fails here.
TEST_F(HelpTest, TheManPageNamesEveryOptionTheHelpNames) {
  const RunResult help = run_help({"--help"});
  ASSERT_EQ(help.exit_code, 0);
  std::set<std::string> options;
  // An option stands at a line's start or after a blank, "；", "（" or "、".
  const std::regex option(R"((?:^| |；|（|、)(--?[A-Za-z]+|-\?|/\?)(?= |，|、|；|（|）|$))");
  for (const std::string& line : lines_of(help.out))
    for (std::sregex_iterator it(line.begin(), line.end(), option), end; it != end; ++it)
      options.insert((*it)[1].str());
  for (const char* must : {"-n", "-p", "-off", "-o", "-O", "-img", "-u", "-wait", "-md", "-f", "-media", "-epub",
                           "-find", "--help", "-h", "-?", "/?", "--version"})
    EXPECT_TRUE(options.count(must)) << must << " not read from the help:\n" << help.out;

  // The man page as roff writes it: "\-" is a hyphen, "\(rq" and the like
  // are no letters.
  std::string page = read_file(fs::path(BRENVALE_SOURCE_DIR) / "release" / "brenvale.1.in");
  ASSERT_FALSE(page.empty());
  for (std::size_t at = 0; (at = page.find("\\-", at)) != std::string::npos;) page.replace(at, 2, "-");
  for (const std::string& o : options) {
    // Named as a word of its own: "-o" inside "-off" is not "-o".
    const std::string escaped = std::regex_replace(o, std::regex(R"([?/])"), R"(\$&)");
    const std::regex named("(^|[^-A-Za-z0-9])" + escaped + "($|[^-A-Za-z0-9])");
    EXPECT_TRUE(std::regex_search(page, named)) << "release/brenvale.1.in does not name " << o;
  }
}

}  // namespace
}  // namespace e2e
