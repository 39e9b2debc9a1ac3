// Real peers around a run, each started by its test from the Debian package:
// nginx terminating TLS with HTTP/2 and gzip in front of the platform,
// tinyproxy as the https_proxy, and headless Chromium opening a saved page
// from disk. A test whose program is missing is skipped with the reason.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <set>
#include <thread>

#include "brenvale_fixture.hpp"
#include "tls.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
  if (!f.flush()) throw std::runtime_error("cannot write " + p.string());
}

// A port on 127.0.0.1 nothing listens on right now, for a peer that wants
// its port in its configuration.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

bool wait_accepting(int port, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (accepts(port)) return true;
  return false;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

class PeersTest : public BrenvaleTest {
 protected:
  // A small account whose every article is original, so each list entry
  // gives a page.
  platform::AccountOptions account() const {
    platform::AccountOptions o;
    o.articles = 12;
    o.per_message = 3;
    o.page_size = 2;
    o.non_original_every = 0;
    return o;
  }

  // Runs the program with extra variables and with some removed.
  RunResult run_with(std::vector<std::string> args, Env extra, std::vector<std::string> unset) {
    RunOptions o;
    o.env = platform_env();
    for (auto& kv : extra) o.env.push_back(std::move(kv));
    o.unset = std::move(unset);
    o.cwd = dir.string();
    o.timeout = 240s;
    return run_program(program_under_test().exe, program_under_test().with(args), o);
  }

  // nginx on its own port with its own throwaway CA, terminating TLS with
  // HTTP/2 and gzip in front of the platform; it checks the platform's
  // certificate against the platform's CA in turn. Its access log has a
  // line per request: method, target, protocol, status, gzip ratio and the
  // connection's serial number.
  struct Nginx {
    fs::path conf_dir;
    std::string host;  // host:port
    std::unique_ptr<Spawned> process;
    std::vector<std::string> log() const { return lines_of(read_file(conf_dir / "access.log")); }
    std::string errors() const { return read_file(conf_dir / "error.log"); }
    void stop() {
      process->signal(SIGTERM);
      EXPECT_FALSE(process->finish().timed_out);
    }
    ~Nginx() {
      process.reset();
      std::error_code ec;
      fs::remove_all(conf_dir, ec);
    }
  };
  std::unique_ptr<Nginx> start_nginx() {
    auto n = std::make_unique<Nginx>();
    n->conf_dir = dir.parent_path() / (dir.filename().string() + "-nginx");
    fs::create_directories(n->conf_dir);
    const platform::tls::Identity id = platform::tls::make_identity();
    write_file(n->conf_dir / "cert.pem", platform::tls::to_pem(id.cert.get()));
    write_file(n->conf_dir / "key.pem", platform::tls::key_to_pem(id.key.get()));
    write_file(n->conf_dir / "ca.pem", id.ca_pem);
    const int port = free_port();
    n->host = platform::Host_name() + ":" + std::to_string(port);
    const std::string d = n->conf_dir.string();
    write_file(n->conf_dir / "nginx.conf",
               std::string("daemon off;\n") + (::geteuid() == 0 ? "user root;\n" : "") +
                   "worker_processes 1;\n"
                   "pid " + d + "/nginx.pid;\n"
                   "error_log " + d + "/error.log info;\n"
                   "events { worker_connections 256; }\n"
                   "http {\n"
                   "  log_format peers '$request_method $request_uri $server_protocol $status $gzip_ratio "
                   "$connection';\n"
                   "  access_log " + d + "/access.log peers;\n"
                   "  client_body_temp_path " + d + "/body;\n"
                   "  proxy_temp_path " + d + "/proxy;\n"
                   "  fastcgi_temp_path " + d + "/fastcgi;\n"
                   "  uwsgi_temp_path " + d + "/uwsgi;\n"
                   "  scgi_temp_path " + d + "/scgi;\n"
                   "  gzip on;\n"
                   "  gzip_types application/json;\n"
                   "  server {\n"
                   "    listen " + n->host + " ssl http2;\n"
                   "    ssl_certificate " + d + "/cert.pem;\n"
                   "    ssl_certificate_key " + d + "/key.pem;\n"
                   "    location / {\n"
                   "      proxy_pass " + server.base() + ";\n"
                   "      proxy_http_version 1.1;\n"
                   // nginx compresses, not the platform
                   "      proxy_set_header Accept-Encoding \"\";\n"
                   "      proxy_ssl_verify on;\n"
                   "      proxy_ssl_trusted_certificate " + server.ca_file() + ";\n"
                   "      proxy_ssl_name localhost;\n"
                   "    }\n"
                   "  }\n"
                   "}\n");
    RunOptions no;
    no.timeout = 280s;
    n->process = std::make_unique<Spawned>("/usr/sbin/nginx",
                                           std::vector<std::string>{"-e", d + "/error.log", "-p", d + "/", "-c",
                                                                    d + "/nginx.conf"},
                                           no);
    EXPECT_TRUE(wait_accepting(port, 20s)) << n->errors();
    return n;
  }
  // The CA file a run trusts nginx by.
  static Env trusting(const Nginx& n) { return {{"SSL_CERT_FILE", (n.conf_dir / "ca.pem").string()}}; }

  // Names and bytes of the saved pages in a folder.
  std::map<std::string, std::string> pages_in(const fs::path& folder) const {
    std::map<std::string, std::string> out;
    for (const auto& f : article_files(folder)) out[f] = read_file(folder / f);
    return out;
  }
};

TEST_F(PeersTest, NginxWithHttp2AndGzipInFrontChangesNoSavedByte) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "/usr/sbin/nginx is missing (Debian package nginx)";

  platform::AccountOptions o = account();
  platform::install_account(server, o);
  fs::create_directories(dir / "direct");
  RunResult direct = run({"-p", "direct/", platform::history_link(server)});
  ASSERT_EQ(direct.exit_code, 0) << direct.err;

  const auto nginx = start_nginx();
  const std::string host = nginx->host;

  // The same account, its list now naming nginx's address.
  o.advertised_host = host;
  platform::install_account(server, o);
  server.clear();
  fs::create_directories(dir / "proxied");
  const std::string link = replace_all(platform::history_link(server), server.base(), "https://" + host);
  Env env = trusting(*nginx);
  env.push_back({"BRENVALE_PLATFORM_HOST", host});
  RunResult via = run({"-p", "proxied/", link}, env);
  nginx->stop();

  EXPECT_EQ(via.exit_code, 0) << via.err;
  EXPECT_EQ(via.err, "");
  // Every request of the run reached the platform through nginx, over
  // HTTP/2 on the program's side, with the program's own fields. libcurl
  // turns ALPN off when it finds itself under wine, so the Windows build
  // speaks HTTP/1.1 there (on Windows 8.1 and later it negotiates HTTP/2).
  const std::string want_protocol = under_wine() ? "HTTP/1.1" : "HTTP/2.0";
  const auto recorded = server.requests();
  const auto log = nginx->log();
  EXPECT_EQ(log.size(), recorded.size()) << nginx->errors();
  int gzipped_pages = 0, pages = 0;
  for (const auto& line : log) {
    std::istringstream in(line);
    std::string method, uri, protocol, status, ratio;
    in >> method >> uri >> protocol >> status >> ratio;
    EXPECT_EQ(protocol, want_protocol) << line;
    if (uri.rfind("/s?", 0) == 0 && status == "200") {
      ++pages;
      gzipped_pages += ratio != "-";
    }
  }
  EXPECT_GT(pages, 0);
  EXPECT_EQ(gzipped_pages, pages);  // nginx compressed every article page
  for (const auto& r : recorded) {
    EXPECT_EQ(r.header("Authority"), host) << r.target;
    EXPECT_EQ(r.header("Scheme"), "https") << r.target;
  }
  EXPECT_EQ(server.requests_to("/mp/appmsg_comment").size(), 11u);  // one article in ten has comments closed

  // Byte for byte what the direct run saved, but for the article's own
  // address in the account-name link, which names the host it came from.
  const auto want = pages_in(dir / "direct");
  const auto got = pages_in(dir / "proxied");
  EXPECT_EQ(want.size(), std::size_t(o.articles));
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    EXPECT_EQ(count_of(bytes, server.host()), 1) << name;
    EXPECT_TRUE(got.at(name) == replace_all(bytes, server.host(), host)) << name;
  }
}

TEST_F(PeersTest, ImagesFromAnHttp2HostShareOneConnection) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "/usr/sbin/nginx is missing (Debian package nginx)";
  const auto nginx = start_nginx();
  // Pages from the platform, their images from nginx in front of it.
  platform::AccountOptions o = account();
  o.image_host = nginx->host;
  o.images_per_article = 10;
  platform::install_account(server, o);
  // Both CAs: the platform's and nginx's, in one bundle.
  const fs::path bundle = dir.parent_path() / (dir.filename().string() + "-cas.pem");
  write_file(bundle, read_file(server.ca_file()) + read_file(nginx->conf_dir / "ca.pem"));
  RunResult r = run({"-img", history_url()}, {{"SSL_CERT_FILE", bundle.string()}});
  nginx->stop();
  EXPECT_EQ(r.exit_code, 0) << r.err;

  std::set<std::string> connections;
  int images = 0;
  for (const auto& line : nginx->log()) {
    std::istringstream in(line);
    std::string method, uri, protocol, status, ratio, connection;
    in >> method >> uri >> protocol >> status >> ratio >> connection;
    EXPECT_EQ(status, "200") << line;
    ++images;
    connections.insert(connection);
  }
  EXPECT_EQ(files_in(dir / "images").size(), std::size_t(images));
  EXPECT_GE(images, 12 * 10);
  // Every image request of the run, side by side, went as a stream of one
  // connection. Under wine libcurl speaks HTTP/1.1 (see above): connections
  // are kept and used again, about one per request in flight (16); on a
  // busy machine a request may start a moment before a finished one's
  // connection is back in the cache, so the bound says reuse, not 16.
  if (under_wine()) {
    EXPECT_LE(connections.size(), std::size_t(images) / 4) << images << " requests";
  } else {
    EXPECT_EQ(connections.size(), 1u) << nginx->log().size() << " requests";
  }
  std::error_code ec;
  fs::remove(bundle, ec);
}

TEST_F(PeersTest, HttpsProxyCarriesTheRunAndNoProxyBypassesIt) {
  const char* tinyproxy = "/usr/bin/tinyproxy";
  if (!fs::exists(tinyproxy)) GTEST_SKIP() << tinyproxy << " is missing (Debian package tinyproxy)";

  platform::install_account(server, account());
  const fs::path conf_dir = dir.parent_path() / (dir.filename().string() + "-tinyproxy");
  fs::create_directories(conf_dir);
  const int port = free_port();
  const fs::path log_file = conf_dir / "tinyproxy.log";
  write_file(conf_dir / "tinyproxy.conf",
             "Port " + std::to_string(port) +
                 "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n"
                 "ConnectPort " + std::to_string(server.port()) +
                 "\nLogFile \"" + log_file.string() + "\"\nLogLevel Connect\n");
  RunOptions to;
  to.timeout = 280s;
  Spawned proxy(tinyproxy, {"-d", "-c", (conf_dir / "tinyproxy.conf").string()}, to);
  ASSERT_TRUE(wait_accepting(port, 20s)) << read_file(log_file);
  const std::string connect_line = "CONNECT " + server.host() + " ";
  auto connects = [&] { return count_of(read_file(log_file), connect_line); };
  const int probes = connects();  // wait_accepting's own connections send no request

  const Env through = {{"https_proxy", "http://127.0.0.1:" + std::to_string(port)}};
  const std::vector<std::string> no_bypass = {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
  fs::create_directories(dir / "proxied");
  RunResult via = run_with({"-p", "proxied/", platform::history_link(server)}, through, no_bypass);
  EXPECT_EQ(via.exit_code, 0) << via.err;
  EXPECT_EQ(via.err, "");
  const int after_proxied = connects();
  EXPECT_GT(after_proxied, probes) << read_file(log_file);
  EXPECT_EQ(count_of(read_file(log_file), "Refused"), 0) << read_file(log_file);

  Env bypass = through;
  bypass.emplace_back("no_proxy", platform::Host_name());
  fs::create_directories(dir / "bypassed");
  server.clear();
  RunResult direct = run_with({"-p", "bypassed/", platform::history_link(server)}, bypass, {"NO_PROXY"});
  EXPECT_EQ(direct.exit_code, 0) << direct.err;
  EXPECT_FALSE(server.requests().empty());
  EXPECT_EQ(connects(), after_proxied);

  proxy.signal(SIGTERM);
  proxy.finish();
  const auto a = pages_in(dir / "proxied");
  EXPECT_EQ(a.size(), 12u);
  EXPECT_TRUE(a == pages_in(dir / "bypassed"));
  std::error_code ec;
  fs::remove_all(conf_dir, ec);
}


TEST_F(PeersTest, ChromiumShowsASavedPageWithItsComments) {
  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << chromium << " is missing (Debian package chromium)";

  platform::AccountOptions o = account();
  o.articles = 3;
  o.article_bytes = 6000;  // short enough for the comments to be in the screenshot
  platform::install_account(server, o);
  RunResult r = run({platform::history_link(server)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first article has two elected comments, the first with two replies.
  const platform::AccountArticle a = platform::account_articles(o)[0];
  ASSERT_EQ(a.replies, (std::vector<int>{2, 0}));
  const fs::path page = dir / (a.title + ".html");
  ASSERT_TRUE(fs::exists(page));

  const fs::path shot = dir.parent_path() / (dir.filename().string() + "-shot.png");
  const fs::path profile = dir.parent_path() / (dir.filename().string() + "-chromium");
  RunOptions co;
  co.timeout = 120s;
  co.env = {{"TZ", "Asia/Shanghai"}};  // the date script shows local time
  // The page names images on the platform's image hosts: no name resolves,
  // so nothing leaves the machine.
  RunResult view = run_program(
      chromium,
      headless_chromium_args(profile, {"--screenshot=" + shot.string(), "--window-size=1000,3000",
                                       "--dump-dom", file_url(page)}),
      co);
  EXPECT_EQ(view.exit_code, 0) << view.err.substr(0, 3000);
  const std::string& dom = view.out;
  EXPECT_EQ(count_of(dom, "<li class=\"js_comment_item discuss_item\">"), 2) << dom.substr(0, 2000);
  EXPECT_EQ(count_of(dom, "<div class=\"reply_result js_reply_item \">"), 2);
  EXPECT_NE(dom.find("精选留言"), std::string::npos);
  EXPECT_NE(dom.find("写得好 &amp; 有用"), std::string::npos);  // the first comment, its entity decoded once
  EXPECT_NE(dom.find(">读者甲</strong>"), std::string::npos);
  EXPECT_NE(dom.find(">作者</div>"), std::string::npos);
  EXPECT_NE(dom.find(a.title), std::string::npos);
  EXPECT_NE(dom.find(a.digest), std::string::npos);
  // The page's own script ran from disk and showed the article text.
  EXPECT_NE(dom.find("id=\"js_content\" style=\"visibility: visible;\""), std::string::npos);
  // Comments sit after the article text.
  EXPECT_LT(dom.find(a.digest), dom.find("js_comment_item"));
  // The page's scripts ran to the end: the date script showed the
  // publication time (China time, as TZ says).
  const std::time_t china = std::time_t(a.datetime) + 8 * 3600;
  std::tm t{};
  gmtime_r(&china, &t);
  char shown[64];
  std::strftime(shown, sizeof shown, "%Y-%m-%d %H:%M", &t);
  EXPECT_NE(dom.find(std::string("id=\"publish_time\" class=\"rich_media_meta rich_media_meta_text\">") + shown + "</em>"),
            std::string::npos)
      << dom.substr(std::min(dom.find("publish_time"), dom.size()), 200);

  const std::string png = read_file(shot);
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](std::size_t at) {
    return (unsigned(std::uint8_t(png[at])) << 24) | (unsigned(std::uint8_t(png[at + 1])) << 16) |
           (unsigned(std::uint8_t(png[at + 2])) << 8) | unsigned(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 1000u);
  EXPECT_EQ(be32(20), 3000u);
  // A blank page of that size compresses to about 15 KB, this page with its
  // Chinese text in a CJK font to about 100 KB; without such a font the
  // text is rows of boxes and the picture only a little above blank.
  const bool cjk_font = fs::exists("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_GT(png.size(), (cjk_font ? 60u : 18u) * 1024) << png.size();
  std::error_code ec;
  fs::remove(shot, ec);
  fs::remove_all(profile, ec);
}

TEST_F(PeersTest, ChromiumWithoutNetworkShowsEveryImageOfAPageSavedWithImg) {
  const char* chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << chromium << " is missing (Debian package chromium)";

  platform::AccountOptions o = account();
  o.articles = 3;
  o.article_bytes = 3000;
  o.image_host = server.host();
  platform::install_account(server, o);
  RunResult r = run({"-img", platform::history_link(server)});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const platform::AccountArticle a = platform::account_articles(o)[0];
  const fs::path page = dir / (a.title + ".html");
  ASSERT_TRUE(fs::exists(page));

  // A copy of the page beside it, with a script that reports, once the page
  // has loaded, every <img> that did not load and every CSS background
  // image that does not.
  std::string probe = read_file(page);
  const std::string script = R"js(<script>
window.addEventListener("load", async () => {
  const imgs = [...document.images];
  const broken = imgs.filter(i => !(i.complete && i.naturalWidth > 0)).map(i => i.src);
  const bgs = [...document.querySelectorAll("*")].map(e => getComputedStyle(e).backgroundImage)
      .filter(b => b.startsWith("url("));
  const bg_broken = [];
  await Promise.all(bgs.map(b => new Promise(done => {
    const u = b.slice(4, -1).replace(/^"|"$/g, "");
    const im = new Image();
    im.onload = () => done();
    im.onerror = () => { bg_broken.push(u); done(); };
    im.src = u;
  })));
  const out = document.createElement("pre");
  out.id = "image-check";
  out.textContent = `IMAGES imgs=${imgs.length} broken=${broken.length} bgs=${bgs.length} ` +
      `bg_broken=${bg_broken.length} ${broken.join(" ")} ${bg_broken.join(" ")} END`;
  document.body.prepend(out);
});
</script>)js";
  probe.insert(probe.rfind("</body>"), script);
  const fs::path probe_page = dir / "probe.html";
  write_file(probe_page, probe);

  const fs::path shot = dir.parent_path() / (dir.filename().string() + "-img-shot.png");
  const fs::path profile = dir.parent_path() / (dir.filename().string() + "-img-chromium");
  RunOptions co;
  co.timeout = 120s;
  // No network at all: no name resolves, and every request, the local
  // platform's address included, goes to a proxy that does not exist.
  RunResult view = run_program(
      chromium,
      headless_chromium_args(profile, {"--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>",
                                       "--virtual-time-budget=10000", "--screenshot=" + shot.string(),
                                       "--window-size=800,2400", "--dump-dom", file_url(probe_page)}),
      co);
  EXPECT_EQ(view.exit_code, 0) << view.err.substr(0, 3000);
  const auto at = view.out.find("IMAGES ");
  ASSERT_NE(at, std::string::npos) << view.out.substr(0, 3000);
  const std::string report = view.out.substr(at, view.out.find(" END", at) - at);
  EXPECT_NE(report.find(" broken=0 "), std::string::npos) << report;
  EXPECT_NE(report.find(" bg_broken=0 "), std::string::npos) << report;
  // The article's own images, its backgrounds and the comment avatars.
  EXPECT_EQ(report.find(" imgs=0 "), std::string::npos) << report;
  EXPECT_EQ(report.find(" bgs=0 "), std::string::npos) << report;
  EXPECT_NE(view.out.find("class=\"avatar\""), std::string::npos);
  EXPECT_EQ(read_file(shot).substr(1, 3), "PNG");
  if (const char* keep = std::getenv("BRENVALE_KEEP_SHOT")) fs::copy_file(shot, keep, fs::copy_options::overwrite_existing);
  std::error_code ec;
  fs::remove(shot, ec);
  fs::remove_all(profile, ec);
}

}  // namespace
}  // namespace e2e
