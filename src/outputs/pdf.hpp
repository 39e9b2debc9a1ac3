// -pdf: a PDF beside each saved page, printed by the user's Chromium-family
// browser from the page on disk. One browser for the run, driven over its
// DevTools pipe, prints a few pages side by side, each in a tab of its own;
// it may open local files only, so printing sends no request anywhere.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct Archive;

/// One PDF to make: the page, where its PDF goes, and the title that lines
/// on stderr name it by.
struct Pdf_job {
  std::string page;
  std::string pdf;
  std::string title;
};

struct Pdf_options {
  int tabs = 4;  ///< pages printed side by side
  /// The longest a page may take from opening to its PDF.
  std::chrono::milliseconds page_limit{60000};
};

/// The options of a run: BRENVALE_PDF_PAGE_LIMIT_MS shortens the limit
/// for tests.
Pdf_options Run_pdf_options();

/// The script run in each page before it is printed: the page's lazy
/// loading undone, every image loaded, print rules added (no image split
/// across pages, nothing fixed repeated on each page, colours as shown)
/// and CJK fonts named after every font the page names, so that a font
/// the machine lacks falls back to one with Chinese. Resolves to the
/// number of images once they are loaded.
const std::string& Print_preparation_script();

/// Prints each job's page into its PDF (written beside it as a temporary,
/// then renamed) with the browser at `browser`: A4 with margins, no header
/// or footer, backgrounds printed, text as text. A page that cannot be
/// printed, one that takes longer than the limit, a browser that cannot
/// start or ends twice (once it is started again) lose their PDFs, each
/// said on stderr by its title. Ctrl+C stops it, the browser ended.
/// Returns how many PDFs were made.
std::size_t Print_pdfs(const std::string& browser, const std::vector<Pdf_job>& jobs, const Pdf_options& options);

/// The end of a -pdf run: the PDFs of the pages the run noted (see
/// Archive::finished), printed with the browser at `browser`, and one line
/// on stdout saying how many were made.
void Make_pdfs(Archive& archive, const std::string& browser);
