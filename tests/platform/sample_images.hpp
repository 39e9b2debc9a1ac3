// Image files for the local platform's image host: real JPEG, PNG, GIF and
// WebP files of a given size in pixels, their bytes fixed by a seed, with
// photo-like content so their sizes in bytes are like the platform's.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

/// Baseline JPEG (libjpeg) at the given quality.
std::string jpeg_image(int width, int height, std::uint64_t seed, int quality = 80);
/// 8-bit RGB PNG.
std::string png_image(int width, int height, std::uint64_t seed);
/// GIF89a with a 128-colour palette.
std::string gif_image(int width, int height, std::uint64_t seed);
/// Lossy WebP (libwebp) at the given quality.
std::string webp_image(int width, int height, std::uint64_t seed, int quality = 75);

}  // namespace platform
