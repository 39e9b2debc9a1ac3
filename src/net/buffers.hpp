// The pool of page buffers: a page's memory given back after use and taken
// again for the next page, so a run holds only the pages in use at once.
#pragma once

#include <cstddef>
#include <string>

/// The smallest buffer worth keeping for a next page; a smaller answer gets
/// fresh memory of its own.
inline constexpr std::size_t kSmallestSpare = 256 << 10;

/// Room left after a page's body for what its rewrites add (the comment
/// block, a few attributes), so they fit without moving the page.
inline constexpr std::size_t kBodySlack = 64 << 10;

/// A buffer for a body of about `want` bytes, empty, with the memory of one
/// given back earlier when there is one. Pages of a megabyte arrive one
/// after another on every download; reusing their buffers keeps the memory
/// a run holds at the pages in use at once instead of what the allocator
/// leaves behind them, and spares each page fresh memory to fault in.
std::string Take_buffer(std::size_t want);
/// Grows a page's buffer to hold `want` bytes, with room to spare for a
/// somewhat longer page next time.
void Make_room(std::string& buffer, std::size_t want);
/// Gives a page's buffer back for a next page (as many are kept as there are
/// downloads, none for a small answer or a huge page).
void Give_back_buffer(std::string buffer);
