// Albums (合集) of the synthetic account: the album page a browser opens
// and its JSON pages, shaped like the real platform's answers with their
// quirks (numbers as strings, a page of one article given as an object, a
// next page that begins with the last article of the one before, an empty
// page after the last, error codes in base_resp).
#pragma once

#include "account.hpp"
#include "platform.hpp"

#include <string>
#include <vector>

namespace platform {

struct AlbumOptions {
  std::string id = "3141592653589793238";
  std::string title = "四季随笔";
  /// The account's articles (their `number`) in the album, oldest first.
  /// Installing the album again with more at one end plays an album that grew.
  std::vector<int> members;
  /// The order the platform lists in without is_reverse (is_reverse=1 turns it).
  bool newest_first = true;
  int max_count = 20;          ///< a page holds at most this many, whatever count asks
  bool repeat_last = false;    ///< a next page begins with the article it was asked to begin after
  bool numbers_as_strings = true;
  /// A page that reaches the last article still says continue_flag 1; the
  /// page asked after it is empty, with continue_flag 0.
  bool empty_page_at_end = false;
  /// After this many JSON requests (of one installation) every JSON request
  /// is answered with base_resp.ret `refusal`; -1 never.
  int json_requests_allowed = -1;
  int refusal = -6;
};

/// Installs the albums of the account on `server` (the account's own
/// routes are install_account's): the album page and its JSON pages on
/// /mp/appmsgalbum, replacing earlier albums.
void install_albums(Server& server, const AccountOptions& account, std::vector<AlbumOptions> albums);

/// The album's link as "复制链接" gives it.
std::string album_link(const Server& server, const AlbumOptions& album);

/// The album's page as a browser gets it (the link without f=json): the
/// first articles as <li> items, the album's title and the account's name.
std::string album_html(const Server& server, const AccountOptions& account, const AlbumOptions& album);

}  // namespace platform
