// The media hosts' routes and the tunnel that takes their names to them.
#include "media_host.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstring>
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

// ---- Playable bodies ---------------------------------------------------------

namespace {

// Big-endian numbers and ISO BMFF boxes.
void put(std::string& out, std::uint64_t v, int bytes) {
  for (int k = bytes - 1; k >= 0; --k) out += static_cast<char>((v >> (8 * k)) & 0xff);
}

std::string box(std::string_view type, const std::string& payload) {
  std::string out;
  put(out, 8 + payload.size(), 4);
  out.append(type);
  return out + payload;
}

std::string full_box(std::string_view type, int version, std::uint32_t flags, const std::string& payload) {
  std::string head;
  put(head, (std::uint32_t(version) << 24) | flags, 4);
  return box(type, head + payload);
}

// An MPEG-4 descriptor (tag, one-byte length: all of ours are short).
std::string descriptor(int tag, const std::string& payload) {
  return std::string(1, char(tag)) + std::string(1, char(payload.size())) + payload;
}

std::string unity_matrix() {
  std::string m;
  for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) put(m, v, 4);
  return m;
}

constexpr std::uint32_t kRate = 48000;           // samples a second
constexpr std::uint32_t kFrameSamples = 1152;    // of an MPEG-1 Layer III frame
constexpr std::size_t kFrameFixed = 4 + 17;      // header and a mono side info
constexpr std::size_t kVoiceFrame = 96;          // 32 kbit/s: 144 * 32000 / 48000
constexpr std::size_t kVideoFrame = 960;         // 320 kbit/s

// The index of an MP4 of `frames` frames of `frame` bytes, the first at
// file offset `first`: ftyp and moov.
std::string mp4_index(std::uint64_t frames, std::size_t frame, std::uint64_t first) {
  const std::uint64_t duration = frames * kFrameSamples;  // in kRate units
  std::string ftyp = "isom";
  put(ftyp, 0x200, 4);
  ftyp += "isommp41";

  std::string mvhd;
  put(mvhd, 0, 8), put(mvhd, 0, 8), put(mvhd, kRate, 4), put(mvhd, duration, 8);
  put(mvhd, 0x10000, 4), put(mvhd, 0x100, 2), mvhd += std::string(10, '\0');
  mvhd += unity_matrix() + std::string(24, '\0');
  put(mvhd, 2, 4);  // next track id

  std::string tkhd;
  put(tkhd, 0, 8), put(tkhd, 0, 8), put(tkhd, 1, 4), put(tkhd, 0, 4), put(tkhd, duration, 8);
  tkhd += std::string(8, '\0');
  put(tkhd, 0, 2), put(tkhd, 0, 2), put(tkhd, 0x100, 2), put(tkhd, 0, 2);  // layer, group, volume
  tkhd += unity_matrix();
  put(tkhd, 0, 4), put(tkhd, 0, 4);  // no picture

  std::string mdhd;
  put(mdhd, 0, 8), put(mdhd, 0, 8), put(mdhd, kRate, 4), put(mdhd, duration, 8);
  put(mdhd, 0x55c4, 2), put(mdhd, 0, 2);  // "und"

  std::string hdlr;
  put(hdlr, 0, 4);
  hdlr += "soun" + std::string(12, '\0') + std::string("SoundHandler\0", 13);

  std::string dref;
  put(dref, 1, 4);
  dref += full_box("url ", 0, 1, "");

  // MPEG-1 audio in an MP4 sound entry: object type 0x6B.
  std::string config = "\x6b\x15";
  config += std::string(3, '\0');
  put(config, frame * 8 * kRate / kFrameSamples, 4), put(config, frame * 8 * kRate / kFrameSamples, 4);
  std::string es;
  put(es, 1, 2), put(es, 0, 1);
  es += descriptor(4, config) + descriptor(6, "\x02");
  std::string mp4a = std::string(6, '\0');
  put(mp4a, 1, 2), mp4a += std::string(8, '\0');
  put(mp4a, 1, 2), put(mp4a, 16, 2), put(mp4a, 0, 2), put(mp4a, 0, 2);  // mono, 16 bits
  put(mp4a, std::uint64_t(kRate) << 16, 4);
  mp4a += full_box("esds", 0, 0, descriptor(3, es));
  std::string stsd;
  put(stsd, 1, 4);
  stsd += box("mp4a", mp4a);

  // Every frame of one length and one duration, all in one chunk.
  std::string stts, stsc, stsz, stco;
  put(stts, 1, 4), put(stts, frames, 4), put(stts, kFrameSamples, 4);
  put(stsc, 1, 4), put(stsc, 1, 4), put(stsc, frames, 4), put(stsc, 1, 4);
  put(stsz, frame, 4), put(stsz, frames, 4);
  put(stco, 1, 4), put(stco, first, 4);
  const std::string stbl = box("stbl", full_box("stsd", 0, 0, stsd) + full_box("stts", 0, 0, stts) +
                                           full_box("stsc", 0, 0, stsc) + full_box("stsz", 0, 0, stsz) +
                                           full_box("stco", 0, 0, stco));
  const std::string minf =
      box("minf", full_box("smhd", 0, 0, std::string(4, '\0')) + box("dinf", full_box("dref", 0, 0, dref)) + stbl);
  const std::string trak =
      box("trak", full_box("tkhd", 1, 3, tkhd) + box("mdia", full_box("mdhd", 1, 0, mdhd) + full_box("hdlr", 0, 0, hdlr) + minf));
  return box("ftyp", ftyp) + box("moov", full_box("mvhd", 1, 0, mvhd) + trak);
}

}  // namespace

MediaBody::MediaBody(std::uint64_t size, std::uint64_t seed, bool voice)
    : size_(size), seed_(seed), frame_(voice ? kVoiceFrame : kVideoFrame) {
  // MPEG-1 Layer III, no CRC; the bit rate; 48 kHz, no padding; mono.
  header_[0] = 0xff;
  header_[1] = 0xfb;
  header_[2] = static_cast<unsigned char>((voice ? 0x1 : 0xe) << 4 | 0x1 << 2);
  header_[3] = 0xc0;
  if (voice) {
    // ID3v2.4 whose size (synchsafe) is padding alone.
    const std::uint64_t body = size_ > 10 ? size_ - 10 : 0;
    frames_ = body / frame_;
    const std::uint64_t pad = body % frame_;
    head_ = std::string("ID3\x04\x00\x00", 6);
    for (int shift : {21, 14, 7, 0}) head_ += static_cast<char>((pad >> shift) & 0x7f);
    head_ += std::string(pad, '\0');
  } else {
    // The index's length does not depend on the frame count.
    const std::size_t index = mp4_index(0, frame_, 0).size();
    const std::uint64_t fixed = index + 8 + 16;  // a free box and the mdat header
    frames_ = size_ >= fixed ? (size_ - fixed) / frame_ : 0;
    const std::uint64_t data = frames_ * frame_;
    const std::uint64_t free = size_ >= fixed ? size_ - index - 16 - data : 8;
    head_ = mp4_index(frames_, frame_, index + free + 16);
    put(head_, free, 4);
    head_ += "free" + std::string(free - 8, '\0');
    put(head_, 1, 4);  // the size follows in 64 bits
    head_ += "mdat";
    put(head_, 16 + data, 8);
  }
  if (head_.size() > size_) {
    head_.resize(size_);
    frames_ = 0;
  }
}

double MediaBody::seconds() const { return double(frames_) * kFrameSamples / kRate; }

void MediaBody::frame(std::uint64_t k, char* out) const {
  std::memcpy(out, header_, 4);
  std::memset(out + 4, 0, kFrameFixed - 4);
  const std::uint64_t base = mix(seed_ * 0x2545f4914f6cdd1dULL + k);
  std::size_t at = kFrameFixed;
  for (std::uint64_t j = 0; at < frame_; ++j, at += 8) {
    const std::uint64_t v = mix(base + j * 0x9e3779b97f4a7c15ULL);
    std::memcpy(out + at, &v, std::min<std::size_t>(8, frame_ - at));
  }
}

void MediaBody::read(std::uint64_t offset, char* out, std::size_t n) const {
  if (offset < head_.size()) {
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, head_.size() - offset));
    std::memcpy(out, head_.data() + offset, part);
    out += part, offset += part, n -= part;
  }
  char scratch[kVideoFrame];
  while (n > 0) {
    const std::uint64_t at = offset - head_.size();
    const std::uint64_t k = at / frame_;
    const std::size_t skip = static_cast<std::size_t>(at % frame_);
    const std::size_t part = std::min(n, frame_ - skip);
    if (skip == 0 && part == frame_) {
      frame(k, out);
    } else {
      frame(k, scratch);
      std::memcpy(out, scratch + skip, part);
    }
    out += part, offset += part, n -= part;
  }
}

std::string MediaBody::whole() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  read(0, out.data(), out.size());
  return out;
}

std::string media_bytes(std::size_t size, std::uint64_t seed, bool voice) {
  return MediaBody(size, seed, voice).whole();
}

MediaFile made_media(std::string path, bool voice, std::uint64_t size, std::uint64_t seed) {
  MediaFile f;
  f.path = std::move(path);
  f.voice = voice;
  f.made = std::make_shared<const MediaBody>(size, seed, voice);
  return f;
}

struct MediaHosts::State {
  std::mutex mu;
  std::map<std::string, MediaFile> videos;  // by path
  std::map<std::string, MediaFile> voices;  // by mediaid
  std::set<std::string> cut_done;           // files whose first answer was cut

  // The file's whole body as an answer: its bytes, or made as they go.
  static void set_body(Reply& r, const MediaFile& f) {
    if (f.made && f.body.empty()) {
      r.made_size = f.made->size();
      r.make = [made = f.made](std::uint64_t offset, char* out, std::size_t n) { made->read(offset, out, n); };
    } else {
      r.body = f.body;
    }
  }

  Reply serve(const MediaFile& f, const Recorded& req) {
    if (f.missing) return status_reply(404, "Not Found");
    Reply r;
    r.content_type = !f.content_type.empty() ? f.content_type : f.voice ? "audio/mpeg" : "video/mp4";
    if (f.announce > 0) {
      r.body = f.body;
      r.announce_length = f.announce;
      return r;
    }
    const std::uint64_t size = f.made && f.body.empty() ? f.made->size() : f.body.size();
    std::size_t first = 0, last = kNoCut;
    const std::string range = req.header("Range");
    if (!range.empty() && read_range(range, first, last)) {
      if (first >= size) {
        Reply unsatisfied = status_reply(416, "Range Not Satisfiable");
        unsatisfied.headers = {{"Content-Range", fmt::format("bytes */{}", size)}};
        return unsatisfied;
      }
      // httplib answers a request's range out of the whole body itself
      // (Content-Range included).
      r.status = 206;
      set_body(r, f);
      return r;
    }
    set_body(r, f);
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

std::string MediaHosts::video_url(const std::string& path, long long expires) {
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
