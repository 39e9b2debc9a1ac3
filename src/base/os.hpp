// The one place that talks to the operating system directly: console set-up,
// interrupts, whole-file saves, the system proxy, the allocator. Each
// operation is implemented in os_posix.cpp and in os_windows.cpp, of which
// the build compiles the one for its system; os.cpp holds what both share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <cstddef>
#include <vector>

// ---- console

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

/// Whether the process has its console to itself. On Windows a console
/// program started from Explorer (a double-click) gets a console window of
/// its own, which closes the moment the program ends; started from cmd,
/// PowerShell or a script it shares the console with them, and with no
/// console (pipes all round) there is none to own. Always false on other
/// systems, where a terminal outlives the programs run in it.
bool Console_owned_alone();

/// When the process has its console to itself and reads and writes its
/// standard input and error there: writes "按回车键关闭窗口" on standard
/// error and waits for Enter, so that the last lines can be read before the
/// window closes. Does nothing otherwise, so standard output is never
/// touched and a run from a shell or a script never waits.
void Wait_for_enter_if_alone();

// ---- signals

/// On Ctrl+C (and SIGTERM/SIGHUP; on Windows Ctrl+C, Ctrl+Break and closing
/// the console) removes the temporary files of saves in
/// progress before the process ends, so an interrupted run leaves nothing
/// half-written behind. The process then ends as a Ctrl+C ends it on Linux:
/// exit status 130 on Windows.
void Remove_temporaries_on_interrupt();

/// From now on the first Ctrl+C (SIGINT; on Windows Ctrl+C) only asks the
/// run to stop: the handler sets a flag that Interrupted() reads, and the
/// run winds down by itself. A second one, and SIGTERM, SIGHUP, Ctrl+Break
/// and closing the console, end the process as before.
void Stop_gently_on_interrupt();

/// Whether Ctrl+C asked the run to stop (see Stop_gently_on_interrupt).
bool Interrupted();

/// Sleeps for `pause`, waking early when Ctrl+C asks the run to stop; false
/// when it did.
bool Sleep_unless_interrupted(std::chrono::milliseconds pause);

/// Whether a reason that a call of this file (or the C library) gave for a
/// failed write says the disk (or the user's quota) is full: ENOSPC, EDQUOT;
/// on Windows ERROR_DISK_FULL and ERROR_HANDLE_DISK_FULL too.
bool Says_disk_full(std::string_view why);

// ---- files and temporaries

/// Reads the whole file at path (UTF-8) into `out`. Returns empty on
/// success, else the OS's reason.
std::string Read_whole_file(const std::string& path, std::string& out);

/// Reads at most `limit` bytes from the start of the file at path into
/// `out`. Returns empty on success, else the OS's reason.
std::string Read_file_start(const std::string& path, std::string& out, std::size_t limit);

/// Reads the file at path from start to end in pieces of at most 64 KiB,
/// handing each to `take` (the file is never held whole); `take` returns
/// empty to go on, else a reason that stops the reading and is returned.
/// Returns empty on success, else the OS's reason.
std::string Read_file_pieces(const std::string& path, const std::function<std::string(std::string_view)>& take);

/// Whether the file at path can be opened for writing, without changing it:
/// empty when it can, else the OS's reason (read-only, a folder, ...).
std::string Check_writable(const std::string& path);

/// Whether a file (not a folder) exists at path.
bool File_exists(const std::string& path);

/// Whether anything (a file, a folder, ...) exists at path.
bool Path_exists(const std::string& path);

/// The names of the files in a folder ("" is the current one), UTF-8,
/// without folders; empty when it cannot be read.
std::vector<std::string> Files_in_folder(const std::string& folder);

/// Sets the file's modification (and access) time to `ms` milliseconds
/// after 1970-01-01 UTC. Returns empty on success, else the OS's reason.
std::string Set_file_time(const std::string& path, long long ms);

/// A file written whole, piece by piece: the pieces go to a temporary file
/// beside `path` (a short name of its own, so a name near the length limit
/// still saves), and Commit flushes it to disk and renames it over `path`,
/// so the file always holds one whole content, even after a power cut.
/// Dropped without a Commit, the temporary file is removed. On Windows
/// paths of any length work (the \\?\ form). Each call returns empty on
/// success, else the OS's reason.
class Whole_file {
 public:
  explicit Whole_file(std::string path);
  ~Whole_file();
  Whole_file(const Whole_file&) = delete;
  Whole_file& operator=(const Whole_file&) = delete;

  std::string Open();
  std::string Write(std::string_view data);
  /// Moves where the next Write goes to `offset` from the start, for a
  /// writer that fills in a header once it knows what follows.
  std::string Seek(std::uint64_t offset);
  /// Flushes the data, puts the file in place and, unless `sync_folder` is
  /// false, flushes the folder's entry too (see Sync_folder).
  std::string Commit(bool sync_folder = true);

 private:
  struct Temp;
  std::string path_;
  std::unique_ptr<Temp> temp_;
  int fd_ = -1;
  bool committed_ = false;
};

/// Whether a file name is one of Whole_file's temporary files (left behind
/// only by a process that was killed).
bool Is_temporary_name(std::string_view name);

/// Saves data as the whole content of the file at path (UTF-8) with a
/// Whole_file. Returns empty on success, else the OS's reason.
std::string Save_whole_file(const std::string& path, std::string_view data, bool sync_folder = true);

/// Flushes a folder's entries to disk (the renames of files saved in it
/// with `sync_folder` false); on Windows the rename already did.
void Sync_folder(const std::string& folder);

/// Renames a file (the target must not exist on Windows). Returns empty on
/// success, else the OS's reason.
std::string Rename_file(const std::string& from, const std::string& to);

/// Removes a file; empty on success or when it was not there, else the
/// OS's reason.
std::string Remove_file(const std::string& path);

/// The path as a library that opens files by UTF-8 name (SQLite) should get
/// it: on Windows the \\?\ form, so paths past 260 characters open too.
std::string Library_path(const std::string& path);

/// The name of SQLite's file layer that takes such paths: on Windows its
/// long-path layer; elsewhere none (the default).
const char* Sqlite_file_layer();

/// Makes the folder at path (UTF-8) unless it exists; its parent must exist.
/// Returns empty on success or when it was already there, else the OS's
/// reason.
std::string Make_folder(const std::string& path);

// ---- network: the system's proxy and trusted roots

/// The current user's system proxy settings (Windows: the Internet Settings
/// that the system's proxy page writes), as the system keeps them; empty
/// `server` when none is enabled, and always on other systems, where
/// proxies come from the environment.
struct System_proxy_setting {
  std::string server;  ///< "host:port" or "http=host:port;https=host:port"
  std::string bypass;  ///< "a.com;*.b.com;<local>"
};
System_proxy_setting System_proxy();

/// Whether requests are to use the system's own store of trusted roots
/// (libcurl's CURLSSLOPT_NATIVE_CA) when no bundle is named: on Windows;
/// elsewhere libcurl reads the system's bundle by itself.
bool Use_system_roots();

// ---- the capture's traces on the system: its CA in the user's trust store,
// the system proxy. Each run that leaves one notes it first in a small file
// of its own (no secret in it: thumbprints and proxy settings), so that a
// later run can undo what a killed run left.

/// Whether the capture's CA goes into the user's trust store by the
/// program (Windows: the current user's Root store, which the WeChat client
/// trusts); elsewhere the user trusts the CA's file in the client.
bool Trusts_capture_ca_in_store();

/// Adds the CA certificate (PEM) to the current user's Root store; Windows
/// asks the user to confirm, and the call waits for the answer. Empty on
/// success, else the reason (the user's refusal among them). Nothing and
/// empty elsewhere.
std::string Trust_capture_ca(std::string_view cert_pem, std::string_view sha1);

/// Removes the CA Trust_capture_ca added, found by its thumbprint and
/// checked by its subject (Windows asks the user to confirm this too); also
/// done when Ctrl+C, Ctrl+Break or closing the console ends the process.
/// Empty on success or when none was added, else the reason.
std::string Untrust_capture_ca();

/// Whether the system has a proxy setting the program can point at the
/// capture (Windows: the user's Internet Settings).
bool Has_settable_system_proxy();

/// Points the current user's system proxy at 127.0.0.1:`port` until
/// Restore_system_proxy (or the end of the process by Ctrl+C, Ctrl+Break
/// or closing the console), keeping the values before it in the run's
/// trace file. Empty on success, else the reason. Elsewhere a reason.
std::string Set_capture_system_proxy(int port);

/// Puts back the system proxy that Set_capture_system_proxy replaced,
/// unless the user has changed it since. Empty on success or when nothing
/// was set, else the reason.
std::string Restore_system_proxy();

/// What runs that were killed left behind, now undone: CA certificates in
/// the user's Root store named `ca_name` that no running capture holds, and
/// a system proxy still pointing at a dead capture (put back as it was).
struct Capture_leftovers {
  int cas_removed = 0;
  bool proxy_restored = false;
  std::string why;  ///< a reason when something could not be undone
};
Capture_leftovers Clear_capture_leftovers(std::string_view ca_name);

// ---- sockets: the capture proxy's connections (blocking, one thread each)

/// A connected or listening socket; kNoSocket is none.
using Socket = long long;
inline constexpr Socket kNoSocket = -1;

/// Listens on 127.0.0.1 only, at `port` (0: one the system chooses, then
/// written back to `port`). kNoSocket with the system's reason in `why`
/// (a port in use among them; `in_use` then says so).
Socket Listen_loopback(int& port, std::string& why, bool& in_use);

/// Waits up to `timeout` for a connection and takes it; kNoSocket when
/// none came. `loopback`: whether it came from 127.0.0.0/8 or ::1.
Socket Accept_connection(Socket listener, std::chrono::milliseconds timeout, bool& loopback);

/// A TCP connection to host:port, the name resolved by the system;
/// kNoSocket with the reason in `why`.
Socket Connect_tcp(const std::string& host, int port, std::string& why);

/// Reads what has arrived, up to `size` bytes, waiting for some: the count,
/// 0 at the end of the stream, -1 on an error.
long Socket_read(Socket s, char* buffer, std::size_t size);

/// Writes every byte; false on an error (the peer gone).
bool Socket_write(Socket s, std::string_view data);

/// Waits up to `timeout` until the socket can be read (or has ended).
bool Socket_readable(Socket s, std::chrono::milliseconds timeout);

/// Says end of stream to the peer, keeping the reading half open.
void Socket_shutdown_write(Socket s);

/// Ends the socket's connection both ways: a read or write under way on it
/// in another thread returns.
void Socket_shutdown(Socket s);

/// Closes the socket; kNoSocket is ignored.
void Close_socket(Socket s);

// ---- allocator

/// Keeps freed memory for reuse instead of returning it to the system after
/// every page, in two arenas shared by all threads (glibc); nothing
/// elsewhere.
void Tune_allocator();

// ---- programs started with two pipes of their own

/// How a program started by Start_piped_program finds its two pipes: on
/// POSIX as its file descriptors 3 (it reads) and 4 (it writes); on Windows
/// as two inherited handles whose values (decimal) are known only once the
/// pipes are made, and which its command line must name.
struct Pipe_numbers {
  std::string child_reads = "3", child_writes = "4";
  bool handles = false;  ///< true on Windows: the numbers are handle values
};

/// A program started by Start_piped_program. Dropping it ends the program
/// (if it still runs) and waits for it.
struct Piped_program {
  struct State;
  std::unique_ptr<State> state;
  Piped_program();
  Piped_program(Piped_program&&) noexcept;
  Piped_program& operator=(Piped_program&&) noexcept;
  ~Piped_program();
};

/// Starts `program` (a path) with the arguments `arguments` gives for the
/// pipes' numbers, its standard input, output and error on the null
/// device, and two pipes to this process: what Write_to_program sends it
/// reads, what it writes Read_from_program gets. It inherits nothing else
/// of this process's files. It and what it starts end with this process
/// (on Windows a job object; on POSIX its pipes close, and a terminal's
/// Ctrl+C reaches its process group, which is this one's). Returns empty,
/// else the OS's reason.
std::string Start_piped_program(const std::string& program,
                                const std::function<std::vector<std::string>(const Pipe_numbers&)>& arguments,
                                Piped_program& out);

/// Writes all of `data` to the program's pipe; false when it cannot (the
/// program ended). Never raises SIGPIPE. One writer at a time.
bool Write_to_program(Piped_program& program, std::string_view data);

/// Reads what the program wrote, at most `max` bytes, waiting until some
/// arrives; empty when its pipe closed (it ended, or End_program). One
/// reader at a time; may run beside a writer.
std::string Read_from_program(Piped_program& program, std::size_t max);

/// Waits up to `grace` for the program to end by itself, then ends it
/// (SIGKILL, TerminateProcess with its job) and waits for it. Its pipes
/// are closed, so a Read_from_program in progress returns.
void End_program(Piped_program& program, std::chrono::milliseconds grace);

/// Whether the program is still running.
bool Program_running(Piped_program& program);

/// Runs as the system's administrator (root on POSIX); never on Windows,
/// where an elevated program may still use a browser's sandbox.
bool Runs_as_root();

// ---- where programs are

/// The value of an environment variable (UTF-8); empty when it is not set.
std::string Environment_value(const std::string& name);

/// The path of a program named `name` found in one of the PATH variable's
/// folders (on Windows `name` should end in ".exe"); empty when none.
std::string Find_in_path(const std::string& name);

/// The program registered for `exe` (such as "msedge.exe") under the
/// registry's App Paths (the current user's, then the machine's); empty
/// when none is, and always on other systems.
std::string Registered_app_path(const std::string& exe);

/// A new folder of its own under the system's temporary folder, its name
/// starting with `stem`; empty when none could be made.
std::string Make_temporary_folder(const std::string& stem);

/// Removes a folder and all it holds; what cannot be removed stays.
void Remove_folder_tree(const std::string& path);

/// The path made absolute against the current folder, with '/' between
/// its parts on every system ("C:/..." on Windows).
std::string Absolute_path(const std::string& path);

/// A command line as Windows programs split it (CommandLineToArgvW's rules):
/// each argument quoted where it needs to be, backslashes before quotes
/// doubled. Pure; used by os_windows.cpp, and tested on every system.
std::string Windows_command_line(const std::vector<std::string>& args);

/// Whether this is the Windows build (where browsers live in other places).
bool On_windows();

/// Sets an environment variable of this process (UTF-8); an empty value
/// removes it. For tests and the programs this one starts.
void Set_environment_value(const std::string& name, const std::string& value);
