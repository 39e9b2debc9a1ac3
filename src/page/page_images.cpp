#include "page/page_images.hpp"

#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "base/file_names.hpp"
#include "page/html_tags.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace {

// The character references an address in an attribute may hold. Only
// ASCII is decoded: an address holds nothing else unescaped.
std::string decode_entities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '&') {
      if (const Reference r = Read_reference(s, i); r.length > 0 && r.cp < 0x80) {
        out += char(r.cp);
        i += r.length;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// Quotes that may open a url( argument: in an attribute also as entities.
constexpr std::string_view kPlainQuotes[] = {"\"", "'"};
constexpr std::string_view kEntityQuotes[] = {"&quot;", "&#34;", "&#39;", "&apos;", "&#x27;", "&#x22;"};

// The CSS property (or at-rule) a url( at `at` belongs to, lower case.
std::string css_context(std::string_view page, std::size_t begin, std::size_t at) {
  std::size_t start = at;
  while (start > begin && page[start - 1] != '{' && page[start - 1] != ';' && page[start - 1] != '}')
    --start;
  std::string_view decl = page.substr(start, at - start);
  if (auto colon = decl.find(':'); colon != std::string_view::npos) decl = decl.substr(0, colon);
  std::string out;
  for (char c : Trim_space(decl)) out += Ascii_lower(c);
  return out;
}

void scan_css(std::string_view page, std::size_t begin, std::size_t end, std::size_t tag_at,
              ImageRefKind kind, std::vector<ImageRef>& refs) {
  const bool in_attribute = kind == ImageRefKind::Style_attribute;
  for (std::size_t p = begin; (p = Find_nocase(page, "url(", p, end)) != std::string_view::npos;) {
    const std::size_t call = p;
    p += 4;
    if (call > begin) {
      const char before = page[call - 1];
      if ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') ||
          (before >= '0' && before <= '9') || before == '-' || before == '_')
        continue;  // part of another name
    }
    std::size_t q = p;
    while (q < end && Is_space(page[q])) ++q;
    std::string_view quote;
    for (std::string_view candidate : kPlainQuotes)
      if (page.substr(q, candidate.size()) == candidate) quote = candidate;
    if (in_attribute && quote.empty())
      for (std::string_view candidate : kEntityQuotes)
        if (Starts_with_nocase(page.substr(q), candidate)) quote = page.substr(q, candidate.size());
    std::size_t value_begin = q + quote.size(), value_end;
    if (!quote.empty()) {
      value_end = page.find(quote, value_begin);
      if (value_end == std::string_view::npos || value_end >= end) break;
      p = value_end + quote.size();
    } else {
      // An unquoted address runs to ')' with nothing but blanks before it
      // and holds no quote, '(' or blank; anything else is no address, as
      // a browser sees it.
      value_end = value_begin;
      while (value_end < end && page[value_end] != ')' && !Is_space(page[value_end]) &&
             page[value_end] != '"' && page[value_end] != '\'' && page[value_end] != '(')
        ++value_end;
      std::size_t close = value_end;
      while (close < end && Is_space(page[close])) ++close;
      p = value_end;
      if (close >= end || page[close] != ')') continue;
    }
    if (kind == ImageRefKind::Style_element) {
      const std::string context = css_context(page, begin, call);
      // Fonts and imported style sheets are not images.
      if (context == "src" || context.find("@import") != std::string::npos) continue;
    }
    std::string_view raw = page.substr(value_begin, value_end - value_begin);
    // The reference covers the address without surrounding blanks.
    while (!raw.empty() && Is_space(raw.front())) {
      raw.remove_prefix(1);
      ++value_begin;
    }
    while (!raw.empty() && Is_space(raw.back())) raw.remove_suffix(1);
    std::string url = in_attribute ? decode_entities(raw) : std::string(raw);
    url = std::string(Trim_space(url));
    if (!Is_web_address(url)) continue;
    refs.push_back({std::move(url), value_begin, raw.size(), tag_at, kind});
  }
}

// Original addresses as an attribute value: &, " escaped; a blank, which
// separates addresses, percent-encoded.
std::string note_value(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& url : urls) {
    if (!out.empty()) out += ' ';
    for (char c : url) {
      if (c == '&') out += "&amp;";
      else if (c == '"') out += "&quot;";
      else if (Is_space(c)) out += fmt::format("%{:02X}", unsigned(static_cast<unsigned char>(c)));
      else out += c;
    }
  }
  return out;
}

// An address as noted, its blanks (written %20, %09, ...) put back.
std::string unblank(std::string_view noted) {
  std::string out;
  for (std::size_t i = 0; i < noted.size(); ++i) {
    if (noted[i] == '%' && i + 2 < noted.size()) {
      const std::string_view code = noted.substr(i + 1, 2);
      const char c = code == "20" ? ' ' : code == "09" ? '\t' : code == "0A" ? '\n' : code == "0C" ? '\f'
                     : code == "0D" ? '\r' : '\0';
      if (c != '\0') {
        out += c;
        i += 2;
        continue;
      }
    }
    out += noted[i];
  }
  return out;
}

std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::uint64_t fnv1a(std::string_view s, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return mix(h ^ s.size());
}

// ---- The run-wide store ----------------------------------------------------


}  // namespace

std::vector<std::string> Noted_addresses(std::string_view value) {
  std::vector<std::string> out;
  const std::string decoded = Decode_entities(value);
  for (std::size_t from = 0; from < decoded.size();) {
    std::size_t to = decoded.find(' ', from);
    if (to == std::string::npos) to = decoded.size();
    if (to > from) {
      std::string url = decoded.substr(from, to - from);
      std::string plain = unblank(url);
      if (plain != url) out.push_back(std::move(plain));
      out.push_back(std::move(url));
    }
    from = to + 1;
  }
  return out;
}

std::vector<ImageRef> Find_image_refs(std::string_view page) {
  std::vector<ImageRef> refs;
  Each_start_tag(page, [&](const Start_tag& tag) -> std::size_t {
    for (const Tag_attribute& a : tag.attrs) {
      if (!a.has_value) continue;
      if (Equals_nocase(tag.name, "img") && Equals_nocase(a.name, "src")) {
        std::string url = decode_entities(a.value);
        if (!Is_web_address(Trim_space(url))) continue;
        // The reference covers the address without surrounding blanks.
        std::size_t at = a.value_at(page), len = a.value.size();
        while (len > 0 && Is_space(page[at])) ++at, --len;
        while (len > 0 && Is_space(page[at + len - 1])) --len;
        refs.push_back({std::string(Trim_space(url)), at, len, tag.name_end, ImageRefKind::Img_src});
      } else if (Equals_nocase(a.name, "style")) {
        scan_css(page, a.value_at(page), a.value_at(page) + a.value.size(), tag.name_end,
                 ImageRefKind::Style_attribute, refs);
      }
    }
    if (Equals_nocase(tag.name, "style"))
      scan_css(page, tag.after, tag.raw_text_end, tag.name_end, ImageRefKind::Style_element, refs);
    return 0;
  });
  return refs;
}

std::string_view Image_extension(std::string_view content_type) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"},   {"image/pjpeg", ".jpg"},
      {"image/png", ".png"},  {"image/gif", ".gif"},   {"image/webp", ".webp"},
      {"image/avif", ".avif"}, {"image/bmp", ".bmp"},  {"image/svg+xml", ".svg"},
      {"image/x-icon", ".ico"}, {"image/vnd.microsoft.icon", ".ico"}, {"image/tiff", ".tif"},
  };
  std::string_view type = content_type.substr(0, content_type.find(';'));
  type = Trim_space(type);
  for (const auto& [name, ext] : types)
    if (Equals_nocase(type, name)) return ext;
  return {};
}

const std::vector<std::string_view>& Image_extensions() {
  static const std::vector<std::string_view> all = {".jpg", ".png", ".gif", ".webp", ".avif",
                                                    ".bmp", ".svg", ".ico", ".tif"};
  return all;
}

std::string Image_key(std::string_view url) {
  return fmt::format("{:016x}{:016x}", fnv1a(url, 0xcbf29ce484222325ULL),
                     fnv1a(url, 0x84222325cbf29ce4ULL));
}

std::string Images_folder(std::string_view path_prefix) {
  return Pages_folder(path_prefix) + std::string(kImagesFolderName) + "/";
}

std::string Repoint_images(std::string_view page, const std::vector<ImageRef>& refs,
                           const std::map<std::string, std::string>& local) {
  struct Edit {
    std::size_t at, len;
    std::string text;
  };
  std::vector<Edit> edits;
  // Originals noted per tag: (tag position, is an <img> src) -> addresses.
  std::map<std::pair<std::size_t, bool>, std::vector<std::string>> notes;
  for (const ImageRef& ref : refs) {
    auto it = local.find(ref.url);
    if (it == local.end()) continue;
    edits.push_back({ref.at, ref.len, it->second});
    auto& urls = notes[{ref.tag_at, ref.kind == ImageRefKind::Img_src}];
    if (std::find(urls.begin(), urls.end(), ref.url) == urls.end()) urls.push_back(ref.url);
  }
  for (const auto& [where, urls] : notes) {
    const char* name = where.second ? "data-original-src" : "data-original-urls";
    edits.push_back({where.first, 0, fmt::format(" {}=\"{}\"", name, note_value(urls))});
  }
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.at < b.at; });
  std::string out;
  out.reserve(page.size() + edits.size() * 64);
  std::size_t from = 0;
  for (const Edit& e : edits) {
    out.append(page.substr(from, e.at - from));
    out += e.text;
    from = e.at + e.len;
  }
  out.append(page.substr(from));
  return out;
}
