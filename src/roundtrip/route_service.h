// The round-trip service: for each route, a message sent every interval
// through the route's SMTP module and looked for in the route's mailbox.
//
// Each route runs a sender and one watcher per watched mailbox (watcher.h)
// as coroutines of the service, sharing the route's book (book.h). The
// sender starts once the inbox has been looked at for the first time, so
// the first message cannot slip in before the watermark is set. The key
// and the book's state live in the state directory and are saved at every
// change, so a restarted server still counts what it sent before.
//
// Two instances with the same routes both send: a route belongs to one
// instance.
//
// Thread safety: the server's (service.h): one executor.
#pragma once

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "config/route_settings.h"
#include "probe/probe.h"
#include "probe/resolver.h"
#include "roundtrip/book.h"
#include "roundtrip/metrics.h"
#include "roundtrip/state_store.h"
#include "roundtrip/token.h"
#include "roundtrip/watcher.h"
#include "service/service.h"

namespace mailgauge::roundtrip {

class RoundTripService final : public service::Service {
 public:
  // `prober` sends the messages and must outlive the service.
  RoundTripService(std::vector<config::Route> routes, std::string state_dir, probe::Prober& prober);
  ~RoundTripService() override;

  std::string_view Name() const override { return "round trip"; }
  // Makes the state directory when missing (one level, mode 0700), reads or
  // makes the key, reads the saved state, registers the metrics and starts
  // every route. Fails when the state directory cannot be used.
  Status Start(const service::ServiceContext& context) override;
  boost::asio::awaitable<void> Stop() override;

 private:
  struct Route;
  void Save();
  boost::asio::awaitable<Status> SendRounds(Route& route);
  boost::asio::awaitable<void> SendOne(Route& route);

  std::vector<config::Route> settings_;
  std::string state_dir_;
  probe::Prober& prober_;
  StateStore store_;
  std::optional<TokenKey> key_;
  RoundTripMetrics metrics_;
  probe::Resolver resolver_;
  std::optional<boost::asio::ssl::context> verifying_;
  std::optional<boost::asio::ssl::context> insecure_;
  service::Clock* clock_ = nullptr;
  std::mt19937_64 random_;
  std::string last_save_error_;
  std::vector<std::unique_ptr<Route>> routes_;
  std::vector<std::unique_ptr<service::ServiceTask>> tasks_;
};

}  // namespace mailgauge::roundtrip
