// The browser that prints -pdf's PDFs: where a Chromium-family browser is
// looked for (BRENVALE_BROWSER, then the usual places of the system), and
// the command line it is started with: headless, its DevTools protocol on
// two pipes, a throwaway profile, and no way out to the network.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/os.hpp"

/// One place a browser may be: a path, a name looked for in PATH, or a
/// name the registry's App Paths may give.
struct Browser_place {
  enum Kind { File, In_path, App_path } kind = File;
  std::string where;  ///< the path, or the program's name
};

/// The places looked at in order: on Windows Edge then Chrome, each under
/// Program Files (x86), Program Files, the user's local programs and then
/// the App Paths; elsewhere chromium, chromium-browser and google-chrome in
/// PATH. `env` gives an environment variable's value ("" when unset); a
/// place under an unset variable is left out.
std::vector<Browser_place> Browser_places(bool windows, const std::function<std::string(const std::string&)>& env);

/// The browser to print with, or, when none is found, what was looked for.
struct Browser_search {
  std::string path;                 ///< empty when none was found
  std::vector<std::string> looked;  ///< what was looked at, for the line that says none was found
  bool named = false;               ///< BRENVALE_BROWSER named it (or named one that is not there)
};

/// BRENVALE_BROWSER when set (found or not: the user's word), else the
/// first of Browser_places that is there.
Browser_search Find_browser();

/// The line for stderr when no browser was found.
std::string No_browser_line(const Browser_search& search);

/// The browser's arguments (after its own name): headless, the DevTools
/// protocol on the pipes `pipes` names, the profile folder `profile`, no
/// first-run work, no background or component traffic, every host name
/// unresolvable and every request sent to a proxy that is not there (the
/// printer refuses every request that is not of a local file as well).
/// `no_sandbox` when the system refuses a sandbox (root on Linux).
std::vector<std::string> Browser_arguments(const std::string& profile, const Pipe_numbers& pipes, bool no_sandbox);
