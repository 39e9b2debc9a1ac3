// Entry point: reads the command line, prints the help text or the banner,
// and runs the collection and downloads, or searches the archive (-find)
// or makes a book of it (-epub).
#include <string>
#include <vector>

#include "app/capture_run.hpp"
#include "app/command_line.hpp"
#include "app/run.hpp"
#include "outputs/epub.hpp"
#include "base/os.hpp"
#include "base/report.hpp"
#include "outputs/search.hpp"

namespace {

// Everything the program does; returns the exit status.
int run(const std::vector<std::string>& args) {
  if (args.size() <= 1) {
    Out(Help_text());
    return 0;
  }
  if (Asks_version(args)) {
    Out(Version_line());
    return 0;
  }
  // Asked for, the help shows every option, whatever else the line holds.
  if (Asks_help(args)) {
    Out(Help_text() + Extension_help_lines());
    return 0;
  }
  // The archive as a book: only the book's path, no banner, no request.
  if (const auto epub = Scan_epub(args)) return Make_book(epub->album, epub->path);
  // A search of the archive: only its matches, no banner, no request.
  const auto find = Scan_find(args);
  if (find && !find->query.empty()) return Find(find->query, find->path);
  Scanned scanned = Scan_args(args);
  if (scanned.typed_url.empty() && scanned.conf.Link_file.empty() && Only_added_options(args)) {
    // Nothing to download or search for: the help, with the lines of the
    // added options.
    Out(Help_text() + Extension_help_lines());
    return 0;
  }
  // -find without its word among other arguments (a folder, say): Find
  // says what is missing.
  if (find) return Find(find->query, find->path);
  Out(Banner(scanned.conf, scanned.typed_url) + Extension_banner_lines(scanned.conf));
  Clear_capture_leftovers_of_killed_runs();
  if (scanned.conf.Capture)
    Capture_collect(scanned.conf);
  else
    Collect(scanned.conf);
  return Anything_lost() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Console_init();
  Tune_allocator();
  Remove_temporaries_on_interrupt();
  const int status = run(Utf8_arguments(argc, argv));
  // Ctrl+C ended the run: the status a shell gives a program it ended
  // (128 + SIGINT), on every system. The user asked it to end: no waiting.
  if (Interrupted()) return 130;
  // A double-clicked program's window would close with its last lines.
  Wait_for_enter_if_alone();
  return status;
}
