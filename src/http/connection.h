// One connection of the listener, served by one coroutine on its event loop:
// the TLS handshake (when serving HTTPS), then for each request: read the
// head under its deadline, refuse what the framing rules refuse, run the
// handler in this coroutine while the departed-client watch looks on, write
// the answer under the write deadline, and keep the connection alive or
// shut it down.
//
// Internal to the listener: the acceptor starts one per accepted
// connection, with the connection's cancellation slot bound to
// `session->cancel`.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "http/session.h"

namespace mailgauge::http::detail {

// Serves `session` until it closes, then closes its socket and removes it,
// as `id`, from `state`'s table. Catches every exception it meets.
boost::asio::awaitable<void> RunConnection(std::shared_ptr<ListenerState> state, std::shared_ptr<Session> session,
                                           std::uint64_t id);

}  // namespace mailgauge::http::detail
