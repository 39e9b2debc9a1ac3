// The DevTools pipe: messages split at their NUL, and a client that gets
// each answer to its own command, the events of each session, and the
// news that the browser ended, against a stand-in browser (Python on the
// two pipes) where there is one.
#include "base/devtools_pipe.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(NulFraming, MessagesEndAtTheirNulWhereverTheReadsCut) {
  struct Case {
    std::vector<std::string> reads;
    std::vector<std::string> messages;
    std::string left;
  };
  using namespace std::string_literals;
  const std::vector<Case> cases = {
      {{"{\"id\":1}\0"s}, {"{\"id\":1}"}, ""},
      {{"{\"id\"", ":1}\0{\"id\":2}\0{\"me"s}, {"{\"id\":1}", "{\"id\":2}"}, "{\"me"},
      {{"\0\0"s}, {"", ""}, ""},
      {{"中文", "\0"s}, {"中文"}, ""},
      {{"no end yet"}, {}, "no end yet"},
  };
  for (const Case& c : cases) {
    Nul_framing f;
    std::vector<std::string> got;
    for (const std::string& r : c.reads)
      for (std::string& m : f.Take(r)) got.push_back(std::move(m));
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(f.pending, c.left);
  }
}

// Answers each command on fd 3 on fd 4: "Echo" with its params (after an
// event of the session it names), "Slow" never, "End" by ending.
constexpr const char* kStandIn = R"py(
import json, os, sys
buf = b""
while True:
    data = os.read(3, 65536)
    if not data: break
    buf += data
    while b"\0" in buf:
        raw, buf = buf.split(b"\0", 1)
        m = json.loads(raw)
        if m["method"] == "End": sys.exit(0)
        if m["method"] == "Slow": continue
        out = []
        if "sessionId" in m:
            out.append({"method": "Page.loadEventFired", "params": {}, "sessionId": m["sessionId"]})
        out.append({"id": m["id"], "result": {"echo": m["params"]}} if m["method"] == "Echo"
                   else {"id": m["id"], "error": {"code": -32601, "message": "no such method"}})
        os.write(4, b"".join(json.dumps(o).encode() + b"\0" for o in out))
)py";

TEST(DevtoolsPipe, EachCallGetsItsAnswerEventsGoToTheirSessionAndAnEndIsNoticed) {
  const std::string python = "/usr/bin/python3";
  if (On_windows() || !File_exists(python)) GTEST_SKIP() << "the stand-in browser is a Python script on POSIX";
  Piped_program program;
  ASSERT_EQ(Start_piped_program(
                python,
                [](const Pipe_numbers& p) {
                  EXPECT_EQ(p.child_reads, "3");
                  EXPECT_EQ(p.child_writes, "4");
                  return std::vector<std::string>{"-c", kStandIn};
                },
                program),
            "");
  {
    Devtools_pipe pipe(program);
    // Several threads at once, each with its own answer.
    std::vector<std::thread> callers;
    std::atomic<int> right{0};
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] {
        const Devtools_answer a = pipe.Call("Echo", {{"n", i}, {"text", "中文"}}, "", 10s);
        if (a.error.empty() && a.result["echo"]["n"] == i && a.result["echo"]["text"] == "中文") ++right;
      });
    for (auto& t : callers) t.join();
    EXPECT_EQ(right.load(), 8);

    const Devtools_answer page = pipe.Call("Echo", nlohmann::json::object(), "S1", 10s);
    EXPECT_EQ(page.error, "");
    const auto event = pipe.Next_event("S1", std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["method"], "Page.loadEventFired");
    EXPECT_FALSE(pipe.Next_event("S2", std::chrono::steady_clock::now() + 50ms).has_value());

    const Devtools_answer unknown = pipe.Call("Nothing", nlohmann::json::object(), "", 10s);
    EXPECT_EQ(unknown.error, "no such method");
    EXPECT_FALSE(unknown.browser_gone);
    const Devtools_answer slow = pipe.Call("Slow", nlohmann::json::object(), "", 200ms);
    EXPECT_EQ(slow.error, "等待浏览器应答超时");
    EXPECT_FALSE(slow.browser_gone);

    // The browser ends while a call waits: the call says so at once.
    EXPECT_TRUE(pipe.Send("End", nlohmann::json::object(), ""));
    const Devtools_answer after = pipe.Call("Echo", nlohmann::json::object(), "", 10s);
    EXPECT_TRUE(after.browser_gone);
    EXPECT_TRUE(pipe.Gone());
    End_program(program, 1s);
  }
  EXPECT_FALSE(Program_running(program));
}

}  // namespace
