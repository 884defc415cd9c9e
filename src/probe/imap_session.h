// The IMAP client of one session with a mailbox server: connect (plain,
// implicit TLS or STARTTLS on the same socket), capabilities, login,
// SELECT, fetching one header field of new messages, IDLE or NOOP to learn
// of new mail, deleting by UID, LOGOUT. What the round trip watches a
// mailbox with, and what the IMAP probe asks.
//
// It speaks over a Connection (connection.h) and frames responses with
// imap::ResponseReader, so every read and write has a time limit (the
// session's deadline, and io_timeout from the start of each command), the
// awaiting coroutine's cancellation stops the step in flight, and what the
// server can make it hold is bounded (Options::limits, max_fetched).
// Untagged responses are taken at any point: EXISTS and EXPUNGE keep the
// message count, CAPABILITY (untagged or as a response code) the
// capabilities, and a BYE where none was asked for ends the session with
// kBye. Capabilities are asked again after STARTTLS (what came over plain
// text is forgotten) and after login when the login did not announce them.
//
// Every operation returns its outcome as a value (ImapStatus, ImapResult)
// with a failure kind a caller acts on and a text it can show; nothing is
// thrown. A failure of the connection or of the server's protocol (an I/O
// error, a time limit, a malformed response, BYE) ends the session: later
// operations fail at once with that failure's kind. A refusal (NO or BAD)
// ends only its command.
//
// Thread safety: one coroutine at a time, on one executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include "config/config.h"
#include "imap/commands.h"
#include "imap/reader.h"
#include "imap/response.h"
#include "probe/connection.h"
#include "probe/imap_events.h"
#include "probe/target.h"

namespace mailgauge::probe {

enum class ImapFailure : std::uint8_t {
  kNone,
  kInvalidArgument,  // a setting that cannot be sent (CR in a mailbox name), or a call out of order
  kTimeout,          // a time limit passed
  kCancelled,        // the awaiting coroutine was cancelled
  kClosed,           // the server closed the connection without BYE
  kIoError,          // the system refused (connection refused, reset, ...)
  kTls,              // handshake or certificate
  kProtocol,         // a malformed or unexpected response, or one over a limit
  kBye,              // the server ended the session (BYE in the greeting or mid-command)
  kRefused,          // NO or BAD to a command
  kAuthFailed,       // the server refused the login (NO)
  kLoginDisabled,    // LOGINDISABLED and no AUTH=PLAIN: no login the server takes here
  kCleartextRefused,     // the password would go in clear text to a peer not on this machine
  kStartTlsUnsupported,  // STARTTLS asked for, not offered (or a PREAUTH greeting leaves no room for it)
  kCleanupUnsupported,   // no UIDPLUS, and plain EXPUNGE not allowed: nothing was marked
};

class ImapStatus {
 public:
  ImapStatus() = default;  // OK
  static ImapStatus Ok() { return ImapStatus(); }
  static ImapStatus Error(ImapFailure failure, std::string message) {
    return ImapStatus(failure == ImapFailure::kNone ? ImapFailure::kProtocol : failure, std::move(message));
  }

  bool ok() const { return failure_ == ImapFailure::kNone; }
  ImapFailure failure() const { return failure_; }
  const std::string& message() const { return message_; }

 private:
  ImapStatus(ImapFailure failure, std::string message) : message_(std::move(message)), failure_(failure) {}
  std::string message_;
  ImapFailure failure_ = ImapFailure::kNone;
};

// A value or a failed ImapStatus, used as util's Result is.
template <class T>
class ImapResult {
 public:
  ImapResult(T value) : state_(std::move(value)) {}           // NOLINT: implicit by design
  ImapResult(ImapStatus error) : state_(std::move(error)) {}  // NOLINT: must not be OK

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  ImapStatus status() const { return ok() ? ImapStatus::Ok() : std::get<ImapStatus>(state_); }

 private:
  std::variant<T, ImapStatus> state_;
};

enum class ImapTls { kNone, kImplicit, kStartTls };

// How long one IDLE may last before it is renewed: servers may drop an
// IDLE after 30 minutes of silence, some of them sooner.
inline constexpr std::chrono::minutes kIdleRenewal{25};

struct ImapConnectOptions {
  ImapTls tls = ImapTls::kNone;
  // For kImplicit and kStartTls: the context (the module's own, or a
  // shared verifying or non-verifying one), the name sent as SNI and
  // checked against the certificate, and whether the chain and name are
  // verified.
  boost::asio::ssl::context* context = nullptr;
  std::string server_name;
  bool verify = true;
};

// The connection options a mailbox's settings call for: their TLS mode and
// verification, `context` (the one their tls_config needs), and as the
// server name their tls_config.server_name, else `fallback_name`, without a
// final dot.
ImapConnectOptions MailboxConnectOptions(const config::ImapSettings& mailbox, boost::asio::ssl::context& context,
                                         std::string_view fallback_name);

struct ImapMailbox {
  std::uint32_t uid_validity = 0;
  std::optional<std::uint32_t> uid_next;  // the server may leave it out
  std::uint32_t exists = 0;
};

// One message of a FetchHeaderField answer.
struct ImapHeaderField {
  std::uint32_t uid = 0;
  std::optional<std::string> value;  // unfolded; nullopt when the message has no such field
};

class ImapSession {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    imap::ReaderLimits limits;
    // Each command, from its first byte sent to its completion read; and
    // the TCP connection with any implicit TLS handshake.
    Clock::duration io_timeout = std::chrono::seconds(60);
    Clock::duration connect_timeout = std::chrono::seconds(30);
    // Messages one FetchHeaderField answer may hold.
    std::size_t max_fetched = 10000;
  };

  // `deadline` bounds everything the session does (max() for a session
  // that watches a mailbox for good); `observers` must outlive the session.
  ImapSession(boost::asio::any_io_executor executor, Clock::time_point deadline, Options options,
              ImapObservers observers = {});
  ImapSession(boost::asio::any_io_executor executor, Clock::time_point deadline)
      : ImapSession(std::move(executor), deadline, Options()) {}
  ~ImapSession();
  ImapSession(const ImapSession&) = delete;
  ImapSession& operator=(const ImapSession&) = delete;

  // TCP to `addresses` in turn, the implicit TLS handshake, the greeting
  // (OK or PREAUTH; BYE fails with kBye), STARTTLS with its handshake, and
  // the capabilities unless the greeting carried them. kStartTlsUnsupported
  // when STARTTLS is asked for and not offered: the session never goes on
  // in clear text in its place.
  boost::asio::awaitable<ImapStatus> Connect(std::span<const ResolvedAddress> addresses, std::uint16_t port,
                                             const ImapConnectOptions& options);

  // CAPABILITY, replacing what is known.
  boost::asio::awaitable<ImapStatus> Capability();
  bool HasCapability(std::string_view name) const { return capabilities_.Has(name); }
  const imap::Capabilities& capabilities() const { return capabilities_; }

  // AUTHENTICATE PLAIN (with the response inline under SASL-IR) where the
  // server offers AUTH=PLAIN, else LOGIN unless LOGINDISABLED. Nothing is
  // sent unless the connection is TLS or the peer is on this machine
  // (kCleartextRefused, "unencrypted connection"). NO gives kAuthFailed. A
  // PREAUTH session is logged in already: OK without a word.
  boost::asio::awaitable<ImapStatus> Login(const std::string& username, const std::string& password);

  // SELECT `mailbox` (ASCII names only).
  boost::asio::awaitable<ImapResult<ImapMailbox>> Select(std::string_view mailbox);

  // UID FETCH from_uid:* of the header field `field`, in the order the
  // server answers; UIDs below `from_uid` (the server's answer to "n:*"
  // when n is above every UID) are left out.
  boost::asio::awaitable<ImapResult<std::vector<ImapHeaderField>>> FetchHeaderField(std::uint32_t from_uid,
                                                                                   std::string_view field);

  // Whether new mail has come: true at once when an EXISTS raised the count
  // since the last Select, Idle or Noop; else IDLE until an EXISTS raises
  // it or `wait_until` (a renewal point: the session deadline bounds it as
  // well), then DONE. kInvalidArgument when the server offers no IDLE.
  boost::asio::awaitable<ImapResult<bool>> Idle(Clock::time_point wait_until);

  // Ends an Idle under way early, as if its wait_until had come: it says
  // DONE and returns. For a caller with news of its own (from another
  // coroutine on the same executor); no effect when no Idle is under way.
  void EndIdle();

  // NOOP; whether new mail has come, as for Idle.
  boost::asio::awaitable<ImapResult<bool>> Noop();

  // UID STORE uids +FLAGS.SILENT (\Deleted), then UID EXPUNGE uids under
  // UIDPLUS; without it plain EXPUNGE (which removes every message marked
  // deleted, not only these) when `expunge_all_allowed`, else
  // kCleanupUnsupported with nothing sent. No UIDs: OK, nothing sent.
  boost::asio::awaitable<ImapStatus> DeleteUids(std::span<const std::uint32_t> uids, bool expunge_all_allowed);

  // LOGOUT (its BYE is expected) unless the session has ended, then closes.
  boost::asio::awaitable<ImapStatus> Logout();

  // Closes the connection without a word; the session has ended.
  void Close();

  // The step under way, or the one that failed: what a failure line names.
  ImapStep step() const { return step_; }
  // The messages the mailbox holds, as the last EXISTS and EXPUNGE said.
  std::uint32_t exists() const { return exists_; }
  // The TLS connection, or null while plain.
  const SSL* ssl() { return connection_.ssl(); }

 private:
  // Which untagged responses a command accepts besides the usual ones.
  enum class Expect { kNothing, kBye, kFetch };

  template <class T>
  boost::asio::awaitable<T> Guarded(boost::asio::awaitable<T> work);
  boost::asio::awaitable<ImapStatus> ConnectNow(std::span<const ResolvedAddress> addresses, std::uint16_t port,
                                                const ImapConnectOptions& options);
  boost::asio::awaitable<ImapStatus> Greeting(Clock::time_point until);
  boost::asio::awaitable<ImapStatus> StartTls(const ImapConnectOptions& options);
  boost::asio::awaitable<ImapStatus> CapabilityNow();
  boost::asio::awaitable<ImapStatus> LoginNow(const std::string& username, const std::string& password);
  boost::asio::awaitable<ImapResult<ImapMailbox>> SelectNow(std::string_view mailbox);
  boost::asio::awaitable<ImapResult<std::vector<ImapHeaderField>>> FetchNow(std::uint32_t from_uid,
                                                                           std::string_view field);
  boost::asio::awaitable<ImapResult<bool>> IdleNow(Clock::time_point wait_until);
  boost::asio::awaitable<ImapStatus> IdleWait(std::string_view tag, Clock::time_point quiet_until,
                                              bool* ended_by_server);
  boost::asio::awaitable<ImapResult<bool>> NoopNow();
  boost::asio::awaitable<ImapStatus> DeleteNow(std::span<const std::uint32_t> uids, bool expunge_all_allowed);
  boost::asio::awaitable<ImapStatus> LogoutNow();

  // Sends `command` (each later piece after the server's "+") and reads up
  // to its tagged completion into `tagged`, taking every untagged response
  // on the way; fails on I/O, protocol, BYE (unless `expect` is kBye) and
  // the session's earlier end. NO and BAD are left to the caller.
  boost::asio::awaitable<ImapStatus> Exchange(const Result<imap::Command>& command, Expect expect,
                                              imap::Response& tagged);
  // Reads responses, taking the untagged ones, until the completion tagged
  // `tag` (into `tagged`) or, with `until_continuation`, a "+" (*continued
  // then true).
  boost::asio::awaitable<ImapStatus> Await(std::string_view tag, Expect expect, Clock::time_point until,
                                           bool until_continuation, imap::Response& tagged, bool* continued);
  // Reads the next complete response into `response`. With `quiet`,
  // reaching `until` before a byte more arrives gives OK with *quiet true.
  boost::asio::awaitable<ImapStatus> Read(Clock::time_point until, imap::Response& response,
                                          bool* quiet = nullptr);
  boost::asio::awaitable<ImapStatus> Send(std::string_view bytes, Clock::time_point until);
  // Takes an untagged response: counts, capabilities, codes, fetched fields.
  void Take(const imap::Response& response, Expect expect);
  void Start(ImapStep step);
  // OK while connected and not ended.
  ImapStatus Usable() const;
  // Ends the session with `status` (kept for later calls) and returns it.
  ImapStatus End(ImapStatus status);
  ImapStatus FromIo(const Status& status);
  ImapStatus Refused(std::string_view what, const imap::Response& tagged,
                     ImapFailure failure = ImapFailure::kRefused) const;
  Clock::time_point CommandUntil() const;
  // The announced capabilities after a command that may have told them:
  // true when it did.
  bool AdoptAnnounced();
  bool TakeNewMail() { return std::exchange(new_mail_, false); }

  Clock::time_point deadline_;
  Options options_;
  ImapObservers observers_;
  Connection connection_;
  imap::ResponseReader reader_;
  imap::TagGenerator tags_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  std::size_t end_ = 0;
  imap::Capabilities capabilities_;
  imap::Capabilities announced_;  // by the current command's responses
  bool announced_any_ = false;
  std::optional<ImapStatus> ended_;  // why the session cannot go on
  ImapStep step_ = ImapStep::kConnect;
  bool connected_ = false;
  bool authenticated_ = false;
  bool bye_seen_ = false;
  std::uint32_t exists_ = 0;
  bool new_mail_ = false;  // an EXISTS raised the count since it was last reported
  bool end_idle_ = false;  // EndIdle was called during the Idle under way
  ImapMailbox selecting_;  // the codes of the SELECT in progress
  bool uid_validity_seen_ = false;
  std::uint32_t fetch_from_ = 0;
  std::string fetch_field_;
  std::vector<ImapHeaderField> fetched_;
  bool fetch_overflow_ = false;
};

}  // namespace mailgauge::probe
