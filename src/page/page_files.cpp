#include "page/page_files.hpp"

#include <algorithm>

#include <re2/re2.h>

#include "page/page_images.hpp"
#include "page/page_media.hpp"
#include "base/text.hpp"

namespace {

// The files a saved page refers to, each once: what `ref`'s first group
// captures, under `folder`.
void local_files(std::string_view page, const RE2& ref, std::string_view folder, std::vector<std::string>& out) {
  re2::StringPiece input(page.data(), page.size());
  std::string file;
  while (RE2::FindAndConsume(&input, ref, &file)) {
    std::string path = std::string(folder) + "/" + file;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
}

std::string https(std::string url) {
  if (Starts_with_nocase(url, "http://")) url = "https://" + url.substr(7);
  return url;
}

}  // namespace

Page_files Stored_files_in_page(std::string_view page) {
  // Image files as the image step names them: "images/<32 hex>.<ext>" in
  // an attribute or a url() (in a style attribute, its quotes are written
  // &quot;); media as the players play them.
  static const RE2 image("(?:[\"'(]|&quot;)" + std::string(kImagesFolderName) +
                         "/([0-9a-f]{32}\\.[a-z]{3,4})(?:[\"')]|&quot;)");
  static const RE2 medium("src=\"" + std::string(kMediaFolderName) + "/([0-9a-f]{32}\\.mp[34])\"");
  Page_files out;
  local_files(page, image, kImagesFolderName, out.images);
  local_files(page, medium, kMediaFolderName, out.media);
  return out;
}

Page_needs What_page_needs(std::string_view page, bool images, bool media, const Is_stored& stored) {
  Page_needs needs;
  if (!images && !media) return needs;
  const Page_files files = Stored_files_in_page(page);
  if (images) {
    needs.images = !Find_image_refs(page).empty() ||
                   std::any_of(files.images.begin(), files.images.end(), [&](const auto& f) { return !stored(f); });
  }
  if (media) {
    needs.media = std::any_of(files.media.begin(), files.media.end(), [&](const auto& f) { return !stored(f); });
    if (!needs.media && page.find(kMediaMissingMark) != std::string_view::npos) needs.media = true;
    if (!needs.media) {
      // A medium whose file the page's script lists is stored under the
      // name its address gives, whether or not the page plays it yet.
      for (const Page_medium& m : Find_media(page)) {
        if (m.url.empty()) continue;
        const std::string file = std::string(kMediaFolderName) + "/" + Medium_key(https(m.url)) +
                                 std::string(Medium_extension(m.kind));
        if (!stored(file)) {
          needs.media = true;
          break;
        }
      }
    }
  }
  return needs;
}

std::map<std::string, std::string> Image_originals(std::string_view page) {
  static const RE2 noted("data-original-(?:src|urls)=\"([^\"]*)\"");
  std::map<std::string, std::string> out;
  re2::StringPiece input(page.data(), page.size());
  std::string value;
  while (RE2::FindAndConsume(&input, noted, &value))
    for (std::string& url : Noted_addresses(value)) out.emplace(Image_key(url), std::move(url));
  return out;
}
