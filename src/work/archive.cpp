#include "work/archive.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "work/file_names.hpp"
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

// A file name from a record that stays inside the folder and is a page.
bool usable_file_name(std::string_view f) {
  return f.size() > 5 && f.find_first_of("/\\") == std::string_view::npos && f.find('\0') == std::string_view::npos &&
         f.substr(f.size() - 5) == ".html" && Name_key(f) != Name_key(kIndexName);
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

void newest_first(std::vector<ArchiveEntry>& entries) {
  entries.erase(std::remove_if(entries.begin(), entries.end(), [](const ArchiveEntry& e) { return !e.Whole; }),
                entries.end());
  std::stable_sort(entries.begin(), entries.end(), [](const ArchiveEntry& a, const ArchiveEntry& b) {
    if (a.Date != b.Date) return a.Date > b.Date;
    return a.File < b.File;
  });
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

// Writes the record now; under the archive's lock.
void write_record_locked(Archive& a) {
  const auto start = std::chrono::steady_clock::now();
  const std::string why = Save_whole_file(path_in(a, kRecordName), Record_json(a.entries));
  const auto end = std::chrono::steady_clock::now();
  // A record of thousands of articles costs more to write than a page: give
  // writes at most a tenth of the time, so a long run does not spend itself
  // rewriting the record. An interruption loses at most the last few
  // entries, whose pages -u then fetches again.
  a.next_write = end + (end - start) * 10;
  if (!why.empty()) {
    if (!a.record_failed)
      Report_loss(fmt::format("存档记录保存失败：{}：{}。下次运行将无法认出本次保存的文章", path_in(a, kRecordName), why));
    a.record_failed = true;
    return;
  }
  a.dirty = false;
}

void put_entry_locked(Archive& a, ArchiveEntry e) {
  a.owner_of_name[Name_key(e.File)] = e.Key;
  if (auto it = a.by_key.find(e.Key); it != a.by_key.end()) {
    ArchiveEntry& old = a.entries[it->second];
    if (Name_key(old.File) != Name_key(e.File)) a.owner_of_name.erase(Name_key(old.File));
    old = std::move(e);
    return;
  }
  a.by_key[e.Key] = a.entries.size();
  a.entries.push_back(std::move(e));
}

// The saved pages of the folder that carry the prefix, read back.
std::vector<ArchiveEntry> rebuild_from_pages(const Archive& a) {
  std::vector<ArchiveEntry> out;
  std::vector<std::string> names = Files_in_folder(a.folder);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!usable_file_name(name) || name.rfind(a.prefix, 0) != 0) continue;
    std::string page;
    if (!Read_whole_file(path_in(a, name), page).empty()) continue;
    RebuiltEntry r = Entry_from_page(page, name);
    if (r.ok) out.push_back(std::move(r.entry));
  }
  return out;
}

}  // namespace

std::string Article_key(std::string_view url) {
  const std::string biz = query_value(url, "__biz"), mid = query_value(url, "mid"),
                    idx = query_value(url, "idx");
  if (biz.empty() || mid.empty() || idx.empty()) return std::string(url);
  return biz + "/" + mid + "/" + idx;
}

std::string Record_json(const std::vector<ArchiveEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) {
    list.push_back({{"key", e.Key},
                    {"url", e.Url},
                    {"title", e.Title},
                    {"date_ms", e.Date},
                    {"published", Date_time_text(e.Date)},
                    {"file", e.File},
                    {"comments", e.Comments},
                    {"images", e.Images},
                    {"saved_at", e.Saved_at},
                    {"whole", e.Whole}});
  }
  json doc = {{"format", "brenvale-archive"}, {"version", 1}, {"articles", std::move(list)}};
  // Titles come from outside: bytes that are not UTF-8 are replaced rather
  // than making the record unwritable.
  return doc.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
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
    if (e.Url.empty() || !usable_file_name(e.File)) continue;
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

std::string Name_key(std::string_view name) {
  std::string k(name);
  for (char& c : k)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return k;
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

std::string Index_html(std::vector<ArchiveEntry> entries) {
  newest_first(entries);
  std::string rows;
  for (const auto& e : entries) {
    const std::string title = e.Title.empty() ? e.File : e.Title;
    const std::string address = web_address(e.Url)
                                    ? fmt::format("<a href=\"{0}\">{0}</a>", Html_escape(e.Url))
                                    : Html_escape(e.Url);
    rows += fmt::format(
        "<tr><td class=\"d\">{}</td><td><a href=\"{}\">{}</a></td><td class=\"u\">{}</td><td class=\"c\">{}</td></tr>\n",
        Html_escape(Date_time_text(e.Date)), Html_escape(relative_href(e.File)), Html_escape(title), address,
        e.Comments);
  }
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
</style>
</head>
<body>
<h1>文章目录</h1>
<p>共 {} 篇，按发布时间从新到旧排列。</p>
<input id="filter" type="search" placeholder="输入文字筛选" autocomplete="off">
<table id="articles">
<thead><tr><th>发布时间</th><th>标题</th><th>原文地址</th><th>留言</th></tr></thead>
<tbody>
{}</tbody>
</table>
<script>
(function () {{
  var box = document.getElementById("filter");
  var rows = document.querySelectorAll("#articles tbody tr");
  function narrow() {{
    var q = box.value.trim().toLowerCase();
    for (var i = 0; i < rows.length; i++) {{
      var hit = !q || rows[i].textContent.toLowerCase().indexOf(q) >= 0;
      rows[i].style.display = hit ? "" : "none";
    }}
  }}
  box.addEventListener("input", narrow);
  // index.html#词 opens the table already narrowed to 词.
  if (location.hash.length > 1) {{
    try {{ box.value = decodeURIComponent(location.hash.slice(1)); }} catch (e) {{}}
    narrow();
  }}
}})();
</script>
</body>
</html>
)html",
                     entries.size(), rows);
}

std::string Articles_csv(std::vector<ArchiveEntry> entries) {
  newest_first(entries);
  std::string out = "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数\r\n";
  for (const auto& e : entries) {
    out += fmt::format("{},{},{},{},{}\r\n", Csv_field(Date_time_text(e.Date)), Csv_field(e.Title),
                       Csv_field(e.File), Csv_field(e.Url), e.Comments);
  }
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
  r.entry.File = file;
  if (RE2::PartialMatch(page, date, &ms) && ms.size() < 18) r.entry.Date = std::stoll(ms);
  if (RE2::PartialMatch(page, title, &t)) r.entry.Title = t;
  else r.entry.Title = file.substr(0, file.size() - 5);
  static constexpr std::string_view kItem = "<li class=\"js_comment_item discuss_item\">";
  for (auto p = page.find(kItem); p != std::string_view::npos; p = page.find(kItem, p + kItem.size()))
    ++r.entry.Comments;
  return r;
}

void Open_archive(Archive& a, const std::string& path) {
  a.folder = Pages_folder(path);
  a.prefix = path.substr(a.folder.size());
  const std::string record_path = path_in(a, kRecordName);
  std::string text;
  std::vector<ArchiveEntry> entries;
  if (File_exists(record_path)) {
    const std::string why = Read_whole_file(record_path, text);
    ParsedRecord parsed = why.empty() ? Parse_record(text) : ParsedRecord{false, why, {}};
    if (parsed.ok) {
      entries = std::move(parsed.entries);
    } else {
      entries = rebuild_from_pages(a);
      Report_note(fmt::format("存档记录 {} 无法读取（{}），已从文件夹中的页面重建，找回 {} 篇文章", record_path,
                              parsed.problem, entries.size()));
      a.dirty = true;
    }
  } else {
    entries = rebuild_from_pages(a);
    if (!entries.empty()) {
      Report_note(fmt::format("存档记录 {} 不存在，已从文件夹中的页面重建，找回 {} 篇文章", record_path,
                              entries.size()));
      a.dirty = true;
    }
  }
  // The folder's own files are never an article's name.
  for (auto name : {kRecordName, kIndexName, kCsvName}) a.owner_of_name[Name_key(name)] = "";
  for (auto& e : entries) {
    // Two entries claiming one name (a hand-edited record): the first keeps it.
    auto owner = a.owner_of_name.find(Name_key(e.File));
    if (owner != a.owner_of_name.end() && owner->second != e.Key) continue;
    put_entry_locked(a, std::move(e));
  }
}

bool Already_saved(Archive& a, const Article& article) {
  std::string file;
  {
    std::lock_guard lock(a.mu);
    auto it = a.by_key.find(Article_key(article.Url));
    if (it == a.by_key.end() || !a.entries[it->second].Whole) return false;
    file = a.entries[it->second].File;
  }
  return File_exists(path_in(a, file));
}

std::string Reserve_name(Archive& a, const Article& article) {
  std::lock_guard lock(a.mu);
  const std::string key = Article_key(article.Url);
  if (auto it = a.by_key.find(key); it != a.by_key.end()) return a.entries[it->second].File;
  const std::string name = Choose_name(a.prefix, article.Name, article.Date, [&](const std::string& n) {
    auto owner = a.owner_of_name.find(Name_key(n));
    return owner != a.owner_of_name.end() && owner->second != key;
  });
  a.owner_of_name[Name_key(name)] = key;
  return name;
}

void Record_saved(Archive& a, const Article& article, const std::string& file) {
  ArchiveEntry e;
  e.Key = Article_key(article.Url);
  e.Url = article.Url;
  e.Title = article.Title.empty() ? article.Name : article.Title;
  e.Date = article.Date;
  e.File = file;
  e.Comments = article.Comment_count;
  e.Images = article.Images;
  e.Saved_at = now_utc_text();
  std::lock_guard lock(a.mu);
  put_entry_locked(a, std::move(e));
  a.dirty = true;
  if (std::chrono::steady_clock::now() >= a.next_write) write_record_locked(a);
}

void Record_failed(Archive& a, const Article& article) {
  std::lock_guard lock(a.mu);
  auto it = a.by_key.find(Article_key(article.Url));
  if (it == a.by_key.end() || !a.entries[it->second].Whole) return;
  a.entries[it->second].Whole = false;
  // At once: the file on disk no longer matches what the record says.
  write_record_locked(a);
}

void Finish_archive(Archive& a) {
  std::lock_guard lock(a.mu);
  if (a.dirty) write_record_locked(a);
  // Nothing archived yet (a first run that saved nothing, a folder that is
  // not there): no table of an empty folder.
  const bool any = std::any_of(a.entries.begin(), a.entries.end(), [](const ArchiveEntry& e) { return e.Whole; });
  if (!any && !File_exists(path_in(a, kIndexName))) return;
  const struct {
    std::string_view name;
    std::string text;
  } files[] = {{kIndexName, Index_html(a.entries)}, {kCsvName, Articles_csv(a.entries)}};
  for (const auto& f : files) {
    if (std::string why = Save_whole_file(path_in(a, f.name), f.text); !why.empty())
      Report_loss(fmt::format("{}保存失败：{}：{}", f.name, path_in(a, f.name), why));
  }
}
