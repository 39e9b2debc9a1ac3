// The media hosts' routes and the tunnel that takes their names to them.
#include "media_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace platform {
namespace {

constexpr std::size_t kNoCut = static_cast<std::size_t>(-1);

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// The host's signature of a path until a time: what dis_k must be.
std::string signature(const std::string& path, const std::string& until) {
  std::uint64_t h = 0x6d656469612d6b31ULL;
  for (unsigned char c : path + "|" + until) h = mix(h ^ c);
  return fmt::format("{:016x}", h);
}

Reply status_reply(int status, const std::string& text) {
  Reply r;
  r.status = status;
  r.content_type = "text/html";
  r.body = "<html><body>" + std::to_string(status) + " " + text + "</body></html>\n";
  return r;
}

// "bytes=N-" or "bytes=N-M": the first byte and the last (or none).
bool read_range(const std::string& value, std::size_t& first, std::size_t& last) {
  if (value.rfind("bytes=", 0) != 0) return false;
  const std::string bytes = value.substr(6);
  const auto dash = bytes.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  try {
    first = std::stoull(bytes.substr(0, dash));
    last = dash + 1 < bytes.size() ? std::stoull(bytes.substr(dash + 1)) : kNoCut;
  } catch (const std::exception&) {
    return false;
  }
  return last >= first;
}

}  // namespace

std::string media_bytes(std::size_t size, std::uint64_t seed, bool voice) {
  std::string out;
  out.reserve(size + 8);
  // An MP4's first box, or an MP3's ID3 header: what a sniffing reader
  // looks at first.
  out += voice ? std::string("ID3\x04\x00\x00\x00\x00\x00\x00", 10) : std::string("\x00\x00\x00\x18" "ftypmp42", 12);
  std::uint64_t s = seed;
  while (out.size() < size) {
    const std::uint64_t v = mix(s += 0x9e3779b97f4a7c15ULL);
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  out.resize(size);
  return out;
}

struct MediaHosts::State {
  std::mutex mu;
  std::map<std::string, MediaFile> videos;  // by path
  std::map<std::string, MediaFile> voices;  // by mediaid
  std::set<std::string> cut_done;           // files whose first answer was cut

  Reply serve(const MediaFile& f, const Recorded& req) {
    if (f.missing) return status_reply(404, "Not Found");
    Reply r;
    r.content_type = f.voice ? "audio/mpeg" : "video/mp4";
    if (f.announce > 0) {
      r.body = f.body;
      r.announce_length = f.announce;
      return r;
    }
    std::size_t first = 0, last = kNoCut;
    const std::string range = req.header("Range");
    if (!range.empty() && read_range(range, first, last)) {
      if (first >= f.body.size()) {
        Reply unsatisfied = status_reply(416, "Range Not Satisfiable");
        unsatisfied.headers = {{"Content-Range", fmt::format("bytes */{}", f.body.size())}};
        return unsatisfied;
      }
      // httplib answers a request's range out of the whole body itself
      // (Content-Range included).
      r.status = 206;
      r.body = f.body;
      return r;
    }
    r.body = f.body;
    std::lock_guard lock(mu);
    if (f.cut_first_after != kNoCut && cut_done.insert(f.path).second) r.cut_after = f.cut_first_after;
    return r;
  }
};

MediaHosts::MediaHosts(Server& server) : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  server.route("/voice/getvoice", [weak](const Recorded& req) {
    auto st = weak.lock();
    auto id = req.query.find("mediaid");
    if (!st || id == req.query.end()) return status_reply(404, "Not Found");
    MediaFile f;
    {
      std::lock_guard lock(st->mu);
      auto it = st->voices.find(id->second);
      if (it == st->voices.end()) return status_reply(404, "Not Found");
      f = it->second;
    }
    return st->serve(f, req);
  });
  server_ = &server;
}

void MediaHosts::add(MediaFile file) {
  std::lock_guard lock(state_->mu);
  if (file.voice) {
    state_->voices[file.path] = std::move(file);
    return;
  }
  const std::string path = file.path;
  state_->videos[path] = std::move(file);
  std::weak_ptr<State> weak = state_;
  server_->route(path, [weak, path](const Recorded& req) {
    auto st = weak.lock();
    if (!st) return status_reply(404, "Not Found");
    auto get = [&](const char* k) {
      auto it = req.query.find(k);
      return it == req.query.end() ? std::string() : it->second;
    };
    // Signed for this path, and not expired.
    const std::string until = get("dis_t");
    long long t = 0;
    try {
      t = std::stoll(until);
    } catch (const std::exception&) {
      return status_reply(403, "Forbidden");
    }
    if (get("dis_k") != signature(path, until) || t < now()) return status_reply(403, "Forbidden");
    MediaFile f;
    {
      std::lock_guard lock(st->mu);
      f = st->videos.at(path);
    }
    return st->serve(f, req);
  });
}

std::string MediaHosts::video_url(const std::string& path, long long expires) const {
  const std::string until = std::to_string(expires);
  return fmt::format("http://{}{}?dis_k={}&dis_t={}", kVideoHost, path, signature(path, until), until);
}

long long MediaHosts::now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string trans_info_group(const std::vector<ListedQuality>& qualities, const std::string& amp) {
  std::string out = "mp_video_trans_info: [\n";
  for (const ListedQuality& q : qualities) {
    std::string url = q.url;
    for (std::size_t p = 0; (p = url.find('&', p)) != std::string::npos; p += amp.size()) url.replace(p, 1, amp);
    out += fmt::format(
        "  {{\n    duration_ms: '12000' * 1,\n    filesize: '{}' * 1,\n    format_id: '100{:02}',\n"
        "    height: '{}' * 1,\n    url: ('{}'),\n    video_quality_level: '{}' * 1,\n"
        "    video_quality_wording: \"{}\",\n    width: '{}' * 1,\n  }},\n",
        q.size, q.level, q.height, url, q.level, q.wording, q.width);
  }
  return out + "]";
}

// ---- Tunnel ------------------------------------------------------------------

struct Tunnel::Impl {
  int target = 0;
  int fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread loop;
  mutable std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::thread> pipes;

  static int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (s >= 0) ::close(s);
      return -1;
    }
    return s;
  }

  static bool send_all(int s, const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= std::size_t(w);
    }
    return true;
  }

  void carry(int client) {
    std::string head;
    char buf[65536];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) {
        ::close(client);
        return;
      }
      head.append(buf, std::size_t(n));
    }
    const auto line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    if (line.rfind("CONNECT ", 0) != 0) {
      const std::string no = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      send_all(client, no.data(), no.size());
      ::close(client);
      return;
    }
    {
      std::lock_guard lock(mu);
      names.push_back(line.substr(8, line.find(' ', 8) - 8));
    }
    const int server = connect_to(target);
    if (server < 0) {
      ::close(client);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send_all(client, ok.data(), ok.size());
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!early.empty()) send_all(server, early.data(), early.size());
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    while (!stopping) {
      if (::poll(fds, 2, 100) < 0) break;
      bool done = false;
      for (int k = 0; k < 2 && !done; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(fds[1 - k].fd, buf, std::size_t(n))) done = true;
      }
      if (done) break;
    }
    ::close(server);
    ::close(client);
  }

  void run() {
    while (!stopping) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      pipes.emplace_back([this, client] { carry(client); });
    }
  }
};

Tunnel::Tunnel(int target_port) : impl_(std::make_unique<Impl>()) {
  Impl& i = *impl_;
  i.target = target_port;
  i.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (i.fd < 0 || ::bind(i.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(i.fd, 64) != 0 ||
      ::getsockname(i.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("tunnel: cannot listen on 127.0.0.1");
  i.port = ntohs(addr.sin_port);
  i.loop = std::thread([&i] { i.run(); });
}

Tunnel::~Tunnel() {
  impl_->stopping = true;
  if (impl_->loop.joinable()) impl_->loop.join();
  for (auto& t : impl_->pipes) t.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

int Tunnel::port() const { return impl_->port; }

std::vector<std::string> Tunnel::connects() const {
  std::lock_guard lock(impl_->mu);
  return impl_->names;
}

}  // namespace platform
