// The listener's HTTP/1.1 framing rules, as pure functions over parsed heads,
// error codes and answers: which requests are refused and with what answer,
// which read errors are answered, whether a connection stays open after an
// answer, and the bytes of an answer's status line and headers. Nothing here
// touches a socket, so each rule is tested as a table of cases.
//
// Thread safety: the functions keep no state and may be called from any
// thread; HttpDate() keeps its cache per thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/system/error_code.hpp>

#include "http/message.h"

namespace mailgauge::http {

// The interim answer to "Expect: 100-continue", and the one that tells a
// half-closed HTTP/1.1 client from one that has gone.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The whole answer to a client that speaks plain HTTP to an HTTPS listener.
inline constexpr std::string_view kPlainHttpToHttps =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The answer to a request whose length or target cannot be told for sure, or
// nothing when its framing is sound. A server and a proxy in front of it could
// read such a request differently, and its body would then be taken for the
// next request. Every HTTP/1.1 request names exactly one Host (HTTP/1.0 at
// most one); HTTP/1.0 has no Transfer-Encoding; chunked must be the last
// transfer coding, once, and it is the only one decoded: 400 for an
// ambiguous list, 501 for a coding this server cannot undo.
std::optional<Response> RefuseFraming(const boost::beast::http::request_header<>& head);

// Whether the client asks for an interim 100 before it sends the body.
bool WantsContinue(const boost::beast::http::request_header<>& head);

// The answer to a request that could not be read, or nothing when the error
// is no parse error or is the ordinary end of a connection (the stream ended
// between requests, or in the middle of one): 431 for a head past the header
// limit, 413 for a body past the body limit, 400 for anything else.
std::optional<Response> AnswerForReadError(const boost::system::error_code& ec);

// Whether an I/O error is the ordinary end of a connection (the client left,
// reset, or the connection was closed here), not worth a log line.
bool OrdinaryEnd(const boost::system::error_code& ec);

// Whether the connection stays open after this answer: the request asked for
// it, the listener is not stopping, and the client may send more (it has not
// sent its last byte, or a request it pipelined before is still unread).
bool KeepAlive(bool requested, bool stopping, bool half_closed, bool bytes_unread);

// Whether the answer goes out without its body: to HEAD, and for a status
// that has none (informational, 204, 304).
bool HeadOnly(bool head_request, unsigned status);

// Writes into `head` (its storage is reused from one answer to the next) the
// status line and headers of `response` for a request of `version` (11 for
// HTTP/1.1), in the order Beast's serializer uses: the handler's own headers
// except Date, Connection and Content-Length, which only the listener
// writes; then `date`; Connection where the version's default differs from
// `keep_alive`; and Content-Length, except for statuses that carry no body.
void WriteHead(unsigned version, const Response& response, bool keep_alive, std::string_view date,
               std::string& head);

// The IMF-fixdate of `when` ("Sun, 06 Nov 1994 08:49:37 GMT") into `out`,
// which must hold at least 29 bytes; returns the length written.
std::size_t FormatHttpDate(std::time_t when, std::span<char> out);

// The IMF-fixdate of the current second, formatted once a second per thread.
// Valid until the thread's next call.
std::string_view HttpDate();

}  // namespace mailgauge::http
