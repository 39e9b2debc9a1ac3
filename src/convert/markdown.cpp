#include "convert/markdown.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <utf8proc.h>

#include "convert/markdown_walk.hpp"
#include "convert/page_tree.hpp"
#include "base/text.hpp"

using markdown::attr;
using markdown::valid_utf8;

namespace {

// ---- front matter

void yaml_string(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += key;
  out += ": \"";
  const std::string v = valid_utf8(value);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(v.data());
  std::size_t i = 0;
  while (i < v.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(std::min<std::size_t>(v.size() - i, 4)), &cp);
    const auto len = static_cast<std::size_t>(n);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
          out += fmt::format("\\x{:02X}", cp);
        } else if (cp == 0xFFFE || cp == 0xFFFF) {
          out += fmt::format("\\u{:04X}", cp);
        } else {
          out.append(v, i, len);
        }
    }
    i += len;
  }
  out += "\"\n";
}

std::string front_matter(const Markdown_meta& m) {
  std::string fields;
  yaml_string(fields, "title", m.title);
  yaml_string(fields, "account", m.account);
  yaml_string(fields, "author", m.author);
  if (const std::string t = China_time_iso(m.date_ms); !t.empty()) fields += "published: " + t + "\n";
  yaml_string(fields, "url", m.url);
  if (fields.empty()) return {};
  return "---\n" + fields + "---\n\n";
}

}  // namespace

namespace {
// Holds one of the kMarkdownConversions turns for as long as it lives.
class Conversion_turn {
 public:
  Conversion_turn() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [] { return free_ > 0; });
    --free_;
  }
  ~Conversion_turn() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  Conversion_turn(const Conversion_turn&) = delete;
  Conversion_turn& operator=(const Conversion_turn&) = delete;

 private:
  static inline std::mutex mu_;
  static inline std::condition_variable cv_;
  static inline int free_ = kMarkdownConversions;
};
}  // namespace

std::size_t Markdown_region_size(std::string_view page) {
  return Article_region(page).size();
}

std::string Page_markdown(std::string_view page, const Markdown_meta& meta) {
  if (Article_region(page).size() > kMarkdownRegionCap) return {};
  Conversion_turn turn;
  std::string out = front_matter(meta);
  const Page_tree tree(page);
  const GumboNode* comments = tree.comments();

  markdown::Converter cv(out, comments);
  if (!meta.title.empty()) cv.heading(valid_utf8(meta.title), 1);
  cv.walk(tree.article());
  if (comments) markdown::Comment_block(cv, comments);
  cv.flush();
  return out;
}

