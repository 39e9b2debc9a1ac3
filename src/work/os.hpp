// The one place that talks to the operating system directly: console set-up
// and whole-file saves. Everything here has a POSIX and a Windows branch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The process's arguments as UTF-8 (on Windows read from the wide
/// command line, since argv there is in the ANSI code page).
std::vector<std::string> Utf8_arguments(int argc, char** argv);

/// Prepares the console for UTF-8 output (Windows); nothing elsewhere.
void Console_init();

/// Keeps freed memory for reuse instead of returning it to the system after
/// every page (glibc); nothing elsewhere.
void Tune_allocator();

/// On Ctrl+C (and SIGTERM/SIGHUP) removes the temporary files of saves in
/// progress before the process ends, so an interrupted run leaves nothing
/// half-written behind.
void Remove_temporaries_on_interrupt();

/// Reads the whole file at path (UTF-8) into `out`. Returns empty on
/// success, else the OS's reason.
std::string Read_whole_file(const std::string& path, std::string& out);

/// Whether a file (not a folder) exists at path.
bool File_exists(const std::string& path);

/// The names of the files in a folder ("" is the current one), UTF-8,
/// without folders; empty when it cannot be read.
std::vector<std::string> Files_in_folder(const std::string& folder);

/// Sets the file's modification (and access) time to `ms` milliseconds
/// after 1970-01-01 UTC. Returns empty on success, else the OS's reason.
std::string Set_file_time(const std::string& path, long long ms);

/// Saves data as the whole content of the file at path (UTF-8): written to a
/// temporary file beside it, then renamed over it, so the file always holds
/// one whole page. Returns empty on success, else the OS's reason.
std::string Save_whole_file(const std::string& path, std::string_view data);
