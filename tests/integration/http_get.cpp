/*
 * Sends one request over a blocking Asio socket and reads the reply through a Beast parser into a
 * plain answer. A failure to connect, write or read returns before the status is filled in, so
 * callers see status 0.
 */
#include "integration/http_get.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace mailgauge::testing {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

HttpAnswer Fetch(std::uint16_t port, const std::string& target, const std::string& method,
                 const std::map<std::string, std::string>& headers) {
  HttpAnswer answer;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return answer;
  timeval tv{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  bhttp::request<bhttp::string_body> request{bhttp::string_to_verb(method), target, 11};
  // Beast has no verb for an unusual name such as FOO, so its text is sent as given.
  if (request.method() == bhttp::verb::unknown) request.method_string(method);
  request.set(bhttp::field::host, "127.0.0.1");
  request.set(bhttp::field::connection, "close");
  // Set after the defaults, so a caller can replace Host or Connection.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.prepare_payload();
  bhttp::write(socket, request, ec);
  if (ec) return answer;

  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // A reply to HEAD may state a Content-Length yet carries no body; without this the read would
  // wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) return answer;
  auto& response = parser.get();
  answer.status = response.result_int();
  for (const auto& field : response) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // A header sent twice keeps its last value here.
    answer.headers[name] = std::string(field.value());
  }
  answer.body = response.body();
  return answer;
}

}  // namespace mailgauge::testing
