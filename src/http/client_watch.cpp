#include "http/client_watch.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "http/framing.h"

namespace mailgauge::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// After the end of the stream, only a reset tells a closed peer from one
// that still reads. POLLERR or POLLHUP: the reset has come.
void WatchForReset(const std::shared_ptr<Session>& session) {
  if (session->error_wait_pending) return;
  session->error_wait_pending = true;
  session->socket.async_wait(tcp::socket::wait_error, [session](error_code ec) {
    session->error_wait_pending = false;
    if (!session->handling || session->gone) return;
    if (!ec) {
      pollfd state{session->socket.native_handle(), POLLIN, 0};
      if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLERR | POLLHUP)) == 0) {
        WatchForReset(session);  // urgent data, not an error
        return;
      }
    }
    ClientGone(session);
  });
}

// Whether the peer has shut down its sending side, with bytes unread or not.
bool SentItsLastByte(tcp::socket& socket) {
  pollfd state{socket.native_handle(), POLLRDHUP, 0};
  return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP)) != 0;
}

// The client has shut down its sending side, or closed. An HTTP/1.1 client
// may be sent interim answers; a closed one resets the connection when it
// gets one. An HTTP/1.0 client may not, so it is answered whatever it did.
void HalfClosed(const std::shared_ptr<Session>& session) {
  session->half_closed = true;
  if (session->version < 11) return;
  error_code ec;
  session->stream.WriteNow(asio::buffer(kContinue), ec);
  if (ec) {
    ClientGone(session);
    return;
  }
  WatchForReset(session);
}

}  // namespace

void WatchClientGone(const std::shared_ptr<Session>& session, std::size_t keep_limit) {
  if (session->read_wait_pending || session->half_closed || session->gone) return;
  session->read_wait_pending = true;
  session->socket.async_wait(tcp::socket::wait_read, [session, keep_limit](error_code ec) {
    session->read_wait_pending = false;
    if (!session->handling || session->gone) return;  // no handler is running
    if (ec) {
      ClientGone(session);
      return;
    }
    if (session->tls) {
      // The bytes are TLS records, which only the TLS stream may read: a
      // peek finds the end of the stream. Bytes are a pipelined request or
      // the client's closing alert; POLLRDHUP tells whether its last byte
      // came with them. Either way no more readability is worth waiting for.
      char byte;
      error_code peek_ec;
      std::size_t n = session->socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) {
        WatchClientGone(session, keep_limit);
      } else if (peek_ec == asio::error::eof || (!peek_ec && (n == 0 || SentItsLastByte(session->socket)))) {
        HalfClosed(session);
      } else if (peek_ec) {
        ClientGone(session);
      } else if (!session->low_water_raised) {
        // Bytes alone: wait on for the end of the stream (or a reset)
        // without waking for every byte, by asking for more than a client
        // would pipeline; the end of the stream wakes a reader regardless.
        // A quarter of the receive buffer: the kernel grows the buffer to
        // hold about twice the mark, and a larger mark would let one client
        // park megabytes in it.
        int buffer = 0;
        socklen_t size = sizeof buffer;
        ::getsockopt(session->socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &buffer, &size);
        int mark = std::max(buffer / 4, 1);
        session->low_water_raised =
            ::setsockopt(session->socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) == 0;
        if (session->low_water_raised) {
          WatchClientGone(session, keep_limit);
        } else {
          WatchForReset(session);
        }
      } else {
        WatchForReset(session);
      }
      return;
    }
    for (;;) {
      if (session->buffer.size() >= keep_limit) {
        WatchForReset(session);
        return;
      }
      std::size_t room = std::min<std::size_t>(keep_limit - session->buffer.size(), 4096);
      error_code read_ec;
      std::size_t n = session->socket.receive(session->buffer.prepare(room), 0, read_ec);
      if (read_ec == asio::error::would_block || read_ec == asio::error::try_again) {
        WatchClientGone(session, keep_limit);
        return;
      }
      if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
        HalfClosed(session);
        return;
      }
      if (read_ec) {
        ClientGone(session);
        return;
      }
      session->buffer.commit(n);
    }
  });
}


void WatchEnded(Session& session) {
  if (session.low_water_raised) {
    int one = 1;
    ::setsockopt(session.socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    session.low_water_raised = false;
  }
}

}  // namespace mailgauge::http::detail
