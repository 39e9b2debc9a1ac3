// Console output. Every line is written whole with one call, so lines of
// concurrent downloads never interleave; failures go to standard error and
// mark the run as having lost something (exit status 1).
#pragma once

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
