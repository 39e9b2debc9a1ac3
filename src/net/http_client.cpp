#include "net/http_client.hpp"

#include "net/retries.hpp"
#include "net/transfer.hpp"

Client::Client() : handle(std::make_unique<Easy_handle>()) {
  handle->easy = curl_easy_init();
}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

namespace {

Response fetch_once(Client& client, const Request& request, bool& transient) {
  transient = false;
  CURL* h = client.handle->easy;
  if (!h) return No_client();
  Attempt a;
  Begin_attempt(h, request, a);
  const CURLcode rc = curl_easy_perform(h);
  End_attempt(h, rc, a, transient);
  return std::move(a.resp);
}

}  // namespace

Response Fetch(Client& client, const Request& request) {
  return With_retries([&](bool& transient) { return fetch_once(client, request, transient); });
}
