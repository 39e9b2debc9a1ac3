#include "net/platform_refusals.hpp"

Refusal Refusal_of(std::int64_t ret, std::string_view errmsg) {
  if (ret == -3 || errmsg == "no session") return Refusal::Expired;
  if (ret == -6 || ret == 200013 || errmsg == "freq control") return Refusal::Limited;
  if (ret == -2) return Refusal::Unknown_album;
  return Refusal::None;
}

std::string Refusal_advice(Refusal refusal, Refused_list list) {
  const bool history = list == Refused_list::History;
  switch (refusal) {
    case Refusal::Limited:
      return "平台正在限制请求（请求过于频繁）：请等几个小时再运行（若仍不行，等一天），不要连续反复运行";
    case Refusal::Expired:
      // An album link carries no session: for it the code explains nothing.
      if (history)
        return "链接已过期，或不是这个公众号的链接：请在微信客户端重新打开该公众号的历史消息，复制新的链接再运行";
      break;
    case Refusal::Unknown_album:
      if (!history)
        return "平台不认这个合集链接（合集可能已删除，或链接不完整）：请在微信中打开合集，点右上角“…”再点“复制链接”，"
               "用新链接再运行";
      break;
    case Refusal::None:
      break;
  }
  // A history link lives about half an hour: an unexplained refusal is
  // most often one that has just expired. An album link does not expire.
  return history ? "链接可能已过期或账号被限流，请重新获取链接后再运行" : "请稍后再运行";
}
