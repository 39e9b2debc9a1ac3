// Encoders for the sample images: libjpeg and libwebp for the lossy formats,
// PNG and GIF written here (zlib for PNG; GIF with codes that never grow
// past eight bits, which every decoder reads).
#include "sample_images.hpp"

#include <cstdio>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

namespace platform {
namespace {

// Photo-like pixels: soft colour fields, an edge or two and grain, so the
// encoders give sizes like those of real photos and screenshots.
std::vector<unsigned char> pixels(int w, int h, std::uint64_t seed) {
  std::uint64_t s = seed * 0x9e3779b97f4a7c15ULL + 1;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  const int r0 = int(next() % 200), g0 = int(next() % 200), b0 = int(next() % 200);
  const int cx = int(next() % unsigned(w)), cy = int(next() % unsigned(h));
  std::vector<unsigned char> out(std::size_t(w) * std::size_t(h) * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int grain = int(next() % 24);
      const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < (w * h) / 10;
      unsigned char* p = &out[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 3];
      p[0] = static_cast<unsigned char>((r0 + x * 55 / w + (inside ? 40 : 0) + grain) % 256);
      p[1] = static_cast<unsigned char>((g0 + y * 55 / h + grain) % 256);
      p[2] = static_cast<unsigned char>((b0 + (x + y) * 30 / (w + h) + (inside ? 0 : 30) + grain) % 256);
    }
  }
  return out;
}

void put32be(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xff);
}

void put16le(std::string& out, int v) {
  out += char(v & 0xff);
  out += char((v >> 8) & 0xff);
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put32be(out, std::uint32_t(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put32be(out, std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

}  // namespace

std::string jpeg_image(int width, int height, std::uint64_t seed, int quality) {
  const std::vector<unsigned char> rgb = pixels(width, height, seed);
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = JDIMENSION(width);
  cinfo.image_height = JDIMENSION(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<unsigned char*>(&rgb[std::size_t(cinfo.next_scanline) * std::size_t(width) * 3]);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(mem), size);
  jpeg_destroy_compress(&cinfo);
  std::free(mem);
  return out;
}

std::string png_image(int width, int height, std::uint64_t seed) {
  const std::vector<unsigned char> rgb = pixels(width, height, seed);
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(&rgb[std::size_t(y) * std::size_t(width) * 3]),
               std::size_t(width) * 3);
  }
  uLongf packed_size = compressBound(uLong(raw.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 6) != Z_OK)
    throw std::runtime_error("png: compress failed");
  packed.resize(packed_size);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32be(ihdr, std::uint32_t(width));
  put32be(ihdr, std::uint32_t(height));
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", packed);
  png_chunk(out, "IEND", "");
  return out;
}

std::string gif_image(int width, int height, std::uint64_t seed) {
  const std::vector<unsigned char> rgb = pixels(width, height, seed);
  std::string out = "GIF89a";
  put16le(out, width);
  put16le(out, height);
  out += char(0xE6);  // global table of 128 colours
  out += '\0';
  out += '\0';
  // Palette: 2 bits red, 3 green, 2 blue.
  for (int i = 0; i < 128; ++i) {
    out += char(((i >> 5) & 3) * 85);
    out += char(((i >> 2) & 7) * 36);
    out += char((i & 3) * 85);
  }
  out += ',';
  put16le(out, 0);
  put16le(out, 0);
  put16le(out, width);
  put16le(out, height);
  out += '\0';
  out += char(7);  // minimum code size: codes start at 8 bits
  // Every pixel is its own code and a clear code comes before the table
  // would reach 256 entries, so every code stays 8 bits: one byte each.
  std::string codes;
  const unsigned char clear = 128, end = 129;
  for (std::size_t i = 0, n = std::size_t(width) * std::size_t(height); i < n; ++i) {
    if (i % 100 == 0) codes += char(clear);
    const unsigned char* p = &rgb[i * 3];
    codes += char(((p[0] >> 6) << 5) | ((p[1] >> 5) << 2) | (p[2] >> 6));
  }
  codes += char(end);
  for (std::size_t at = 0; at < codes.size(); at += 255) {
    const std::size_t n = std::min<std::size_t>(255, codes.size() - at);
    out += char(n);
    out.append(codes, at, n);
  }
  out += '\0';
  out += ';';
  return out;
}

std::string webp_image(int width, int height, std::uint64_t seed, int quality) {
  const std::vector<unsigned char> rgb = pixels(width, height, seed);
  std::uint8_t* data = nullptr;
  const std::size_t size = WebPEncodeRGB(rgb.data(), width, height, width * 3, float(quality), &data);
  if (size == 0) throw std::runtime_error("webp: encode failed");
  std::string out(reinterpret_cast<const char*>(data), size);
  WebPFree(data);
  return out;
}

}  // namespace platform
