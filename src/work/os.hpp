// The one place that talks to the operating system directly: console set-up
// and whole-file saves. Everything here has a POSIX and a Windows branch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

/// The process's arguments as UTF-8 (on Windows read from the wide
/// command line, since argv there is in the ANSI code page).
std::vector<std::string> Utf8_arguments(int argc, char** argv);

/// Prepares standard output and error: on Windows the console's output code
/// page becomes UTF-8 until the process ends (then it is restored), and both
/// streams write bytes as they are (no CR added before a line feed), so the
/// output is byte for byte the same as on Linux. Nothing elsewhere.
void Console_init();

/// Writes text whole to standard output (`error` false) or standard error,
/// flushed. A Windows console gets it as UTF-16 (WriteConsoleW), which shows
/// Chinese whatever the console's code page and font handling; pipes and
/// files get the UTF-8 bytes as they are.
void Write_standard(bool error, std::string_view text);

/// Keeps freed memory for reuse instead of returning it to the system after
/// every page, in two arenas shared by all threads (glibc); nothing
/// elsewhere.
void Tune_allocator();

/// On Ctrl+C (and SIGTERM/SIGHUP; on Windows Ctrl+C, Ctrl+Break and closing
/// the console) removes the temporary files of saves in
/// progress before the process ends, so an interrupted run leaves nothing
/// half-written behind. The process then ends as a Ctrl+C ends it on Linux:
/// exit status 130 on Windows.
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
/// one whole page. The temporary file has a short name of its own, so a
/// name near the length limit still saves. On Windows paths of any length
/// work (the \\?\ form). Returns empty on success, else the OS's reason.
std::string Save_whole_file(const std::string& path, std::string_view data);

/// The current user's system proxy settings (Windows: the Internet Settings
/// that the system's proxy page writes), as the system keeps them; empty
/// `server` when none is enabled, and always on other systems, where
/// proxies come from the environment.
struct System_proxy_setting {
  std::string server;  ///< "host:port" or "http=host:port;https=host:port"
  std::string bypass;  ///< "a.com;*.b.com;<local>"
};
System_proxy_setting System_proxy();

/// Makes the folder at path (UTF-8) unless it exists; its parent must exist.
/// Returns empty on success or when it was already there, else the OS's
/// reason.
std::string Make_folder(const std::string& path);
