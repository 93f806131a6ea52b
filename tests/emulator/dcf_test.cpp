// A radio's coordination function on its own: what each ended exchange does to the head frame
// (a retry with a doubled window, or the report), the limits it counts against, the transmit
// lifetime, and a fragmented frame going fragment by fragment.
#include <gtest/gtest.h>

#include <optional>

#include "dcf.h"
#include "frames.h"

namespace {

// `bytes` is the length of the whole MPDU, header included: the frame is built with no Ethernet
// data and then resized, so what is added is zeros.
std::vector<uint8_t> Unicast(size_t bytes) {
  emu::Mac to = {2, 0, 0, 0, 0, 2}, from = {2, 0, 0, 0, 0, 1};
  auto f = emu::ethernet_to_wlan({}, 0, to, from, to, 1);
  f.resize(bytes);
  return f;
}

// How one try ends; `after_rts` picks which of the two retry limits a failure counts against.
struct Attempt {
  bool acked;
  bool after_rts;
};

// A limit counts retries, not tries: with a short limit of 2 the third failure gives the frame up,
// having made 2 retries. Each failure doubles the window whichever limit it counts against, so two
// short failures and one long take it 15, 31, 63, 127.
TEST(DcfTest, EachEndedExchangeRetriesOrReportsOnce) {
  struct Case {
    const char* what;
    std::vector<Attempt> attempts;
    uint32_t short_limit, long_limit;
    bool delivered;
    uint32_t retries;
    uint32_t window;  // the head frame's window before its last attempt
  } cases[] = {
      {"acknowledged at once", {{true, false}}, 7, 4, true, 0, 15},
      {"acknowledged on the third try", {{false, false}, {false, false}, {true, false}}, 7, 4, true, 2, 63},
      {"given up past the short limit", {{false, false}, {false, false}, {false, false}}, 2, 4, false, 2, 63},
      {"a data frame after its RTS counts the long limit",
       {{false, true}, {false, true}}, 7, 1, false, 1, 31},
      {"short and long count apart",
       {{false, false}, {false, true}, {false, false}, {true, true}}, 2, 1, true, 3, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emu::Dcf dcf(nullptr);
    std::optional<emu::TxReport> report;
    emu::TxParams p;
    p.short_retry_limit = c.short_limit;
    p.long_retry_limit = c.long_limit;
    dcf.queue(Unicast(100), p, [&](const emu::TxReport& r) { report = r; }, 0, 4, false);
    uint32_t window = 0;
    for (size_t i = 0; i < c.attempts.size(); i++) {
      ASSERT_FALSE(report) << "reported before attempt " << i;
      // Read before the exchange ends, because ending it doubles the window or, with the frame's
      // last attempt, puts it back to 15.
      window = dcf.window();
      emu::Dcf::Ended e = dcf.end_exchange(c.attempts[i].acked, c.attempts[i].after_rts, 1000 * i);
      // The report is handed back for the caller to run, and is empty when the frame is to be
      // retried.
      if (e.report) e.report();
      // The head is looked at only while the frame is still queued; once reported it has left.
      if (!report && i + 1 < c.attempts.size()) {
        EXPECT_TRUE(emu::Header(dcf.head().mpdu).has(emu::WLAN_RETRY)) << "a retry is marked";
      }
    }
    ASSERT_TRUE(report) << "no report after the last attempt";
    EXPECT_EQ(report->delivered, c.delivered);
    EXPECT_EQ(report->retries, c.retries);
    EXPECT_EQ(window, c.window);
    EXPECT_TRUE(dcf.idle()) << "the reported frame left the queue";
    EXPECT_EQ(dcf.window(), 15u) << "the post-backoff draws from the first window";
  }
}

TEST(DcfTest, TheWindowStopsAtItsMaximum) {
  emu::Dcf dcf(nullptr);
  emu::TxParams p;
  p.short_retry_limit = 20;
  p.cw_max = 255;
  dcf.queue(Unicast(100), p, nullptr, 0, 4, false);
  // Ten failures stay under the limit of 20, so the frame remains the head; the fourth brings the
  // window to 255 and the other six leave it there.
  for (int i = 0; i < 10; i++) dcf.end_exchange(false, false, 0);
  EXPECT_EQ(dcf.window(), 255u);
}

TEST(DcfTest, AFramePastItsLifetimeIsGivenUpAtItsNextFailureAndSaysItWasTaken) {
  emu::Dcf dcf(nullptr);
  emu::TxParams p;
  p.lifetime_ns = 5000;
  std::optional<emu::TxReport> report;
  dcf.queue(Unicast(100), p, [&](const emu::TxReport& r) { report = r; }, 1000, 4, false);
  // Queued at 1000 with 5000 to live, the frame expires at 6000, so 5999 is the last moment before
  // it.
  EXPECT_FALSE(dcf.expired(5999));
  dcf.head().taken = true;  // its addressee took a try whose ACK was lost
  emu::Dcf::Ended e = dcf.end_exchange(false, false, 6000);
  ASSERT_TRUE(e.report);
  EXPECT_TRUE(e.given_up_though_taken);
  e.report();
  EXPECT_FALSE(report->delivered);
  EXPECT_EQ(report->retries, 0u);
}

TEST(DcfTest, AFragmentedFrameGoesFragmentByFragmentAndReportsTheirCount) {
  emu::Dcf dcf(nullptr);
  emu::TxParams p;
  p.fragment_threshold = 400;
  std::optional<emu::TxReport> report;
  dcf.queue(Unicast(1532), p, [&](const emu::TxReport& r) { report = r; }, 0, 4, false);
  // Each fragment carries its own 24-byte header within the threshold: 1508 bytes of body at no
  // more than 376 apiece need five fragments, not the four that 1532 / 400 suggests.
  ASSERT_EQ(dcf.head().fragments, 5u);
  for (int f = 0; f < 5; f++) {
    EXPECT_EQ(emu::Header(dcf.head().mpdu).fragment(), f);
    EXPECT_EQ(emu::Header(dcf.head().mpdu).has(emu::WLAN_MORE_FRAGMENTS), f < 4);
    // The last fragment is not stepped past: ending its exchange completes the whole frame.
    if (f < 4) dcf.next_fragment();
  }
  dcf.end_exchange(true, false, 0).report();
  EXPECT_TRUE(report->delivered);
  EXPECT_EQ(report->fragments, 5u);
}

TEST(DcfTest, AFrameOwesABackoffWhenItFindsTheMediumBusyOrAsksForOne) {
  struct Case {
    bool busy, backoff_first, owed;
  } cases[] = {{false, false, false}, {true, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    emu::Dcf dcf(nullptr);
    emu::TxParams p;
    p.backoff_first = c.backoff_first;
    // Queued at time 7, which stays the ready time whether or not a backoff is owed.
    dcf.queue(Unicast(100), p, nullptr, 7, 4, c.busy);
    EXPECT_EQ(dcf.backoff_owed, c.owed) << "busy " << c.busy << ", backoff first " << c.backoff_first;
    EXPECT_EQ(dcf.ready_ns, 7u);
  }
}

}  // namespace
