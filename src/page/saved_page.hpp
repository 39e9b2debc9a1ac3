// What a saved page carries that later readers look for: the toast marker
// the comment block goes before, and the count of elected comments in it.
#pragma once

#include <string_view>

/// The toast marker before which the comment block goes.
inline constexpr std::string_view kToastMarker = "<div id=\"js_like_toast\" style=\"display: none;\">";

/// The number of elected comments in a comment block.
int Count_elected(std::string_view block);
