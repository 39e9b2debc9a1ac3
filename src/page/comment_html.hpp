// The comment block's HTML: one comment-endpoint answer rendered into it.
#pragma once

#include <string>
#include <string_view>

/// The comment block for one comment response body. Never empty: with no
/// (usable) comments it is the heading and an empty list.
std::string Comment_html(std::string_view body);

/// Why a comment answer's body holds no comment data: not a JSON object, or
/// the platform's error code in base_resp (ret not 0). Empty when it is one,
/// comments or none; read like Comment_html, from the first JSON value on.
std::string Comment_body_problem(std::string_view body);

/// Whether a comment answer's body is the platform's word that the session
/// it was asked with is gone (base_resp ret -3, "no session").
bool Comment_body_says_no_session(std::string_view body);
