// The platform's refusals of a list (the history's paged list, an album's
// JSON pages): what its error codes mean and what the user can do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

/// What an error answer of the platform to a list request is.
enum class Refusal {
  None,           ///< an error the platform does not explain (or no error code at all)
  Expired,        ///< ret -3 / "no session": the session the link carries is not (or no longer) valid
  Limited,        ///< ret -6, 200013 / "freq control": the platform is limiting the requests
  Unknown_album,  ///< ret -2: the album link names nothing the platform knows
};

/// The refusal an answer's ret code and errmsg make. Pure.
Refusal Refusal_of(std::int64_t ret, std::string_view errmsg);

/// Which list the platform refused: the history's (its link carries a
/// session that expires) or an album's (no session).
enum class Refused_list { History, Album };

/// What a refusal of that list means and what the user can do, in a
/// sentence or two. The same answer gets the same words for both lists,
/// except where it means something else for one of them.
std::string Refusal_advice(Refusal refusal, Refused_list list);
