// The page rewrites that make a saved article read well from disk.
#pragma once

#include <string>
#include <string_view>

/// The eight page rewrites, in order, on one page text; linear in its size
/// and done in place on the text it is given.
std::string Rewrite_page(std::string page, std::string_view article_url,
                         std::string_view stylesheet_address);
