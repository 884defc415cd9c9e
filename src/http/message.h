// The HTTP request and response as handlers see them.
//
// A handler is a coroutine that takes the parsed request and a per-request
// context and returns the whole answer; the listener writes it. Handlers never
// touch the socket, so they can be tested by calling them directly.
//
// Thread safety: a Request, Response and Context belong to one request and are
// used on that request's connection executor only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>

namespace mailgauge::http {

struct Request {
  boost::beast::http::request<boost::beast::http::string_body> message;
  std::string path;       // percent-decoded path of the request target
  std::string raw_query;  // the query exactly as sent, without the "?"

  std::string_view Method() const { return message.method_string(); }
  // The first value of the named header (case-insensitive), or empty.
  std::string_view Header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  // Written in this order; Content-Length and Date are added by the listener.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Called on the connection's executor when writing this answer to the client
  // fails (the client went away); the answer is lost either way.
  std::function<void(const boost::system::error_code&)> on_write_error;

  // Replaces every header of that name (case-insensitive) with one value.
  void SetHeader(std::string name, std::string value);
  // The first value of the named header, or empty.
  std::string_view Header(std::string_view name) const;
};

// What a handler may use besides the request.
struct Context {
  boost::asio::any_io_executor executor;  // the connection's event loop
  boost::asio::ip::tcp::endpoint remote;
};

using Handler = std::function<boost::asio::awaitable<Response>(const Request&, Context&)>;

// An awaitable that completes at once with `response`: for a handler that
// knows its answer without awaiting anything.
boost::asio::awaitable<Response> Ready(Response response);

// A plain-text error answer: the status, "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff" and `body` as it is.
Response PlainError(unsigned status, std::string body);

// The answer for a path nothing serves: 404 with "404 page not found\n".
Response NotFound();

// A permanent redirect (301) to `location`, which must already be a valid
// URI reference. GET and HEAD get a short HTML body, as browsers expect.
Response MovedPermanently(std::string location, std::string_view method);

}  // namespace mailgauge::http
