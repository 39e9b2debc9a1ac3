// brenvale-platform: the local platform with the synthetic account, as a
// program of its own for the demo and the benchmarks.
//
// It prints the host and the history link (and, when it serves media, the
// forward proxy that reaches the media hosts), then serves until SIGINT or
// SIGTERM, or until its standard input (a pipe or terminal) reaches end of
// file, so a script can tie the platform's life to its own.
#include "account.hpp"
#include "media_host.hpp"
#include "platform.hpp"

#include <fmt/format.h>

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr const char* kUsage = R"(usage: brenvale-platform [options]

Serves a synthetic public account over HTTPS on 127.0.0.1 (ephemeral port)
with a throwaway CA. Prints two lines: the host and the history-page link;
with media a third, the address of a forward proxy (http://127.0.0.1:PORT)
that carries a client's requests to the media hosts' names here. Runs until SIGINT/SIGTERM, or until standard input reaches end of file when
it is a pipe or a terminal.

  --articles N         articles in the account (30)
  --per-message N      articles per list message (3)
  --page-size N        messages per list page (10)
  --article-bytes N    approximate size of an article page (20000)
  --latency-ms N       delay before every answer (0)
  --no-gzip            never gzip answers
  --images             serve the articles' images and comment avatars here
                       (pages then name them on this host)
  --images-per-article N  images in each article's text, with --images (6)
  --missing-images     with --images, the last image of every fifth article is missing
  --unpublished N      the newest N messages are not in the list yet (0)
  --videos-every N     every Nth article shows a video (MP4) on mpvideo.qpic.cn (0: none)
  --voices-every N     every Nth article has a voice message (MP3) on res.wx.qq.com (0: none)
  --video-bytes N      size of each video (1000000); made as it is sent, any size
  --voice-bytes N      size of each voice message (60010: 15 s)
  --limit-rate R       article pages a second the platform accepts (token bucket; 0: no limit),
                       the others answered with the verification page
  --limit-burst N      tokens the bucket holds (1)
  --penalty-after N    after N refusals within the window, refuse everything for a while (0: never)
  --penalty-window-ms N  the window (10000)
  --penalty-ms N       how long the penalty lasts (0)
  --refusals-out FILE  on exit, write how many requests the limit refused
  --ca-out FILE        copy the CA certificate (PEM) to FILE
  --info-out FILE      write the host and the link (and the proxy) to FILE, one per line
  --requests-log FILE  on exit, write "<ms since start> <path?query>" per request
)";

struct Options {
  platform::AccountOptions account;
  bool images = false;
  std::string ca_out, info_out, requests_log, refusals_out;
};

[[noreturn]] void usage_error(const std::string& msg) {
  std::fprintf(stderr, "brenvale-platform: %s\n%s", msg.c_str(), kUsage);
  std::exit(2);
}

long parse_number(const std::string& flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) {
    usage_error(flag + " needs a non-negative number, got \"" + text + "\"");
  }
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a == "--articles") {
      o.account.articles = static_cast<int>(parse_number(a, value()));
    } else if (a == "--per-message") {
      o.account.per_message = static_cast<int>(parse_number(a, value()));
      if (o.account.per_message == 0) usage_error("--per-message must be at least 1");
    } else if (a == "--page-size") {
      o.account.page_size = static_cast<int>(parse_number(a, value()));
      if (o.account.page_size == 0) usage_error("--page-size must be at least 1");
    } else if (a == "--article-bytes") {
      o.account.article_bytes = static_cast<std::size_t>(parse_number(a, value()));
    } else if (a == "--latency-ms") {
      o.account.latency = std::chrono::milliseconds(parse_number(a, value()));
    } else if (a == "--no-gzip") {
      o.account.gzip_some = false;
    } else if (a == "--images") {
      o.images = true;
    } else if (a == "--images-per-article") {
      o.account.images_per_article = static_cast<int>(parse_number(a, value()));
    } else if (a == "--missing-images") {
      o.account.missing_images = true;
    } else if (a == "--unpublished") {
      o.account.unpublished = static_cast<int>(parse_number(a, value()));
    } else if (a == "--videos-every") {
      o.account.videos_every = static_cast<int>(parse_number(a, value()));
    } else if (a == "--voices-every") {
      o.account.voices_every = static_cast<int>(parse_number(a, value()));
    } else if (a == "--video-bytes") {
      o.account.video_bytes = static_cast<std::uint64_t>(parse_number(a, value()));
    } else if (a == "--voice-bytes") {
      o.account.voice_bytes = static_cast<std::uint64_t>(parse_number(a, value()));
    } else if (a == "--limit-rate") {
      char* end = nullptr;
      const char* text = value();
      o.account.limit_rate = std::strtod(text, &end);
      if (end == text || *end != '\0' || o.account.limit_rate < 0) usage_error("--limit-rate needs a rate");
    } else if (a == "--limit-burst") {
      o.account.limit_burst = static_cast<double>(parse_number(a, value()));
    } else if (a == "--penalty-after") {
      o.account.penalty_after = static_cast<int>(parse_number(a, value()));
    } else if (a == "--penalty-window-ms") {
      o.account.penalty_window = std::chrono::milliseconds(parse_number(a, value()));
    } else if (a == "--penalty-ms") {
      o.account.penalty_for = std::chrono::milliseconds(parse_number(a, value()));
    } else if (a == "--refusals-out") {
      o.refusals_out = value();
    } else if (a == "--ca-out") {
      o.ca_out = value();
    } else if (a == "--info-out") {
      o.info_out = value();
    } else if (a == "--requests-log") {
      o.requests_log = value();
    } else {
      usage_error("unknown option " + a);
    }
  }
  return o;
}

// Written next to the target and renamed, so a script polling for the file
// never reads it half-written.
void write_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f.flush()) throw std::runtime_error("cannot write " + tmp);
  }
  std::filesystem::rename(tmp, path);
}

bool stdin_can_close() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  // /dev/null (what a background job of a script gets) would end at once.
  return isatty(STDIN_FILENO) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);

  // Block the stop signals before any thread exists, so every thread
  // inherits the mask and only sigwait below receives them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);

  try {
    platform::Server server;
    platform::AccountOptions account = opt.account;
    if (opt.images) account.image_host = server.host();
    platform::install_account(server, account);
    const auto start = std::chrono::steady_clock::now();
    const std::string link = platform::history_link(server);
    std::unique_ptr<platform::Tunnel> tunnel;
    std::string lines = server.host() + "\n" + link + "\n";
    if (account.videos_every > 0 || account.voices_every > 0) {
      tunnel = std::make_unique<platform::Tunnel>(server.port());
      lines += "http://127.0.0.1:" + std::to_string(tunnel->port()) + "\n";
    }

    if (!opt.ca_out.empty()) {
      std::ifstream f(server.ca_file(), std::ios::binary);
      write_file(opt.ca_out, std::string(std::istreambuf_iterator<char>(f), {}));
    }
    if (!opt.info_out.empty()) write_file(opt.info_out, lines);
    std::cout << lines << std::flush;

    if (stdin_can_close()) {
      std::thread([] {
        char buf[4096];
        while (true) {
          const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EINTR)) break;
        }
        kill(getpid(), SIGTERM);
      }).detach();
    }
    int sig = 0;
    sigwait(&stop_set, &sig);

    if (!opt.requests_log.empty()) {
      std::string log;
      for (const auto& r : server.requests()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(r.at - start).count();
        log += fmt::format("{} {}\n", ms, r.target);
      }
      write_file(opt.requests_log, log);
    }
    if (!opt.refusals_out.empty()) write_file(opt.refusals_out, fmt::format("{}\n", platform::limit_refusals(server)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenvale-platform: %s\n", e.what());
    return 1;
  }
  return 0;
}
