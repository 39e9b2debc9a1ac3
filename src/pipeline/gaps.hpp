// -u's gap filling: the entries of an account or an album that the record
// holds but whose saved copy is not settled, to be asked for again.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "archive/record.hpp"

struct Archive;

/// Where a walk (of an account's history or of an album) stands relative
/// to the last walk the record holds, under -u: walking every page (Plain),
/// from the top until it meets the last walk's newest article (Top), or on
/// from where an unfinished last walk stopped (Resumed).
enum class Walk_phase { Plain, Top, Resumed };

/// The record's entries of the account (its __biz) whose copy -u may not
/// leave be (see Settled), but for those whose key is in `listed`, in the
/// record's order.
std::vector<ArchiveEntry> Unsettled_of_account(Archive& archive, const std::string& account,
                                               const std::set<std::string>& listed);

/// The same for the entries of the album `album_id`.
std::vector<ArchiveEntry> Unsettled_of_album(Archive& archive, const std::string& album_id,
                                             const std::set<std::string>& listed);
