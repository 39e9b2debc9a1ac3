#include "page/media_files.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

#include "base/file_names.hpp"
#include "base/os.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "page/page_images.hpp"

std::string Medium_key(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  const std::size_t query = rest.find_first_of("?#");
  const std::string_view host_path = rest.substr(0, query);
  const std::size_t slash = host_path.find('/');
  std::string stable = Ascii_lower(host_path.substr(0, slash));
  if (slash != std::string_view::npos) stable += host_path.substr(slash);
  if (const std::string id = Query_value(url, "mediaid"); !id.empty()) stable += "?mediaid=" + id;
  return Image_key(stable);
}

std::string_view Medium_extension(Medium_kind kind) { return kind == Medium_kind::Video ? ".mp4" : ".mp3"; }

namespace {

// ---- What a stored file may be -------------------------------------------------

unsigned byte_at(std::string_view s, std::size_t k) { return static_cast<unsigned char>(s[k]); }

// ISO BMFF: a first box of a known type whose size is its own (at least its
// header), 1 (a 64-bit size follows) or 0 (to the end of the file).
bool iso_bmff(std::string_view s) {
  if (s.size() < 8) return false;
  static constexpr std::string_view first_boxes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
  const std::string_view type = s.substr(4, 4);
  if (std::find(std::begin(first_boxes), std::end(first_boxes), type) == std::end(first_boxes)) return false;
  const std::uint32_t size = byte_at(s, 0) << 24 | byte_at(s, 1) << 16 | byte_at(s, 2) << 8 | byte_at(s, 3);
  // A file type box holds a few brands: a text that spells "ftyp" after
  // four letters gives a size no such box has.
  if (type == "ftyp") return size >= 16 && size <= 4096;
  return size == 0 || size == 1 || size >= 8;
}

// An ID3v2 tag: "ID3", a version and revision below 0xFF, a size of four
// 7-bit bytes.
bool id3_tag(std::string_view s) {
  if (s.size() < 10 || s.substr(0, 3) != "ID3" || byte_at(s, 3) == 0xff || byte_at(s, 4) == 0xff) return false;
  for (std::size_t k = 6; k < 10; ++k)
    if (byte_at(s, k) & 0x80) return false;
  return true;
}

// An MPEG audio frame header: 11 sync bits, a version and a layer that
// exist, a bit rate and a sampling rate that are not the reserved ones.
bool mpeg_audio_frame(std::string_view s) {
  if (s.size() < 4 || byte_at(s, 0) != 0xff || (byte_at(s, 1) & 0xe0) != 0xe0) return false;
  const unsigned version = byte_at(s, 1) >> 3 & 3, layer = byte_at(s, 1) >> 1 & 3;
  const unsigned rate = byte_at(s, 2) >> 4, sampling = byte_at(s, 2) >> 2 & 3;
  return version != 1 && layer != 0 && rate != 15 && sampling != 3;
}

// An ADTS (AAC) frame header: 12 sync bits, layer 0, a sampling index that
// exists.
bool adts_frame(std::string_view s) {
  return s.size() >= 4 && byte_at(s, 0) == 0xff && (byte_at(s, 1) & 0xf6) == 0xf0 && (byte_at(s, 2) >> 2 & 0xf) < 13;
}

// The containers we store, by kind.
struct Container {
  Medium_kind kind;
  bool (*starts)(std::string_view);
};
constexpr Container kContainers[] = {
    {Medium_kind::Video, iso_bmff},
    {Medium_kind::Voice, id3_tag},
    {Medium_kind::Voice, mpeg_audio_frame},
    {Medium_kind::Voice, adts_frame},
};

}  // namespace

bool Medium_start_is_sound(std::string_view start, Medium_kind kind) {
  start = start.substr(0, kMediumSniffBytes);
  return std::any_of(std::begin(kContainers), std::end(kContainers),
                     [&](const Container& c) { return c.kind == kind && c.starts(start); });
}

std::string Medium_type_problem(std::string_view content_type) {
  const std::string type = Ascii_lower(Trim_space(content_type.substr(0, content_type.find(';'))));
  const std::string_view t = type;
  const bool document = t.rfind("text/", 0) == 0 || t.rfind("image/", 0) == 0 || t == "application/json" ||
                        t == "application/xml" || t == "application/javascript" ||
                        t == "application/x-javascript" || t == "application/xhtml+xml" ||
                        (t.size() > 5 && (t.substr(t.size() - 5) == "+json" || t.substr(t.size() - 4) == "+xml"));
  return document ? fmt::format("服务器答复的是“{}”，不是音视频文件", type) : std::string();
}

bool Medium_file_is_sound(const std::string& path, Medium_kind kind) {
  std::string start;
  if (!File_exists(path) || !Read_file_start(path, start, kMediumSniffBytes).empty()) return false;
  return Medium_start_is_sound(start, kind);
}

Medium_kind Medium_kind_of_file(std::string_view name) {
  const std::string_view video = Medium_extension(Medium_kind::Video);
  return name.size() >= video.size() && name.substr(name.size() - video.size()) == video ? Medium_kind::Video
                                                                                          : Medium_kind::Voice;
}

std::string Media_folder(std::string_view path_prefix) {
  return Pages_folder(path_prefix) + std::string(kMediaFolderName) + "/";
}
