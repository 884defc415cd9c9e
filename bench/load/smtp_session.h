// The two ends of the benchmark's SMTP conversation, as pure state machines
// over bytes: SinkSession is the server side of the loopback sink, and
// ClientDialogue is the client side the raw load client runs. Neither does
// I/O; their callers move bytes between sockets and these objects.
//
// The conversation: greeting 220, EHLO (HELO accepted too), MAIL, RCPT,
// DATA, a short message ended by CRLF.CRLF, QUIT. The sink also answers
// RSET and NOOP and refuses everything else with 500. With STARTTLS on, the
// sink offers it in its EHLO reply and the client asks for it right after
// EHLO; once the 220 is out, both hand the connection to TLS (the caller
// runs the handshake) and the client says EHLO again inside it.
//
// Thread safety: one object per connection, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace mailgauge::bench {

class SinkSession {
 public:
  // A line longer than this (without its line break) ends the session.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // With `offer_starttls`, EHLO advertises STARTTLS until TLS has started.
  explicit SinkSession(bool offer_starttls = false) : offer_starttls_(offer_starttls) {}

  // The greeting the server sends first.
  static std::string_view Greeting();

  // Consumes received bytes and appends the replies to `out`. Returns false
  // once the session is over (after QUIT, or after an over-long line); the
  // caller then writes `out` and closes. Bytes after QUIT are ignored.
  bool Feed(std::string_view in, std::string& out);

  // True once after STARTTLS was accepted: the caller sends what is in
  // `out` (the 220), runs the server handshake, then calls TlsStarted().
  // Bytes that came after STARTTLS in the clear were dropped, as a server
  // must (they would otherwise count as sent inside TLS).
  bool TakeStartTls() { return std::exchange(start_tls_, false); }
  // The session starts over inside TLS: the client greets again.
  void TlsStarted();

  std::uint64_t messages() const { return messages_; }
  bool quit() const { return quit_; }
  std::uint64_t rejected() const { return rejected_; }

 private:
  void Line(std::string_view line, std::string& out);

  bool offer_starttls_ = false;
  bool tls_ = false;
  bool start_tls_ = false;
  std::string partial_;
  bool in_data_ = false;
  bool quit_ = false;
  bool closed_ = false;
  std::uint64_t messages_ = 0;
  std::uint64_t rejected_ = 0;
};

class ClientDialogue {
 public:
  // kStartTls: the server said 220 to STARTTLS; the caller runs the client
  // handshake and then calls TlsStarted().
  enum class State { kRunning, kStartTls, kDone, kFailed };

  ClientDialogue(std::string ehlo, std::string mail_from, std::string mail_to, bool starttls = false);

  // Consumes server bytes; appends the next command(s) to `out`. Once the
  // state is kDone (221 after QUIT) or kFailed (an unexpected code, a
  // malformed or over-long reply line) the caller closes the connection;
  // `error()` then says what went wrong.
  State Feed(std::string_view in, std::string& out);

  // After the handshake: appends the second EHLO and runs on.
  void TlsStarted(std::string& out);

  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  enum class Step { kGreeting, kEhlo, kStartTls, kMail, kRcpt, kData, kMessage, kQuit };
  void Reply(int code, std::string& out);
  State Fail(std::string why);

  std::string ehlo_;
  std::string mail_from_;
  std::string mail_to_;
  std::string partial_;
  Step step_ = Step::kGreeting;
  State state_ = State::kRunning;
  bool starttls_ = false;
  bool tls_ = false;
  bool eight_bit_mime_ = false;
  std::string error_;
};

}  // namespace mailgauge::bench
