// -media end to end: videos and voice messages of the forms pages use,
// reached by the names pages give their hosts through a forward proxy,
// stored once in media/ and played by the saved page; losses, their line,
// the -u run that completes them, and the record rebuilt from the pages.
#include <regex>
#include <set>

#include "brenvale_fixture.hpp"
#include "media_host.hpp"

namespace e2e {
namespace {

using platform::MediaFile;
using platform::MediaHosts;

// curl through the tunnel, trusting only the platform's CA.
RunResult curl_via(const platform::Tunnel& tunnel, const std::string& ca, std::vector<std::string> args) {
  std::vector<std::string> all = {"-q", "-sS", "--proxy", "http://127.0.0.1:" + std::to_string(tunnel.port()),
                                  "--noproxy", "", "--cacert", ca};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("curl", all, {}, "", std::chrono::seconds(60));
}

TEST(MediaPlatform, SignedAddressesExpireRangesAnswerAndTheFirstTransferIsCut) {
  platform::Server server;
  MediaHosts hosts(server);
  platform::Tunnel tunnel(server.port());
  const std::string bytes = platform::media_bytes(300000, 7, false);
  hosts.add({"/v1.f10002.mp4", false, bytes, false, 100000});
  hosts.add({"MzA_voice", true, platform::media_bytes(5000, 8, true)});
  const std::string good = hosts.video_url("/v1.f10002.mp4", MediaHosts::now() + 3600);
  const std::string https = "https" + good.substr(4);
  const fs::path out = fs::temp_directory_path() / ("brenvale-media-curl-" + std::to_string(::getpid()));

  // The first transfer breaks off; a range request gets the rest.
  RunResult cut = curl_via(tunnel, server.ca_file(), {"-o", out.string(), https});
  EXPECT_NE(cut.exit_code, 0);
  EXPECT_EQ(fs::file_size(out), 100000u);
  RunResult rest = curl_via(tunnel, server.ca_file(), {"-C", "-", "-o", out.string(), "-D", "-", https});
  EXPECT_EQ(rest.exit_code, 0) << rest.err;
  EXPECT_NE(rest.out.find("206"), std::string::npos) << rest.out;
  EXPECT_NE(rest.out.find("bytes 100000-299999/300000"), std::string::npos) << rest.out;
  EXPECT_TRUE(read_file(out) == bytes);
  fs::remove(out);

  // Expired, signed for another file, or never signed: 403.
  for (const std::string& bad : std::vector<std::string>{hosts.video_url("/v1.f10002.mp4", MediaHosts::now() - 10),
                                 "https://mpvideo.qpic.cn/v1.f10002.mp4?dis_k=0&dis_t=99999999999",
                                 "https://mpvideo.qpic.cn/v1.f10002.mp4"}) {
    RunResult r = curl_via(tunnel, server.ca_file(), {"-o", "/dev/null", "-w", "%{http_code}", "https" + bad.substr(bad.find(':'))});
    EXPECT_EQ(r.out, "403") << bad;
  }
  RunResult voice = curl_via(tunnel, server.ca_file(), {"https://res.wx.qq.com/voice/getvoice?mediaid=MzA_voice"});
  EXPECT_EQ(voice.out.substr(0, 3), "ID3");
  EXPECT_EQ(voice.out.size(), 5000u);
  const auto names = tunnel.connects();
  EXPECT_EQ(std::count(names.begin(), names.end(), "mpvideo.qpic.cn:443"), 5);
  EXPECT_EQ(std::count(names.begin(), names.end(), "res.wx.qq.com:443"), 1);
}

}  // namespace
}  // namespace e2e
