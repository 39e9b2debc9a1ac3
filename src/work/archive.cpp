#include "work/archive.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "work/article_page.hpp"
#include "work/comments.hpp"
#include "work/file_names.hpp"
#include "work/images.hpp"
#include "work/os.hpp"
#include "work/report.hpp"

using json = nlohmann::json;

namespace {

// The value of a query parameter in an address; empty when absent.
std::string query_value(std::string_view url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = url.substr(q + 1);
  rest = rest.substr(0, rest.find('#'));
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return {};
}

struct Civil {
  long long year;
  unsigned month, day, hour, minute;
};

// Calendar date and time of a moment in China Standard Time.
Civil china_time(std::int64_t ms) {
  long long secs = ms / 1000 + 8 * 3600;
  if (ms % 1000 < 0) --secs;
  long long days = secs / 86400, rest = secs % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const auto ymd = std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(days)));
  return {int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(rest / 3600),
          unsigned(rest % 3600 / 60)};
}


// The address part of a link in the index: characters that would end or
// change a relative address (space, #, %, ?, quotes...) percent-encoded;
// letters of other scripts kept, as browsers read them as UTF-8.
std::string relative_href(std::string_view file) {
  std::string out;
  for (unsigned char c : file) {
    const bool keep = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (c >= '0' && c <= '9') || std::string_view("-._~()!*,;=+$@").find(char(c)) != std::string_view::npos;
    if (keep) out += char(c);
    else out += fmt::format("%{:02X}", c);
  }
  // "./" keeps a name with a colon from reading as a scheme.
  return "./" + out;
}

bool web_address(std::string_view url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

std::string now_utc_text() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day ymd(day);
  const std::chrono::hh_mm_ss hms(now - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string path_in(const Archive& a, std::string_view name) { return a.folder + std::string(name); }

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "YYYYmmdd-HHMMSS" of now (UTC), for names of files moved aside.
std::string now_stamp() {
  std::string t = now_utc_text();  // YYYY-MM-DDTHH:MM:SSZ
  std::string out;
  for (char c : t)
    if (c >= '0' && c <= '9') out += c;
  return out.substr(0, 8) + "-" + out.substr(8, 6);
}

// Moves a damaged or replaced file aside under a name that says why; the
// first free name of "<file>.<why>", "<file>.<why>.2", ...
std::string move_aside(const std::string& path, std::string_view why, std::string& moved_to) {
  for (int n = 1;; ++n) {
    moved_to = n == 1 ? fmt::format("{}.{}", path, why) : fmt::format("{}.{}.{}", path, why, n);
    if (!File_exists(moved_to)) break;
  }
  return Rename_file(path, moved_to);
}

// The entries with the name keys of their files, for Record_put_all.
std::vector<std::pair<ArchiveEntry, std::string>> keyed(std::vector<ArchiveEntry> entries) {
  std::vector<std::pair<ArchiveEntry, std::string>> out;
  out.reserve(entries.size());
  for (auto& e : entries) {
    std::string k = Name_key(e.File);
    out.emplace_back(std::move(e), std::move(k));
  }
  return out;
}

// Local image files a saved page refers to: "images/<32 hex>.<ext>".
std::vector<std::string> local_images(std::string_view page) {
  static const RE2 ref("[\"'(]" + std::string(kImagesFolderName) + "/([0-9a-f]{32}\\.[a-z]{3,4})[\"')]");
  std::vector<std::string> out;
  re2::StringPiece input(page.data(), page.size());
  std::string file;
  while (RE2::FindAndConsume(&input, ref, &file))
    if (std::find(out.begin(), out.end(), file) == out.end()) out.push_back(file);
  return out;
}

}  // namespace

std::string Article_key(std::string_view url) {
  const std::string biz = query_value(url, "__biz"), mid = query_value(url, "mid"),
                    idx = query_value(url, "idx");
  if (biz.empty() || mid.empty() || idx.empty()) return std::string(url);
  return biz + "/" + mid + "/" + idx;
}

std::string Link_account(std::string_view url) { return query_value(url, "__biz"); }

std::string Key_of(const Article& article) { return article.Key.empty() ? Article_key(article.Url) : article.Key; }

bool Usable_file_name(std::string_view f) {
  return f.size() > 5 && f.find_first_of("/\\") == std::string_view::npos && f.find('\0') == std::string_view::npos &&
         f.substr(f.size() - 5) == ".html" && Name_key(f) != Name_key(kIndexName);
}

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

std::string Date_suffix(std::int64_t ms) {
  if (ms == 0) return {};
  const Civil c = china_time(ms);
  return fmt::format(" ({:04}-{:02}-{:02})", c.year, c.month, c.day);
}

std::string Date_time_text(std::int64_t ms) {
  if (ms == 0) return {};
  const Civil c = china_time(ms);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string Choose_name(std::string_view prefix, std::string_view title, std::int64_t date_ms,
                        const std::function<bool(const std::string&)>& taken) {
  auto named = [&](const std::string& suffix) {
    const std::size_t tail = prefix.size() + suffix.size() + 5;
    return std::string(prefix) + Safe_file_stem(title, tail) + suffix + ".html";
  };
  std::string name = named("");
  if (!taken(name)) return name;
  const std::string dated = Date_suffix(date_ms);
  if (!dated.empty()) {
    name = named(dated);
    if (!taken(name)) return name;
  }
  for (int n = 2;; ++n) {
    name = named(fmt::format("{} ({})", dated, n));
    if (!taken(name)) return name;
  }
}

std::string Html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Csv_field(std::string_view text) {
  std::string cell(text);
  if (!cell.empty() && std::string_view("=+-@\t\r").find(cell[0]) != std::string_view::npos) cell.insert(0, "'");
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string Index_head(std::int64_t rows) {
  return fmt::format(R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="never">
<title>文章目录</title>
<style>
body{{margin:0 auto;max-width:1100px;padding:20px 16px;font-family:-apple-system,"PingFang SC","Microsoft YaHei",sans-serif;color:#333}}
h1{{font-size:22px}}
#filter{{width:100%;box-sizing:border-box;padding:8px;font-size:15px;margin-bottom:12px}}
table{{border-collapse:collapse;width:100%}}
th,td{{text-align:left;padding:6px 8px;border-bottom:1px solid #eee;vertical-align:top}}
th,td.d{{white-space:nowrap}}
td.d{{color:#888}}
td.u{{word-break:break-all;font-size:12px}}
td.c{{text-align:right}}
.removed{{color:#c0392b;font-size:12px;margin-left:6px}}
</style>
</head>
<body>
<h1>文章目录</h1>
<p>共 {} 篇，按发布时间从新到旧排列。</p>
<input id="filter" type="search" placeholder="输入文字筛选" autocomplete="off">
<table id="articles">
<thead><tr><th>发布时间</th><th>标题</th><th>原文地址</th><th>留言</th></tr></thead>
<tbody>
)html",
                     rows);
}

std::string Index_row(const ArchiveEntry& e) {
  const std::string title = e.Title.empty() ? e.File : e.Title;
  const std::string address = web_address(e.Url)
                                  ? fmt::format("<a href=\"{0}\">{0}</a>", Html_escape(e.Url))
                                  : Html_escape(e.Url);
  // The archive kept what the platform took away: the row says so.
  const std::string removed =
      e.Removed != 0 ? fmt::format("<span class=\"removed\">（平台已删除，{}发现）</span>", Date_suffix(e.Removed).substr(2, 10))
                     : std::string();
  return fmt::format(
      "<tr><td class=\"d\">{}</td><td><a href=\"{}\">{}</a>{}</td><td class=\"u\">{}</td><td class=\"c\">{}</td></tr>\n",
      Html_escape(Date_time_text(e.Date)), Html_escape(relative_href(e.File)), Html_escape(title), removed, address,
      e.Comments);
}

std::string Index_tail() {
  return R"html(</tbody>
</table>
<script>
(function () {
  var box = document.getElementById("filter");
  var rows = document.querySelectorAll("#articles tbody tr");
  function narrow() {
    var q = box.value.trim().toLowerCase();
    for (var i = 0; i < rows.length; i++) {
      var hit = !q || rows[i].textContent.toLowerCase().indexOf(q) >= 0;
      rows[i].style.display = hit ? "" : "none";
    }
  }
  box.addEventListener("input", narrow);
  // index.html#词 opens the table already narrowed to 词.
  if (location.hash.length > 1) {
    try { box.value = decodeURIComponent(location.hash.slice(1)); } catch (e) {}
    narrow();
  }
})();
</script>
</body>
</html>
)html";
}

std::string Csv_head() { return "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除\r\n"; }

std::string Csv_row(const ArchiveEntry& e) {
  const std::string removed = e.Removed != 0 ? Date_suffix(e.Removed).substr(2, 10) : std::string();
  return fmt::format("{},{},{},{},{},{}\r\n", Csv_field(Date_time_text(e.Date)), Csv_field(e.Title), Csv_field(e.File),
                     Csv_field(e.Url), e.Comments, removed);
}

namespace {
void newest_first(std::vector<ArchiveEntry>& entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return !e.Whole; }),
                entries.end());
  std::stable_sort(entries.begin(), entries.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
    if (a.Date != b.Date) return a.Date > b.Date;
    return a.File < b.File;
  });
}
}  // namespace

std::string Index_html(std::vector<ArchiveEntry> entries) {
  newest_first(entries);
  std::string out = Index_head(std::int64_t(entries.size()));
  for (const auto& e : entries) out += Index_row(e);
  return out + Index_tail();
}

std::string Articles_csv(std::vector<ArchiveEntry> entries) {
  newest_first(entries);
  std::string out = Csv_head();
  for (const auto& e : entries) out += Csv_row(e);
  return out;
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
  for (const auto& name : names) {
    if (!Usable_file_name(name) || name.rfind(prefix, 0) != 0) continue;
    std::string page;
    if (!Read_whole_file(folder + name, page).empty()) continue;
    RebuiltEntry r = Entry_from_page(page, name);
    if (!r.ok) continue;
    ArchiveEntry& e = r.entry;
    e.Whole = Has_article_content(page);
    for (auto& image : local_images(page)) {
      if (!listed) {
        stored = Files_in_folder(folder + std::string(kImagesFolderName) + "/");
        std::sort(stored.begin(), stored.end());
        listed = true;
      }
      if (!std::binary_search(stored.begin(), stored.end(), image)) e.Whole = false;
      e.Images.push_back(std::string(kImagesFolderName) + "/" + image);
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Fills a new record from the JSON record of earlier versions, or from the
// pages in the folder; says on stderr what was found.
void fill_new_record(Archive& a, const std::string& damaged) {
  const std::string old_path = path_in(a, kOldRecordName);
  const std::string db_path = path_in(a, kRecordName);
  if (File_exists(old_path)) {
    std::string text;
    const std::string why = Read_whole_file(old_path, text);
    ParsedRecord parsed = why.empty() ? Parse_record(text) : ParsedRecord{false, why, {}};
    text.clear();
    text.shrink_to_fit();
    if (parsed.ok) {
      const std::size_t total = parsed.entries.size();
      const std::size_t n = Record_put_all(a.record, keyed(std::move(parsed.entries)));
      std::string moved;
      const std::string aside = move_aside(old_path, "imported", moved);
      Report_note(fmt::format("已把旧的存档记录 {} 导入 {}（{} 篇文章{}）{}", old_path, db_path, n,
                              n == total ? "" : fmt::format("，{} 篇因文件名冲突未导入", total - n),
                              aside.empty() ? fmt::format("，原文件已改名为 {}", moved)
                                            : fmt::format("；原文件未能改名（{}），下次不会再导入", aside)));
      return;
    }
    std::string moved;
    const std::string aside = move_aside(old_path, "unreadable", moved);
    std::vector<ArchiveEntry> rebuilt = Rebuild_from_pages(a.folder, a.prefix);
    const std::size_t n = Record_put_all(a.record, keyed(std::move(rebuilt)));
    Report_note(fmt::format("旧的存档记录 {} 无法读取（{}）{}；已从文件夹中的页面重建，找回 {} 篇文章", old_path,
                            parsed.problem, aside.empty() ? fmt::format("，已改名为 {}", moved) : std::string(), n));
    return;
  }
  std::vector<ArchiveEntry> rebuilt = Rebuild_from_pages(a.folder, a.prefix);
  if (rebuilt.empty() && damaged.empty()) return;
  const std::size_t n = Record_put_all(a.record, keyed(std::move(rebuilt)));
  if (damaged.empty())
    Report_note(fmt::format("存档记录 {} 不存在，已从文件夹中的页面重建，找回 {} 篇文章", db_path, n));
  else
    Report_note(fmt::format("{}；已从文件夹中的页面重建，找回 {} 篇文章", damaged, n));
}

// Removes the temporary files a killed run left in the folder and its
// images folder. Only a run that holds the record may: no other run is
// writing there.
void remove_leftovers(const Archive& a) {
  for (const std::string& folder : {a.folder, a.folder + std::string(kImagesFolderName) + "/"})
    for (const std::string& name : Files_in_folder(folder))
      if (Is_temporary_name(name)) Remove_file(folder + name);
}

}  // namespace

bool Open_archive(Archive& a, const std::string& path) {
  a.folder = Pages_folder(path);
  a.prefix = path.substr(a.folder.size());
  const std::string db_path = path_in(a, kRecordName);
  // Something else in the record's place is nobody's to move.
  RecordOpening opening = Path_exists(db_path) && !File_exists(db_path)
                              ? RecordOpening{RecordOpen::Failed, "那里是一个文件夹，不是存档记录文件"}
                              : Record_open(a.record, db_path);
  std::string damaged;
  if (opening.status == RecordOpen::Corrupt) {
    // Kept for whoever wants to look into it; a new record takes its place.
    std::string moved;
    const std::string why = move_aside(db_path, "damaged-" + now_stamp(), moved);
    if (why.empty()) {
      for (const char* side : {"-wal", "-shm"})
        if (File_exists(db_path + side)) Rename_file(db_path + side, moved + side);
      damaged = fmt::format("存档记录 {} 已损坏（{}），已移到 {}", db_path, opening.problem, moved);
      opening = Record_open(a.record, db_path);
    } else {
      opening = {RecordOpen::Failed, fmt::format("已损坏（{}），且无法移开：{}", opening.problem, why)};
    }
  }
  switch (opening.status) {
    case RecordOpen::Busy:
      Report_loss(fmt::format("文件夹 {} 正被另一个运行中的 Brenvale 使用（存档记录 {} 已锁定）；本次运行未做任何改动",
                              a.folder.empty() ? "（当前文件夹）" : a.folder, db_path));
      return false;
    case RecordOpen::Failed:
    case RecordOpen::Corrupt:
      if (Path_exists(db_path)) {
        // Without its record the run could not keep its promises (a good
        // copy never replaced, names never taken from earlier articles, the
        // index of the whole archive): nothing is asked or written.
        Report_loss(fmt::format("存档记录 {} 无法打开：{}。为免覆盖已保存的文章，本次运行未做任何改动", db_path,
                                opening.problem));
        return false;
      }
      // No record could be made here (a folder deeper than SQLite's path
      // limit): the pages in the folder say what it holds, for this run only.
      Report_loss(fmt::format("存档记录 {} 无法打开：{}。本次保存的文章不会记入存档记录，目录（{}、{}）不更新", db_path,
                              opening.problem, kIndexName, kCsvName));
      Record_open_in_memory(a.record);
      Record_put_all(a.record, keyed(Rebuild_from_pages(a.folder, a.prefix)));
      return true;
    case RecordOpen::Created:
      a.created = true;
      remove_leftovers(a);
      fill_new_record(a, damaged);
      return true;
    case RecordOpen::Opened:
      remove_leftovers(a);
      return true;
  }
  return true;
}

bool Settled(Archive& a, const std::optional<ArchiveEntry>& e) {
  return e && (e->Removed != 0 || (e->Whole && !e->File.empty() && File_exists(path_in(a, e->File))));
}

bool Already_saved(Archive& a, const Article& article) { return Settled(a, Record_find(a.record, Key_of(article))); }

std::optional<ArchiveEntry> Recorded(Archive& a, const Article& article) {
  return Record_find(a.record, Key_of(article));
}

std::string Reserve_name(Archive& a, const Article& article) {
  const std::string key = Key_of(article);
  if (auto e = Record_find(a.record, key); e && !e->File.empty()) return e->File;
  std::lock_guard lock(a.mu);
  const std::string name = Choose_name(a.prefix, article.Name, article.Date, [&](const std::string& n) {
    const std::string k = Name_key(n);
    if (k == Name_key(kIndexName)) return true;  // the folder's own page
    if (auto r = a.reserved.find(k); r != a.reserved.end()) return r->second != key;
    const auto owner = Record_name_owner(a.record, k);
    return owner && *owner != key;
  });
  a.reserved[Name_key(name)] = key;
  return name;
}

namespace {
void record_write(Archive& a, const std::string& why) {
  if (why.empty()) return;
  std::lock_guard lock(a.mu);
  if (!a.record.write_failed)
    Report_loss(fmt::format("存档记录写入失败：{}：{}。下次运行将无法认出这些文章", a.record.path, why));
  a.record.write_failed = true;
}
}  // namespace

ArchiveEntry Listed_entry(const Article& article) {
  ArchiveEntry e;
  e.Key = Key_of(article);
  e.Url = article.Url;
  e.Title = article.Title.empty() ? article.Name : article.Title;
  e.Date = article.Date;
  e.Whole = false;
  return e;
}

void Record_saved(Archive& a, const Article& article, const std::string& file) {
  ArchiveEntry e = Listed_entry(article);
  e.File = file;
  e.Comments = article.Comment_count;
  e.Images = article.Images;
  e.Saved_at = now_utc_text();
  e.Whole = true;
  record_write(a, Record_put(a.record, e, Name_key(file)));
}

void Record_failed(Archive& a, const Article& article) {
  record_write(a, Record_set_not_whole(a.record, Key_of(article)));
}

void Record_removed(Archive& a, const Article& article) {
  const ArchiveEntry e = Listed_entry(article);
  record_write(a, Record_set_removed(a.record, e, now_ms()));
}

void Finish_archive(Archive& a) {
  // A record kept in memory holds this run's articles, not the archive's.
  if (!a.record.persistent) return;
  const std::int64_t rows = Record_whole_count(a.record);
  // Nothing archived yet (a first run that saved nothing, a folder that is
  // not there): no table of an empty folder.
  if (rows == 0 && !File_exists(path_in(a, kIndexName))) return;
  // One file after the other, each from its own pass over the record.
  const struct {
    std::string_view name;
    std::string (*head)(std::int64_t);
    std::string (*row)(const ArchiveEntry&);
    std::string (*tail)();
  } files[] = {{kIndexName, &Index_head, &Index_row, &Index_tail},
               {kCsvName, [](std::int64_t) { return Csv_head(); }, &Csv_row, [] { return std::string(); }}};
  for (const auto& f : files) {
    Whole_file out(path_in(a, f.name));
    std::string why = out.Open();
    if (why.empty()) why = out.Write(f.head(rows));
    Record_each_whole(a.record, [&](const ArchiveEntry& e) {
      if (why.empty()) why = out.Write(f.row(e));
    });
    if (why.empty()) why = out.Write(f.tail());
    if (why.empty()) why = out.Commit();
    if (!why.empty()) Report_loss(fmt::format("{}保存失败：{}：{}", f.name, path_in(a, f.name), why));
  }
}

void Close_archive(Archive& a) {
  const bool drop = a.created && a.record.persistent && Record_keeps_nothing(a.record);
  Record_close(a.record);
  if (!drop) return;
  for (const char* side : {"", "-wal", "-shm"}) Remove_file(a.record.path + side);
}
