#include "convert/page_tree.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "page/saved_page.hpp"
#include "base/text.hpp"

const char* Tree_attr(const GumboElement& e, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&e.attributes, name);
  return a ? a->value : nullptr;
}

bool Tree_has_class(const GumboNode* n, std::string_view cls) {
  if (n->type != GUMBO_NODE_ELEMENT) return false;
  const char* v = Tree_attr(n->v.element, "class");
  if (!v) return false;
  std::string_view s(v);
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && Is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !Is_space(s[j])) ++j;
    if (s.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

std::string_view Article_region(std::string_view page) {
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

Page_tree::Page_tree(std::string_view page) : options_(kGumboDefaultOptions) {
  const std::string_view region = Article_region(page);
  options_.max_errors = 0;  // the parse errors are of no use here
  if (region.size() != page.size()) options_.fragment_context = GUMBO_TAG_BODY;
  doc_ = gumbo_parse_with_options(&options_, region.data(), region.size());
  std::vector<const GumboNode*> todo{doc_->root};
  while (!todo.empty() && !(content_ && comments_)) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (n->type != GUMBO_NODE_ELEMENT) continue;
    if (const char* id = Tree_attr(n->v.element, "id")) {
      if (!content_ && std::strcmp(id, "js_content") == 0) content_ = n;
      if (!comments_ && std::strcmp(id, "js_cmt_main") == 0) comments_ = n;
    }
    const GumboVector& kids = n->v.element.children;
    for (unsigned i = kids.length; i-- > 0;) todo.push_back(static_cast<const GumboNode*>(kids.data[i]));
  }
}

Page_tree::~Page_tree() { gumbo_destroy_output(&options_, doc_); }

const GumboNode* Page_tree::article() const {
  if (content_) return content_;
  const GumboNode* html = doc_->root;
  const GumboVector& kids = html->v.element.children;
  for (unsigned i = 0; i < kids.length; ++i) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT && k->v.element.tag == GUMBO_TAG_BODY) return k;
  }
  return html;
}
