// What an IMAP session reports while it runs: typed events, in the order
// things happen on the wire, for a transcript, step timings or gauges.
//
// Events refer to the session's own buffers: an observer that keeps
// anything copies it before returning. An observer must not throw.
//
// Thread safety: a session calls its observers from its own coroutine only,
// one event at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include <openssl/ssl.h>

#include "imap/response.h"

namespace mailgauge::probe {

enum class ImapStep : std::uint8_t {
  kConnect,     // TCP
  kTls,         // the implicit TLS handshake
  kGreeting,    // the server's first response
  kStartTls,    // STARTTLS and its handshake
  kCapability,  // CAPABILITY, when no response has told them yet
  kLogin,       // AUTHENTICATE PLAIN or LOGIN
  kSelect,
  kFetch,
  kIdle,  // IDLE, the wait, and DONE
  kNoop,
  kDelete,  // UID STORE and the expunge after it
  kLogout,
};

// The step's name in a transcript or a timing label.
std::string_view ImapStepName(ImapStep step);

struct ImapStepStarted {
  ImapStep step;
  std::chrono::steady_clock::time_point at;
};

// One command as sent, without its CR LF and with its literals joined in;
// the credentials of LOGIN and AUTHENTICATE show as "<redacted>". The end
// of IDLE comes as "DONE".
struct ImapLineSent {
  std::string_view line;
};

// One complete response as received, literals included, without its last
// CR LF. `response` is null when it did not parse (its failure follows).
struct ImapResponseReceived {
  std::string_view raw;
  const imap::Response* response;
};

// A TLS handshake completed, in kTls or kStartTls. `ssl` stays valid while
// the session is open.
struct ImapTlsEstablished {
  ImapStep step;
  const SSL* ssl;
};

class ImapObserver {
 public:
  virtual ~ImapObserver() = default;
  virtual void OnStepStarted(const ImapStepStarted&) {}
  virtual void OnLineSent(const ImapLineSent&) {}
  virtual void OnResponseReceived(const ImapResponseReceived&) {}
  virtual void OnTlsEstablished(const ImapTlsEstablished&) {}
};

// The observers a session's owner attached, held by pointer (the owner
// keeps them alive while the session runs). None attached costs nothing.
class ImapObservers {
 public:
  ImapObservers() = default;
  explicit ImapObservers(std::span<ImapObserver* const> list) : list_(list) {}

  bool empty() const { return list_.empty(); }

  template <class Event>
  void Emit(void (ImapObserver::*handler)(const Event&), const Event& event) const {
    for (ImapObserver* observer : list_) (observer->*handler)(event);
  }

 private:
  std::span<ImapObserver* const> list_;
};

}  // namespace mailgauge::probe
