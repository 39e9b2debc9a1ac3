#include "outputs/catalog.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "page/article_page.hpp"

namespace {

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

// The account's name for the index's title, as its saved pages show it:
// empty unless every article is of one account (keys "__biz/mid/idx").
std::string account_of_archive(Record& record, const std::string& folder) {
  std::string account, file;
  bool one = true;
  Record_each_whole(record, [&](const ArchiveEntry& e) {
    const std::string biz = e.Key.find("://") == std::string::npos ? e.Key.substr(0, e.Key.find('/')) : std::string();
    if (biz.empty() || (!account.empty() && biz != account)) one = false;
    if (account.empty()) account = biz;
    if (file.empty()) file = e.File;
  });
  if (!one || file.empty()) return {};
  // The newest page names the account as it is called now.
  std::string head;
  if (!Read_file_start(folder + file, head, 512 * 1024).empty()) return {};
  return Decode_entities(Names_in_page(head).account);  // as the page shows it
}

}  // namespace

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

namespace {
const std::vector<AlbumPlace>& places_of(const CatalogAlbums& albums, const std::string& key) {
  static const std::vector<AlbumPlace> none;
  const auto it = albums.places.find(key);
  return it == albums.places.end() ? none : it->second;
}
}  // namespace

std::string Index_head(std::int64_t rows, const CatalogAlbums* albums, bool media, std::string_view account) {
  std::string pick, column;
  if (albums) {
    pick = "<select id=\"album\"><option value=\"\">全部合集</option>";
    for (const auto& a : albums->albums)
      pick += fmt::format("<option value=\"{}\">{}</option>", Html_escape(a.Id), Html_escape(a.Title.empty() ? a.Id : a.Title));
    pick += "</select>\n";
    column = "<th>合集</th>";
  }
  const std::string name = account.empty() ? std::string("文章目录") : Html_escape(account) + " · 文章目录";
  // On a phone the address column folds away and the dates take two lines,
  // so the titles get the width and nothing scrolls sideways.
  return fmt::format(R"html(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="never">
<title>{0}</title>
<style>
body{{margin:0 auto;max-width:1100px;padding:20px 16px;font-family:-apple-system,"PingFang SC","Microsoft YaHei",sans-serif;color:#333}}
h1{{font-size:22px}}
#filter{{width:100%;box-sizing:border-box;padding:8px;font-size:15px;margin-bottom:12px}}
select{{font-size:15px;padding:6px;margin:0 8px 12px 0;max-width:100%}}
table{{border-collapse:collapse;width:100%}}
th,td{{text-align:left;padding:6px 8px;border-bottom:1px solid #eee;vertical-align:top}}
td{{overflow-wrap:anywhere}}
th,td.d{{white-space:nowrap}}
td.d{{color:#888}}
th.u{{width:30%}}
td.u{{word-break:break-all;font-size:12px}}
td.c{{text-align:right}}
.removed{{color:#c0392b;font-size:12px;margin-left:6px}}
@media (max-width:600px){{
body{{padding:12px 10px}}
th,td{{padding:6px 4px}}
th.u,td.u{{display:none}}
td.d{{white-space:normal;width:5.6em;font-size:13px}}
td.a{{font-size:12px;width:30%}}
}}
{1}</style>
</head>
<body>
<h1>{0}</h1>
<p>共 {2} 篇，按发布时间从新到旧排列。</p>
<input id="filter" type="search" placeholder="输入文字筛选标题" autocomplete="off">
<select id="when"><option value="">全部年月</option></select>
{3}<table id="articles">
<thead><tr><th>发布时间</th><th>标题</th><th class="u">原文地址</th><th>留言</th>{4}</tr></thead>
<tbody>
)html",
                     name, media ? ".media{color:#1a73e8;font-size:12px;margin-left:6px}\n" : "", rows, pick, column);
}

std::string Index_row(const ArchiveEntry& e, const CatalogAlbums* albums) {
  const std::string title = e.Title.empty() ? e.File : e.Title;
  const std::string address = Is_web_address(e.Url)
                                  ? fmt::format("<a href=\"{0}\">{0}</a>", Html_escape(e.Url))
                                  : Html_escape(e.Url);
  // The archive kept what the platform took away: the row says so.
  const std::string removed =
      e.Removed != 0 ? fmt::format("<span class=\"removed\">（平台已删除，{}发现）</span>", Date_suffix(e.Removed).substr(2, 10))
                     : std::string();
  std::string in_albums, cell;
  if (albums) {
    std::string ids;
    for (const auto& p : places_of(*albums, e.Key)) {
      ids += (ids.empty() ? "" : " ") + p.Album_id;
      cell += (cell.empty() ? "" : "、") + Html_escape(p.Album_title);
      if (p.Position > 0) cell += fmt::format("（第{}篇）", p.Position);
    }
    in_albums = fmt::format(" data-albums=\"{}\"", Html_escape(ids));
    cell = "<td class=\"a\">" + cell + "</td>";
  }
  // What the page plays offline (-media): only rows that play something
  // say so, so an archive without media keeps its index as it was.
  std::string media;
  for (const auto& mark : {std::pair<std::string_view, std::string_view>{"video", "视频"}, {"voice", "语音"}})
    if (std::any_of(e.Media.begin(), e.Media.end(), [&](const Stored_medium& m) { return m.Kind == mark.first; }))
      media += fmt::format("<span class=\"media\">{}</span>", mark.second);
  return fmt::format(
      "<tr{}><td class=\"d\">{}</td><td><a href=\"{}\">{}</a>{}{}</td><td class=\"u\">{}</td><td class=\"c\">{}</td>{}</tr>\n",
      in_albums, Html_escape(Date_time_text(e.Date)), Html_escape(relative_href(e.File)), Html_escape(title), media,
      removed, address, e.Comments, cell);
}

std::string Index_tail(const CatalogAlbums* albums) {
  // One handler narrows the rows by every choice at once: the words of the
  // filter box in the title, the year or month, and the album when the
  // archive knows albums. The year/month list is made from the rows' dates.
  return fmt::format(R"html(</tbody>
</table>
<script>
(function () {{
  var box = document.getElementById("filter");
  var when = document.getElementById("when");
{0}  var rows = document.querySelectorAll("#articles tbody tr");
  var counts = {{}}, order = [];
  for (var i = 0; i < rows.length; i++) {{
    var d = rows[i].cells[0].textContent;
    if (d.length < 7) continue;
    var keys = [d.slice(0, 4), d.slice(0, 7)];
    for (var k = 0; k < 2; k++) {{
      if (!(keys[k] in counts)) {{ counts[keys[k]] = 0; order.push(keys[k]); }}
      counts[keys[k]]++;
    }}
  }}
  for (var j = 0; j < order.length; j++) {{
    var key = order[j];
    var label = key.length == 4 ? key + "年" : "\u3000" + key.slice(0, 4) + "年" + Number(key.slice(5)) + "月";
    when.add(new Option(label + "（" + counts[key] + "篇）", key));
  }}
  if (!order.length) when.style.display = "none";
  function narrow() {{
    var q = box.value.trim().toLowerCase();
    var t = when.value;
{1}    for (var i = 0; i < rows.length; i++) {{
      var hit = !q || rows[i].cells[1].textContent.toLowerCase().indexOf(q) >= 0;
      if (t) hit = hit && rows[i].cells[0].textContent.indexOf(t) == 0;
{2}      rows[i].style.display = hit ? "" : "none";
    }}
  }}
  box.addEventListener("input", narrow);
  when.addEventListener("change", narrow);
{3}  // index.html#词 opens the table already narrowed to 词.
  if (location.hash.length > 1) {{
    try {{ box.value = decodeURIComponent(location.hash.slice(1)); }} catch (e) {{}}
  }}
  // Also what the browser put back into the boxes on going back to the page.
  if (box.value || when.value{4}) narrow();
}})();
</script>
</body>
</html>
)html",
                     albums ? "  var pick = document.getElementById(\"album\");\n" : "",
                     albums ? "    var a = pick.value;\n" : "",
                     albums ? "      if (a) hit = hit && (\" \" + rows[i].getAttribute(\"data-albums\") + \" \").indexOf(\" \" + a + \" \") >= 0;\n" : "",
                     albums ? "  pick.addEventListener(\"change\", narrow);\n" : "",
                     albums ? " || pick.value" : "");
}

std::string Csv_head(const CatalogAlbums* albums) {
  return albums ? "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除,合集\r\n"
                : "\xEF\xBB\xBF发布时间,标题,文件,原文地址,留言数,平台已删除\r\n";
}

std::string Csv_row(const ArchiveEntry& e, const CatalogAlbums* albums) {
  const std::string removed = e.Removed != 0 ? Date_suffix(e.Removed).substr(2, 10) : std::string();
  std::string in_albums;
  if (albums) {
    std::string titles;
    for (const auto& p : places_of(*albums, e.Key)) titles += (titles.empty() ? "" : "、") + p.Album_title;
    in_albums = "," + Csv_field(titles);
  }
  return fmt::format("{},{},{},{},{},{}{}\r\n", Csv_field(Date_time_text(e.Date)), Csv_field(e.Title),
                     Csv_field(e.File), Csv_field(e.Url), e.Comments, removed, in_albums);
}

void Write_catalog(Record& record, const std::string& folder, std::int64_t rows) {
  // An archive that never met an album keeps the files it always had.
  std::optional<CatalogAlbums> known;
  if (std::vector<Album> albums = Record_albums(record); !albums.empty()) {
    known.emplace();
    known->albums = std::move(albums);
    Record_each_album_place(record, [&](const std::string& key, const AlbumPlace& p) { known->places[key].push_back(p); });
  }
  const CatalogAlbums* with = known ? &*known : nullptr;
  const std::string index_head = Index_head(rows, with, Record_has_media(record), account_of_archive(record, folder));
  // One file after the other, each from its own pass over the record.
  const struct {
    std::string_view name;
    std::string head;
    std::string (*row)(const ArchiveEntry&, const CatalogAlbums*);
    std::string tail;
  } files[] = {{kIndexName, index_head, &Index_row, Index_tail(with)}, {kCsvName, Csv_head(with), &Csv_row, ""}};
  for (const auto& f : files) {
    const std::string path = folder + std::string(f.name);
    Whole_file out(path);
    std::string why = out.Open();
    if (why.empty()) why = out.Write(f.head);
    Record_each_whole(record, [&](const ArchiveEntry& e) {
      if (why.empty()) why = out.Write(f.row(e, with));
    });
    if (why.empty()) why = out.Write(f.tail);
    if (why.empty()) why = out.Commit();
    // A full disk is said once at the run's end.
    if (!why.empty() && !Stopped_by_full_disk(why))
      Report_loss(fmt::format("{}保存失败：{}：{}", f.name, path, why));
  }
}

void Finish_archive(Archive& a) {
  // A record kept in memory holds this run's articles, not the archive's.
  if (!a.record.persistent) return;
  const std::int64_t rows = Record_whole_count(a.record);
  // Nothing archived yet (a first run that saved nothing, a folder that is
  // not there): no table of an empty folder.
  if (rows == 0 && !File_exists(a.folder + std::string(kIndexName))) return;
  Write_catalog(a.record, a.folder, rows);
}
