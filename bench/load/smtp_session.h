// The two ends of the benchmark's SMTP conversation, as pure state machines
// over bytes: SinkSession is the server side of the loopback sink, and
// ClientDialogue is the client side the raw load client runs. Neither does
// I/O; their callers move bytes between sockets and these objects.
//
// The conversation: greeting 220, EHLO (HELO accepted too), MAIL, RCPT,
// DATA, a short message ended by CRLF.CRLF, QUIT. The sink also answers
// RSET and NOOP and refuses everything else with 500.
//
// Thread safety: one object per connection, used by one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mailgauge::bench {

class SinkSession {
 public:
  // A line longer than this (without its line break) ends the session.
  static constexpr std::size_t kMaxLine = 64 * 1024;

  // The greeting the server sends first.
  static std::string_view Greeting();

  // Consumes received bytes and appends the replies to `out`. Returns false
  // once the session is over (after QUIT, or after an over-long line); the
  // caller then writes `out` and closes. Bytes after QUIT are ignored.
  bool Feed(std::string_view in, std::string& out);

  std::uint64_t messages() const { return messages_; }
  bool quit() const { return quit_; }
  std::uint64_t rejected() const { return rejected_; }

 private:
  void Line(std::string_view line, std::string& out);

  std::string partial_;
  bool in_data_ = false;
  bool quit_ = false;
  bool closed_ = false;
  std::uint64_t messages_ = 0;
  std::uint64_t rejected_ = 0;
};

class ClientDialogue {
 public:
  enum class State { kRunning, kDone, kFailed };

  ClientDialogue(std::string ehlo, std::string mail_from, std::string mail_to);

  // Consumes server bytes; appends the next command(s) to `out`. Once the
  // state is kDone (221 after QUIT) or kFailed (an unexpected code, a
  // malformed or over-long reply line) the caller closes the connection;
  // `error()` then says what went wrong.
  State Feed(std::string_view in, std::string& out);

  State state() const { return state_; }
  const std::string& error() const { return error_; }

 private:
  enum class Step { kGreeting, kEhlo, kMail, kRcpt, kData, kMessage, kQuit };
  void Reply(int code, std::string& out);
  State Fail(std::string why);

  std::string ehlo_;
  std::string mail_from_;
  std::string mail_to_;
  std::string partial_;
  Step step_ = Step::kGreeting;
  State state_ = State::kRunning;
  bool eight_bit_mime_ = false;
  std::string error_;
};

}  // namespace mailgauge::bench
