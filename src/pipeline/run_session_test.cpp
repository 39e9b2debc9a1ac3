// The run's session as the downloads share it: one renewal however many
// downloads meet the gone session at once, and none after one came back
// empty.
#include "pipeline/run_session.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(RunSession, DownloadsThatMeetAGoneSessionAtOnceRenewItOnce) {
  for (const bool comes : {true, false}) {
    SCOPED_TRACE(comes ? "a fresh session comes" : "none comes");
    std::atomic<int> renewals{0};
    Run_session session(Session{{}, "old"}, [&]() -> std::optional<Session> {
      ++renewals;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (!comes) return std::nullopt;
      return Session{{}, "fresh"};
    });
    const auto [first, generation] = session.current();
    EXPECT_EQ(first.token, "old");
    std::vector<std::thread> downloads;
    std::atomic<int> renewed{0};
    for (int i = 0; i < 10; ++i)
      downloads.emplace_back([&, generation = generation] { renewed += session.renew_after(generation); });
    for (auto& t : downloads) t.join();
    EXPECT_EQ(renewals.load(), 1);
    EXPECT_EQ(renewed.load(), comes ? 10 : 0);
    EXPECT_EQ(session.current().first.token, comes ? "fresh" : "old");
    EXPECT_EQ(session.renewable(), comes);
    // A download that started with the fresh session and meets it gone
    // again asks for another; after an empty one nothing is asked.
    session.renew_after(session.current().second);
    EXPECT_EQ(renewals.load(), comes ? 2 : 1);
  }
}

TEST(RunSession, ASessionOfALinkGivenIsNeverRenewed) {
  Run_session session(Session{{}, "given"});
  EXPECT_FALSE(session.renewable());
  EXPECT_FALSE(session.renew_after(0));
  EXPECT_EQ(session.current().first.token, "given");
}

}  // namespace
