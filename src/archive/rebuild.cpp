#include "archive/rebuild.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "page/article_page.hpp"
#include "page/saved_page.hpp"
#include "base/file_names.hpp"
#include "page/page_images.hpp"
#include "page/page_media.hpp"
#include "base/os.hpp"
#include "page/page_files.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

using json = nlohmann::json;

ParsedRecord Parse_record(std::string_view text) {
  ParsedRecord r;
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) {
    r.problem = "不是有效的JSON（可能被截断）";
    return r;
  }
  auto list = doc.is_object() ? doc.find("articles") : doc.end();
  if (!doc.is_object() || list == doc.end() || !list->is_array()) {
    r.problem = "缺少文章列表（articles）";
    return r;
  }
  r.ok = true;
  auto text_of = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const json& item : *list) {
    if (!item.is_object()) continue;
    ArchiveEntry e;
    e.Url = text_of(item, "url");
    e.File = text_of(item, "file");
    if (e.Url.empty() || !Usable_file_name(e.File)) continue;
    e.Key = text_of(item, "key");
    if (e.Key.empty()) e.Key = Article_key(e.Url);
    e.Title = text_of(item, "title");
    e.Saved_at = text_of(item, "saved_at");
    if (auto d = item.find("date_ms"); d != item.end() && d->is_number_integer()) e.Date = d->get<std::int64_t>();
    if (auto c = item.find("comments"); c != item.end() && c->is_number_integer()) e.Comments = c->get<int>();
    if (auto w = item.find("whole"); w != item.end() && w->is_boolean()) e.Whole = w->get<bool>();
    if (auto im = item.find("images"); im != item.end() && im->is_array())
      for (const json& f : *im)
        if (f.is_string()) e.Images.push_back(f.get<std::string>());
    r.entries.push_back(std::move(e));
  }
  return r;
}

RebuiltEntry Entry_from_page(std::string_view page, const std::string& file) {
  // The page rewrites leave the article's address in the account-name link
  // and its publication time in the date script.
  static const RE2 link("href=\"(https?://[^\"]*)\" id=\"js_name\"");
  static const RE2 date("f=new Date\\(([0-9]+)\\)");
  static const RE2 title("<meta property=\"og:title\" content=\"([^\"]*)\"");
  RebuiltEntry r;
  std::string url, ms, t;
  if (!RE2::PartialMatch(page, link, &url)) return r;
  r.ok = true;
  r.entry.Url = url;
  r.entry.Key = Article_key(url);
  // Saved from a short link: the page's script still names the article.
  if (r.entry.Key == url)
    if (std::string key = Identity_in_page(page).key(); !key.empty()) r.entry.Key = std::move(key);
  r.entry.File = file;
  if (RE2::PartialMatch(page, date, &ms) && ms.size() < 18) r.entry.Date = std::stoll(ms);
  // The attribute holds the title as HTML writes it ("&quot;", "&amp;"): the
  // record keeps the text itself, which the index escapes once again.
  if (RE2::PartialMatch(page, title, &t)) r.entry.Title = Decode_entities(t);
  else r.entry.Title = file.substr(0, file.size() - 5);
  r.entry.Comments = Count_elected(page);
  return r;
}

std::vector<ArchiveEntry> Rebuild_from_pages(const std::string& folder, const std::string& prefix) {
  std::vector<ArchiveEntry> out;
  std::vector<std::string> names = Files_in_folder(folder);
  std::sort(names.begin(), names.end());
  std::vector<std::string> stored;  // the images folder, listed once, sorted
  bool listed = false;
  std::vector<std::string> media;  // the media folder, listed once, sorted
  bool media_listed = false;
  for (const auto& name : names) {
    if (!Usable_file_name(name) || name.rfind(prefix, 0) != 0) continue;
    std::string page;
    if (!Read_whole_file(folder + name, page).empty()) continue;
    RebuiltEntry r = Entry_from_page(page, name);
    if (!r.ok) continue;
    ArchiveEntry& e = r.entry;
    e.Whole = Has_article_content(page);
    const Page_files files = Stored_files_in_page(page);
    for (const std::string& image : files.images) {
      if (!listed) {
        stored = Files_in_folder(folder + std::string(kImagesFolderName) + "/");
        std::sort(stored.begin(), stored.end());
        listed = true;
      }
      const std::string name = image.substr(kImagesFolderName.size() + 1);
      if (!std::binary_search(stored.begin(), stored.end(), name)) e.Whole = false;
      e.Images.push_back(image);
    }
    // Whole only when every medium it plays is there too, and none was
    // missing when it was saved.
    if (page.find(kMediaMissingMark) != std::string::npos) e.Whole = false;
    for (const std::string& medium : files.media) {
      if (!media_listed) {
        media = Files_in_folder(folder + std::string(kMediaFolderName) + "/");
        std::sort(media.begin(), media.end());
        media_listed = true;
      }
      // A file there that is no medium (an error page) counts as missing.
      const std::string name = medium.substr(kMediaFolderName.size() + 1);
      const Medium_kind kind = Medium_kind_of_file(name);
      if (!std::binary_search(media.begin(), media.end(), name) || !Medium_file_is_sound(folder + medium, kind))
        e.Whole = false;
      e.Media.push_back({medium, kind == Medium_kind::Video ? "video" : "voice", {}});
    }
    out.push_back(std::move(e));
  }
  return out;
}
