// The start tags of a page read by hand, where a page is scanned for a few
// elements (image references, media placeholders) without building its
// tree: attribute names and values as written.
#pragma once

#include <cstddef>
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
