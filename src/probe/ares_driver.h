// Drives one c-ares channel on the awaiting coroutine's executor: the
// channel's sockets are watched for readiness (async_wait) next to its retry
// timer, and c-ares is asked to process whatever became ready, until the
// caller's query completes. Nothing blocks a thread, and a lookup never waits
// behind another one: each lookup drives a channel of its own.
//
// Used by every c-ares lookup (probe::Resolver, the domain checks' raw DNS
// queries). Thread safety: the channel belongs to the awaiting coroutine.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/status.h"

struct ares_channeldata;

namespace mailgauge::probe {

// Runs `channel` until `done` turns true (the query's callback sets it, from
// inside a c-ares call made here). Returns OK then; a kTimeout error ("i/o
// timeout") once `until` passes first, or a kCancelled error ("operation
// canceled") when the awaiting coroutine is cancelled. The query is left
// pending in both cases: destroying the channel abandons it (and calls its
// callback one last time), so whatever the callback writes must outlive the
// channel.
boost::asio::awaitable<Status> DriveAresChannel(ares_channeldata* channel, const bool& done,
                                                std::chrono::steady_clock::time_point until);

// A c-ares status as the probe reports it: "no such host" for a name without
// an answer, else c-ares's own text starting in lower case.
std::string AresErrorText(int status);

}  // namespace mailgauge::probe
