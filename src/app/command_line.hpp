// The command line: argument scan, integer reading, help text and banner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/article.hpp"

/// An optional sign and decimal digits; anything else gives 0, and values
/// beyond the 64-bit range give the nearest limit.
std::int64_t Read_integer(std::string_view text);

/// The result of scanning the arguments: the run configuration and the
/// link exactly as typed (for the banner).
struct Scanned {
  MainConf conf;
  std::string typed_url;
};

/// A -capture port: 1 to 65535 in decimal digits; anything else is 0 (a
/// port the system chooses).
int Read_port(std::string_view text);

/// A -wait value: seconds as a decimal number ("5", "2.5"); anything else,
/// or a negative number, gives 0 (no pacing). At most a day.
double Read_seconds(std::string_view text);

/// Scans every argument, argument 0 included. An option that takes a value
/// but stands last is ignored.
Scanned Scan_args(const std::vector<std::string>& args);

/// The eight help lines, then one line for each option we add.
std::string Help_text();

/// The five banner lines, then one for each added option given; the link
/// as typed, its secret values masked.
std::string Banner(const MainConf& conf, std::string_view typed_url);

/// Whether the arguments after the program's name are options we add
/// (-img, -u, -wait, -md, -f, -find, -media, -epub, -pdf) and nothing else: -wait and -f with
/// or without their value, -find only standing last without its word.
bool Only_added_options(const std::vector<std::string>& args);

/// What -find asks for: the text to look for (empty when -find stands
/// last) and the -p value naming the archive's folder.
struct FindRequest {
  std::string query;
  std::string path;
};

/// The -find request when an argument after the program's name is exactly
/// "-find"; nothing otherwise.
std::optional<FindRequest> Scan_find(const std::vector<std::string>& args);

/// What -epub asks for: the album whose book to make (empty: the whole
/// archive's) and the -p value naming the archive's folder.
struct EpubRequest {
  std::string album;
  std::string path;
};

/// The -epub request when an argument after the program's name is exactly
/// "-epub"; nothing otherwise. The argument after it is the album's name
/// unless it starts with '-' (another option).
std::optional<EpubRequest> Scan_epub(const std::vector<std::string>& args);

/// Whether an argument after the program's name is exactly "--help", "-h",
/// "-?" or "/?": the help with the added options' lines is all the run does.
bool Asks_help(const std::vector<std::string>& args);

/// Whether an argument after the program's name is exactly "--version".
bool Asks_version(const std::vector<std::string>& args);

/// "Brenvale <version>" and a line feed: all that --version prints.
std::string Version_line();

/// Help lines of the options we add (-img, -u, -wait, -md, -f, -find, -media, -epub, -pdf, and the help
/// and version requests), shown after the eight help lines when only such options are given or
/// the help is asked for.
std::string Extension_help_lines();

/// Banner lines of the added options that are given, after the five; empty
/// when none is given.
std::string Extension_banner_lines(const MainConf& conf);
