// Offline images (-img): the image references of a page about to be saved,
// the shared folder beside the pages where each image is stored once, the
// fetching that fills it, and the re-pointing of the page to the local files.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"

/// The folder, beside the pages, that holds the image files of every page.
inline constexpr std::string_view kImagesFolderName = "images";

/// Image requests in flight at most, across the whole run.
inline constexpr int kImageRequestsInFlight = 16;

/// An image body longer than this is refused.
inline constexpr std::size_t kMaxImageBytes = 50u << 20;

/// Where an image address was found.
enum class ImageRefKind {
  Img_src,          ///< the src attribute of an <img>
  Style_attribute,  ///< a url(...) in a style attribute (entities such as &quot; apply)
  Style_element,    ///< a url(...) in a <style> element's text
};

/// One http(s) image address in a page.
struct ImageRef {
  std::string url;         ///< the address, entities decoded and blanks trimmed
  std::size_t at = 0;      ///< start of the address's text in the page
  std::size_t len = 0;     ///< length of that text
  std::size_t tag_at = 0;  ///< just after the name of the tag that holds it
  ImageRefKind kind = ImageRefKind::Img_src;
};

/// Every http(s) image address of the page, in page order: <img> src, url()
/// in style attributes and in <style> elements (not in @import or a font's
/// src). Text in comments, <script>, <textarea> and <title> is skipped;
/// data:, relative and other addresses are not references.
std::vector<ImageRef> Find_image_refs(std::string_view page);

/// The file extension for a Content-Type value (".jpg", ".png", ...), from a
/// fixed list; empty when it names no image type we keep.
std::string_view Image_extension(std::string_view content_type);

/// Every extension Image_extension can give.
const std::vector<std::string_view>& Image_extensions();

/// The base name of an image's file: 32 hex digits hashed from its address.
/// Nothing of the address itself appears in it.
std::string Image_key(std::string_view url);

/// The images folder for a path prefix (-p): the prefix up to its last '/'
/// or '\', then kImagesFolderName and '/'.
std::string Images_folder(std::string_view path_prefix);

/// The page with each reference whose address `local` maps (to an address
/// relative to the page) re-pointed there; the element keeps the original
/// address in data-original-src (<img>) or data-original-urls (style).
std::string Repoint_images(std::string_view page, const std::vector<ImageRef>& refs,
                           const std::map<std::string, std::string>& local);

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
