// The round trip's pieces that do no I/O on the network: the token and its
// key file, the message, the saved state, and one route's book judging
// sightings and losses on a clock moved by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "fixtures/temp_dir.h"
#include "metrics/core.h"
#include "roundtrip/book.h"
#include "roundtrip/message.h"
#include "roundtrip/metrics.h"
#include "roundtrip/state_store.h"
#include "roundtrip/token.h"

namespace mailgauge::roundtrip {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A token reads route.milliseconds.16 hex digits.32 hex digits. The last field depends on the key
// and on what comes before it, so a change to the route, the time or the key must make Verify come
// back empty.
TEST(TokenTest, IssuedTokenVerifiesAndAnyChangeOrOtherKeyDoesNot) {
  TempDir dir;
  const Result<TokenKey> key = TokenKey::LoadOrCreate(dir.path());
  ASSERT_TRUE(key.ok()) << key.status().message();
  const std::string token = key->Issue("mx-1", 1700000000123);
  EXPECT_TRUE(std::regex_match(token, std::regex("mx-1\\.1700000000123\\.[0-9a-f]{16}\\.[0-9a-f]{32}"))) << token;

  const std::optional<Token> parsed = key->Verify(token);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->route, "mx-1");
  EXPECT_EQ(parsed->sent_unix_ms, 1700000000123);
  EXPECT_NE(key->Issue("mx-1", 1700000000123), token) << "a fresh nonce each time";

  // The key is kept: a second load reads the same one, private to its owner.
  const Result<TokenKey> again = TokenKey::LoadOrCreate(dir.path());
  // The directory now holds a key file, so this load must read it instead of making a new key. The
  // token issued under the first load verifies here only if both keys are equal, and that is what
  // lets messages sent before a restart be recognised after it.
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Verify(token));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("roundtrip.key").c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode, leaving the permissions: read and
  // write for the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir other_dir;
  const Result<TokenKey> other = TokenKey::LoadOrCreate(other_dir.path());
  ASSERT_TRUE(other.ok());
  std::string forged_route = token;
  // Turns "mx-1" into "my-1" and leaves the rest of the token as it was issued.
  forged_route[1] = 'y';
  std::string forged_time = token;
  // "mx-1." takes up indexes 0 to 4, so index 5 is the first digit of the time: 1700000000123
  // becomes 2700000000123, still a well-formed number.
  forged_time[5] = '2';
  for (const std::string& bad : {other->Issue("mx-1", 1700000000123), forged_route, forged_time, token + "0",
                                 token.substr(0, token.size() - 1), std::string("mx-1"), std::string()}) {
    EXPECT_FALSE(key->Verify(bad)) << bad;
  }
}

// A key file with other content is an error, not a reason to write a new key: tokens already out
// in the mail would no longer verify under a new one. A directory that does not exist fails the
// load too.
TEST(TokenTest, KeyFileThatHoldsNoKeyFailsTheLoad) {
  TempDir dir;
  dir.Write("roundtrip.key", "not a key\n");
  EXPECT_FALSE(TokenKey::LoadOrCreate(dir.path()).ok());
  EXPECT_FALSE(TokenKey::LoadOrCreate(dir.File("missing/folder")).ok());
}

TEST(MessageTest, CarriesTheTokenInThreeFieldsWithPlainValues) {
  const std::string token = "r.1.00.ff";
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1704207845));  // 2024-01-02 15:04:05
  const std::string message = RoundTripMessage("probe@example.org", "box@example.net", token, when);
  // The token appears in Subject, Message-ID and X-Mailgauge-Probe. The domain of the Message-ID
  // comes from the sender, example.org, and not from the recipient's example.net.
  EXPECT_EQ(message,
            "From: probe@example.org\r\nTo: box@example.net\r\nSubject: mailgauge-roundtrip-r.1.00.ff\r\n"
            "Date: Tue, 02 Jan 2024 15:04:05 +0000\r\nMessage-ID: <r.1.00.ff@example.org>\r\n"
            "X-Mailgauge-Probe: r.1.00.ff\r\nAuto-Submitted: auto-generated\r\n\r\n"
            "This message checks mail delivery. mailgauge deletes it when it arrives.\r\n");
  // A sender whose domain is no plain name does not go into the Message-ID.
  EXPECT_NE(RoundTripMessage("a@[127.0.0.1]", "b", token, when).find("<r.1.00.ff@mailgauge.invalid>"),
            std::string::npos);
}

TEST(StateStoreTest, SavedStateLoadsBackAndBrokenLinesAreSkipped) {
  TempDir dir;
  StateStore store(dir.path());
  // Nothing has been saved yet. A missing state file loads as an empty state, so a first start is
  // no failure.
  const Result<SavedState> empty = store.Load();
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->messages.empty());

  SavedState state;
  state.messages = {{"a.1.2.3", 1000, false}, {"b.4.5.6", 2000, true}};
  state.watermarks = {{"a", "inbox", 7, 42}, {"a", "junk", 8, 3}};
  ASSERT_TRUE(store.Save(state).ok());
  const Result<SavedState> loaded = store.Load();
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->messages.size(), 2u);
  EXPECT_EQ(loaded->messages[1].token, "b.4.5.6");
  EXPECT_EQ(loaded->messages[1].accepted_unix_ms, 2000);
  EXPECT_TRUE(loaded->messages[1].lost);
  ASSERT_EQ(loaded->watermarks.size(), 2u);
  EXPECT_EQ(loaded->watermarks[0].next_uid, 42u);
  EXPECT_EQ(loaded->watermarks[1].folder, "junk");

  // "message x" lacks its time and lost flag, and "garbage" is no known kind of line. Each is
  // dropped by itself, so one damaged line does not cost the good ones after it.
  dir.Write("roundtrip.state", "mailgauge-roundtrip-state 1\nmessage x\ngarbage\nmessage c.1.2.3 5 0\n");
  const Result<SavedState> partial = store.Load();
  ASSERT_TRUE(partial.ok());
  ASSERT_EQ(partial->messages.size(), 1u);
  EXPECT_EQ(partial->messages[0].token, "c.1.2.3");
}

// One route's book with its metrics, on time points moved by hand.
class BookTest : public ::testing::Test {
 protected:
  // A fixed key in memory spares these tests a key file. Tokens still differ from each other,
  // since Issue adds a fresh nonce each time.
  BookTest() : key(std::string(TokenKey::kKeyBytes, 'k')) {
    route.name = "r1";
    route.max_wait = 10s;
    route.late_window = 1h;
    route.imap.junk_mailbox = "Junk";
    route.buckets = config::DefaultDelayBuckets();
  }
  // The book is built here because the constructor must fill in the route first. It is also
  // declared after route, key and metrics, so it is destroyed before them.
  void SetUp() override { book.emplace(route, key, metrics.AddRoute(route)); }

  // The wall-clock time is 1 ms for each message; the delays these tests expect follow from `at`,
  // the point on the hand-moved clock.
  std::string SendAt(service::Clock::TimePoint at) {
    std::string token = key.Issue(route.name, 1);
    book->Sent(token, at, 1);
    return token;
  }

  config::Route route;
  TokenKey key;
  RoundTripMetrics metrics;
  std::optional<RouteBook> book;
  const service::Clock::TimePoint t0 = service::Clock::TimePoint(24h);
};

TEST_F(BookTest, SightingsAreJudgedByTokenRouteAndState) {
  const std::string inbox_token = SendAt(t0);
  const std::string junk_token = SendAt(t0);
  EXPECT_EQ(book->metrics().sent->Value(), 2);
  EXPECT_EQ(book->metrics().in_flight->Value(), 2);

  // The space and line break around a header value are ignored. The delay is See's time minus the
  // time given to Sent: 1500 ms gives 1.5 s below.
  EXPECT_EQ(book->See(" " + inbox_token + "\r\n", Folder::kInbox, t0 + 1500ms), Sighting::kReceived);
  EXPECT_EQ(book->metrics().received_inbox->Value(), 1);
  EXPECT_DOUBLE_EQ(book->metrics().last_delay->Value(), 1.5);
  // Unlike the delay, the last success is stamped with the real wall clock in Unix seconds, so
  // only a lower bound can be checked.
  EXPECT_GT(book->metrics().last_success->Value(), 1.7e9);
  EXPECT_EQ(book->See(junk_token, Folder::kJunk, t0 + 2s), Sighting::kReceived);
  EXPECT_EQ(book->metrics().received_junk->Value(), 1);
  EXPECT_EQ(book->metrics().delay->Count(), 2u);
  EXPECT_EQ(book->metrics().in_flight->Value(), 0);

  // Seen again (a copy, or after a restart): ours to clean up, not counted.
  EXPECT_EQ(book->See(inbox_token, Folder::kInbox, t0 + 3s), Sighting::kStale);
  EXPECT_EQ(book->See(key.Issue("r2", 1), Folder::kInbox, t0), Sighting::kOtherRoute);
  std::string forged = inbox_token;
  // Swaps the last hex digit for one that surely differs: "0" becomes "1", anything else becomes
  // "0".
  forged.back() = forged.back() == '0' ? '1' : '0';
  for (const std::string& foreign : {forged, std::string("hello"), std::string()}) {
    EXPECT_EQ(book->See(foreign, Folder::kInbox, t0), Sighting::kForeign) << foreign;
  }
  EXPECT_EQ(book->metrics().received_inbox->Value(), 1);
  EXPECT_FALSE(RouteOwns(Sighting::kForeign));
  EXPECT_FALSE(RouteOwns(Sighting::kOtherRoute));
}

TEST_F(BookTest, LostOnlyAfterALookPastMaxWaitThenLateThenForgotten) {
  const std::string token = SendAt(t0);
  // max_wait is over, but no mailbox was looked at since: nothing judged.
  EXPECT_FALSE(book->Expire(t0 + 30s, t0 + 9s));
  EXPECT_EQ(book->metrics().lost->Value(), 0);
  // The second argument is the time of the last look at the mailboxes. With max_wait at 10 s, a
  // look at t0 + 9 s could still have missed a punctual message, but one at t0 + 11 s could not.
  EXPECT_TRUE(book->Expire(t0 + 30s, t0 + 11s));
  EXPECT_EQ(book->metrics().lost->Value(), 1);
  EXPECT_EQ(book->metrics().in_flight->Value(), 0);
  EXPECT_FALSE(book->Expire(t0 + 31s, t0 + 31s)) << "counted once";

  // A late arrival has its own counter and stays out of the received count and the delay
  // histogram. It also leaves the lost list, which is why only the older token is kept further
  // down.
  EXPECT_EQ(book->See(token, Folder::kInbox, t0 + 40s), Sighting::kLate);
  EXPECT_EQ(book->metrics().late->Value(), 1);
  EXPECT_EQ(book->metrics().received_inbox->Value(), 0);
  EXPECT_EQ(book->metrics().delay->Count(), 0u);

  // Past the late window a lost token is forgotten; its message is then
  // only cleaned up.
  const std::string older = SendAt(t0);
  book->Expire(t0 + 20s, t0 + 20s);
  EXPECT_EQ(book->lost_kept(), 1u);
  // This is 3611 s after sending, one second past max_wait plus late_window. The window does not
  // start at the Expire call that found the loss: counted from t0 + 20 s, the token would be kept
  // until 3620 s.
  EXPECT_TRUE(book->Expire(t0 + 10s + 1h + 1s, t0 + 10s + 1h + 1s));
  EXPECT_EQ(book->lost_kept(), 0u);
  EXPECT_EQ(book->See(older, Folder::kInbox, t0 + 2h), Sighting::kStale);
}

TEST_F(BookTest, RestoredStateKeepsAgesAndDropsWhatItCannotVerify) {
  const std::string mine = key.Issue("r1", 1);
  SavedState saved;
  // Of the four, only the first two are kept, one in flight and one lost. The third verifies but
  // belongs to another route, and the fourth was not issued under this key.
  saved.messages = {{mine, 1'000'000, false},
                    {key.Issue("r1", 2), 1'000'000, true},
                    {key.Issue("other", 3), 1'000'000, false},
                    {"r1.1.00.00000000000000000000000000000000", 1'000'000, false}};
  saved.watermarks = {{"r1", "inbox", 5, 17}, {"other", "inbox", 6, 99}};
  book->Restore(saved, t0, 1'004'000);
  EXPECT_EQ(book->in_flight(), 1u);
  EXPECT_EQ(book->lost_kept(), 1u);
  ASSERT_TRUE(book->watermark(Folder::kInbox));
  EXPECT_EQ(book->watermark(Folder::kInbox)->next_uid, 17u);
  EXPECT_FALSE(book->watermark(Folder::kJunk));
  // Accepted 4 s before the restart on the wall clock.
  EXPECT_EQ(book->See(mine, Folder::kInbox, t0 + 1s), Sighting::kReceived);
  EXPECT_DOUBLE_EQ(book->metrics().last_delay->Value(), 5.0);

  SavedState out;
  // The received message is gone from the book, so what is left to save is the lost one and this
  // route's inbox watermark.
  book->AppendTo(out);
  EXPECT_EQ(out.messages.size(), 1u);
  EXPECT_EQ(out.watermarks.size(), 1u);
}

TEST(ScheduleTest, NextRoundFallsInTheLastTenthOfTheInterval) {
  const service::Clock::TimePoint now(1h);
  // The fraction from 0 to 1 takes up to a tenth off the interval: 0 gives 100 s, 0.5 gives 95 s,
  // and just under 1 stays just above 90 s.
  EXPECT_EQ(NextRound(now, 100s, 0.0), now + 100s);
  EXPECT_EQ(NextRound(now, 100s, 0.5), now + 95s);
  EXPECT_GT(NextRound(now, 100s, 0.999999), now + 90s);
}

TEST(RoundTripMetricsTest, EveryRouteSeriesStartsAtZeroAndBucketsAreTheRoutes) {
  RoundTripMetrics metrics;
  metrics::Registry registry;
  ASSERT_TRUE(metrics.RegisterInto(registry).ok());
  config::Route a;
  a.name = "a";
  a.interval = 90s;
  a.buckets = {1, 2};
  config::Route b = a;
  b.name = "b";
  b.buckets = {5};
  b.imap.junk_mailbox = "Junk";
  metrics.AddRoute(a);
  // Send failures are labelled by step, so such a series exists only once that step has failed:
  // one sample below, although there are two routes.
  metrics.AddRoute(b).SendFailed("rcpt");
  const auto families = registry.Gather();
  ASSERT_TRUE(families.ok());
  std::map<std::string, std::size_t> samples;
  for (const auto& family : *families) samples[family.name()] = family.samples.size();
  EXPECT_EQ(samples["mailgauge_roundtrip_sent_total"], 2u);
  EXPECT_EQ(samples["mailgauge_roundtrip_received_total"], 3u);  // a inbox, b inbox, b junk
  EXPECT_EQ(samples["mailgauge_roundtrip_send_failures_total"], 1u);
  EXPECT_EQ(samples["mailgauge_roundtrip_imap_up"], 2u);
  for (const auto& family : *families) {
    if (family.name() == "mailgauge_roundtrip_delay_seconds") {
      // Both routes share one histogram family, yet each keeps its own bounds: two for a, one for
      // b, in the order the routes were added.
      ASSERT_EQ(family.samples.size(), 2u);
      EXPECT_EQ(family.samples[0].buckets.size(), 2u);
      EXPECT_EQ(family.samples[1].buckets.size(), 1u);
    }
    if (family.name() == "mailgauge_roundtrip_interval_seconds") {
      EXPECT_EQ(family.samples[0].value, 90);
    }
  }
}

}  // namespace
}  // namespace mailgauge::roundtrip
