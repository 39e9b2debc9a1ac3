// A saved page as a tree, for the outputs made from it (-md, -epub): the
// part of the page that holds the article and its comment block, parsed
// with gumbo (HTML5), and where in the tree the content and the comments are.
#pragma once

#include <cstddef>
#include <string_view>

#include <gumbo.h>

/// The element's attribute, null when it has none.
const char* Tree_attr(const GumboElement& e, const char* name);

/// Whether the node is an element with `cls` among its classes.
bool Tree_has_class(const GumboNode* n, std::string_view cls);

/// The part of the page that is parsed: the article's element (id
/// js_content, not a mention in a script or comment) and what follows it up
/// to the toast marker, before which the comment step inserts its block.
/// The page around it is mostly scripts and styles, which gumbo reads slower
/// than the article itself. Without the article's element, the whole page.
std::string_view Article_region(std::string_view page);

/// One parse of a page's article region, freed with the object.
class Page_tree {
 public:
  explicit Page_tree(std::string_view page);
  ~Page_tree();
  Page_tree(const Page_tree&) = delete;
  Page_tree& operator=(const Page_tree&) = delete;

  /// The article's element (id js_content); null when the page has none.
  const GumboNode* content() const { return content_; }
  /// The comment block (id js_cmt_main); null when the page has none.
  const GumboNode* comments() const { return comments_; }
  /// What holds the article: its element, else the document's body.
  const GumboNode* article() const;

 private:
  GumboOptions options_;
  GumboOutput* doc_ = nullptr;
  const GumboNode* content_ = nullptr;
  const GumboNode* comments_ = nullptr;
};
