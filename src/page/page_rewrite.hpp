// The page rewrites that make a saved article read well from disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The eight page rewrites, in order, on one page text; linear in its size
/// and done in place on the text it is given. The page's date script shows
/// `date_ms` (the publication time in milliseconds) when it is known, and
/// the moment the page is opened when it is 0.
std::string Rewrite_page(std::string page, std::string_view article_url,
                         std::string_view stylesheet_address, std::int64_t date_ms = 0);
