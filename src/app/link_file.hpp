// The -f link file: the links it holds, one per line (history, article,
// album and other links, each handed on in turn by the run).
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The links of a -f file, one per line: blank lines and lines starting
/// with "#" ignored, surrounding blanks and quotes dropped, http made https.
/// Lines that are no link of a known kind are left out and named ("第 N 行")
/// in `bad_lines`.
std::vector<std::string> Links_in_file(std::string_view text, std::vector<std::string>& bad_lines);
