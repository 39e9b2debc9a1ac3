// Offline images (-img): the fetching that fills the shared folder beside
// the pages, where each image a page names (see page/page_images.hpp) is
// stored once, and the step that re-points a page to the local files.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"
#include "page/page_images.hpp"

/// Image requests in flight at most, across the whole run.
inline constexpr int kImageRequestsInFlight = 16;

/// An image body longer than this is refused.
inline constexpr std::size_t kMaxImageBytes = 50u << 20;

/// What the image step made of one page.
struct Image_result {
  std::string page;                ///< re-pointed to the stored files
  std::size_t missing = 0;         ///< images left at their remote address
  std::vector<std::string> files;  ///< the page's stored images, relative to the pages' folder
};

/// The image step of an article under -img: stores every image of the page
/// that is not stored yet (each address fetched once per run, and never
/// when its file is already there), re-points the page to the stored files
/// and says on stderr which images are missing. With `fetch` false (a run
/// without -img in a folder that holds images) nothing is asked for: the
/// page is re-pointed to the images already stored, and the others stay at
/// their addresses without a word.
Image_result Image_step(std::string page, const Article& article, const MainConf& conf, bool fetch = true);

/// One image stored as the image step stores them (for a video's poster
/// under -img): its address relative to the pages' folder ("images/<file>"),
/// or empty with `error` saying why it is missing.
std::string Store_image(const std::string& url, const MainConf& conf, std::string& error);

/// The stored file of an image ("images/<file>"), asking for nothing; empty
/// when it is not stored.
std::string Stored_image(const std::string& url, const MainConf& conf);
