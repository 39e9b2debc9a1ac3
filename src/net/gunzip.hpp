// Decoding a gzip body whole, within a limit, into a page buffer: where a
// stream that stops short and a body that unpacks past the limit are told.
#pragma once

#include <cstddef>
#include <string>

/// What became of a gzip body: decoded whole, cut short or wrong, or
/// unpacking past the limit.
enum class Gunzip { Whole, Cut, Too_long };

/// Replaces the gzip `body` with what could be decoded of it, at most `max`
/// bytes (0: no limit), checking that the stream ends; `error` says why
/// when not Whole. The decoded size is held to `max` as it grows, so a small
/// body that unpacks to gigabytes is refused before it fills the memory.
Gunzip Gunzip_whole(std::string& body, std::string& error, std::size_t max);
