// Plain-text helpers every room shares: ASCII case and spaces, hex digits,
// character references, UTF-8 output and the platform's calendar (China
// Standard Time). One of each, so two rooms never read the same text two
// ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// The letter made small; any other byte (UTF-8 included) as it is.
char Ascii_lower(char c);
/// Every ASCII letter of `s` made small.
std::string Ascii_lower(std::string_view s);
/// Whether `s` begins with `prefix`, ASCII letters compared without case.
bool Starts_with_nocase(std::string_view s, std::string_view prefix);
/// Whether `a` equals `b`, ASCII letters compared without case.
bool Equals_nocase(std::string_view a, std::string_view b);
/// The first place in [from, to) of `s` where `needle` begins, without
/// case; npos when there is none.
std::size_t Find_nocase(std::string_view s, std::string_view needle, std::size_t from, std::size_t to);

/// HTML's white space: space, tab, line feed, form feed, carriage return.
bool Is_space(char c);
/// `s` without the white space (Is_space) at its ends.
std::string_view Trim_space(std::string_view s);
/// `s` without the spaces and tabs at its ends, as header values are read.
std::string_view Trim_blanks(std::string_view s);

/// Whether `s` is one or more decimal digits.
bool All_digits(std::string_view s);

/// The value of a hex digit; -1 for any other byte.
int Hex_digit(char c);

/// Appends code point `cp` as UTF-8 (U+FFFD for one that is no character).
void Put_utf8(std::string& out, std::uint32_t cp);

/// The character reference at `at` (text[at] == '&'): a numeric one or a
/// named one the platform's pages use (&amp; &lt; &gt; &quot; &nbsp;
/// &hellip; ...). `length` 0 when there is none there (unknown names, no
/// character).
struct Reference {
  std::uint32_t cp = 0;
  std::size_t length = 0;
};
Reference Read_reference(std::string_view text, std::size_t at);

/// Decodes the reference at `at` as text reads: a no-break space as a plain
/// one. Appends it to `out` and returns the bytes it took; 0 when there is
/// none, and `out` is unchanged.
std::size_t Decode_entity(std::string_view text, std::size_t at, std::string& out);

/// Text with every reference Decode_entity knows decoded; the rest stays as
/// written.
std::string Decode_entities(std::string_view text);

/// A moment's calendar date and time in China Standard Time (UTC+8), the
/// platform's own.
struct China_time {
  long long year;
  unsigned month, day, hour, minute, second;
};
China_time China_time_of(std::int64_t ms);

/// " (YYYY-MM-DD)" of a publication time in China Standard Time; empty when
/// the time is unknown (0).
std::string Date_suffix(std::int64_t ms);

/// "YYYY-MM-DD HH:MM" in China Standard Time; empty when unknown (0).
std::string Date_time_text(std::int64_t ms);

/// The time as `YYYY-MM-DDTHH:MM:SS+08:00` (China Standard Time); empty for 0
/// and for times outside the years 1 to 9999.
std::string China_time_iso(std::int64_t ms);

/// Replaces every `from` in `s` with `to`, left to right.
void Replace_all(std::string& s, std::string_view from, std::string_view to);
