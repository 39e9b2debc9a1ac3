// Renders one comment-endpoint answer into the comment block.
#pragma once

#include <string>
#include <string_view>

/// The comment block for one comment response body. Never empty: with no
/// (usable) comments it is the heading and an empty list.
std::string Cmt_conv(std::string_view cmt_byte);

/// Why a comment answer's body holds no comment data: not a JSON object, or
/// the platform's error code in base_resp (ret not 0). Empty when it is one,
/// comments or none; read like Cmt_conv, from the first JSON value on.
std::string Comment_body_problem(std::string_view cmt_byte);
