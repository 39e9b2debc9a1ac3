#include "work/article_page.hpp"

#include <array>

#include <re2/re2.h>

namespace {

constexpr std::array<std::string_view, 4> kVerification = {
    "环境异常", "完成验证后即可继续访问", "操作频繁", "访问过于频繁"};
constexpr std::array<std::string_view, 3> kRemoval = {
    "该内容已被发布者删除", "此内容因违规无法查看", "此内容被投诉且经审核涉嫌侵权"};

template <std::size_t N>
std::string_view first_found(std::string_view page, const std::array<std::string_view, N>& wordings) {
  for (std::string_view w : wordings)
    if (page.find(w) != std::string_view::npos) return w;
  return {};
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
      if (close > q + 1) return std::string(page.substr(q + 1, close - q - 1));
      q = close;
    }
    return {};
  }
  return {};
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string Decode_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&nbsp;", " "}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool done = false;
    for (const auto& [name, value] : kNamed)
      if (text.substr(i, name.size()) == name) {
        out += value;
        i += name.size();
        done = true;
        break;
      }
    if (done) continue;
    // &#NNN; and &#xHH;
    const std::size_t semi = text.find(';', i);
    if (text.substr(i, 2) == "&#" && semi != std::string_view::npos && semi - i <= 10) {
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      const std::string_view digits = text.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2));
      std::uint32_t c = 0;
      bool ok = !digits.empty();
      for (char d : digits) {
        const int v = d >= '0' && d <= '9' ? d - '0'
                      : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                      : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                    : -1;
        if (v < 0) {
          ok = false;
          break;
        }
        c = c * (hex ? 16 : 10) + std::uint32_t(v);
      }
      if (ok && c > 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF)) {
        append_utf8(out, c);
        i = semi + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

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
  if (!all_digits(id.mid) || !all_digits(id.idx)) id.mid.clear(), id.idx.clear();
  id.title = Decode_entities(script_value(page, "msg_title"));
  if (id.title.empty()) {
    static const RE2 og("<meta property=\"og:title\" content=\"([^\"]*)\"");
    std::string t;
    if (RE2::PartialMatch(page, og, &t)) id.title = Decode_entities(t);
  }
  if (const std::string ct = script_value(page, "ct"); all_digits(ct) && ct.size() <= 12)
    id.time_s = std::stoll(ct);
  return id;
}

bool Has_article_content(std::string_view page) {
  return page.find("id=\"js_content\"") != std::string_view::npos;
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
