// The platform's request profile: the header fields a page, an image and a
// media file are asked for with, as the platform's own client sends them.
#pragma once

#include <cstddef>
#include <string>

#include "net/request.hpp"

/// The largest page, list page or comment answer accepted.
inline constexpr std::size_t kMaxPageBytes = std::size_t(64) << 20;

/// A new GET for url carrying the four profile fields, in order, and a body
/// limit of kMaxPageBytes.
Request Make_profile_request(std::string url);

/// A new GET for an image on an image host: only the profile's Accept and
/// User-Agent fields, no platform fields, no cookies, no Referer.
Request Make_image_request(std::string url);

/// A new GET for a video or voice file on its media host: Referer
/// https://mp.weixin.qq.com/ and the profile's browser User-Agent, as the
/// platform's player sends them; no platform fields, no cookies.
Request Make_media_request(std::string url);
