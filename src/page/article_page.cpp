#include "page/article_page.hpp"

#include <array>

#include <re2/re2.h>

#include "base/text.hpp"
#include "base/text_find.hpp"

namespace {

constexpr std::array<std::string_view, 4> kVerification = {
    "环境异常", "完成验证后即可继续访问", "操作频繁", "访问过于频繁"};
constexpr std::array<std::string_view, 3> kRemoval = {
    "该内容已被发布者删除", "此内容因违规无法查看", "此内容被投诉且经审核涉嫌侵权"};

template <std::size_t N>
std::string_view first_found(std::string_view page, const std::array<std::string_view, N>& wordings) {
  for (std::string_view w : wordings)
    if (Find_text(page, w) != std::string_view::npos) return w;
  return {};
}

// The hex number of `digits`; -1 when any is not a hex digit.
long hex_value(std::string_view digits) {
  long v = 0;
  for (char c : digits) {
    const int d = Hex_digit(c);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text of a quoted script string: its escapes (\x26, \u4e2d, \', \\)
// read as the browser reads them, so "\x26quot;" is an entity to decode.
std::string script_string(std::string_view quoted) {
  std::string out;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] != '\\' || i + 1 == quoted.size()) {
      out += quoted[i];
      continue;
    }
    const char e = quoted[++i];
    const std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : 0;
    long cp = width > 0 && i + width < quoted.size() ? hex_value(quoted.substr(i + 1, width)) : -1;
    if (width == 0 || cp < 0) {
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e;  // \' \" \\ \/ and the unknown: the character itself
      continue;
    }
    i += width;
    // A surrogate pair written as two escapes is one character.
    if (cp >= 0xD800 && cp <= 0xDBFF && quoted.substr(i + 1, 2) == "\\u" && i + 6 < quoted.size()) {
      const long low = hex_value(quoted.substr(i + 3, 4));
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    Put_utf8(out, std::uint32_t(cp));
  }
  return out;
}

// The value a script variable is given: the first non-empty quoted text of
// "var <name> = <expression>;" (the platform writes "a" || "" and "" || "a").
std::string script_value(std::string_view page, std::string_view name) {
  std::size_t at = 0;
  const std::string var = "var " + std::string(name);
  while ((at = page.find(var, at)) != std::string_view::npos) {
    std::size_t p = at + var.size();
    at = p;
    while (p < page.size() && page[p] == ' ') ++p;
    if (p >= page.size() || page[p] != '=') continue;  // another name that begins alike
    // The quoted texts of the expression, up to its ";" or the line's end.
    for (std::size_t q = p + 1; q < page.size() && page[q] != ';' && page[q] != '\n'; ++q) {
      if (page[q] != '"' && page[q] != '\'') continue;
      std::size_t close = q + 1;
      while (close < page.size() && page[close] != page[q] && page[close] != '\n')
        close += page[close] == '\\' ? 2 : 1;
      if (close >= page.size() || page[close] != page[q]) break;
      if (close > q + 1) return script_string(page.substr(q + 1, close - q - 1));
      q = close;
    }
    return {};
  }
  return {};
}

}  // namespace

std::string Page_identity::key() const {
  if (biz.empty() || mid.empty() || idx.empty()) return {};
  return biz + "/" + mid + "/" + idx;
}

Page_identity Identity_in_page(std::string_view page) {
  Page_identity id;
  id.biz = script_value(page, "biz");
  if (id.biz.empty()) id.biz = script_value(page, "__biz");
  id.mid = script_value(page, "mid");
  if (id.mid.empty()) id.mid = script_value(page, "appmsgid");
  id.idx = script_value(page, "idx");
  if (!All_digits(id.mid) || !All_digits(id.idx)) id.mid.clear(), id.idx.clear();
  id.title = Decode_entities(script_value(page, "msg_title"));
  if (id.title.empty()) {
    static const RE2 og("<meta property=\"og:title\" content=\"([^\"]*)\"");
    std::string t;
    if (RE2::PartialMatch(page, og, &t)) id.title = Decode_entities(t);
  }
  if (const std::string ct = script_value(page, "ct"); All_digits(ct) && ct.size() <= 12)
    id.time_s = std::stoll(ct);
  return id;
}

bool Has_article_content(std::string_view page) {
  return Find_text(page, "id=\"js_content\"") != std::string_view::npos;
}

PageKind Classify_page(std::string_view page) {
  if (Has_article_content(page)) return PageKind::Article;
  // A notice of removal is the more specific answer: a removed article's
  // page may also carry a generic wording.
  if (!first_found(page, kRemoval).empty()) return PageKind::Removed;
  if (!first_found(page, kVerification).empty()) return PageKind::Verification;
  return PageKind::Unknown;
}

std::string_view Removal_wording(std::string_view page) { return first_found(page, kRemoval); }

Page_names Names_in_page(std::string_view page) {
  static const RE2 account("id=\"js_name\">\\s*([^<]*?)\\s*</a>");
  static const RE2 author("<meta name=\"author\" content=\"([^\"]*)\"");
  Page_names names;
  RE2::PartialMatch(page, account, &names.account);
  RE2::PartialMatch(page, author, &names.author);
  return names;
}
