// The WeChat-hosted media a page names, read without a request: the player
// placeholders in the content, the files its script lists for each video,
// the voice elements, and the page with players in place of its
// placeholders. How a stored medium's file is named and judged is in
// media_files.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "page/media_files.hpp"

/// One playable file the page's script lists for a video: an entry of
/// window.__mpVideoTransInfo or of an mp_video_trans_info group.
struct Video_source {
  std::string url;      ///< JavaScript escapes and &amp; undone
  std::int64_t level = 0;  ///< video_quality_level
  std::string wording;  ///< video_quality_wording (超清, 高清, 流畅, ...)
  std::int64_t width = 0, height = 0, filesize = 0;  ///< when the entry gives them
};

/// Of several qualities of one video, the one to keep: the best by its
/// wording (蓝光 > 超清 > 高清 > 标清 > 流畅), then the larger picture, then
/// the larger file, then the higher level. `sources` must not be empty.
const Video_source& Best_source(const std::vector<Video_source>& sources);

/// A WeChat-hosted video or voice message of a page.
struct Page_medium {
  Medium_kind kind = Medium_kind::Video;
  std::string id;  ///< wxv_... for a video, voice_encode_fileid for a voice
  /// The placeholder element in the page, start tag to end tag. `len` 0:
  /// a video post's video, which has none; it goes at the start of the
  /// content element (at `at`), or nowhere when the page has none.
  std::size_t at = 0, len = 0;
  std::string url;      ///< what to fetch: the best quality, or the voice's address; empty when the page lists none
  std::string quality;  ///< the chosen quality's wording
  std::string poster;   ///< a video's cover image (http or https), decoded; may be empty
  std::string name;     ///< a voice's name, entities decoded
  std::string length;   ///< a voice's play_length as the page gives it
};

/// Every WeChat-hosted video and voice message of the page, in page order:
/// placeholders carrying data-mpvid="wxv_...", video iframes whose address
/// names vid=wxv_..., <mpvoice> and <mp-common-mpaudio> with a
/// voice_encode_fileid. A video's files come from the mp_video_trans_info
/// group naming its id, else from the groups in order of appearance; a
/// video post's window.__mpVideoTransInfo gives the first video without a
/// group, or the post's own video when the content has no placeholder (one
/// such video however many lists the page repeats). Tencent Video embeds,
/// Channels cards and text in comments, scripts and styles are not media.
/// Linear in the page's size, whatever its shape; of a page with unclosed
/// placeholders of more than eight tag names, those of further names keep
/// their start tag alone.
std::vector<Page_medium> Find_media(std::string_view page);

/// The address a voice message is served at.
std::string Voice_address(std::string_view fileid);

/// The element that plays a stored medium in place of its placeholder:
/// <video controls preload="metadata"> (with its poster when given) or
/// <audio controls> followed by its name and length as text. `src` and
/// `poster` are addresses relative to the page.
std::string Player_element(const Page_medium& medium, std::string_view src, std::string_view poster);

/// The page with each medium whose index `local` maps (to the src and
/// poster of its player) put in place of its placeholder, a missing one
/// marked; the others are left as they were.
struct Local_medium {
  std::string src, poster;
  bool missing = false;  ///< not stored: its placeholder stays, with kMediaMissingMark before it
};

/// Put before a placeholder whose medium could not be stored, so a page
/// read back (the record rebuilt) shows that it is not whole.
inline constexpr std::string_view kMediaMissingMark = "<!--brenvale:media-missing-->";
std::string Repoint_media(std::string_view page, const std::vector<Page_medium>& media,
                          const std::map<std::size_t, Local_medium>& local);
