#include "base/devtools_pipe.hpp"

#include <string>

std::vector<std::string> Nul_framing::Take(std::string_view bytes) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) break;
    pending.append(bytes.substr(0, nul));
    out.push_back(std::move(pending));
    pending.clear();
    bytes.remove_prefix(nul + 1);
  }
  pending.append(bytes);
  return out;
}

Devtools_pipe::Devtools_pipe(Piped_program& browser, Event_answer answer_event)
    : browser_(browser), answer_event_(std::move(answer_event)), reader_([this] { read_all(); }) {}

Devtools_pipe::~Devtools_pipe() {
  if (reader_.joinable()) reader_.join();
}

void Devtools_pipe::read_all() {
  Nul_framing framing;
  for (;;) {
    const std::string bytes = Read_from_program(browser_, 1 << 20);
    if (bytes.empty()) break;
    for (std::string& text : framing.Take(bytes)) {
      nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
      if (!message.is_object()) continue;
      if (!message.contains("id") && answer_event_ && answer_event_(*this, message)) continue;
      std::lock_guard lock(mu_);
      if (const auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
        if (auto w = waiting_.find(id->get<std::int64_t>()); w != waiting_.end()) w->second = std::move(message);
      } else if (message.contains("method")) {
        const auto s = message.find("sessionId");
        events_[s != message.end() && s->is_string() ? s->get<std::string>() : std::string()].push_back(
            std::move(message));
      }
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  gone_ = true;
  cv_.notify_all();
}

bool Devtools_pipe::Send(std::string_view method, const nlohmann::json& params, std::string_view session) {
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (gone_) return false;
    id = next_id_++;
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  std::lock_guard lock(write_mu_);
  return Write_to_program(browser_, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                        std::string(1, '\0'));
}

Devtools_answer Devtools_pipe::Call(std::string_view method, const nlohmann::json& params, std::string_view session,
                                    std::chrono::milliseconds timeout) {
  Devtools_answer answer;
  std::int64_t id;
  {
    std::lock_guard lock(mu_);
    if (gone_) {
      answer.browser_gone = true;
      answer.error = "浏览器已退出";
      return answer;
    }
    id = next_id_++;
    waiting_[id];
  }
  nlohmann::json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session.empty()) message["sessionId"] = session;
  bool written;
  {
    std::lock_guard lock(write_mu_);
    written = Write_to_program(browser_, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                             std::string(1, '\0'));
  }
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  cv_.wait_until(lock, deadline, [&] { return !written || gone_ || waiting_[id].has_value(); });
  std::optional<nlohmann::json> got = std::move(waiting_[id]);
  waiting_.erase(id);
  if (!got) {
    answer.browser_gone = gone_ || !written;
    answer.error = answer.browser_gone ? "浏览器已退出" : "等待浏览器应答超时";
    return answer;
  }
  if (const auto e = got->find("error"); e != got->end()) {
    answer.error = e->value("message", std::string("浏览器报告错误"));
    return answer;
  }
  answer.result = got->value("result", nlohmann::json::object());
  return answer;
}

std::optional<nlohmann::json> Devtools_pipe::Next_event(std::string_view session,
                                                        std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  auto queue = [&]() -> std::deque<nlohmann::json>& {
    auto it = events_.find(session);
    if (it == events_.end()) it = events_.emplace(std::string(session), std::deque<nlohmann::json>{}).first;
    return it->second;
  };
  cv_.wait_until(lock, deadline, [&] { return gone_ || !queue().empty(); });
  std::deque<nlohmann::json>& q = queue();
  if (q.empty()) return std::nullopt;
  nlohmann::json event = std::move(q.front());
  q.pop_front();
  return event;
}

void Devtools_pipe::Drop_session(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto it = events_.find(session); it != events_.end()) events_.erase(it);
}

bool Devtools_pipe::Gone() {
  std::lock_guard lock(mu_);
  return gone_;
}
