// Console output. Every line is written whole with one call, so lines of
// concurrent downloads never interleave; failures go to standard error and
// mark the run as having lost something (exit status 1).
#pragma once

#include <string>
#include <string_view>

/// Writes text to standard output in one call and flushes it.
void Out(std::string_view text);

/// One line on standard error for something that was lost or skipped;
/// the run will end with exit status 1.
void Report_loss(std::string_view line);

/// One line on standard error that does not change the exit status.
void Report_note(std::string_view line);

/// Whether Report_loss was called during this run.
bool Anything_lost();

// ---- a full disk stops the run

/// Whether `why`, the system's reason for a failed write, says the disk is
/// full (see Says_disk_full). When it does, the run counts as stopped by a
/// full disk (Disk_full) and as having lost something, and the caller says
/// nothing of its own: the end of the run says it once, with what was saved.
bool Stopped_by_full_disk(std::string_view why);

/// The same for a failure known to be a full disk (SQLite's SQLITE_FULL).
void Note_full_disk(std::string_view why);

/// Whether a full disk stopped the run.
bool Disk_full();

/// The system's (or SQLite's) words for the first full-disk failure.
std::string Disk_full_words();
