// A route's mailbox watcher against a scripted server that never reports
// new mail in IDLE but does on NOOP: a message accepted while the watcher
// idles must be found by asking, not left to the next sweep. Dovecot holds
// its IDLE news back for half a second; this server holds it back for
// ever, so only the follow-up can find the message here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "fixtures/scripted_imap_server.h"
#include "log/testing.h"
#include "roundtrip/watcher.h"

namespace mailgauge::roundtrip {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedImapServer;
using Answer = ScriptedImapServer::Answer;

// One mailbox of one message at most: `token` once the test has "delivered"
// it. Shared between the test and the server's thread.
struct Mailbox {
  std::mutex mutex;
  std::string token;
  bool expunged = false;
};

ScriptedImapServer::Script SilentInIdle(std::shared_ptr<Mailbox> box) {
  auto idle_tag = std::make_shared<std::string>();
  return [box, idle_tag](const std::string& line) -> Answer {
    if (line.empty()) return {"* OK [CAPABILITY IMAP4rev1 IDLE UIDPLUS] ready\r\n"};
    if (line == "DONE") return {*idle_tag + " OK idle done\r\n"};
    const std::string tag = ScriptedImapServer::Tag(line);
    const std::string verb = ScriptedImapServer::Verb(line);
    std::lock_guard lock(box->mutex);
    const bool there = !box->token.empty() && !box->expunged;
    if (verb == "CAPABILITY") return {"* CAPABILITY IMAP4rev1 IDLE UIDPLUS\r\n" + tag + " OK listed\r\n"};
    if (verb == "SELECT") {
      return {"* 0 EXISTS\r\n* OK [UIDVALIDITY 7] ids\r\n* OK [UIDNEXT 1] next\r\n" + tag + " OK [READ-WRITE] in\r\n"};
    }
    if (verb == "IDLE") {
      *idle_tag = tag;
      return {"+ idling\r\n"};
    }
    if (verb == "NOOP") return {(there ? "* 1 EXISTS\r\n" : "") + tag + " OK noop\r\n"};
    if (verb == "UID" && line.find(" FETCH ") != std::string::npos && there) {
      const std::string header = "X-Mailgauge-Probe: " + box->token + "\r\n\r\n";
      return {"* 1 FETCH (UID 1 BODY[HEADER.FIELDS (X-Mailgauge-Probe)] {" + std::to_string(header.size()) +
              "}\r\n" + header + ")\r\n" + tag + " OK fetched\r\n"};
    }
    if (verb == "UID" && line.find(" EXPUNGE ") != std::string::npos) {
      box->expunged = true;
      return {"* 1 EXPUNGE\r\n" + tag + " OK gone\r\n"};
    }
    return {tag + " OK done\r\n"};
  };
}

TEST(MailboxWatcherTest, AMessageAcceptedDuringIdleIsAskedForAtOnce) {
  const log::testing::CaptureLines log;  // a watcher's warnings stay out of the test's output
  auto box = std::make_shared<Mailbox>();
  ScriptedImapServer server(SilentInIdle(box));

  config::Route route;
  route.name = "r1";
  route.interval = 1h;  // the sweep that would find it anyway is an hour away
  route.max_wait = 10min;
  route.imap.target = "127.0.0.1:" + std::to_string(server.port());
  route.imap.username = "probe";
  route.imap.password = "secret";
  route.buckets = config::DefaultDelayBuckets();
  const TokenKey key(std::string(TokenKey::kKeyBytes, 'k'));
  RoundTripMetrics metrics;
  RouteBook book(route, key, metrics.AddRoute(route));

  asio::io_context io;
  service::SteadyClock clock;
  probe::Resolver resolver;
  asio::ssl::context verifying(asio::ssl::context::tls_client);
  asio::ssl::context insecure(asio::ssl::context::tls_client);
  bool up = false;
  MailboxWatcher watcher(book, Folder::kInbox, clock, ImapAccess{resolver, verifying, insecure}, [] {},
                         [&](bool is_up) { up = is_up; });
  asio::cancellation_signal stop;
  bool stopped = false;
  asio::co_spawn(io, watcher.Run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr, Status) {
                   stopped = true;
                 }));
  const auto run_until = [&](const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) io.run_one_for(50ms);
    return done();
  };
  // Idling, after a first look at the empty mailbox.
  const bool idling = run_until([&] {
    const auto lines = server.Lines();
    return up && watcher.looked_at() && !lines.empty() && ScriptedImapServer::Verb(lines.back()) == "IDLE";
  });
  ASSERT_TRUE(idling);

  const std::string token = key.Issue(route.name, 1);
  book.Sent(token, clock.Now(), 1);
  {
    std::lock_guard lock(box->mutex);
    box->token = token;
  }
  watcher.FollowUp();
  EXPECT_TRUE(run_until([&] { return book.in_flight() == 0; }));
  EXPECT_EQ(book.metrics().received_inbox->Value(), 1);
  EXPECT_TRUE(run_until([&] {
    std::lock_guard lock(box->mutex);
    return box->expunged;
  }));

  stop.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(run_until([&] { return stopped; }));
}

}  // namespace
}  // namespace mailgauge::roundtrip
