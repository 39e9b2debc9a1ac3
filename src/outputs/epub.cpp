#include "outputs/epub.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "page/article_page.hpp"
#include "convert/epub_xhtml.hpp"
#include "base/file_names.hpp"
#include "page/page_images.hpp"
#include "base/os.hpp"
#include "archive/record.hpp"
#include "outputs/book_navigation.hpp"
#include "outputs/book_zip.hpp"
#include "base/report.hpp"
#include "base/settings.hpp"
#include "base/text.hpp"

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

// The stored pictures the chapters show, each once, in little memory (a
// book may hold tens of thousands): a name as the archive gives them, 32
// hexadecimal digits and an extension, is kept in 18 bytes; any other name
// whole. Until `settle` they may repeat.
class Book_pictures {
 public:
  void add(const std::string& name, std::string_view type) {
    const std::uint8_t kind = type == "image/jpeg" ? 1 : type == "image/png" ? 2 : 3;
    Compact c{};
    if (compact(name, c)) {
      c.type = kind;
      compact_.push_back(c);
    } else {
      others_.emplace(name, kind);
    }
  }
  // Each picture once, in name order; returns how many there are.
  std::size_t settle() {
    std::sort(compact_.begin(), compact_.end());
    compact_.erase(std::unique(compact_.begin(), compact_.end()), compact_.end());
    compact_.shrink_to_fit();
    return size();
  }
  std::size_t size() const { return compact_.size() + others_.size(); }
  // Calls `f(name, media type)` for each, in the order of settle.
  template <class F>
  bool each(F&& f) const {
    for (const Compact& c : compact_) {
      std::string name(32, '0');
      for (std::size_t i = 0; i < 16; ++i) {
        name[2 * i] = "0123456789abcdef"[c.key[i] >> 4];
        name[2 * i + 1] = "0123456789abcdef"[c.key[i] & 15];
      }
      if (!f(name + std::string(Image_extensions()[c.ext]), type_name(c.type))) return false;
    }
    for (const auto& [name, kind] : others_)
      if (!f(name, type_name(kind))) return false;
    return true;
  }

 private:
  struct Compact {
    std::array<std::uint8_t, 16> key;
    std::uint8_t ext, type;
    bool operator<(const Compact& o) const { return std::tie(key, ext) < std::tie(o.key, o.ext); }
    bool operator==(const Compact& o) const { return key == o.key && ext == o.ext; }
  };
  static std::string_view type_name(std::uint8_t kind) {
    return kind == 1 ? "image/jpeg" : kind == 2 ? "image/png" : "image/gif";
  }
  static bool compact(std::string_view name, Compact& c) {
    if (name.size() < 33) return false;
    for (std::size_t i = 0; i < 32; ++i) {
      const char h = name[i];
      if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f'))) return false;
    }
    for (std::size_t i = 0; i < 16; ++i) c.key[i] = std::uint8_t(Hex_digit(name[2 * i]) << 4 | Hex_digit(name[2 * i + 1]));
    const auto& exts = Image_extensions();
    for (std::size_t e = 0; e < exts.size(); ++e)
      if (name.substr(32) == exts[e]) {
        c.ext = std::uint8_t(e);
        return true;
      }
    return false;
  }
  std::deque<Compact> compact_;  // a deque: no copy of it all when it grows
  std::map<std::string, std::uint8_t> others_;
};

void write_package(Piecewise& out, const Book& book, const Book_pictures& pictures) {
  out += fmt::format(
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
  pictures.each([&](const std::string& name, std::string_view type) {
    out += fmt::format("<item id=\"i{}\" href=\"images/{}\" media-type=\"{}\"/>\n", ++n, name, type);
    return true;
  });
  out += "</manifest>\n<spine toc=\"ncx\">\n<itemref idref=\"title\"/>\n<itemref idref=\"nav\"/>\n";
  for (std::size_t i = 0; i < book.chapters.size(); ++i) out += fmt::format("<itemref idref=\"c{}\"/>\n", i + 1);
  if (!book.albums.empty()) out += "<itemref idref=\"albums\"/>\n";
  out += "</spine>\n</package>\n";
}

struct Entry {
  std::string key, title, file, url;
  std::int64_t date = 0, position = 0;
};

// One book in the making, step by step: what goes in (the album asked for,
// the whole articles), its chapters and pictures into the zip, then its
// package and navigation. A step that fails has said why on stderr and
// closed the archive; the book's temporary goes with the zip.
class Book_maker {
 public:
  explicit Book_maker(Archive& archive) : archive_(archive), folder_(archive.folder), limit_(Book_entry_limit()) {}

  // The album asked for, every album's members and the whole articles that
  // go in, in the book's order; the book's names and the zip opened with
  // its first entries.
  bool choose(const std::string& album) { return choose_album(album) && choose_entries() && name_book() && open_zip(); }

  // Each chapter into the zip as soon as it is made: the book's text is
  // never held in memory whole. The pictures follow the chapters.
  bool convert_chapters();

  // The pictures, each read from its file as it is written. Stored: they
  // are compressed already.
  bool write_pictures();

  // The tables of contents, then what lists the chapters and pictures (each
  // written as it is made) and the book put in place.
  bool write_package_and_navigation();

  const std::string& book_path() const { return book_path_; }

 private:
  bool choose_album(const std::string& album);
  bool choose_entries();
  bool name_book();
  bool open_zip();
  void arrange_contents();
  std::optional<std::string> add_picture(std::string_view src);

  bool fail(const std::string& line) {
    Report_loss(line);
    Close_archive(archive_);
    return false;
  }
  // What a zip without ZIP64 cannot hold is refused, and the way out named.
  bool too_large(std::size_t articles, std::size_t pictures) {
    return fail(fmt::format("电子书 {} 没有制作：{} 篇文章{}超出了一本书能装的 {} 个文件或 4 GB"
                            "（再多就要用 ZIP64，许多阅读软件打不开）；可以用 -epub 合集名 为每个合集各做一本",
                            book_path_, articles, pictures == 0 ? std::string() : fmt::format("和 {} 张图片", pictures),
                            limit_));
  }
  bool zip_failed() {
    if (zip_->too_large) return too_large(std::max(book_.chapters.size(), entries_.size()), pictures_seen_);
    return fail(fmt::format("电子书 {} 保存失败：{}", book_path_, zip_->why));
  }

  Archive& archive_;
  const std::string folder_;
  const std::size_t limit_;
  std::vector<Album> albums_;
  std::optional<Album> only_;
  std::map<std::string, std::vector<std::pair<std::string, std::int64_t>>> places_;  // key -> (album id, position)
  std::vector<Entry> entries_;
  std::set<std::string> accounts_;
  Book book_;
  std::string owner_;
  std::string book_path_;
  std::size_t fixed_ = 0;  // the entries besides chapters and pictures
  std::optional<Book_zip> zip_;
  std::vector<std::string> chapter_keys_;
  Book_pictures pictures_;
  std::size_t pictures_seen_ = 0;  // distinct pictures, as far as counted
};

bool Book_maker::choose_album(const std::string& album) {
  albums_ = Record_albums(archive_.record);
  if (!album.empty()) {
    for (const Album& a : albums_)
      if (a.Title == album || a.Id == album) only_ = a;
    if (!only_) {
      std::string known;
      for (const Album& a : albums_) known += (known.empty() ? "" : "、") + ("“" + a.Title + "”");
      return fail(known.empty() ? fmt::format("存档中没有合集“{}”（存档还没有记录任何合集），无从制作电子书", album)
                                : fmt::format("存档中没有合集“{}”，存档中的合集有：{}", album, known));
    }
  }
  Record_each_album_place(archive_.record, [&](const std::string& key, const AlbumPlace& p) {
    places_[key].emplace_back(p.Album_id, p.Position);
  });
  return true;
}

bool Book_maker::choose_entries() {
  Record_each_whole(archive_.record, [&](const ArchiveEntry& e) {
    std::int64_t position = 0;
    if (only_) {
      const auto it = places_.find(e.Key);
      if (it == places_.end()) return;
      const auto at =
          std::find_if(it->second.begin(), it->second.end(), [&](const auto& p) { return p.first == only_->Id; });
      if (at == it->second.end()) return;
      position = at->second;
    }
    if (!File_exists(folder_ + e.File)) return;  // deleted since: no longer in the archive
    accounts_.insert(account_of(e.Key));
    entries_.push_back(Entry{e.Key, e.Title.empty() ? e.File : e.Title, e.File, e.Url, e.Date, position});
  });
  if (entries_.empty())
    return fail(only_ ? fmt::format("合集“{}”中没有完整保存的文章，无从制作电子书", only_->Title)
                      : fmt::format("{}的存档中没有完整保存的文章，无从制作电子书",
                                    folder_.empty() ? "当前文件夹" : folder_));
  // Publication order (unknown dates last); an album's own order when it knows it.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    const auto order = [](const Entry& e) { return std::make_tuple(e.position == 0, e.position, e.date == 0, e.date, e.file); };
    return order(a) < order(b);
  });
  return true;
}

// Named after the account; several accounts: after the folder; an album: after it.
bool Book_maker::name_book() {
  std::string account_name;
  for (const Entry& e : entries_) {
    std::string head;
    if (!Read_file_start(folder_ + e.file, head, 512 * 1024).empty()) continue;
    account_name = Names_in_page(head).account;
    if (!account_name.empty()) break;
  }
  const bool one_account = accounts_.size() == 1 && !accounts_.begin()->empty();
  owner_ = one_account && !account_name.empty() ? account_name : folder_name(folder_);
  book_.title = only_ ? (only_->Title.empty() ? only_->Id : only_->Title) : owner_;
  book_.creator = owner_;
  std::string id_name = only_ ? "album:" + only_->Id : "account:";
  if (!only_)
    for (const std::string& a : accounts_) id_name += a + ";";
  if (!only_ && !one_account) id_name += folder_name(folder_);
  book_.identifier = Book_identifier(id_name);

  book_path_ = folder_ + Safe_file_stem(Sanitize_title(book_.title), 5) + ".epub";
  // The entries besides chapters and pictures: mimetype, container, package,
  // navigation, NCX, style, title page and perhaps the albums' page.
  fixed_ = 7 + (!only_ && !albums_.empty() ? 1 : 0);
  if (entries_.size() + fixed_ > limit_) return too_large(entries_.size(), 0);
  return true;
}

bool Book_maker::open_zip() {
  zip_.emplace(book_path_, limit_);
  if (!zip_->open()) return zip_failed();
  // The mimetype first and stored, as readers look for it.
  if (!zip_->add("mimetype", "application/epub+zip", true) || !zip_->add("META-INF/container.xml", kContainer))
    return zip_failed();
  return true;
}

// Where a chapter shows a stored picture: its place in the book, once its
// file is a picture the book can carry (else the chapter does without).
std::optional<std::string> Book_maker::add_picture(std::string_view src) {
  const auto name = stored_picture(src);
  if (!name) return std::nullopt;
  std::string head;
  std::string_view type;
  if (Read_file_start(folder_ + std::string(kImagesFolderName) + "/" + *name, head, 16).empty())
    type = Picture_media_type(head);
  if (type.empty()) return std::nullopt;
  pictures_.add(*name, type);
  return "../images/" + *name;
}

bool Book_maker::convert_chapters() {
  const std::size_t digits = std::max<std::size_t>(5, std::to_string(entries_.size()).size());
  std::size_t settled = 0;  // the pictures' count when last made distinct
  std::string page;
  const bool long_build = entries_.size() >= 1000;
  // The keys only place the chapters in the albums' sections.
  const bool keep_keys = !only_ && !albums_.empty();
  book_.chapters.reserve(entries_.size());
  if (keep_keys) chapter_keys_.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    Entry& e = entries_[i];
    page.clear();
    if (const std::string r = Read_whole_file(folder_ + e.file, page); !r.empty()) {
      Report_loss(fmt::format("文章《{}》的页面 {} 无法读取：{}，电子书中没有这一篇", e.title, folder_ + e.file, r));
      continue;
    }
    Book_chapter c{e.title, e.date, fmt::format("text/c{:0{}}.xhtml", book_.chapters.size() + 1, digits)};
    Chapter_meta meta{e.title, Names_in_page(page).author, e.date, e.url, "../style.css"};
    const std::string xhtml = Chapter_xhtml(page, meta, [&](std::string_view src) -> std::string {
      return add_picture(src).value_or(std::string());
    });
    if (!zip_->add("OEBPS/" + c.href, xhtml)) return zip_failed();
    book_.chapters.push_back(std::move(c));
    if (keep_keys) chapter_keys_.push_back(std::move(e.key));
    e = Entry{};  // what is left of it is no longer needed
    // Past the limit counting each picture as often as it is shown: how
    // many distinct ones there are decides.
    if (book_.chapters.size() + pictures_.size() + fixed_ > limit_ && pictures_.size() >= settled + 1000) {
      settled = pictures_.settle();
      if (book_.chapters.size() + settled + fixed_ > limit_) return too_large(entries_.size(), settled);
    }
    if (long_build && (i + 1) % 500 == 0) Report_note(fmt::format("电子书：已写入{}/{}篇", i + 1, entries_.size()));
  }
  if (book_.chapters.empty()) return fail(fmt::format("没有一篇文章的页面可以读取，电子书 {} 没有制作", book_path_));
  entries_ = {};
  pictures_seen_ = pictures_.settle();
  if (pictures_seen_ + book_.chapters.size() + fixed_ > limit_) return too_large(book_.chapters.size(), pictures_seen_);
  return true;
}

bool Book_maker::write_pictures() {
  std::string lost;
  Book_zip& zip = *zip_;
  const bool pictures_written = pictures_.each([&](const std::string& name, std::string_view) {
    const std::string file = folder_ + std::string(kImagesFolderName) + "/" + name;
    if (!zip.begin("OEBPS/images/" + name, true)) return false;
    if (const std::string why = Read_file_pieces(file, [&](std::string_view piece) {
          return zip.write(piece) ? std::string() : zip.why;
        });
        !why.empty()) {
      if (zip.why.empty()) lost = fmt::format("{}：{}", file, why);
      return false;
    }
    return zip.end();
  });
  if (pictures_written) return true;
  if (!lost.empty()) return fail(fmt::format("电子书 {} 保存失败：图片 {}", book_path_, lost));
  return zip_failed();
}

// The book's time, and its tables of contents: by year and month, or the
// album's own order; a section per album the archive knows.
void Book_maker::arrange_contents() {
  std::int64_t newest = 0;
  for (const Book_chapter& c : book_.chapters) newest = std::max(newest, c.date_ms);
  book_.modified = Book_time(newest != 0 ? newest : 946684800000LL);
  if (only_) {
    // The album's order: one list, no calendar.
    Book_group all{only_->Title, {}, {}};
    for (std::size_t i = 0; i < book_.chapters.size(); ++i) all.chapters.push_back(i);
    book_.toc.push_back(std::move(all));
  } else {
    book_.toc = Group_by_month(book_.chapters);
    // A section per album the archive knows, in each album's order.
    std::map<std::string, std::size_t> chapter_of;  // key -> chapter
    for (std::size_t c = 0; c < chapter_keys_.size(); ++c) chapter_of[chapter_keys_[c]] = c;
    for (const Album& a : albums_) {
      std::vector<std::pair<std::int64_t, std::size_t>> members;
      for (const auto& [key, at] : chapter_of) {
        const auto it = places_.find(key);
        if (it == places_.end()) continue;
        for (const auto& p : it->second)
          if (p.first == a.Id) members.emplace_back(p.second == 0 ? INT64_MAX : p.second, at);
      }
      if (members.empty()) continue;
      std::sort(members.begin(), members.end());
      Book_group g{a.Title.empty() ? a.Id : a.Title, {}, {}};
      for (const auto& m : members) g.chapters.push_back(m.second);
      book_.albums.push_back(std::move(g));
    }
  }
  chapter_keys_ = {};
  places_ = {};
}

bool Book_maker::write_package_and_navigation() {
  arrange_contents();
  Book_zip& zip = *zip_;
  auto write_piecewise = [&](const std::string& name, const auto& make) {
    if (!zip.begin(name, false)) return false;
    Piecewise out{zip, {}};
    make(out);
    out.flush();
    return out.good && zip.end();
  };
  if (!write_piecewise("OEBPS/content.opf", [&](Piecewise& out) { write_package(out, book_, pictures_); }) ||
      !write_piecewise("OEBPS/nav.xhtml", [&](Piecewise& out) { Write_nav(out, book_); }) ||
      !write_piecewise("OEBPS/toc.ncx", [&](Piecewise& out) { Write_ncx(out, book_); }) ||
      !zip.add("OEBPS/style.css", kStyle) ||
      !zip.add("OEBPS/title.xhtml", Title_page(book_, only_ ? owner_ : std::string())) ||
      (!book_.albums.empty() && !zip.add("OEBPS/albums.xhtml", Albums_page(book_))) || !zip.commit())
    return zip_failed();
  return true;
}

}  // namespace

int Make_book(const std::string& album, const std::string& path) {
  Archive archive;
  if (!Open_archive_to_read(archive, path, "制作电子书")) return 2;
  Book_maker book(archive);
  if (!book.choose(album) || !book.convert_chapters() || !book.write_pictures() || !book.write_package_and_navigation())
    return 2;
  Close_archive(archive);
  Out(book.book_path() + "\n");
  // A chapter left out (its line is said) makes an incomplete book.
  return Anything_lost() ? 1 : 0;
}
