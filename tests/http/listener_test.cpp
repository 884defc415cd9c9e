// The listener over real loopback sockets.
#include "http/listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

#include "fixtures/certs.h"
#include "fixtures/temp_dir.h"
#include "http/router.h"

namespace mailgauge::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A blocking client with a receive time-out, so a broken server fails the
// test instead of hanging it.
class Client {
 public:
  // A `receive_buffer` of some bytes makes a client that reads nothing hold
  // up the server's writes soon.
  explicit Client(const tcp::endpoint& server, int receive_buffer = 0) : socket_(io_) {
    socket_.open(server.protocol());
    if (receive_buffer > 0) {
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    socket_.connect(server);
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void Send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  bhttp::response<bhttp::string_body> Read() {
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket_, buffer_, response);
    return response;
  }
  // Everything until the server closes, or until it has sent nothing for
  // five seconds (Asio's blocking reads wait on past SO_RCVTIMEO).
  std::string ReadAll() {
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      pollfd state{socket_.native_handle(), POLLIN, 0};
      if (::poll(&state, 1, 5000) != 1) break;
      ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) break;
      all.append(chunk, static_cast<std::size_t>(n));
    }
    return all;
  }
  bool ClosedByServer() {
    char byte;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  void Close() { socket_.close(); }
  // Sends the last byte: the server still may answer.
  void ShutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }
  // Sends without failing when the server has closed already.
  void TrySend(std::string_view bytes) {
    boost::system::error_code ec;
    socket_.send(asio::buffer(bytes), MSG_NOSIGNAL, ec);
  }
  // Whether the server closes the connection within `limit`, bytes it sends
  // meanwhile dropped.
  bool ClosedWithin(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd state{socket_.native_handle(), POLLIN, 0};
      if (::poll(&state, 1, 20) == 1) {
        char chunk[4096];
        ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) return true;
      }
    }
    return false;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

std::string Get(std::string_view path, std::string_view extra = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// Two event loops, each run by a thread of its own, as the server runs them.
class ListenerTest : public ::testing::Test {
 protected:
  void Route(std::string path, Handler handler) {
    EXPECT_TRUE(router_.Handle(path, std::move(handler)).ok()) << path;
  }

  void Start(ListenerLimits limits = {}, asio::ssl::context* tls = nullptr) {
    Route("/fast", [](const Request& r, Context&) -> asio::awaitable<Response> {
      Response response;
      response.headers.emplace_back("Content-Type", "text/plain");
      response.body = "fast " + r.raw_query;
      co_return response;
    });
    // Tries to set the headers the listener owns.
    Route("/forged", [](const Request&, Context&) -> asio::awaitable<Response> {
      Response response;
      response.headers = {{"content-length", "999"}, {"Date", "forged"}, {"Connection", "keep-alive"}};
      response.body = "abc";
      co_return response;
    });
    // Names the thread that serves the request.
    Route("/thread", [](const Request&, Context&) -> asio::awaitable<Response> {
      Response response;
      response.body = std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
      co_return response;
    });
    // Waits `slow_for_`; records whether it was cancelled instead.
    Route("/slow", [this](const Request&, Context& c) -> asio::awaitable<Response> {
      started_ = true;
      asio::steady_timer timer(c.executor, slow_for_);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        cancelled_.set_value();
        co_return PlainError(500, "cancelled");
      }
      Response response;
      response.body = "slow";
      co_return response;
    });
    // More than the socket buffers of both sides hold; records a failed write.
    Route("/big", [this](const Request&, Context&) -> asio::awaitable<Response> {
      Response response;
      response.body.assign(8 << 20, 'b');
      response.on_write_error = [this](const boost::system::error_code&) { ++write_failures_; };
      co_return response;
    });
    Handler entry = [this](const Request& r, Context& c) { return router_.Dispatch(r, c); };
    listener_ = std::make_unique<Listener>(std::vector<asio::io_context*>{&loop_a_, &loop_b_}, "127.0.0.1:0", entry,
                                           limits);
    if (tls) listener_->ServeTls(*tls);
    Status listening = listener_->Listen();
    ASSERT_TRUE(listening.ok()) << listening.message();
    served_ = asio::co_spawn(loop_a_, listener_->Serve(), asio::use_future);
    for (auto* loop : {&loop_a_, &loop_b_}) {
      guards_.push_back(asio::make_work_guard(*loop));
      threads_.emplace_back([loop] { loop->run(); });
    }
  }

  void TearDown() override {
    if (listener_) listener_->Stop();
    if (served_.valid()) served_.wait_for(10s);
    for (auto* loop : {&loop_a_, &loop_b_}) loop->stop();
    for (auto& t : threads_) t.join();
  }

  // Ends serving and the threads, so the test can Start() once more.
  void Restart() {
    TearDown();
    listener_.reset();
    threads_.clear();
    guards_.clear();
    for (auto* loop : {&loop_a_, &loop_b_}) loop->restart();
    router_ = Router();
    started_ = false;
    cancelled_ = std::promise<void>();
  }

  tcp::endpoint Endpoint() const { return listener_->LocalEndpoint(); }
  bool WriteFailures(int count) {
    for (int i = 0; i < 500 && write_failures_ < count; ++i) std::this_thread::sleep_for(10ms);
    return write_failures_ == count;
  }
  void WaitStarted() {
    for (int i = 0; i < 500 && !started_; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(started_);
  }

  asio::io_context loop_a_{1};
  asio::io_context loop_b_{1};
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  Router router_;
  std::unique_ptr<Listener> listener_;
  std::future<Status> served_;
  std::vector<std::thread> threads_;
  std::chrono::milliseconds slow_for_{30000};
  std::atomic<bool> started_{false};
  std::promise<void> cancelled_;
  std::atomic<int> write_failures_{0};
};

TEST_F(ListenerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Start();
  Client client(Endpoint());
  client.Send(Get("/fast?a=1"));
  auto first = client.Read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "fast a=1");
  EXPECT_TRUE(first.keep_alive());
  EXPECT_FALSE(first[bhttp::field::date].empty());

  client.Send(Get("/fast?b=2", "Connection: close\r\n"));
  auto second = client.Read();
  EXPECT_EQ(second.body(), "fast b=2");
  EXPECT_FALSE(second.keep_alive());
  EXPECT_TRUE(client.ClosedByServer());
}

TEST_F(ListenerTest, HeadGetsHeadersOnlyAndHttp10Closes) {
  Start();
  Client client(Endpoint());
  client.Send("HEAD /fast HTTP/1.0\r\n\r\n");
  std::string all = client.ReadAll();
  EXPECT_TRUE(all.starts_with("HTTP/1.0 200 OK\r\n")) << all;
  EXPECT_NE(all.find("Content-Length: 5\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.ends_with("\r\n\r\n")) << all;
}

TEST_F(ListenerTest, NotFoundAnswerBytes) {
  Start();
  Client client(Endpoint());
  client.Send(Get("/nothing/here", "Connection: close\r\n"));
  std::string all = std::regex_replace(client.ReadAll(), std::regex("Date: [^\r]*\r\n"), "");
  EXPECT_EQ(all,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "Content-Length: 19\r\n"
            "\r\n"
            "404 page not found\n");
}

TEST_F(ListenerTest, OnlyTheListenerWritesLengthDateAndConnection) {
  Start();
  Client client(Endpoint());
  client.Send(Get("/forged", "Connection: close\r\n"));
  std::string all = client.ReadAll();
  EXPECT_EQ(all.find("forged"), std::string::npos) << all;
  EXPECT_EQ(all.find("999"), std::string::npos) << all;
  EXPECT_EQ(all.find("keep-alive"), std::string::npos) << all;
  EXPECT_NE(all.find("Connection: close\r\nContent-Length: 3\r\n\r\nabc"), std::string::npos) << all;
}

TEST_F(ListenerTest, ConnectionsTakeTurnsOverTheLoopsAndStayOnTheirOwn) {
  Start();
  Client first(Endpoint());
  Client second(Endpoint());
  first.Send(Get("/thread"));
  second.Send(Get("/thread"));
  std::string first_thread = first.Read().body();
  EXPECT_NE(first_thread, second.Read().body());
  first.Send(Get("/thread"));
  EXPECT_EQ(first.Read().body(), first_thread);
}

TEST_F(ListenerTest, BadRequestsAreAnsweredAndTheServerLivesOn) {
  ListenerLimits limits;
  limits.header_limit = 1024;
  limits.body_limit = 16;
  Start(limits);
  struct Case {
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.1\r\nHost t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET * HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.1\r\nHost: t\r\nContent-Length: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.1\r\nHost: t\r\nX: " + std::string(2000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
  };
  for (const auto& c : cases) {
    Client client(Endpoint());
    client.Send(c.request);
    std::string all = client.ReadAll();
    EXPECT_TRUE(all.starts_with(c.status_line)) << c.request.substr(0, 40) << " -> " << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
  }
  Client after(Endpoint());
  after.Send(Get("/fast"));
  EXPECT_EQ(after.Read().body(), "fast ");
}

// An absolute-form target is routed by its path: one that is not clean
// (empty, rootless, with dot segments or repeated slashes) is redirected to
// the clean path with its query; a malformed authority is refused.
TEST_F(ListenerTest, AbsoluteFormTargetsAreRedirectedToTheirCleanPath) {
  Start();
  struct Case {
    const char* target;
    int status;
    const char* location;  // of a redirect
  };
  const Case cases[] = {
      {"http://x", 301, "/"},
      {"http://x?y", 301, "/?y"},
      {"mailto:x", 301, "/x"},
      {"mailto:a/../fast?q", 301, "/fast?q"},
      {"HTTP://x:80//fast", 301, "/fast"},
      {"http://x/fast?q", 200, ""},
      {"http:/fast", 200, ""},
      {"http://x#f", 400, ""},
      {"http://x:y/fast", 400, ""},
  };
  for (const auto& c : cases) {
    Client client(Endpoint());
    client.Send("GET " + std::string(c.target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = client.Read();
    EXPECT_EQ(answer.result_int(), c.status) << c.target;
    EXPECT_EQ(std::string(answer[bhttp::field::location]), c.location) << c.target;
  }
}

// Requests whose length or target a proxy could read differently: each is
// refused and the connection closed, so what follows is never served as a
// request of its own.
TEST_F(ListenerTest, AmbiguousFramingIsRefusedAndTheConnectionClosed) {
  Start();
  const std::string smuggled = Get("/fast?smuggled");
  struct Case {
    std::string head;
    const char* status_line;
  };
  const Case cases[] = {
      {"GET /fast HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET /fast HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: \r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"POST /fast HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
  };
  for (const auto& c : cases) {
    Client client(Endpoint());
    client.Send(c.head + smuggled);
    std::string all = client.ReadAll();
    EXPECT_TRUE(all.starts_with(c.status_line)) << c.head << " -> " << all;
    EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << c.head;
    EXPECT_EQ(all.find("fast"), std::string::npos) << c.head << " -> " << all;
  }
  // What stays allowed: chunked alone in any case, and HTTP/1.0 without Host.
  Client chunked(Endpoint());
  chunked.Send("POST /fast?c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.Read().body(), "fast c");
  Client old(Endpoint());
  old.Send("GET /fast?old HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(old.ReadAll().ends_with("fast old"));
}

// However the client leaves (closing at once, or after pipelining the next
// request while the handler runs, which the watch reads ahead), its handler
// is cancelled.
TEST_F(ListenerTest, ClientGoingAwayCancelsTheHandler) {
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "alone");
    started_ = false;
    cancelled_ = std::promise<void>();
    if (!listener_) Start();
    Client client(Endpoint());
    client.Send(Get("/slow"));
    WaitStarted();
    if (pipelined) {  // sent while the handler runs, so the watch meets it
      client.Send(Get("/fast?next"));
      std::this_thread::sleep_for(100ms);
    }
    client.Close();
    EXPECT_EQ(cancelled_.get_future().wait_for(5s), std::future_status::ready);
  }
}

// A client that shuts down its sending side still reads: it gets every
// answer, an HTTP/1.1 one after an interim 100 (which tells a closed client
// from this one), an HTTP/1.0 one without.
TEST_F(ListenerTest, HalfClosedClientIsAnswered) {
  slow_for_ = 300ms;
  Start();
  struct Case {
    std::string requests;
    std::vector<const char*> in_order;  // what the answer bytes hold, in order
  };
  const Case cases[] = {
      {Get("/slow"), {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Connection: close\r\n", "slow"}},
      {Get("/slow") + Get("/fast?next"),
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 200 OK\r\n", "slow", "HTTP/1.1 200 OK\r\n", "fast next"}},
      {"GET /slow HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK\r\n", "slow"}},
  };
  for (const auto& c : cases) {
    Client client(Endpoint());
    client.Send(c.requests);
    client.ShutdownSend();
    std::string all = client.ReadAll();
    std::size_t at = 0;
    for (const char* part : c.in_order) {
      at = all.find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " missing from: " << all;
    }
    if (c.requests.find("HTTP/1.0") != std::string::npos) {
      EXPECT_EQ(all.find("100 Continue"), std::string::npos);
    }
  }
}

// The same over TLS, where the watch cannot read the records: a client that
// shuts down its sending side (without a closing alert) gets the interim 100
// and the answer; one that closes with its alert is told apart by the reset
// the interim 100 draws, and its handler is cancelled.
TEST_F(ListenerTest, TlsClientThatHalfClosesIsAnsweredAndOneThatClosesIsNot) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSigned(dir.path(), "server");
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(cert->cert_file);
  server_tls.use_private_key_file(cert->key_file, asio::ssl::context::pem);
  slow_for_ = 300ms;
  Start({}, &server_tls);

  asio::io_context io;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  auto connect = [&] {
    auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, client_tls);
    stream->next_layer().connect(Endpoint());
    stream->handshake(asio::ssl::stream_base::client);
    asio::write(*stream, asio::buffer(Get("/slow")));
    return stream;
  };

  auto half = connect();
  half->next_layer().shutdown(tcp::socket::shutdown_send);
  std::string all;
  boost::system::error_code ec;
  char chunk[4096];
  while (!ec) all.append(chunk, half->read_some(asio::buffer(chunk), ec));
  EXPECT_EQ(all.find("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), 0u) << all;
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos) << all;
  EXPECT_EQ(all.substr(all.size() - 4), "slow") << all;

  slow_for_ = 30s;
  started_ = false;
  auto closing = connect();
  WaitStarted();
  // The closing alert (the wait for the server's own alert is cut short),
  // then the connection's end.
  closing->async_shutdown([](boost::system::error_code) {});
  io.run_for(200ms);
  closing->next_layer().close();
  EXPECT_EQ(cancelled_.get_future().wait_for(5s), std::future_status::ready);
}

// While a TLS request is served, the watch for a departed client must not
// let the kernel grow the receive buffer: a client could park megabytes
// in it for one waiting request.
TEST_F(ListenerTest, TlsClientCannotParkMegabytesWhileItsRequestWaits) {
  testing::TempDir dir;
  auto cert = testing::MakeSelfSigned(dir.path(), "server");
  ASSERT_TRUE(cert.ok()) << cert.status().message();
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(cert->cert_file);
  server_tls.use_private_key_file(cert->key_file, asio::ssl::context::pem);
  ListenerLimits limits;
  limits.stop_grace = 200ms;
  Start(limits, &server_tls);

  asio::io_context io;
  asio::ssl::context client_tls(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> stream(io, client_tls);
  tcp::socket& socket = stream.next_layer();
  socket.open(tcp::v4());
  int send_buffer = 64 * 1024;  // fixed, so what the client holds itself stays small
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  socket.connect(Endpoint());
  stream.handshake(asio::ssl::stream_base::client);
  asio::write(stream, asio::buffer(Get("/slow")));
  WaitStarted();

  // Bytes behind the request until the server takes no more for a second.
  socket.non_blocking(true);
  const std::string chunk(64 * 1024, 'x');
  std::size_t pushed = 0;
  while (pushed < (std::size_t{8} << 20)) {
    pollfd state{socket.native_handle(), POLLOUT, 0};
    if (::poll(&state, 1, 1000) != 1) break;
    boost::system::error_code ec;
    pushed += socket.send(asio::buffer(chunk), MSG_NOSIGNAL, ec);
    if (ec && ec != asio::error::would_block) break;
  }
  EXPECT_LT(pushed, std::size_t{1} << 20);
}

TEST_F(ListenerTest, PipelinedRequestDoesNotCancelAndIsServedNext) {
  slow_for_ = 200ms;
  Start();
  Client client(Endpoint());
  client.Send(Get("/slow") + Get("/fast?next"));
  EXPECT_EQ(client.Read().body(), "slow");
  EXPECT_EQ(client.Read().body(), "fast next");
}

TEST_F(ListenerTest, StopLetsARequestInFlightFinish) {
  slow_for_ = 500ms;
  Start();
  Client idle(Endpoint());
  idle.Send(Get("/fast"));
  idle.Read();
  Client busy(Endpoint());
  busy.Send(Get("/slow"));
  WaitStarted();
  listener_->Stop();

  EXPECT_TRUE(idle.ClosedByServer());  // an idle connection is closed at once
  auto answer = busy.Read();           // the busy one gets its answer
  EXPECT_EQ(answer.body(), "slow");
  EXPECT_FALSE(answer.keep_alive());
  ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());

  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket late(io);
  late.connect(Endpoint(), ec);
  EXPECT_TRUE(ec) << "still accepting after Stop";
}

// Past the grace period the connection is closed and its handler
// cancelled, also when a pipelined request has been read ahead.
TEST_F(ListenerTest, StopClosesWhatOutlastsTheGracePeriod) {
  for (bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "alone");
    ListenerLimits limits;
    limits.stop_grace = 200ms;
    Start(limits);
    Client busy(Endpoint());
    busy.Send(Get("/slow"));
    WaitStarted();
    if (pipelined) {
      busy.Send(Get("/fast?next"));
      std::this_thread::sleep_for(100ms);
    }
    auto stopped_at = std::chrono::steady_clock::now();
    listener_->Stop();
    ASSERT_EQ(served_.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 3s);
    EXPECT_TRUE(served_.get().ok());
    EXPECT_EQ(cancelled_.get_future().wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(busy.ClosedByServer());
    Restart();
  }
}

// A request must arrive whole within the head time, counted from the accept
// for a connection's first request and from the first byte afterwards; a
// kept-alive connection may wait the longer idle time for its next request.
TEST_F(ListenerTest, SlowHeadsAndIdleConnectionsAreClosed) {
  ListenerLimits limits;
  limits.head_timeout = 300ms;
  limits.idle_timeout = 2s;
  Start(limits);
  Client silent(Endpoint());
  Client partial(Endpoint());
  partial.Send("GET /fast HTTP/1.1\r\n");
  EXPECT_TRUE(silent.ClosedWithin(5s));
  EXPECT_TRUE(partial.ClosedWithin(5s));

  // A head sent one byte at a time is cut off even though bytes keep coming.
  Client drip(Endpoint());
  drip.Send(Get("/fast"));
  drip.Read();
  std::this_thread::sleep_for(900ms);  // idle, three head times: still open
  bool closed = false;
  std::string head = "GET /fast?late HTTP/1.1\r\nHost: t\r\nX: " + std::string(200, 'a');
  for (std::size_t i = 0; i < head.size() && !closed; ++i) {
    drip.TrySend(head.substr(i, 1));
    closed = drip.ClosedWithin(50ms);
  }
  EXPECT_TRUE(closed);

  // The idle time itself.
  Client idle(Endpoint());
  idle.Send(Get("/fast"));
  idle.Read();
  EXPECT_TRUE(idle.ClosedWithin(10s));

  // A request being served is never late.
  slow_for_ = 700ms;
  Client busy(Endpoint());
  busy.Send(Get("/slow"));
  EXPECT_EQ(busy.Read().body(), "slow");
}

// A client that stops reading cannot hold its connection past the deadline
// of its answer's write.
TEST_F(ListenerTest, AnAnswerTheClientDoesNotTakeIsCutOffAtTheWriteDeadline) {
  ListenerLimits limits;
  limits.write_timeout = 300ms;
  Start(limits);
  Client stalled(Endpoint(), 4096);
  auto sent = std::chrono::steady_clock::now();
  stalled.Send(Get("/big"));
  ASSERT_TRUE(WriteFailures(1));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms);
  EXPECT_TRUE(stalled.ClosedWithin(5s));
}

// Near the descriptor limit, a connection whose answer has been stuck in
// its write makes room, before an idle one does.
TEST_F(ListenerTest, AConnectionStuckWritingIsPushedOutByANewOne) {
  ListenerLimits limits;
  limits.descriptor_reserve = std::size_t{1} << 40;
  Start(limits);
  Client first(Endpoint(), 4096);
  first.Send(Get("/big"));
  Client second(Endpoint(), 4096);
  second.Send(Get("/big"));
  std::this_thread::sleep_for(1500ms);  // past a moment's wait for the clients
  Client idle(Endpoint());
  idle.Send(Get("/fast?idle"));
  EXPECT_EQ(idle.Read().body(), "fast idle");
  EXPECT_TRUE(WriteFailures(1));
  EXPECT_TRUE(first.ClosedWithin(5s));
  Client newest(Endpoint());
  newest.Send(Get("/fast?new"));
  EXPECT_EQ(newest.Read().body(), "fast new");
  EXPECT_TRUE(WriteFailures(2));
  EXPECT_TRUE(second.ClosedWithin(5s));
  idle.Send(Get("/fast?again"));
  EXPECT_EQ(idle.Read().body(), "fast again");
}

// Near the descriptor limit each new connection closes the oldest one that
// serves no request. Here every accept is "near the limit".
TEST_F(ListenerTest, NewConnectionsPushOutTheOldestIdleOne) {
  slow_for_ = 500ms;
  ListenerLimits limits;
  limits.descriptor_reserve = std::size_t{1} << 40;
  Start(limits);
  Client busy(Endpoint());
  busy.Send(Get("/slow"));
  WaitStarted();
  Client oldest(Endpoint());
  oldest.Send("GET /fast");  // an unfinished head is not a request being served
  std::this_thread::sleep_for(100ms);
  Client newest(Endpoint());
  newest.Send(Get("/fast?new"));
  EXPECT_EQ(newest.Read().body(), "fast new");
  EXPECT_TRUE(oldest.ClosedWithin(5s));
  EXPECT_EQ(busy.Read().body(), "slow");
}

// A connection picked to make room whose request has already been read,
// but not yet handed to its session, is served, not closed. Its loop is
// held up here so that the request waits read in the loop's queue.
TEST_F(ListenerTest, ARequestAlreadyReadIsServedWhenItsConnectionIsPickedToMakeRoom) {
  std::atomic<bool> blocking{false};
  Route("/block", [&blocking](const Request&, Context&) -> asio::awaitable<Response> {
    blocking = true;
    std::this_thread::sleep_for(600ms);  // holds the whole loop, on purpose
    co_return Response{};
  });
  slow_for_ = 2s;
  ListenerLimits limits;
  limits.descriptor_reserve = std::size_t{1} << 40;
  Start(limits);
  // Connections take turns over the two loops: these land on loop a, b, a, b, a.
  Client busy(Endpoint());
  busy.Send(Get("/slow"));
  WaitStarted();
  Client blocker(Endpoint());
  blocker.Send(Get("/block"));
  for (int i = 0; i < 500 && !blocking; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(blocking);
  Client idle(Endpoint());
  Client waiting(Endpoint());  // picked by the next accept, its request unread
  waiting.Send(Get("/fast?waiting"));
  std::this_thread::sleep_for(50ms);
  Client newest(Endpoint());
  newest.Send(Get("/fast?newest"));
  EXPECT_EQ(newest.Read().body(), "fast newest");
  EXPECT_TRUE(idle.ClosedWithin(5s));
  EXPECT_EQ(waiting.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(busy.Read().body(), "slow");
}

// Unfinished heads share a budget: the head that would go past it is
// refused, the ones within it are served.
TEST_F(ListenerTest, UnfinishedHeadsShareAMemoryBudget) {
  ListenerLimits limits;
  limits.head_budget = 30 * 1024;
  Start(limits);
  const std::string big = "GET /fast?big HTTP/1.1\r\nHost: t\r\nX: " + std::string(20 * 1024, 'a') + "\r\n";
  Client first(Endpoint());
  first.Send(big);
  std::this_thread::sleep_for(200ms);
  Client second(Endpoint());
  second.TrySend(big);
  std::string refused = second.ReadAll();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 431 ")) << refused.substr(0, 80);
  first.Send("\r\n");
  EXPECT_EQ(first.Read().body(), "fast big");
  Client third(Endpoint());  // the budget is free again
  third.Send(big + "\r\n");
  EXPECT_EQ(third.Read().body(), "fast big");
}

TEST(Listener, ListenFailuresCarryTheReason) {
  asio::io_context io;
  const std::vector<asio::io_context*> loops = {&io};
  Handler none = [](const Request&, Context&) -> asio::awaitable<Response> { co_return Response{}; };
  Listener first(loops, "127.0.0.1:0", none);
  ASSERT_TRUE(first.Listen().ok());
  std::string taken = "127.0.0.1:" + std::to_string(first.LocalEndpoint().port());

  Listener second(loops, taken, none);
  EXPECT_EQ(second.Listen().message(), "listen tcp " + taken + ": bind: Address already in use");

  Listener colons(loops, "::1:8080", none);
  EXPECT_EQ(colons.Listen().message(), "listen tcp: address ::1:8080: too many colons in address");
  Listener port(loops, "127.0.0.1:70000", none);
  EXPECT_EQ(port.Listen().message(), "listen tcp: address 70000: invalid port");
  // Not 127.0.0.1: the address ends at the NUL byte only for C functions.
  Listener nul(loops, std::string("127.0.0.1\0.example:0", 20), none);
  EXPECT_EQ(nul.Listen().message(), "listen tcp: lookup 127.0.0.1\\x00.example: no such host");
}

}  // namespace
}  // namespace mailgauge::http
