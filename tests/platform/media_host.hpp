// The platform's media hosts: videos on mpvideo.qpic.cn with signed
// addresses that expire (then 403), voice messages on res.wx.qq.com, range
// requests, and the faults of a real transfer (cut mid-way, missing, too
// large, short of its announced length, an error page or another file in
// the medium's place). Pages name those hosts; a test reaches them through Tunnel, a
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

/// A playable media file of a given size whose bytes are fixed by a seed
/// and made on demand, any span of them without the bytes before it, so a
/// host can serve files of gigabytes (ranges included) from no memory.
///
/// Its sound is silence in MPEG-1 Layer III frames (mono, 48 kHz, each
/// frame 24 ms): an empty side info, so nothing to decode, and the rest of
/// the frame ancillary data, which players skip and which the seed fills,
/// so two files of one size differ. A voice message is an MP3: an ID3v2
/// tag whose padding takes up what the 32 kbit/s frames leave of the size,
/// then the frames. A video is an MP4 (ISO BMFF, its index before its
/// data, as a player streaming it wants): one sound track of 320 kbit/s
/// frames in one chunk, a 'free' box taking up what they leave. Browsers
/// play both (a duration, a ready state); a size too small for the index
/// and one frame gives the start of such a file.
class MediaBody {
 public:
  MediaBody(std::uint64_t size, std::uint64_t seed, bool voice);
  std::uint64_t size() const { return size_; }
  /// Seconds of sound the file holds.
  double seconds() const;
  /// Writes the bytes at [offset, offset + n) to `out`; they must lie
  /// within the file.
  void read(std::uint64_t offset, char* out, std::size_t n) const;
  /// The whole file, for a test to compare with what a client stored.
  std::string whole() const;

 private:
  void frame(std::uint64_t k, char* out) const;  // frame k, frame_ bytes
  std::uint64_t size_, seed_;
  std::size_t frame_;  // bytes of a frame
  std::uint64_t frames_ = 0;
  std::string head_;   // the bytes before the first frame
  unsigned char header_[4];
};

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
  /// When set (and `body` empty): the body is this MediaBody's, made as it
  /// is sent.
  std::shared_ptr<const MediaBody> made = nullptr;
  /// When set, the Content-Type of its answers instead of the kind's
  /// (video/mp4, audio/mpeg): with `body`, a host that answers an error
  /// page, JSON or another file in the medium's place.
  std::string content_type;
};

/// A file served from a MediaBody of `size` bytes fixed by `seed`: nothing
/// of it is held in memory.
MediaFile made_media(std::string path, bool voice, std::uint64_t size, std::uint64_t seed);

/// Bytes of a playable media file of `size` bytes, fixed by `seed`: an MP4
/// (video) or an MP3 (voice), MediaBody's whole file.
std::string media_bytes(std::size_t size, std::uint64_t seed, bool voice);

/// The files served, on the server's routes.
class MediaHosts {
 public:
  explicit MediaHosts(Server& server);
  /// Serves the file (replacing one of the same path).
  void add(MediaFile file);
  /// A video's address signed until `expires` (Unix seconds), as a page
  /// lists it: http, dis_k and dis_t.
  static std::string video_url(const std::string& path, long long expires);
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
