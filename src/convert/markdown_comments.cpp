// The comment block of -md: the shape Comment_html gives it, read as a list.
#include <vector>

#include "convert/markdown_walk.hpp"

namespace markdown {

namespace {

// Children in reverse, so that popping visits them in document order.
void push_children(const GumboNode* n, std::vector<const GumboNode*>& todo) {
  if (n->type != GUMBO_NODE_ELEMENT) return;
  const GumboVector& kids = n->v.element.children;
  for (unsigned i = kids.length; i-- > 0;) {
    const auto* k = static_cast<const GumboNode*>(kids.data[i]);
    if (k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_CDATA ||
        k->type == GUMBO_NODE_WHITESPACE) {
      todo.push_back(k);
    }
  }
}

// Calls take(node) for the text nodes and elements under `root` in
// document order; an element for which it returns false is descended into.
template <class Take>
void for_parts(const GumboNode* root, Take take) {
  std::vector<const GumboNode*> todo;
  push_children(root, todo);
  while (!todo.empty()) {
    const GumboNode* n = todo.back();
    todo.pop_back();
    if (!take(n)) push_children(n, todo);
  }
}

void visit(Converter& cv, const GumboNode* n) {
  if (n->type == GUMBO_NODE_ELEMENT) {
    cv.walk(n);
  } else {
    cv.text(n->v.text.text);
  }
}

void comment(Converter& cv, const GumboNode* item, bool is_reply);

// Comments and other content alternate in a block: a comment (`item`)
// after other content starts a list, other content after one ends it.
void list_or_not(Converter& cv, bool& in_list, bool item) {
  if (item == in_list) return;
  cv.flush();
  if (item) {
    cv.writer().push_list(false, 1);
  } else {
    cv.writer().pop();
  }
  in_list = item;
}

void comment_item(Converter& cv, const GumboNode* n, bool is_reply) {
  cv.writer().push_item();
  comment(cv, n, is_reply);
  cv.writer().pop();
}

// One comment or reply: the first name, the first text, its replies; the
// avatar is left out.
void comment(Converter& cv, const GumboNode* item, bool is_reply) {
  bool named = false, said = false, replies = false;
  for_parts(item, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_WHITESPACE) return true;
    const bool reply = !is_reply && has_class(n, "reply_result");
    if (n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == GUMBO_TAG_IMG && has_class(n, "avatar")) return true;
    if (!reply && n->type == GUMBO_NODE_ELEMENT && !has_class(n, "nickname") &&
        !has_class(n, "discuss_message_content") && !has_class(n, "js_reply_content")) {
      return false;
    }
    list_or_not(cv, replies, reply);
    if (reply) {
      comment_item(cv, n, true);
    } else if (!named && has_class(n, "nickname")) {
      named = true;
      cv.walk_children_strong(n);
      cv.line_break();
    } else if (!said && (has_class(n, "discuss_message_content") || has_class(n, "js_reply_content"))) {
      said = true;
      cv.walk_children(n);
    } else {
      visit(cv, n);
    }
    return true;
  });
  cv.flush();
  if (replies) cv.writer().pop();
}

}  // namespace

// Whatever else the block holds (the comment text is the platform's, so its
// markup may break the block's shape) is kept in place as plain content.
void Comment_block(Converter& cv, const GumboNode* block) {
  cv.flush();
  cv.writer().block("## 精选留言", Block::Other);
  bool in_list = false;
  for_parts(block, [&](const GumboNode* n) {
    if (n->type == GUMBO_NODE_WHITESPACE || has_class(n, "mod_title")) return true;
    const bool item = has_class(n, "js_comment_item");
    if (!item && n->type == GUMBO_NODE_ELEMENT) return false;
    list_or_not(cv, in_list, item);
    if (item) {
      comment_item(cv, n, false);
    } else {
      visit(cv, n);
    }
    return true;
  });
  cv.flush();
  if (in_list) cv.writer().pop();
}

}  // namespace markdown
