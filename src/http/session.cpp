/*
 * Ends connections early and accounts for memory held by unfinished request heads. Shut closes the
 * socket before it goes through ClientGone, whose gone flag keeps a handler from being cancelled
 * twice.
 */
#include "http/session.h"

#include <cstdio>
#include <ctime>

#include "http/framing.h"

namespace mailgauge::http::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Heads up to this size are what ordinary clients send; only what a head
// holds beyond it counts against the shared budget.
constexpr std::size_t kFreeHeadBytes = 4 * 1024;

}  // namespace

void ClientGone(const std::shared_ptr<Session>& session) {
  if (session->gone) return;
  // Set before the emit, which can run cancellation handlers inline that come back here.
  session->gone = true;
  if (session->handling) session->cancel.emit(asio::cancellation_type::terminal);
}

void Shut(const std::shared_ptr<Session>& session) {
  error_code ignored;
  session->socket.shutdown(tcp::socket::shutdown_both, ignored);
  session->socket.close(ignored);
  ClientGone(session);
}

void Fail(const error_code& ec, const char* what) {
  if (OrdinaryEnd(ec)) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s http: %s: %s\n", stamp, what, ec.message().c_str());
}

bool ListenerState::Charge(Session& session, bool head_unfinished) {
  std::size_t capacity = session.buffer.capacity();
  // With a capacity of 10240 and an unfinished head, want is 6144: a session charged 2048 adds
  // 4096, and a finished head gives all 6144 back.
  std::size_t want = head_unfinished && capacity > kFreeHeadBytes ? capacity - kFreeHeadBytes : 0;
  if (want > session.charged) {
    std::size_t more = want - session.charged;
    // Added first and undone on refusal, so two threads cannot both claim the same last room.
    if (head_bytes.fetch_add(more) + more > limits.head_budget) {
      head_bytes.fetch_sub(more);
      return false;
    }
  } else {
    head_bytes.fetch_sub(session.charged - want);
  }
  session.charged = want;
  return true;
}

}  // namespace mailgauge::http::detail
