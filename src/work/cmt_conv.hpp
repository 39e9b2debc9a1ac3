// Renders one comment-endpoint answer into the comment block.
#pragma once

#include <string>
#include <string_view>

/// The comment block for one comment response body. Never empty: with no
/// (usable) comments it is the heading and an empty list.
std::string Cmt_conv(std::string_view cmt_byte);
