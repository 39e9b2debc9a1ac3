// What a folder already holds, read back when its record is missing or
// damaged: the JSON record of earlier versions, and the saved pages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archive/record.hpp"

/// The record of earlier versions (JSON text) read back for its import.
/// `ok` false: the text is no record (`problem` says why); entries that are
/// unusable (no file, a file name that leaves the folder) are left out.
struct ParsedRecord {
  bool ok = false;
  std::string problem;
  std::vector<ArchiveEntry> entries;
};
ParsedRecord Parse_record(std::string_view text);

/// A page we saved, read back when the record is missing or unreadable:
/// its address (from the account-name link), date and comment count. `ok`
/// false when the page does not look like one of ours.
struct RebuiltEntry {
  bool ok = false;
  ArchiveEntry entry;
};
RebuiltEntry Entry_from_page(std::string_view page, const std::string& file);

/// The pages of the folder read back when the record is missing or
/// damaged. A page counts whole only if it shows that it is: its article
/// text (the content element) is there and every image it refers to in the
/// images folder and every medium it plays from the media folder exists.
std::vector<ArchiveEntry> Rebuild_from_pages(const std::string& folder, const std::string& prefix);
