// The images a page names, read without a request: every image address of
// a page, the key each stored image is named by, and the page re-pointed
// to stored files. The folder the files sit in is named here too, since a
// saved page names it.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/// The folder, beside the pages, that holds the image files of every page.
inline constexpr std::string_view kImagesFolderName = "images";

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

/// The original addresses in a data-original-src or data-original-urls
/// value as Repoint_images writes it: entities decoded, split at blanks.
/// An address holding a blank's code (%20, %09, ...) is given twice, with
/// the blank put back and as written, since the original may have held
/// either.
std::vector<std::string> Noted_addresses(std::string_view value);
