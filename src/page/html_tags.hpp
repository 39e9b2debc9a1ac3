// The start tags of a page read by hand, where a page is scanned for a few
// elements (image references, media placeholders) without building its
// tree: attribute names and values as written.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

/// One attribute of a start tag; `value` points into the page.
struct Tag_attribute {
  std::string_view name;
  std::string_view value;  ///< as written: quotes left out, entities not decoded
  bool has_value = false;
  /// Where the value starts in `page`, the text the attribute was read from.
  std::size_t value_at(std::string_view page) const { return std::size_t(value.data() - page.data()); }
};

/// Reads the attributes of the tag whose name ends at `p`; returns the
/// position after its '>' (or the page's end when the tag never ends).
/// `self_closing` says whether it ended in "/>".
std::size_t Read_attributes(std::string_view page, std::size_t p, std::vector<Tag_attribute>& attrs,
                            bool& self_closing);

/// Whether `c` may stand in a tag name as this reader takes it: ASCII
/// letters and digits, '-', '_' and ':' (custom elements, namespaced tags).
bool Tag_name_char(char c);

/// One start tag met by Each_start_tag.
struct Start_tag {
  std::string_view name;                     ///< as written
  const std::vector<Tag_attribute>& attrs;
  std::size_t at;                            ///< the '<'
  std::size_t name_end;                      ///< just after the name
  std::size_t after;                         ///< just after the '>'
  bool self_closing;
  /// For script, style, textarea and title, whose text is not markup: the
  /// end of that text (its end tag, or the page's end). npos for others.
  std::size_t raw_text_end;
};

/// Calls `on_tag` for each start tag of `page` in order, skipping comments,
/// end tags and the text of script, style, textarea and title. `on_tag`
/// returns how far it has taken the page: the walk goes on from there or
/// from the tag's end (past its raw text), whichever is later; 0 reads on
/// as usual.
void Each_start_tag(std::string_view page, const std::function<std::size_t(const Start_tag&)>& on_tag);
