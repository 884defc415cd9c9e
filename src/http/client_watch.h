// The departed-client watch: while a handler runs, its connection is watched
// for the client going away, and the handler is cancelled when it has.
//
// The socket is awaited for readability and read without blocking. Bytes
// are a pipelined request; they are kept for the next read (up to a limit)
// and the watch goes on. A reset means the client is gone. The end of the
// stream is ambiguous: the client may have closed, or only shut down its
// sending side and still wait for the answer. An HTTP/1.1 client is then
// sent an interim "100 Continue", which a closed peer answers with a reset;
// the handler is cancelled if that reset comes and otherwise finishes and is
// answered. An HTTP/1.0 client, which must not get interim answers, is
// always answered. Over TLS the watch cannot read the records itself: it
// peeks, takes the end of the stream for a departed client, and after bytes
// waits for the end of the stream with the receive low-water mark raised to
// a quarter of the receive buffer, or watches for a reset only.
//
// Internal to the listener. Everything here runs on the session's loop.
#pragma once

#include <cstddef>
#include <memory>

#include "http/session.h"

namespace mailgauge::http::detail {

// Watches `session` for the client going away while its handler runs. The
// socket is awaited for readability and read without blocking: bytes are a
// pipelined request and are kept for the next read, the end of the stream
// is told apart as above, and an error (a reset, or the socket closed under
// us) means the client is gone. Past `keep_limit` buffered bytes the socket
// is left unread and only a reset is watched for.
//
// Plain waits rather than a coroutine keep a request in flight small. A wait
// is not cancelled when the handler finishes: it stays armed and completes,
// harmlessly, when the next request arrives, which costs less than
// cancelling it each time. At most one wait of each kind is armed at once.
void WatchClientGone(const std::shared_ptr<Session>& session, std::size_t keep_limit);

// The handler has finished: a low-water mark the watch raised goes back to
// one byte, so that the next request's bytes wake its read.
void WatchEnded(Session& session);

}  // namespace mailgauge::http::detail
