// Finding a fixed text in a page of a megabyte or more, many times per
// page: the rewrites, the comment block's place, the page's kind.
#pragma once

#include <cstddef>
#include <string_view>

/// Position of the leftmost occurrence of `what` in `in` at or after
/// `from`, as std::string_view::find gives it (npos when there is none).
/// Checks 16 or 64 positions at a time for the first and last byte of
/// `what` together, so a common first byte ('<', 'd') costs no more than
/// a rare one.
std::size_t Find_text(std::string_view in, std::string_view what, std::size_t from = 0);
