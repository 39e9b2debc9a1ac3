// A stored medium's file: the folder beside the pages that holds them, the
// name each file is given (so every signed address of one file gives one
// name), and whether what a file holds can be the medium it claims to be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

/// The folder, beside the pages, that holds the media files of every page.
inline constexpr std::string_view kMediaFolderName = "media";

enum class Medium_kind { Video, Voice };

/// The base name of a medium's file: 32 hex digits hashed from what stays
/// of its address when the signature goes (host and path, and a voice's
/// mediaid), so every signed address of one file gives one name.
std::string Medium_key(std::string_view url);

/// The file extension of a kind: ".mp4" or ".mp3".
std::string_view Medium_extension(Medium_kind kind);

/// Bytes of a medium's start that Medium_start_is_sound reads.
inline constexpr std::size_t kMediumSniffBytes = 16;

/// Whether `start`, the first bytes of a file (kMediumSniffBytes of them, or
/// the whole file when shorter), can begin a medium of that kind in one of
/// the containers we store: a video an ISO BMFF file (MP4: a box such as
/// ftyp at offset 4), a voice an MP3 (an ID3v2 tag or an MPEG audio frame)
/// or ADTS AAC. An error page, JSON or a picture cannot.
bool Medium_start_is_sound(std::string_view start, Medium_kind kind);

/// Why an answer of this Content-Type cannot be a medium (text/*, JSON, XML,
/// script, an image), or empty: other types (video/mp4, audio/mpeg,
/// application/octet-stream, none) are left to the bytes.
std::string Medium_type_problem(std::string_view content_type);

/// Whether the file at `path` holds a medium of that kind by its first
/// bytes: what the media step and the record rebuilt from pages count as
/// stored. A missing file, an unreadable one or a stored error page is not.
bool Medium_file_is_sound(const std::string& path, Medium_kind kind);

/// The kind a stored file's name says (".mp4" a video, else a voice).
Medium_kind Medium_kind_of_file(std::string_view name);

/// The media folder for a path prefix (-p): the prefix up to its last '/'
/// or '\', then kMediaFolderName and '/'.
std::string Media_folder(std::string_view path_prefix);
