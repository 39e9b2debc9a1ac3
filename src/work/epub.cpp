#include "work/epub.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <zip.h>

#include "work/archive.hpp"
#include "work/article_page.hpp"
#include "work/epub_xhtml.hpp"
#include "work/file_names.hpp"
#include "work/images.hpp"
#include "work/os.hpp"
#include "work/record.hpp"
#include "work/report.hpp"
#include "work/text.hpp"

std::vector<Book_group> Group_by_month(const std::vector<Book_chapter>& chapters) {
  std::vector<Book_group> years;
  std::string year_label, month_label;
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    std::string y = "日期不明", m;
    if (chapters[i].date_ms != 0) {
      const China_time t = China_time_of(chapters[i].date_ms);
      y = fmt::format("{}年", t.year);
      m = fmt::format("{}月", t.month);
    }
    if (years.empty() || y != year_label) {
      years.push_back(Book_group{y, {}, {}});
      year_label = y;
      month_label.clear();
    }
    Book_group& year = years.back();
    if (m.empty()) {
      year.chapters.push_back(i);
      continue;
    }
    if (year.groups.empty() || m != month_label) {
      year.groups.push_back(Book_group{m, {}, {}});
      month_label = m;
    }
    year.groups.back().chapters.push_back(i);
  }
  return years;
}

std::string Book_identifier(std::string_view name) {
  std::string h = Image_key(name);
  // The form of a UUID (version 8: made by the application).
  h[12] = '8';
  h[16] = "89ab"[Hex_digit(h[16]) & 3];
  return fmt::format("urn:uuid:{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20, 12));
}

std::string Book_time(std::int64_t ms) {
  const China_time t = China_time_of(ms - 8 * 3600 * 1000LL);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string_view Picture_media_type(std::string_view head) {
  if (head.rfind("\xFF\xD8\xFF", 0) == 0) return "image/jpeg";
  if (head.rfind("\x89PNG\r\n\x1A\n", 0) == 0) return "image/png";
  if (head.rfind("GIF87a", 0) == 0 || head.rfind("GIF89a", 0) == 0) return "image/gif";
  return {};
}

namespace {

constexpr std::string_view kStyle = R"css(@charset "UTF-8";
html{font-size:100%}
body{margin:0 4%;line-height:1.8;text-align:justify;overflow-wrap:break-word;word-wrap:break-word;font-family:"Songti SC","Noto Serif CJK SC","Source Han Serif SC",serif}
h1,h2,h3,h4,h5,h6{line-height:1.4;text-align:left;font-family:"PingFang SC","Noto Sans CJK SC","Source Han Sans SC",sans-serif}
h1.title{font-size:1.4em;margin:1em 0 .3em}
p{margin:.5em 0}
.byline{color:#888;font-size:.85em;margin:0 0 1.5em}
img{max-width:100%;height:auto}
pre{white-space:pre-wrap;overflow-wrap:break-word;word-wrap:break-word;font-size:.85em;line-height:1.5;background:#f5f5f5;padding:.5em;text-align:left}
code{font-family:monospace}
blockquote{margin:1em 0;padding:0 0 0 1em;border-left:3px solid #ccc;color:#555}
table{border-collapse:collapse;max-width:100%;margin:.5em 0}
td,th{border:1px solid #ccc;padding:.2em .4em;vertical-align:top}
ul,ol{padding-left:1.5em}
a{color:#576b95;text-decoration:none}
.picture,.medium{color:#576b95}
.comments{margin-top:2em;padding-top:.5em;border-top:1px solid #ddd;font-size:.9em}
.comments h2{font-size:1.1em}
ul.comments,ul.replies{list-style:none;padding-left:0}
ul.replies{margin-left:1em;padding-left:.8em;border-left:2px solid #eee}
.who{font-weight:bold;margin:.8em 0 .2em;color:#555}
.titlepage{text-align:center;margin-top:30%}
.titlepage h1{font-size:1.8em;text-align:center}
nav ol{list-style:none;padding-left:1em}
)css";

constexpr std::string_view kContainer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
    "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
    "</container>\n";

// The account an article belongs to: the __biz of its key; empty for a key
// that is the article's address.
std::string account_of(const std::string& key) {
  if (key.find("://") != std::string::npos) return {};
  return key.substr(0, key.find('/'));
}

// The name of the folder that path prefix names (the current folder for "").
std::string folder_name(const std::string& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::u8path(folder.empty() ? "." : folder), ec).lexically_normal();
  if (p.filename().empty()) p = p.parent_path();
  const std::u8string name = p.filename().u8string();
  return std::string(name.begin(), name.end());
}

std::string date_text(std::int64_t ms) { return ms == 0 ? std::string() : Date_suffix(ms).substr(2, 10); }

// What the book is made of besides its chapters' text.
struct Book {
  std::string title, creator, identifier, modified;
  std::vector<Book_chapter> chapters;
  std::vector<Book_group> toc;     // by year and month
  std::vector<Book_group> albums;  // per album, empty without albums
  std::map<std::string, std::string> pictures;  // file name in images/ -> media type ("" not shown)
};

void nav_items(std::string& out, const Book& book, const std::vector<Book_group>& groups) {
  out += "<ol>";
  for (const Book_group& g : groups) {
    out += "<li><span>" + Xml_escape(g.label) + "</span>";
    std::string inner;
    if (!g.groups.empty()) nav_items(inner, book, g.groups);
    if (!g.chapters.empty()) {
      inner += "<ol>";
      for (std::size_t i : g.chapters)
        inner += "<li><a href=\"" + book.chapters[i].href + "\">" + Xml_escape(book.chapters[i].title) + "</a></li>";
      inner += "</ol>";
    }
    out += inner + "</li>\n";
  }
  out += "</ol>";
}

std::string nav_document(const Book& book) {
  std::string body = "<nav epub:type=\"toc\" id=\"toc\"><h1>目录</h1>";
  nav_items(body, book, book.toc);
  // The albums list their chapters in their own order, on a page of their
  // own at the end: the table of contents follows the reading order.
  if (!book.albums.empty()) {
    body.resize(body.size() - 5);  // into the list
    body += "<li><a href=\"albums.xhtml\">合集</a><ol>";
    for (std::size_t i = 0; i < book.albums.size(); ++i)
      body += fmt::format("<li><a href=\"albums.xhtml#a{}\">{}</a></li>", i + 1, Xml_escape(book.albums[i].label));
    body += "</ol></li>\n</ol>";
  }
  body += "</nav>";
  return Xhtml_document("目录", "style.css", body);
}

std::string albums_page(const Book& book) {
  std::string body = "<h1>合集</h1>";
  for (std::size_t i = 0; i < book.albums.size(); ++i) {
    body += fmt::format("<section id=\"a{}\"><h2>{}</h2><ol>", i + 1, Xml_escape(book.albums[i].label));
    for (std::size_t c : book.albums[i].chapters)
      body += "<li><a href=\"" + book.chapters[c].href + "\">" + Xml_escape(book.chapters[c].title) + "</a></li>";
    body += "</ol></section>\n";
  }
  return Xhtml_document("合集", "style.css", body);
}

// The first chapter under a group, for the NCX, whose every entry points somewhere.
std::size_t first_chapter(const Book_group& g) {
  if (!g.chapters.empty() && (g.groups.empty() || g.chapters.front() < first_chapter(g.groups.front())))
    return g.chapters.front();
  return first_chapter(g.groups.front());
}

void ncx_points(std::string& out, const Book& book, const std::vector<Book_group>& groups, int& id) {
  auto point = [&](const std::string& label, std::size_t chapter) {
    out += fmt::format("<navPoint id=\"p{}\" playOrder=\"{}\"><navLabel><text>{}</text></navLabel><content src=\"{}\"/>",
                       ++id, chapter + 2, Xml_escape(label), book.chapters[chapter].href);
  };
  for (const Book_group& g : groups) {
    if (g.chapters.empty() && g.groups.empty()) continue;
    point(g.label, first_chapter(g));
    ncx_points(out, book, g.groups, id);
    for (std::size_t i : g.chapters) {
      point(book.chapters[i].title, i);
      out += "</navPoint>";
    }
    out += "</navPoint>\n";
  }
}

std::string ncx_document(const Book& book) {
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\" xml:lang=\"zh-CN\">\n"
      "<head><meta name=\"dtb:uid\" content=\"{}\"/><meta name=\"dtb:depth\" content=\"3\"/>"
      "<meta name=\"dtb:totalPageCount\" content=\"0\"/><meta name=\"dtb:maxPageNumber\" content=\"0\"/></head>\n"
      "<docTitle><text>{}</text></docTitle>\n<navMap>\n"
      "<navPoint id=\"p0\" playOrder=\"1\"><navLabel><text>{}</text></navLabel><content src=\"title.xhtml\"/></navPoint>\n",
      Xml_escape(book.identifier), Xml_escape(book.title), Xml_escape(book.title));
  int id = 0;
  ncx_points(out, book, book.toc, id);
  if (!book.albums.empty()) {
    const std::size_t order = book.chapters.size() + 2;
    out += fmt::format("<navPoint id=\"p{}\" playOrder=\"{}\"><navLabel><text>合集</text></navLabel><content src=\"albums.xhtml\"/>",
                       ++id, order);
    for (std::size_t i = 0; i < book.albums.size(); ++i)
      out += fmt::format("<navPoint id=\"p{}\" playOrder=\"{}\"><navLabel><text>{}</text></navLabel>"
                         "<content src=\"albums.xhtml#a{}\"/></navPoint>",
                         ++id, order + 1 + i, Xml_escape(book.albums[i].label), i + 1);
    out += "</navPoint>\n";
  }
  out += "</navMap>\n</ncx>\n";
  return out;
}

std::string package_document(const Book& book) {
  std::string out = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"book-id\" xml:lang=\"zh-CN\">\n"
      "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "<dc:identifier id=\"book-id\">{}</dc:identifier>\n<dc:title>{}</dc:title>\n<dc:language>zh-CN</dc:language>\n"
      "<dc:creator>{}</dc:creator>\n<meta property=\"dcterms:modified\">{}</meta>\n</metadata>\n<manifest>\n"
      "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
      "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
      "<item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n"
      "<item id=\"title\" href=\"title.xhtml\" media-type=\"application/xhtml+xml\"/>\n",
      Xml_escape(book.identifier), Xml_escape(book.title), Xml_escape(book.creator), book.modified);
  for (std::size_t i = 0; i < book.chapters.size(); ++i)
    out += fmt::format("<item id=\"c{}\" href=\"{}\" media-type=\"application/xhtml+xml\"/>\n", i + 1, book.chapters[i].href);
  if (!book.albums.empty()) out += "<item id=\"albums\" href=\"albums.xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  std::size_t n = 0;
  for (const auto& [name, type] : book.pictures)
    if (!type.empty()) out += fmt::format("<item id=\"i{}\" href=\"images/{}\" media-type=\"{}\"/>\n", ++n, name, type);
  out += "</manifest>\n<spine toc=\"ncx\">\n<itemref idref=\"title\"/>\n<itemref idref=\"nav\"/>\n";
  for (std::size_t i = 0; i < book.chapters.size(); ++i) out += fmt::format("<itemref idref=\"c{}\"/>\n", i + 1);
  if (!book.albums.empty()) out += "<itemref idref=\"albums\"/>\n";
  out += "</spine>\n</package>\n";
  return out;
}

std::string title_page(const Book& book, std::string_view under) {
  std::string body = "<section class=\"titlepage\"><h1>" + Xml_escape(book.title) + "</h1>";
  if (!under.empty()) body += "<p>" + Xml_escape(under) + "</p>";
  std::int64_t first = 0, last = 0;
  for (const Book_chapter& c : book.chapters) {
    if (c.date_ms == 0) continue;
    if (first == 0 || c.date_ms < first) first = c.date_ms;
    last = std::max(last, c.date_ms);
  }
  if (first != 0) body += "<p>" + date_text(first) + " 至 " + date_text(last) + "</p>";
  body += fmt::format("<p>共 {} 篇文章</p></section>", book.chapters.size());
  return Xhtml_document(book.title, "style.css", body);
}

// A picture's file name in images/ as the page gives it ("images/<name>"),
// when it names a file there and nothing else.
std::optional<std::string> stored_picture(std::string_view src) {
  const std::string prefix = std::string(kImagesFolderName) + "/";
  if (src.rfind(prefix, 0) != 0) return std::nullopt;
  const std::string_view name = src.substr(prefix.size());
  if (name.empty() || name.size() > 100 || name.front() == '.') return std::nullopt;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return std::nullopt;
  return std::string(name);
}

// libzip's archive, discarded unless closed.
struct Zip {
  zip_t* z = nullptr;
  ~Zip() {
    if (z) zip_discard(z);
  }
  std::string why() const { return zip_error_strerror(zip_get_error(z)); }
  // Adds an entry from the source with the fixed time of every entry (no
  // clock, no time zone) and fixed attributes; the source is freed on failure.
  bool add(const std::string& name, zip_source_t* s, bool store) {
    if (!s) return false;
    const zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (i < 0) {
      zip_source_free(s);
      return false;
    }
    // 1980-01-01 00:00, the first moment a zip can say.
    // The same attributes for every entry, whatever the files' modes.
    return zip_file_set_dostime(z, zip_uint64_t(i), 0, (0 << 9) | (1 << 5) | 1, 0) == 0 &&
           zip_file_set_external_attributes(z, zip_uint64_t(i), 0, ZIP_OPSYS_UNIX, zip_uint32_t(0100644) << 16) == 0 &&
           zip_set_file_compression(z, zip_uint64_t(i), store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9) == 0;
  }
  bool add_text(const std::string& name, const std::string& data, bool store = false) {
    return add(name, zip_source_buffer(z, data.data(), data.size(), 0), store);
  }
};

struct Entry {
  std::string key, title, file, url;
  std::int64_t date = 0, position = 0;
};

}  // namespace

int Make_book(const std::string& album, const std::string& path) {
  Archive archive;
  if (!Open_archive_to_read(archive, path, "制作电子书")) return 2;
  const std::string folder = archive.folder;
  Record& record = archive.record;
  auto fail = [&](const std::string& line) {
    Report_loss(line);
    Close_archive(archive);
    return 2;
  };

  // The album asked for, and every album's members.
  std::vector<Album> albums = Record_albums(record);
  std::optional<Album> only;
  if (!album.empty()) {
    for (const Album& a : albums)
      if (a.Title == album || a.Id == album) only = a;
    if (!only) {
      std::string known;
      for (const Album& a : albums) known += (known.empty() ? "" : "、") + ("“" + a.Title + "”");
      return fail(known.empty() ? fmt::format("存档中没有合集“{}”（存档还没有记录任何合集），无从制作电子书", album)
                                : fmt::format("存档中没有合集“{}”，存档中的合集有：{}", album, known));
    }
  }
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> places;  // key -> (album id, position)
  Record_each_album_place(record, [&](const std::string& key, const AlbumPlace& p) {
    places[key].emplace_back(p.Album_id, p.Position);
  });

  std::vector<Entry> entries;
  std::set<std::string> accounts;
  Record_each_whole(record, [&](const ArchiveEntry& e) {
    std::int64_t position = 0;
    if (only) {
      const auto it = places.find(e.Key);
      if (it == places.end()) return;
      const auto at = std::find_if(it->second.begin(), it->second.end(), [&](const auto& p) { return p.first == only->Id; });
      if (at == it->second.end()) return;
      position = at->second;
    }
    if (!File_exists(folder + e.File)) return;  // deleted since: no longer in the archive
    accounts.insert(account_of(e.Key));
    entries.push_back(Entry{e.Key, e.Title.empty() ? e.File : e.Title, e.File, e.Url, e.Date, position});
  });
  if (entries.empty())
    return fail(only ? fmt::format("合集“{}”中没有完整保存的文章，无从制作电子书", only->Title)
                     : fmt::format("{}的存档中没有完整保存的文章，无从制作电子书", folder.empty() ? "当前文件夹" : folder));
  // Publication order (unknown dates last); an album's own order when it knows it.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    const auto order = [](const Entry& e) { return std::make_tuple(e.position == 0, e.position, e.date == 0, e.date, e.file); };
    return order(a) < order(b);
  });

  Book book;
  // Named after the account; several accounts: after the folder; an album: after it.
  std::string account_name;
  for (const Entry& e : entries) {
    std::string head;
    if (!Read_file_start(folder + e.file, head, 512 * 1024).empty()) continue;
    account_name = Names_in_page(head).account;
    if (!account_name.empty()) break;
  }
  const bool one_account = accounts.size() == 1 && !accounts.begin()->empty();
  const std::string owner = one_account && !account_name.empty() ? account_name : folder_name(folder);
  book.title = only ? (only->Title.empty() ? only->Id : only->Title) : owner;
  book.creator = owner;
  std::string id_name = only ? "album:" + only->Id : "account:";
  if (!only)
    for (const std::string& a : accounts) id_name += a + ";";
  if (!only && !one_account) id_name += folder_name(folder);
  book.identifier = Book_identifier(id_name);

  const std::string book_name = Safe_file_stem(Sanitize_title(book.title), 5) + ".epub";
  const std::string book_path = folder + book_name;
  const std::string parts_path = book_path + ".chapters";

  // The chapters, one after the other into a file of their own beside the
  // book, from which the zip takes each: the book's text is never held in
  // memory whole.
  const std::size_t digits = std::max<std::size_t>(5, std::to_string(entries.size()).size());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // each chapter's place in the parts file
  std::vector<std::string> chapter_keys;
  {
    Whole_file parts(parts_path);
    std::string why = parts.Open();
    if (!why.empty()) return fail(fmt::format("电子书 {} 保存失败：{}：{}", book_path, parts_path, why));
    std::uint64_t at = 0;
    std::string page;
    const bool long_build = entries.size() >= 1000;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      page.clear();
      if (const std::string r = Read_whole_file(folder + e.file, page); !r.empty()) {
        Report_loss(fmt::format("文章《{}》的页面 {} 无法读取：{}，电子书中没有这一篇", e.title, folder + e.file, r));
        continue;
      }
      Book_chapter c{e.title, e.date, fmt::format("text/c{:0{}}.xhtml", book.chapters.size() + 1, digits)};
      Chapter_meta meta{e.title, Names_in_page(page).author, e.date, e.url, "../style.css"};
      const std::string xhtml = Chapter_xhtml(page, meta, [&](std::string_view src) -> std::string {
        const auto name = stored_picture(src);
        if (!name) return {};
        auto it = book.pictures.find(*name);
        if (it == book.pictures.end()) {
          std::string head;
          std::string type;
          if (Read_file_start(folder + std::string(kImagesFolderName) + "/" + *name, head, 16).empty())
            type = Picture_media_type(head);
          it = book.pictures.emplace(*name, type).first;
        }
        return it->second.empty() ? std::string() : "../images/" + *name;
      });
      if (why = parts.Write(xhtml); !why.empty()) return fail(fmt::format("电子书 {} 保存失败：{}：{}", book_path, parts_path, why));
      spans.emplace_back(at, xhtml.size());
      at += xhtml.size();
      book.chapters.push_back(std::move(c));
      chapter_keys.push_back(e.key);
      if (long_build && (i + 1) % 500 == 0) Report_note(fmt::format("电子书：已写入{}/{}篇", i + 1, entries.size()));
    }
    if (why = parts.Commit(false); !why.empty()) return fail(fmt::format("电子书 {} 保存失败：{}：{}", book_path, parts_path, why));
  }
  struct Remove_parts {
    const std::string& path;
    ~Remove_parts() { Remove_file(path); }
  } remove_parts{parts_path};
  if (book.chapters.empty()) return fail(fmt::format("没有一篇文章的页面可以读取，电子书 {} 没有制作", book_path));

  std::int64_t newest = 0;
  for (const Book_chapter& c : book.chapters) newest = std::max(newest, c.date_ms);
  book.modified = Book_time(newest != 0 ? newest : 946684800000LL);
  if (only) {
    // The album's order: one list, no calendar.
    Book_group all{only->Title, {}, {}};
    for (std::size_t i = 0; i < book.chapters.size(); ++i) all.chapters.push_back(i);
    book.toc.push_back(std::move(all));
  } else {
    book.toc = Group_by_month(book.chapters);
    // A section per album the archive knows, in each album's order.
    std::map<std::string, std::size_t> chapter_of;  // key -> chapter
    for (std::size_t c = 0; c < chapter_keys.size(); ++c) chapter_of[chapter_keys[c]] = c;
    for (const Album& a : albums) {
      std::vector<std::pair<std::int64_t, std::size_t>> members;
      for (const auto& [key, at] : chapter_of) {
        const auto it = places.find(key);
        if (it == places.end()) continue;
        for (const auto& p : it->second)
          if (p.first == a.Id) members.emplace_back(p.second == 0 ? INT64_MAX : p.second, at);
      }
      if (members.empty()) continue;
      std::sort(members.begin(), members.end());
      Book_group g{a.Title.empty() ? a.Id : a.Title, {}, {}};
      for (const auto& m : members) g.chapters.push_back(m.second);
      book.albums.push_back(std::move(g));
    }
  }

  std::deque<std::string> texts;  // what the zip takes from memory, alive until it is written
  Zip zip;
  int err = 0;
  zip.z = zip_open(book_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!zip.z) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    const std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    return fail(fmt::format("电子书 {} 保存失败：{}", book_path, why));
  }
  // The mimetype first and stored, as readers look for it.
  bool ok = zip.add_text("mimetype", texts.emplace_back("application/epub+zip"), true) &&
            zip.add_text("META-INF/container.xml", texts.emplace_back(kContainer)) &&
            zip.add_text("OEBPS/content.opf", texts.emplace_back(package_document(book))) &&
            zip.add_text("OEBPS/nav.xhtml", texts.emplace_back(nav_document(book))) &&
            zip.add_text("OEBPS/toc.ncx", texts.emplace_back(ncx_document(book))) &&
            zip.add_text("OEBPS/style.css", texts.emplace_back(kStyle)) &&
            zip.add_text("OEBPS/title.xhtml",
                         texts.emplace_back(title_page(book, only ? owner : std::string()))) &&
            (book.albums.empty() || zip.add_text("OEBPS/albums.xhtml", texts.emplace_back(albums_page(book))));
  for (std::size_t i = 0; ok && i < book.chapters.size(); ++i)
    ok = zip.add("OEBPS/" + book.chapters[i].href,
                 zip_source_file(zip.z, parts_path.c_str(), spans[i].first, zip_int64_t(spans[i].second)), false);
  for (auto it = book.pictures.begin(); ok && it != book.pictures.end(); ++it) {
    if (it->second.empty()) continue;
    const std::string file = folder + std::string(kImagesFolderName) + "/" + it->first;
    // Pictures are compressed already.
    ok = zip.add("OEBPS/images/" + it->first, zip_source_file(zip.z, file.c_str(), 0, -1), true);
  }
  if (!ok) return fail(fmt::format("电子书 {} 保存失败：{}", book_path, zip.why()));
  // libzip writes everything when it closes, holding each entry until
  // then: what the entries were made from goes first.
  book = Book{};
  entries = {};
  places = {};
  if (zip_close(zip.z) != 0) return fail(fmt::format("电子书 {} 保存失败：{}", book_path, zip.why()));
  zip.z = nullptr;
  Close_archive(archive);
  Out(book_path + "\n");
  // A chapter left out (its line is said) makes an incomplete book.
  return Anything_lost() ? 1 : 0;
}
