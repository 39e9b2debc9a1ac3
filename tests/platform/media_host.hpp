// The platform's media hosts: videos on mpvideo.qpic.cn with signed
// addresses that expire (then 403), voice messages on res.wx.qq.com, range
// requests, and the faults of a real transfer (cut mid-way, missing, too
// large). Pages name those hosts; a test reaches them through Tunnel, a
// forward proxy that carries every CONNECT to the local platform, whose
// certificate carries their names.
#pragma once

#include "platform.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

inline constexpr std::string_view kVideoHost = "mpvideo.qpic.cn";
inline constexpr std::string_view kVoiceHost = "res.wx.qq.com";

/// One file on the media hosts.
struct MediaFile {
  /// A video's path, "/<id>.f10002.mp4"; for a voice message its mediaid
  /// (served at /voice/getvoice?mediaid=...).
  std::string path;
  bool voice = false;
  std::string body;
  bool missing = false;  ///< answered 404
  /// The first answer that starts at byte 0 breaks off after this many
  /// bytes (later ones, and ranges, are whole).
  std::size_t cut_first_after = static_cast<std::size_t>(-1);
  std::uint64_t announce = 0;  ///< when set: announce this length, send the body, then drop
};

/// Bytes of a media file of `size` bytes, fixed by `seed`, starting like
/// an MP4 (video) or an MP3 (voice).
std::string media_bytes(std::size_t size, std::uint64_t seed, bool voice);

/// The files served, on the server's routes.
class MediaHosts {
 public:
  explicit MediaHosts(Server& server);
  /// Serves the file (replacing one of the same path).
  void add(MediaFile file);
  /// A video's address signed until `expires` (Unix seconds), as a page
  /// lists it: http, dis_k and dis_t.
  std::string video_url(const std::string& path, long long expires) const;
  /// Unix seconds now.
  static long long now();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Server* server_ = nullptr;
};

/// One quality of a video in a page's list.
struct ListedQuality {
  std::string url;
  std::string wording;
  int level = 0;
  int width = 0, height = 0;
  std::size_t size = 0;
};

/// A video's list in a page's script: one mp_video_trans_info group
/// (`amp`: how the page writes '&' in addresses, "\\x26amp;" or "&amp;").
std::string trans_info_group(const std::vector<ListedQuality>& qualities, const std::string& amp);

/// A forward proxy on 127.0.0.1 that carries every CONNECT, whatever host
/// it names, to 127.0.0.1:<target_port>, and notes the names.
class Tunnel {
 public:
  explicit Tunnel(int target_port);
  ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  int port() const;
  /// "host:port" of each CONNECT so far.
  std::vector<std::string> connects() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
