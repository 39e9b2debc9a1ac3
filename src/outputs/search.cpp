#include "outputs/search.hpp"

#include <array>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <utf8proc.h>

#include "archive/archive.hpp"
#include "base/file_names.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "base/text.hpp"

namespace {

bool name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':';
}


// Bytes of the UTF-8 character at `at` (1 for a byte that starts none).
std::size_t char_length(std::string_view s, std::size_t at) {
  utf8proc_int32_t cp;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  utf8proc_ssize_t(s.size() - at), &cp);
  return n > 0 ? std::size_t(n) : 1;
}

// Folds the character at `at` onto `out`; returns the bytes it took.
std::size_t fold_char(std::string_view s, std::size_t at, std::string& out) {
  const char c = s[at];
  if ((unsigned char)c < 0x80) {
    out += Ascii_lower(c);
    return 1;
  }
  // U+3000 to U+9FFF (kana, CJK symbols and ideographs) have no case: the
  // bulk of a Chinese text is copied without a table lookup.
  if ((unsigned char)c >= 0xE3 && (unsigned char)c <= 0xE9 && at + 2 < s.size() &&
      ((unsigned char)s[at + 1] & 0xC0) == 0x80 && ((unsigned char)s[at + 2] & 0xC0) == 0x80) {
    out.append(s.data() + at, 3);
    return 3;
  }
  utf8proc_int32_t cp;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                                  utf8proc_ssize_t(s.size() - at), &cp);
  if (n <= 0) {
    out += c;
    return 1;
  }
  std::array<utf8proc_int32_t, 8> folded;
  int boundclass = UTF8PROC_BOUNDCLASS_START;
  const auto m = utf8proc_decompose_char(cp, folded.data(), utf8proc_ssize_t(folded.size()),
                                         utf8proc_option_t(UTF8PROC_CASEFOLD), &boundclass);
  if (m <= 0 || m > utf8proc_ssize_t(folded.size())) {
    out.append(s.data() + at, std::size_t(n));
  } else {
    for (utf8proc_ssize_t i = 0; i < m; ++i) Put_utf8(out, std::uint32_t(folded[std::size_t(i)]));
  }
  return std::size_t(n);
}

// Elements that end a line of text where they open or close: their words
// never run into the next ones.
bool breaks_text(std::string_view name) {
  static constexpr std::array<std::string_view, 20> kBlocks = {
      "p", "div", "br", "section", "li", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6", "tr", "td", "th",
      "blockquote", "hr", "pre", "table"};
  for (std::string_view b : kBlocks)
    if (Equals_nocase(name, b)) return true;
  return false;
}

// The end of the tag that starts at `at` ('<'): just past its '>', quoted
// attribute values skipped whole.
std::size_t tag_end(std::string_view s, std::size_t at) {
  char quote = 0;
  for (std::size_t i = at + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return s.size();
}

// Text built with runs of whitespace as one space and none at the start;
// a space at the end is left for the caller to drop.
struct Collapsed {
  std::string out;
  bool pending_space = false;
  void space() { pending_space = !out.empty(); }
  void flush() {
    if (pending_space) out += ' ';
    pending_space = false;
  }
};

}  // namespace

std::string Article_text(std::string_view page) {
  std::size_t id = page.find("id=\"js_content\"");
  if (id == std::string_view::npos) id = page.find("id='js_content'");
  if (id == std::string_view::npos) return {};
  const std::size_t open = page.rfind('<', id);
  if (open == std::string_view::npos) return {};
  std::size_t name_end = open + 1;
  while (name_end < page.size() && name_byte(page[name_end])) ++name_end;
  const std::string_view element = page.substr(open + 1, name_end - open - 1);
  if (element.empty()) return {};

  Collapsed text;
  text.out.reserve(page.size() / 2);
  int depth = 0;
  std::size_t i = tag_end(page, open);
  while (i < page.size()) {
    const char c = page[i];
    if (c == '<') {
      if (page.compare(i, 4, "<!--") == 0) {
        const std::size_t end = page.find("-->", i + 4);
        i = end == std::string_view::npos ? page.size() : end + 3;
        continue;
      }
      const bool closing = i + 1 < page.size() && page[i + 1] == '/';
      const std::size_t name_at = i + (closing ? 2 : 1);
      std::size_t n = name_at;
      while (n < page.size() && name_byte(page[n])) ++n;
      const std::string_view name = page.substr(name_at, n - name_at);
      if (name.empty()) {  // a '<' that starts no tag is text
        text.flush();
        text.out += c;
        ++i;
        continue;
      }
      std::size_t end = tag_end(page, i);
      if (Equals_nocase(name, element)) {
        if (closing && --depth < 0) break;
        if (!closing && page[end - 1] == '>' && page[end - 2] != '/') ++depth;
      }
      if (!closing && (Equals_nocase(name, "script") || Equals_nocase(name, "style"))) {
        // Their content is code, never shown: skip to the end tag.
        const std::string_view code = Equals_nocase(name, "script") ? "script" : "style";
        std::size_t at = page.find("</", end);
        while (at != std::string_view::npos && !Equals_nocase(page.substr(at + 2, code.size()), code))
          at = page.find("</", at + 2);
        if (at == std::string_view::npos) at = page.size();
        end = at < page.size() ? tag_end(page, at) : page.size();
      }
      if (breaks_text(name)) text.space();
      i = end;
    } else if (Is_space(c)) {
      text.space();
      ++i;
    } else if (c == '&') {
      std::string decoded;
      const std::size_t took = Decode_entity(page, i, decoded);
      if (took == 0) {
        text.flush();
        text.out += c;
        ++i;
      } else {
        if (decoded == " ") {
          text.space();
        } else {
          text.flush();
          text.out += decoded;
        }
        i += took;
      }
    } else {
      text.flush();
      text.out += c;
      ++i;
    }
  }
  return std::move(text.out);
}

std::string Search_fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += fold_char(text, i, out);
  return out;
}

std::string Search_query(std::string_view typed) {
  Collapsed q;
  for (char c : typed) {
    if (Is_space(c)) {
      q.space();
    } else {
      q.flush();
      q.out += c;
    }
  }
  return Search_fold(q.out);
}

SearchText Search_text_of(std::string key, std::string title, std::string_view page) {
  SearchText t;
  t.key = std::move(key);
  t.title = std::move(title);
  t.text = Article_text(page);
  t.folded = Search_fold(t.title);
  t.folded += '\n';
  t.folded += Search_fold(t.text);
  return t;
}

std::string Search_snippet(std::string_view text, std::string_view q, std::size_t around) {
  // Folds the text only as far as the first match, remembering where each
  // folded byte's character starts in the text.
  std::string folded;
  std::vector<std::size_t> origin;  // folded byte -> offset of its character in `text`
  std::size_t begin = 0, end = 0;   // the match in `text`
  bool found = false;
  for (std::size_t i = 0; i < text.size() && !q.empty();) {
    const std::size_t before = folded.size();
    const std::size_t took = fold_char(text, i, folded);
    origin.resize(folded.size(), i);
    i += took;
    // Only a match that ends in the bytes just added is new.
    const std::size_t from = before + 1 >= q.size() ? before + 1 - q.size() : 0;
    const std::size_t at = folded.find(q, from);
    if (at != std::string::npos) {
      begin = origin[at];
      end = i;
      found = true;
      break;
    }
  }
  if (!found) begin = end = 0;
  std::size_t from = begin;
  for (std::size_t n = 0; n < around && from > 0; ++n) {
    do --from;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80);
  }
  std::size_t to = end;
  for (std::size_t n = 0; n < (found ? around : 2 * around) && to < text.size(); ++n) to += char_length(text, to);
  std::string out;
  if (from > 0) out += "…";
  out.append(text.substr(from, to - from));
  if (to < text.size()) out += "…";
  return out;
}

namespace {

// One line of the title: whatever whitespace it holds as single spaces.
std::string one_line(std::string_view s) {
  Collapsed line;
  for (char c : s) {
    if (Is_space(c)) {
      line.space();
    } else {
      line.flush();
      line.out += c;
    }
  }
  return std::move(line.out);
}

}  // namespace


int Find(std::string_view typed, const std::string& path) {
  const std::string query = Search_query(typed);
  if (query.empty()) {
    Report_loss("-find 后面需要给出要查找的文字，例如：Brenvale -find 关键词 -p \"C:/download/\"");
    return 2;
  }
  Archive archive;
  if (!Open_archive_to_read(archive, path, "查找")) return 2;
  const std::string& folder = archive.folder;
  Record& record = archive.record;
  const std::string db_path = folder + std::string(kRecordName);
  std::string out;
  bool any = false, printed = false;
  // A run only saves pages: storing their text as it goes would cost it
  // many times its own work. Pages saved (or saved again) since the last
  // search are read and stored now, once; then the stored text is searched.
  auto search = [&]() -> std::string {
    std::size_t added = 0;
    const std::string indexed = Record_index_missing(
        record,
        [&](const ArchiveEntry& e) -> std::optional<SearchText> {
          std::string page;
          if (!Read_whole_file(folder + e.File, page).empty()) return std::nullopt;
          return Search_text_of(e.Key, e.Title, page);
        },
        added);
    if (!indexed.empty()) return indexed;
    return Record_search(
        record, query, [&](std::string_view text) { return Search_snippet(text, query); },
        [&](const ArchiveEntry& e, std::string_view snippet) {
          // A page deleted since it was saved is no longer in the archive.
          if (!File_exists(folder + e.File)) return;
          any = true;
          const std::string date = Date_suffix(e.Date);
          out += fmt::format("{}  {}  {}\n    {}\n", date.empty() ? "日期不明" : date.substr(2, 10),
                             one_line(e.Title.empty() ? e.File : e.Title), e.File, snippet);
          if (out.size() >= 64 * 1024) {
            Out(out);
            out.clear();
            printed = true;
          }
        });
  };
  std::string why = search();
  if (!why.empty() && !printed) {
    // The search tables hold nothing the pages do not: damaged, they are
    // made anew and filled from the pages rather than failing every search.
    out.clear();
    any = false;
    std::string again = Record_rebuild_search(record);
    if (again.empty()) again = search();
    if (again.empty())
      Report_note(fmt::format("存档记录 {} 中供查找的文字无法使用（{}），已从文件夹中的页面重新建立", db_path, why));
    why = again.empty() ? std::string() : fmt::format("{}；从页面重新建立也失败了：{}", why, again);
  }
  if (!out.empty()) Out(out);
  Close_archive(archive);
  if (!why.empty()) {
    Report_loss(fmt::format("存档记录 {} 中供查找的文字无法使用：{}", db_path, why));
    return 2;
  }
  if (!any) Report_note(fmt::format("没有找到包含 {} 的文章", one_line(Trim_space(typed))));
  return any ? 0 : 1;
}
