// What a saved page needs beside it: the stored images and media it names,
// and what a run with -img or -media would still fetch for it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/// The stored files a saved page names, each once, in page order, relative
/// to the pages' folder: "images/<file>" and "media/<file>".
struct Page_files {
  std::vector<std::string> images;
  std::vector<std::string> media;
};
Page_files Stored_files_in_page(std::string_view page);

/// Whether a file (relative to the pages' folder, such as "images/<file>")
/// is stored there and sound.
using Is_stored = std::function<bool(const std::string& file)>;

/// What a saved page lacks that a run asking for images or media would
/// fetch: an image the page names that is not stored, an image still at its
/// remote address; a medium the page plays that is not stored, one its
/// script lists that is not stored (its placeholder still in the page).
struct Page_needs {
  bool images = false;
  bool media = false;
};
Page_needs What_page_needs(std::string_view page, bool images, bool media, const Is_stored& stored);

/// The original addresses the page noted for its re-pointed images, by
/// their Image_key: what a stored image that went missing is fetched from.
std::map<std::string, std::string> Image_originals(std::string_view page);
