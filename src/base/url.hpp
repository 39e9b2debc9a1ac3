// Links as the platform writes them: the one reader of query strings, and
// the identities a link carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

/// Where the query of a link starts and ends (the fragment left out); npos
/// when it has none.
struct Query_span {
  std::size_t begin = std::string_view::npos, end = std::string_view::npos;
};
Query_span Query_of(std::string_view url);

/// Calls `pair` for each "name=value" of the link's query, as written.
template <class Pair>
void Each_query_pair(std::string_view url, const Pair& pair) {
  const Query_span q = Query_of(url);
  if (q.begin == std::string_view::npos) return;
  for (std::size_t pos = q.begin; pos <= q.end;) {
    std::size_t amp = url.find('&', pos);
    if (amp == std::string_view::npos || amp > q.end) amp = q.end;
    pair(url.substr(pos, amp - pos));
    pos = amp + 1;
  }
}

/// The value of the query parameter written `name` exactly, as written;
/// empty when absent.
std::string Query_value(std::string_view url, std::string_view name);

/// A parameter name as a server reads it: percent escapes decoded, letters
/// made small, so "KEY", "Key" and "%6Bey" are all "key".
std::string Plain_parameter_name(std::string_view name);

/// Text with its percent escapes decoded ("%3D" is "="); a "%" not followed
/// by two hex digits, and "+", stay as written.
std::string Percent_decoded(std::string_view text);

/// The value of the query parameter `name` (written small, such as "__biz")
/// as the platform reads it: names compared as Plain_parameter_name()
/// gives them, a separator written "&amp;" read as "&", the value's percent
/// escapes decoded. The first such parameter; nothing when there is none.
std::optional<std::string> Query_parameter(std::string_view url, std::string_view name);

/// The identity of an article address: its __biz, mid and idx (read as
/// Query_parameter() reads them) joined by "/", or the address itself when
/// any of them is missing or empty. However a link spells them
/// ("MzA5==" or "MzA5%3D%3D", "&amp;" separators, "__BIZ"), one article
/// has one key.
std::string Article_key(std::string_view url);

/// A key stored by an earlier version, in the form Article_key() gives
/// now: a "__biz/mid/idx" key with its percent escapes decoded; a key that
/// is an address stays as it is.
std::string Canonical_key(std::string_view key);

/// The account (__biz) a link names, read as Query_parameter() reads it:
/// the same for every spelling of one account; empty when it names none.
std::string Link_account(std::string_view url);

/// The address a link is asked for at: the link as a browser's address bar
/// gives it after copying, its separators written "&amp;" (as in a page's
/// source) read as "&"; everything else as written.
std::string Address_to_request(std::string_view url);

/// Whether the address is a web address (http:// or https://, any case).
bool Is_web_address(std::string_view url);

/// A query value written so that a server reads it back unchanged: letters,
/// digits, "-._~" and "=" as they are, every other byte percent-escaped.
std::string Query_escaped(std::string_view value);

/// What kind of link the user gave: a history link (a path ending in
/// "profile_ext" whose action is "home"), an album link (Album_of_link), an
/// article link with a query (a path ending in "/s" with a __biz) or a short
/// one ("/s/<id>"); parameters read as Query_parameter() reads them.
enum class LinkKind { History, ArticleQuery, ArticleShort, Album, Other };
LinkKind Classify_link(std::string_view url);

/// The link with the values of its session parameters (key, pass_ticket,
/// uin, exportkey, appmsg_token, wxtoken, session_us, ...) masked, for
/// showing on the console. Names are compared without case and after an
/// "&amp;" separator; everything else stays as written.
std::string Mask_link(std::string_view url);

/// What is kept on disk of an article link: a short link's address
/// (".../s/<id>") without query or fragment; otherwise the address with
/// only the parameters that name the article (__biz, mid, idx, sn, chksm,
/// names compared without case, "&amp;" read as "&"), no fragment.
std::string Link_without_secrets(std::string_view url);

/// What an album link names: the account (__biz, its escapes decoded) and
/// the album (album_id).
struct AlbumLink {
  std::string biz;
  std::string album_id;
};

/// The album an address names: a path "/mp/appmsgalbum" whose query holds
/// action=getalbum, a __biz and an album_id of digits, read as
/// Query_parameter() reads them (more query, "&amp;" separators, names in
/// any case and a fragment are allowed). Nothing for any other address.
std::optional<AlbumLink> Album_of_link(std::string_view url);

/// An article address with "&amp;" unescaped and every scheme made https.
std::string Normalize_address(std::string address);
