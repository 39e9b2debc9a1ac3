#include "work/markdown.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <gumbo.h>
#include <utf8proc.h>

#include "work/comments.hpp"
#include "work/markdown_walk.hpp"
#include "work/text.hpp"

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

// What the Markdown comes from: the article's element and what follows it
// up to the toast marker, before which the comment step inserts its block.
// The page around it is mostly scripts and styles, which gumbo reads slower
// than the article itself; without the article's element, the whole page.
std::string_view article_region(std::string_view page) {
  constexpr auto npos = std::string_view::npos;
  std::size_t outside = 0;  // the page up to here is known to be outside scripts and comments
  std::size_t script = page.find("<script"), comment = page.find("<!--");
  int tries = 0;
  for (std::size_t id = page.find("js_content\""); id != npos; id = page.find("js_content\"", id + 1)) {
    if (id < 5 || !Is_space(page[id - 5]) || page.substr(id - 4, 4) != "id=\"") continue;
    if (++tries > 16) break;
    std::size_t lt = id;  // the start tag holding the attribute
    while (lt > 0 && id - lt < 4096 && page[lt - 1] != '<' && page[lt - 1] != '>') --lt;
    if (lt == 0 || page[lt - 1] != '<') continue;
    --lt;
    // Not a mention inside a script or a comment.
    while (std::min(script, comment) < lt) {
      const bool in_script = script < comment;
      const std::size_t end = in_script ? page.find("</script", script) : page.find("-->", comment + 4);
      if (end == npos) return page;
      outside = end;
      if (script < outside) script = page.find("<script", outside);
      if (comment < outside) comment = page.find("<!--", outside);
    }
    if (outside > lt) continue;
    const std::size_t toast = page.find(kToastMarker, id);
    return page.substr(lt, toast == npos ? npos : toast - lt);
  }
  return page;
}

const GumboNode* body_of(const GumboOutput* doc) {
  const GumboNode* html = doc->root;
  const GumboVector& kids = html->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_BODY) return k;
  }
  return html;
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
  return article_region(page).size();
}

std::string Page_markdown(std::string_view page, const Markdown_meta& meta) {
  const std::string_view region = article_region(page);
  if (region.size() > kMarkdownRegionCap) return {};
  Conversion_turn turn;
  std::string out = front_matter(meta);

  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // the parse errors are of no use here
  if (region.size() != page.size()) options.fragment_context = GUMBO_TAG_BODY;
  GumboOutput* doc = gumbo_parse_with_options(&options, region.data(), region.size());

  const GumboNode* content = nullptr;
  const GumboNode* comments = nullptr;
  std::vector<const GumboNode*> todo{doc->root};
  while (!todo.empty() && !(content && comments)) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (const char* id = attr(n->v.element, "id")) {
      if (!content && std::strcmp(id, "js_content") == 0) content = n;
      if (!comments && std::strcmp(id, "js_cmt_main") == 0) comments = n;
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) todo.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }

  markdown::Converter cv(out, comments);
  if (!meta.title.empty()) cv.heading(valid_utf8(meta.title), 1);
  cv.walk(content ? content : body_of(doc));
  if (comments) markdown::Comment_block(cv, comments);
  cv.flush();
  gumbo_destroy_output(&options, doc);
  return out;
}

