#include "net/gunzip.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <zlib.h>

#include <fmt/format.h>

#include "net/buffers.hpp"

namespace {

// The size a whole gzip member says its content has: its last four bytes,
// little-endian (modulo 4 GiB). Only a guess: the body may be cut short or
// hold more than one member.
std::size_t gzip_stated_size(std::string_view body) {
  if (body.size() < 18) return 0;  // smaller than a header and a trailer
  const auto* p = reinterpret_cast<const unsigned char*>(body.data() + body.size() - 4);
  return std::size_t(p[0]) | std::size_t(p[1]) << 8 | std::size_t(p[2]) << 16 | std::size_t(p[3]) << 24;
}

}  // namespace

// libcurl accepts a gzip body whose stream stops short as long as the
// transfer itself completed, so gzip is decoded here, where the end of the
// stream can be checked, and where the decoded size is held to `max` (0:
// no limit) as it grows, so a small body that unpacks to gigabytes is
// refused before it fills the memory. `body` then holds what could be
// decoded, up to the limit.
//
// The content is decoded straight into its buffer, sized from the size the
// trailer states with room for the page's later rewrites, so a page is
// neither copied nor grown on the way.
Gunzip Gunzip_whole(std::string& body, std::string& error, std::size_t max) {
  if (body.empty()) return Gunzip::Whole;  // a labelled answer without a body
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) {
    error = "无法解压页面";
    return Gunzip::Cut;
  }
  // One byte past the limit tells a body over it from one just at it.
  const std::size_t cap = max != 0 ? max + 1 : std::numeric_limits<std::size_t>::max();
  std::size_t size = gzip_stated_size(body);
  if (size == 0 || size / 64 > body.size()) size = body.size() * 4;  // no trailer, or a wild one
  // Written up to the stated size and a byte (the end of the stream then
  // arrives with room to spare); only reserved beyond, for the rewrites.
  const std::size_t room = std::min(size + kBodySlack, cap);
  size = std::min(size + 1, cap);
  std::string out = room >= kSmallestSpare ? Take_buffer(room) : std::string();
  Make_room(out, room);
  out.resize(size);
  std::size_t produced = 0;
  zs.next_in = reinterpret_cast<Bytef*>(body.data());
  int rc = Z_OK;
  bool too_long = false;
  for (std::size_t in_left = body.size(); rc == Z_OK;) {
    if (produced == out.size()) {
      if (out.size() == cap) {
        too_long = true;
        break;
      }
      out.resize(std::min(out.size() * 2, cap));
    }
    // zlib counts in 32 bits: feed it at most 1 GiB at a time either way.
    const uInt in_now = uInt(std::min<std::size_t>(in_left, 1u << 30));
    const uInt out_room = uInt(std::min<std::size_t>(out.size() - produced, 1u << 30));
    zs.avail_in = in_now;
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = out_room;
    rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_now - zs.avail_in;
    produced += out_room - zs.avail_out;
    if (rc == Z_BUF_ERROR && in_left == 0) break;  // the input ended mid-stream
    if (rc == Z_BUF_ERROR) rc = Z_OK;              // only the output was full
  }
  Gunzip result = rc == Z_STREAM_END ? Gunzip::Whole : Gunzip::Cut;
  // A stream that ends on the byte past the limit is over it too.
  if (max != 0 && produced > max) too_long = true;
  if (too_long) {
    result = Gunzip::Too_long;
    error = fmt::format("解压后内容超过 {} 字节的上限", max);
  } else if (result == Gunzip::Cut) {
    error = zs.msg ? std::string("gzip数据有误：") + zs.msg : "gzip数据不完整";
  }
  inflateEnd(&zs);
  out.resize(std::min(produced, max != 0 ? max : produced));
  Give_back_buffer(std::exchange(body, std::move(out)));
  return result;
}
