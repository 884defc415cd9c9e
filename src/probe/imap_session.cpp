/*
 * Runs one IMAP conversation as coroutines, from the TCP connection to LOGOUT. The awaitable
 * public operations wrap a private coroutine in Guarded; commands other than IDLE go through
 * Exchange, which sends them and has Await collect the answer. Await gets parsed responses from
 * Read and lets Take fold untagged ones into shared state such as exists_, new_mail_ and
 * announced_. A failure passed through End closes the connection and stays in ended_, so later
 * commands return that first cause, while a plain Refused leaves the session open. Connect comes
 * first and works once, and one command runs at a time.
 */
#include "probe/imap_session.h"

#include <algorithm>
#include <exception>
#include <limits>

#include <boost/asio/this_coro.hpp>

#include "imap/header_field.h"
#include "util/quote.h"
#include "util/saturating.h"

namespace mailgauge::probe {
namespace asio = boost::asio;
using imap::Condition;
using imap::Response;
using imap::ResponseKind;

// These names end up in failure texts, transcripts and the step labels of the timings, so changing
// one changes what reads them. The switch has no default, which lets a compiler warn when a new
// step lacks a name.
std::string_view ImapStepName(ImapStep step) {
  switch (step) {
    case ImapStep::kConnect:
      return "connect";
    case ImapStep::kTls:
      return "tls";
    case ImapStep::kGreeting:
      return "greeting";
    case ImapStep::kStartTls:
      return "starttls";
    case ImapStep::kCapability:
      return "capability";
    case ImapStep::kLogin:
      return "login";
    case ImapStep::kSelect:
      return "select";
    case ImapStep::kFetch:
      return "fetch";
    case ImapStep::kIdle:
      return "idle";
    case ImapStep::kNoop:
      return "noop";
    case ImapStep::kDelete:
      return "delete";
    case ImapStep::kLogout:
      return "logout";
  }
  return "unknown";
}

namespace {

// A status response as a failure text shows it: "NO [CODE arg] text", the
// server's words escaped.
std::string Said(const Response& response) {
  // Built from the parsed parts, not the raw line: condition NO, code TRYCREATE and text "no such
  // mailbox" give "NO [TRYCREATE] no such mailbox". Empty parts are left out together with their
  // brackets or space.
  std::string out;
  switch (response.condition) {
    case Condition::kOk:
      out = "OK";
      break;
    case Condition::kNo:
      out = "NO";
      break;
    case Condition::kBad:
      out = "BAD";
      break;
    case Condition::kBye:
      out = "BYE";
      break;
    case Condition::kPreauth:
      out = "PREAUTH";
      break;
    case Condition::kNone:
      // Not a status response: data shows its name, such as EXISTS, and a response without a name
      // shows as "+".
      out = response.name.empty() ? "+" : response.name;
      break;
  }
  if (!response.code.name.empty()) {
    out += " [" + response.code.name;
    if (!response.code.argument.empty()) out += " " + response.code.argument;
    out += "]";
  }
  if (!response.text.empty()) out += " " + response.text;
  // Escaping comes last, over the joined text, so that the code and its argument are covered as
  // well as the free text.
  return util::EscapeForLog(out);
}

// UIDs and UIDVALIDITY are 32-bit in IMAP, while the parser delivers 64-bit numbers. 4294967295
// passes; 4294967296 gives nullopt instead of being cut down to 0.
std::optional<std::uint32_t> Uint32(const std::optional<std::uint64_t>& number) {
  if (!number || *number > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

// A session has one command outstanding at a time, so a completion with another tag means the two
// sides no longer agree on where they are. Callers end the session with it.
ImapStatus UnknownTag(const Response& response) {
  return ImapStatus::Error(ImapFailure::kProtocol,
                           "imap: completion of an unknown command " + util::EscapeForLog(response.tag));
}

// A BYE where none was asked for.
ImapStatus Bye(const Response& response) {
  return ImapStatus::Error(ImapFailure::kBye, "imap: the server ended the session: " + Said(response));
}

// More than any server announces; a server that keeps announcing new
// names within one command cannot make the list grow past it.
constexpr std::size_t kMaxCapabilities = 256;

void Merge(imap::Capabilities& into, const imap::Capabilities& from) {
  for (const std::string& name : from.names()) {
    // Checked before each name, so a list of 250 takes 6 of 10 new names and drops the other 4
    // without an error.
    if (into.names().size() >= kMaxCapabilities) return;
    into.Add(name);
  }
}

}  // namespace

// The connection gets the deadline of the whole session, and single commands get shorter limits
// from CommandUntil. The 16 KiB buffer bounds one read, not one response: a longer response is
// gathered in reader_, under options.limits.
ImapSession::ImapSession(asio::any_io_executor executor, Clock::time_point deadline, Options options,
                         ImapObservers observers)
    : deadline_(deadline),
      options_(options),
      observers_(observers),
      connection_(std::move(executor), deadline),
      reader_(options.limits),
      buffer_(16 * 1024) {}

ImapSession::~ImapSession() = default;

// Every public operation runs inside this: the caller's cancellation
// reaches each step as an error value, never as an exception halfway
// through, and an unexpected exception ends the session instead of
// escaping the coroutine.
ImapConnectOptions MailboxConnectOptions(const config::ImapSettings& mailbox, asio::ssl::context& context,
                                         std::string_view fallback_name) {
  ImapConnectOptions options;
  switch (mailbox.tls) {
    case config::TlsMode::kTls:
      options.tls = ImapTls::kImplicit;
      break;
    case config::TlsMode::kStartTls:
      options.tls = ImapTls::kStartTls;
      break;
    case config::TlsMode::kPlain:
      options.tls = ImapTls::kNone;
      break;
  }
  // Skipping verification affects the certificate check alone; the handshake still takes place and
  // the server name is still passed to it.
  options.verify = !mailbox.tls_config.insecure_skip_verify;
  // Kept as a pointer, so the context must outlive the options and the Connect call that uses
  // them.
  options.context = &context;
  // A server name set in the configuration wins over the caller's fallback.
  options.server_name = mailbox.tls_config.server_name.empty() ? std::string(fallback_name)
                                                               : mailbox.tls_config.server_name;
  // A fully qualified name may end in a dot, which names in certificates do not have:
  // "mail.example." becomes "mail.example". One dot is removed, and an empty name is left alone.
  if (!options.server_name.empty() && options.server_name.back() == '.') options.server_name.pop_back();
  return options;
}

// An asio awaitable does not start until it is awaited, so the work passed in runs wholly after
// the cancellation flag has been changed. For the same reason the references and views given to a
// public operation must stay valid until its result is there.
template <class T>
asio::awaitable<T> ImapSession::Guarded(asio::awaitable<T> work) {
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<T> result;
  try {
    result.emplace(co_await std::move(work));
  } catch (const std::exception& e) {
    // T is either ImapStatus or an ImapResult, and both can be made from the failed status that
    // End returns.
    result.emplace(End(ImapStatus::Error(ImapFailure::kProtocol, std::string("imap: internal error: ") + e.what())));
  }
  // Restores the caller's own setting on both paths, since the flag belongs to the whole coroutine
  // thread and would otherwise stay changed after the operation.
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return std::move(*result);
}

// step_ is set even with no observer attached, because callers name the failed step from it. The
// clock is read only when somebody listens.
void ImapSession::Start(ImapStep step) {
  step_ = step;
  if (!observers_.empty()) observers_.Emit(&ImapObserver::OnStepStarted, ImapStepStarted{step, Clock::now()});
}

ImapStatus ImapSession::End(ImapStatus status) {
  // The first cause wins: when a timeout has ended the session, a later Close does not replace it,
  // and Usable goes on reporting the timeout.
  if (!ended_) ended_ = status;
  connection_.Close();
  return status;
}

// Translates the connection's error kinds to the session's. The message is passed on except for a
// closed connection, which gets one fixed text, and kinds not listed count as I/O errors. It does
// not end the session; callers wrap it in End.
ImapStatus ImapSession::FromIo(const Status& status) {
  switch (status.kind()) {
    case Status::Kind::kTimeout:
      return ImapStatus::Error(ImapFailure::kTimeout, status.message());
    case Status::Kind::kCancelled:
      return ImapStatus::Error(ImapFailure::kCancelled, status.message());
    case Status::Kind::kClosed:
      return ImapStatus::Error(ImapFailure::kClosed, "imap: the server closed the connection");
    case Status::Kind::kTls:
      return ImapStatus::Error(ImapFailure::kTls, status.message());
    case Status::Kind::kProtocol:
      return ImapStatus::Error(ImapFailure::kProtocol, status.message());
    case Status::Kind::kInvalidArgument:
      return ImapStatus::Error(ImapFailure::kInvalidArgument, status.message());
    default:
      return ImapStatus::Error(ImapFailure::kIoError, status.message());
  }
}

// Only builds the status. The server answered properly, so the connection can still be used,
// unless the caller passes the result to End.
ImapStatus ImapSession::Refused(std::string_view what, const Response& tagged, ImapFailure failure) const {
  return ImapStatus::Error(failure, "imap: " + std::string(what) + " refused: " + Said(tagged));
}

ImapSession::Clock::time_point ImapSession::CommandUntil() const {
  // The addition saturates, so a huge io_timeout cannot wrap round into the past. With 12 seconds
  // left to the deadline and an io_timeout of 30, the limit is the deadline; with 60 left, it is
  // 30 seconds from now.
  return std::min(deadline_, util::SaturatingAdd(Clock::now(), options_.io_timeout));
}

ImapStatus ImapSession::Usable() const {
  // Tested before connected_, so a session whose connection attempt failed reports that failure
  // and not a missing connection.
  if (ended_) return *ended_;
  if (!connected_) return ImapStatus::Error(ImapFailure::kInvalidArgument, "imap: not connected");
  return ImapStatus::Ok();
}

// A failed write ends the session, because part of a command may already be on the wire and
// nothing sensible can follow it.
asio::awaitable<ImapStatus> ImapSession::Send(std::string_view bytes, Clock::time_point until) {
  const Status wrote = co_await connection_.Write(bytes, until);
  if (!wrote.ok()) co_return End(FromIo(wrote));
  co_return ImapStatus::Ok();
}

// Delivers exactly one response. Bytes beyond it stay in buffer_ between begin_ and end_, and the
// next call uses them before it touches the network. A non-null `quiet` turns the end of the wait
// from an error into a normal result, with `response` left as it was.
asio::awaitable<ImapStatus> ImapSession::Read(Clock::time_point until, Response& response, bool* quiet) {
  if (quiet != nullptr) *quiet = false;
  while (true) {
    if (begin_ < end_) {
      std::string_view input(buffer_.data() + begin_, end_ - begin_);
      const auto progress = reader_.Consume(input);
      // Consume shortens `input` by what it took. If the buffer holds 100 bytes and a response
      // uses the first 60, 40 remain and begin_ becomes 60.
      begin_ = end_ - input.size();
      if (progress == imap::ResponseReader::Progress::kFailed) {
        co_return End(ImapStatus::Error(ImapFailure::kProtocol, reader_.error().message()));
      }
      if (progress == imap::ResponseReader::Progress::kComplete) {
        const std::string raw = reader_.TakeResponse();
        Result<Response> parsed = imap::ParseResponse(raw);
        // Observers are told before the parse result is checked, so a transcript also holds the
        // response that broke the session. `raw` and `parsed` are locals, so the event's view and
        // pointer last only for the call.
        if (!observers_.empty()) {
          observers_.Emit(&ImapObserver::OnResponseReceived,
                          ImapResponseReceived{raw, parsed.ok() ? &*parsed : nullptr});
        }
        if (!parsed.ok()) co_return End(ImapStatus::Error(ImapFailure::kProtocol, parsed.status().message()));
        response = std::move(*parsed);
        co_return ImapStatus::Ok();
      }
    }
    // Nothing is left to use in the buffer, so it can be refilled from the start; the beginning of
    // an unfinished response is held by reader_.
    begin_ = end_ = 0;
    Result<std::size_t> got = co_await connection_.ReadSome(buffer_, until, quiet != nullptr);
    if (!got.ok()) co_return End(FromIo(got.status()));
    // Zero bytes stands for the end of a quiet wait. The code relies on this coming only from
    // reads that asked for it, since `quiet` is dereferenced without a test.
    if (*got == 0) {
      *quiet = true;
      co_return ImapStatus::Ok();
    }
    end_ = *got;
  }
}

void ImapSession::Take(const Response& response, Expect expect) {
  if (response.name == "CAPABILITY") {
    // Announcements are gathered apart from capabilities_ and take effect only when AdoptAnnounced
    // is called, which CapabilityNow and LoginNow do. Those that come during other commands are
    // dropped when the next Exchange starts.
    Merge(announced_, response.capabilities);
    announced_any_ = true;
  }
  if (response.code.name == "CAPABILITY") {
    Merge(announced_, response.code.capabilities);
    announced_any_ = true;
  } else if (response.code.name == "UIDVALIDITY") {
    // A number that is absent or too large leaves uid_validity_seen_ false, and SELECT then fails
    // instead of going on with a made-up value.
    if (const auto value = Uint32(response.code.number)) {
      selecting_.uid_validity = *value;
      uid_validity_seen_ = true;
    }
  } else if (response.code.name == "UIDNEXT") {
    selecting_.uid_next = Uint32(response.code.number);
  }
  if (response.name == "EXISTS" && response.number) {
    // Only a rise over the last known count means new mail. With 5 messages, one EXPUNGE brings
    // exists_ to 4, so a following EXISTS 5 counts as an arrival although the total is back where
    // it was.
    if (*response.number > exists_) new_mail_ = true;
    exists_ = *response.number;
  } else if (response.name == "EXPUNGE") {
    // The guard keeps an EXPUNGE that does not match our count from taking it below zero.
    if (exists_ > 0) --exists_;
  } else if (response.name == "FETCH" && expect == Expect::kFetch) {
    // Other FETCH responses (flags changed by someone else) carry no UID
    // or not our field.
    const imap::FetchData& fetch = response.fetch;
    const imap::BodySection* section = fetch.HeaderFields(fetch_field_);
    // A UID range that ends in "*" matches the last message even when its UID is below the start.
    // Asking from 120 in a mailbox whose highest UID is 117 may thus bring back 117, which is
    // dropped here.
    if (!fetch.uid || *fetch.uid < fetch_from_ || section == nullptr) return;
    if (fetched_.size() >= options_.max_fetched) {
      // Storing stops, but the remaining responses are still read up to the completion, so the
      // connection stays in step and FetchNow can report the overflow.
      fetch_overflow_ = true;
      return;
    }
    ImapHeaderField field{*fetch.uid, std::nullopt};
    // A section without a value is still recorded, with an empty optional, so the caller learns
    // that the message exists.
    if (section->value) field.value = imap::HeaderValue(*section->value, fetch_field_);
    fetched_.push_back(std::move(field));
  }
}

// Replaces the old list instead of adding to it, so a capability the server no longer names is
// gone. Without an announcement the old list stays and the caller decides whether to ask.
bool ImapSession::AdoptAnnounced() {
  if (!announced_any_) return false;
  capabilities_ = announced_;
  return true;
}

// Reads until the completion of `tag` or, with `until_continuation`, until a "+", whichever comes
// first; `continued` tells them apart and must then not be null. `until` covers the whole wait, so
// a stream of untagged responses cannot prolong it. `tagged` is filled only by a completion.
asio::awaitable<ImapStatus> ImapSession::Await(std::string_view tag, Expect expect, Clock::time_point until,
                                               bool until_continuation, Response& tagged, bool* continued) {
  if (continued != nullptr) *continued = false;
  Response response;
  while (true) {
    if (ImapStatus read = co_await Read(until, response); !read.ok()) co_return read;
    switch (response.kind) {
      case ResponseKind::kContinuation:
        if (!until_continuation) {
          co_return End(ImapStatus::Error(ImapFailure::kProtocol, "imap: unexpected continuation request"));
        }
        *continued = true;
        co_return ImapStatus::Ok();
      case ResponseKind::kTagged:
        if (response.tag != tag) {
          co_return End(UnknownTag(response));
        }
        // Completions do not pass through Take, so a capability list in their code, as many
        // servers send after login, is picked up here.
        if (response.code.name == "CAPABILITY") {
          Merge(announced_, response.code.capabilities);
          announced_any_ = true;
        }
        tagged = std::move(response);
        co_return ImapStatus::Ok();
      case ResponseKind::kUntagged:
        if (response.condition == Condition::kBye) {
          bye_seen_ = true;
          // During LOGOUT the BYE is expected and the loop goes on to the completion; at any other
          // time it ends the session.
          if (expect != Expect::kBye) {
            co_return End(Bye(response));
          }
          break;
        }
        Take(response, expect);
        break;
    }
  }
}

// Sends one command and waits for its completion. An ok status means only that a completion
// arrived; whether the server agreed is in tagged.condition, which each caller checks.
asio::awaitable<ImapStatus> ImapSession::Exchange(const Result<imap::Command>& command, Expect expect,
                                                  Response& tagged) {
  if (ImapStatus usable = Usable(); !usable.ok()) co_return usable;
  // Nothing has been sent yet, so a command that could not be built leaves the session usable.
  if (!command.ok()) co_return ImapStatus::Error(ImapFailure::kInvalidArgument, command.status().message());
  // Cleared for each command, so that AdoptAnnounced afterwards sees only what the server said
  // while this one ran.
  announced_ = imap::Capabilities();
  announced_any_ = false;
  const Clock::time_point until = CommandUntil();
  if (!observers_.empty()) {
    // The event holds a view, so the text needs a named string that lives through the call.
    const std::string shown = command->Transcript();
    observers_.Emit(&ImapObserver::OnLineSent, ImapLineSent{shown});
  }
  const std::vector<std::string>& pieces = command->pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (ImapStatus sent = co_await Send(pieces[i], until); !sent.ok()) co_return sent;
    // The last piece is followed by no "+", so its answer is awaited after the loop. Three pieces
    // mean two waits for "+" and then one for the completion.
    if (i + 1 == pieces.size()) break;
    // The next piece waits for "+"; a completion instead ends the command
    // (a LOGIN refused before its literal).
    bool continued = false;
    if (ImapStatus s = co_await Await(command->tag, expect, until, true, tagged, &continued); !s.ok()) co_return s;
    if (!continued) co_return ImapStatus::Ok();
  }
  co_return co_await Await(command->tag, expect, until, false, tagged, nullptr);
}

// --- Connect ---------------------------------------------------------------

asio::awaitable<ImapStatus> ImapSession::Connect(std::span<const ResolvedAddress> addresses, std::uint16_t port,
                                                 const ImapConnectOptions& options) {
  return Guarded(ConnectNow(addresses, port, options));
}

asio::awaitable<ImapStatus> ImapSession::ConnectNow(std::span<const ResolvedAddress> addresses, std::uint16_t port,
                                                    const ImapConnectOptions& options) {
  if (connected_ || ended_) co_return ImapStatus::Error(ImapFailure::kInvalidArgument, "imap: connected already");
  if (options.tls != ImapTls::kNone && options.context == nullptr) {
    co_return ImapStatus::Error(ImapFailure::kInvalidArgument, "imap: TLS without a TLS context");
  }
  // Set before the attempt, so a session that failed to connect cannot be tried again and a retry
  // needs a new one.
  connected_ = true;
  Start(ImapStep::kConnect);
  // One limit covers the connection and the implicit TLS handshake.
  const Clock::time_point until = std::min(deadline_, util::SaturatingAdd(Clock::now(), options_.connect_timeout));
  if (Status connected = co_await connection_.Connect(addresses, port, until); !connected.ok()) {
    co_return End(FromIo(connected));
  }
  if (options.tls == ImapTls::kImplicit) {
    Start(ImapStep::kTls);
    const Status shook = co_await connection_.Handshake(*options.context, options.server_name, options.verify, until);
    if (!shook.ok()) co_return End(FromIo(shook));
    if (!observers_.empty()) {
      observers_.Emit(&ImapObserver::OnTlsEstablished, ImapTlsEstablished{ImapStep::kTls, connection_.ssl()});
    }
  }
  Start(ImapStep::kGreeting);
  if (ImapStatus greeted = co_await Greeting(CommandUntil()); !greeted.ok()) co_return greeted;
  if (options.tls == ImapTls::kStartTls) {
    if (ImapStatus upgraded = co_await StartTls(options); !upgraded.ok()) co_return upgraded;
  }
  // Empty when the greeting listed nothing, and after STARTTLS too, since the upgrade discards the
  // earlier list.
  if (capabilities_.empty()) co_return co_await CapabilityNow();
  co_return ImapStatus::Ok();
}

// The greeting is untagged and answers no command, so it bypasses Await, and its capabilities go
// straight into capabilities_. PREAUTH means that the server already regards the client as logged
// in, and LoginNow then sends nothing.
asio::awaitable<ImapStatus> ImapSession::Greeting(Clock::time_point until) {
  Response greeting;
  if (ImapStatus read = co_await Read(until, greeting); !read.ok()) co_return read;
  if (greeting.kind == ResponseKind::kUntagged) {
    if (greeting.condition == Condition::kBye) {
      co_return End(ImapStatus::Error(ImapFailure::kBye, "imap: the server refused the session: " + Said(greeting)));
    }
    if (greeting.condition == Condition::kOk || greeting.condition == Condition::kPreauth) {
      authenticated_ = greeting.condition == Condition::kPreauth;
      if (greeting.code.name == "CAPABILITY") Merge(capabilities_, greeting.code.capabilities);
      co_return ImapStatus::Ok();
    }
  }
  co_return End(ImapStatus::Error(ImapFailure::kProtocol, "imap: unexpected greeting: " + Said(greeting)));
}

asio::awaitable<ImapStatus> ImapSession::StartTls(const ImapConnectOptions& options) {
  Start(ImapStep::kStartTls);
  // STARTTLS is allowed only before authentication. Going on without it would leave a session
  // meant for TLS in plain text, so it ends here.
  if (authenticated_) {
    co_return End(ImapStatus::Error(ImapFailure::kStartTlsUnsupported,
                                    "imap: the server greeted with PREAUTH, which leaves no room for STARTTLS"));
  }
  if (capabilities_.empty()) {
    if (ImapStatus asked = co_await CapabilityNow(); !asked.ok()) co_return asked;
  }
  if (!capabilities_.Has("STARTTLS")) {
    co_return End(ImapStatus::Error(ImapFailure::kStartTlsUnsupported, "imap: the server does not offer STARTTLS"));
  }
  Response tagged;
  if (ImapStatus s = co_await Exchange(imap::StartTlsCommand(tags_.Next()), Expect::kNothing, tagged); !s.ok()) {
    co_return s;
  }
  // Unlike most refusals this one ends the session, so the connection cannot be used further
  // without the TLS that was asked for.
  if (tagged.condition != Condition::kOk) co_return End(Refused("STARTTLS", tagged));
  // Whatever came after the OK is plain text that an attacker on the path
  // could have put there: none of it may be read as coming through TLS,
  // and nothing the server said before TLS is believed.
  begin_ = end_ = 0;
  reader_.Reset();
  connection_.DropBufferedInput();
  capabilities_ = imap::Capabilities();
  const Status shook =
      co_await connection_.Handshake(*options.context, options.server_name, options.verify, CommandUntil());
  if (!shook.ok()) co_return End(FromIo(shook));
  if (!observers_.empty()) {
    observers_.Emit(&ImapObserver::OnTlsEstablished, ImapTlsEstablished{ImapStep::kStartTls, connection_.ssl()});
  }
  co_return ImapStatus::Ok();
}

// --- Capability and login ----------------------------------------------------

asio::awaitable<ImapStatus> ImapSession::Capability() { return Guarded(CapabilityNow()); }

asio::awaitable<ImapStatus> ImapSession::CapabilityNow() {
  Start(ImapStep::kCapability);
  Response tagged;
  if (ImapStatus s = co_await Exchange(imap::CapabilityCommand(tags_.Next()), Expect::kNothing, tagged); !s.ok()) {
    co_return s;
  }
  // Refused without End: the connection stays open, though a Connect or Login that was waiting for
  // the list fails with this status.
  if (tagged.condition != Condition::kOk) co_return Refused("CAPABILITY", tagged);
  if (!AdoptAnnounced()) {
    co_return ImapStatus::Error(ImapFailure::kProtocol, "imap: CAPABILITY answered without capabilities");
  }
  co_return ImapStatus::Ok();
}

asio::awaitable<ImapStatus> ImapSession::Login(const std::string& username, const std::string& password) {
  return Guarded(LoginNow(username, password));
}

asio::awaitable<ImapStatus> ImapSession::LoginNow(const std::string& username, const std::string& password) {
  if (ImapStatus usable = Usable(); !usable.ok()) co_return usable;
  // True after a PREAUTH greeting or an earlier login. The credentials are not sent, and no login
  // step is reported.
  if (authenticated_) co_return ImapStatus::Ok();
  Start(ImapStep::kLogin);
  // The password is readable by anyone on the path outside TLS: it goes in
  // clear text only to a peer on this machine, as the SMTP probe's does.
  if (!connection_.SafeForSecrets()) {
    co_return ImapStatus::Error(ImapFailure::kCleartextRefused, "unencrypted connection");
  }
  // Only a placeholder: the branches below either assign a real command or return.
  Result<imap::Command> command = Status::Error("unset");
  if (capabilities_.Has("AUTH=PLAIN")) {
    // AUTHENTICATE PLAIN is preferred, even where LOGINDISABLED is also announced. SASL-IR lets
    // the credentials go in the first line instead of after a "+", and LITERAL+ below likewise
    // saves the wait before a literal.
    command = imap::AuthenticatePlainCommand(tags_.Next(), username, password, capabilities_.Has("SASL-IR"));
  } else if (capabilities_.Has("LOGINDISABLED")) {
    co_return ImapStatus::Error(ImapFailure::kLoginDisabled,
                                "imap: the server disables LOGIN here (LOGINDISABLED) and offers no AUTH=PLAIN");
  } else {
    command = imap::LoginCommand(tags_.Next(), username, password, capabilities_.Has("LITERAL+"));
  }
  Response tagged;
  if (ImapStatus s = co_await Exchange(command, Expect::kNothing, tagged); !s.ok()) co_return s;
  // NO means that the credentials were turned down and gets its own failure kind, so callers can
  // tell it from a BAD, which concerns the command itself.
  if (tagged.condition == Condition::kNo) co_return Refused("login", tagged, ImapFailure::kAuthFailed);
  if (tagged.condition != Condition::kOk) co_return Refused("login", tagged);
  authenticated_ = true;
  // Logging in may change what the server offers; most servers say so in
  // the login's answer, the others are asked.
  if (!AdoptAnnounced()) co_return co_await CapabilityNow();
  co_return ImapStatus::Ok();
}

// --- The mailbox ---------------------------------------------------------------

asio::awaitable<ImapResult<ImapMailbox>> ImapSession::Select(std::string_view mailbox) {
  return Guarded(SelectNow(mailbox));
}

asio::awaitable<ImapResult<ImapMailbox>> ImapSession::SelectNow(std::string_view mailbox) {
  Start(ImapStep::kSelect);
  // Cleared before sending, because Take fills these fields while the answer is being read and
  // values of a previous mailbox must not survive.
  selecting_ = ImapMailbox();
  uid_validity_seen_ = false;
  // The new mailbox's count comes with its answer.
  exists_ = 0;
  Response tagged;
  if (ImapStatus s = co_await Exchange(imap::SelectCommand(tags_.Next(), mailbox), Expect::kNothing, tagged);
      !s.ok()) {
    co_return s;
  }
  if (tagged.condition != Condition::kOk) co_return Refused("SELECT " + util::EscapeForLog(mailbox), tagged);
  if (!uid_validity_seen_) {
    co_return ImapStatus::Error(ImapFailure::kProtocol, "imap: SELECT answered without UIDVALIDITY");
  }
  selecting_.exists = exists_;
  // Counting up from 0 made the first EXISTS look like new mail: in a mailbox of 12 messages it
  // raised the flag. Those were there before, so the flag is lowered.
  new_mail_ = false;
  co_return selecting_;
}

asio::awaitable<ImapResult<std::vector<ImapHeaderField>>> ImapSession::FetchHeaderField(std::uint32_t from_uid,
                                                                                       std::string_view field) {
  return Guarded(FetchNow(from_uid, field));
}

asio::awaitable<ImapResult<std::vector<ImapHeaderField>>> ImapSession::FetchNow(std::uint32_t from_uid,
                                                                               std::string_view field) {
  Start(ImapStep::kFetch);
  // Take compares incoming FETCH responses with these four members, so they must be set before the
  // command goes out.
  fetched_.clear();
  fetch_overflow_ = false;
  fetch_from_ = from_uid;
  fetch_field_.assign(field);
  Response tagged;
  if (ImapStatus s = co_await Exchange(imap::UidFetchHeaderFieldCommand(tags_.Next(), from_uid, field),
                                       Expect::kFetch, tagged);
      !s.ok()) {
    co_return s;
  }
  if (tagged.condition != Condition::kOk) co_return Refused("UID FETCH", tagged);
  if (fetch_overflow_) {
    co_return ImapStatus::Error(ImapFailure::kProtocol, "imap: more than " + std::to_string(options_.max_fetched) +
                                                            " messages in one FETCH answer");
  }
  co_return std::move(fetched_);
}

asio::awaitable<ImapResult<bool>> ImapSession::Idle(Clock::time_point wait_until) {
  return Guarded(IdleNow(wait_until));
}

asio::awaitable<ImapResult<bool>> ImapSession::IdleNow(Clock::time_point wait_until) {
  if (ImapStatus usable = Usable(); !usable.ok()) co_return usable;
  if (!capabilities_.Has("IDLE")) {
    co_return ImapStatus::Error(ImapFailure::kInvalidArgument, "imap: the server does not offer IDLE");
  }
  // Mail noticed during an earlier command is reported at once, as the server need not announce it
  // again during IDLE.
  if (TakeNewMail()) co_return true;
  end_idle_ = false;
  Start(ImapStep::kIdle);
  // IDLE does not fit Exchange: after the "+" the command stays open for as long as we wait, and
  // its completion comes only after DONE.
  const imap::Command idle = imap::IdleCommand(tags_.Next());
  if (!observers_.empty()) observers_.Emit(&ImapObserver::OnLineSent, ImapLineSent{idle.Transcript()});
  const Clock::time_point until = CommandUntil();
  if (ImapStatus sent = co_await Send(idle.pieces.front(), until); !sent.ok()) co_return sent;
  Response tagged;
  bool idling = false;
  if (ImapStatus s = co_await Await(idle.tag, Expect::kNothing, until, true, tagged, &idling); !s.ok()) co_return s;
  // A completion came instead of the "+", so IDLE never began and no DONE may be sent.
  if (!idling) {
    if (tagged.condition != Condition::kOk) co_return Refused("IDLE", tagged);
    co_return TakeNewMail();
  }

  bool ended_by_server = false;
  if (ImapStatus waited = co_await IdleWait(idle.tag, std::min(wait_until, deadline_), &ended_by_server);
      !waited.ok()) {
    co_return waited;
  }
  if (ended_by_server) co_return TakeNewMail();
  if (!observers_.empty()) observers_.Emit(&ImapObserver::OnLineSent, ImapLineSent{"DONE"});
  // A new limit, because the wait may have outlasted the one computed for the IDLE line.
  const Clock::time_point done_until = CommandUntil();
  if (ImapStatus sent = co_await Send(imap::kIdleDone, done_until); !sent.ok()) co_return sent;
  if (ImapStatus s = co_await Await(idle.tag, Expect::kNothing, done_until, false, tagged, nullptr); !s.ok()) {
    co_return s;
  }
  if (tagged.condition != Condition::kOk) co_return Refused("IDLE", tagged);
  // Responses that arrived between DONE and the completion went through Take too, so an EXISTS in
  // that gap is not lost.
  co_return TakeNewMail();
}

// While idling: takes what the server says until an EXISTS raises the
// count or `quiet_until` passes. The server may end IDLE itself with its
// completion (*ended_by_server then true).
asio::awaitable<ImapStatus> ImapSession::IdleWait(std::string_view tag, Clock::time_point quiet_until,
                                                  bool* ended_by_server) {
  Response response;
  // Take raises new_mail_ and EndIdle sets end_idle_. Testing both before each read means that a
  // request to stop is seen even when no read was pending at the time.
  while (!new_mail_ && !end_idle_) {
    bool quiet = false;
    if (ImapStatus read = co_await Read(quiet_until, response, &quiet); !read.ok()) co_return read;
    if (quiet) break;
    if (response.kind == ResponseKind::kContinuation) continue;  // a server may say "+ idling" again
    if (response.kind == ResponseKind::kTagged) {
      // The server ended IDLE on its own: no DONE is due.
      if (response.tag != tag) {
        co_return End(UnknownTag(response));
      }
      if (response.condition != Condition::kOk) co_return Refused("IDLE", response);
      *ended_by_server = true;
      co_return ImapStatus::Ok();
    }
    if (response.condition == Condition::kBye) {
      bye_seen_ = true;
      co_return End(Bye(response));
    }
    Take(response, Expect::kNothing);
  }
  co_return ImapStatus::Ok();
}

void ImapSession::EndIdle() {
  // The flag goes first, so the loop in IdleWait finds it when the pending read returns. IdleNow
  // then still sends DONE and collects the completion, which leaves the session usable.
  end_idle_ = true;
  connection_.EndQuietRead();
}

asio::awaitable<ImapResult<bool>> ImapSession::Noop() { return Guarded(NoopNow()); }

// Does nothing itself but gives the server an occasion to send a pending EXISTS, so it can serve
// for polling where IDLE is not offered.
asio::awaitable<ImapResult<bool>> ImapSession::NoopNow() {
  Start(ImapStep::kNoop);
  Response tagged;
  if (ImapStatus s = co_await Exchange(imap::NoopCommand(tags_.Next()), Expect::kNothing, tagged); !s.ok()) {
    co_return s;
  }
  if (tagged.condition != Condition::kOk) co_return Refused("NOOP", tagged);
  co_return TakeNewMail();
}

asio::awaitable<ImapStatus> ImapSession::DeleteUids(std::span<const std::uint32_t> uids, bool expunge_all_allowed) {
  return Guarded(DeleteNow(uids, expunge_all_allowed));
}

asio::awaitable<ImapStatus> ImapSession::DeleteNow(std::span<const std::uint32_t> uids, bool expunge_all_allowed) {
  if (ImapStatus usable = Usable(); !usable.ok()) co_return usable;
  if (uids.empty()) co_return ImapStatus::Ok();
  const bool uidplus = capabilities_.Has("UIDPLUS");
  // Decided before UID STORE, so no message is left marked as deleted when the expunge may not
  // follow.
  if (!uidplus && !expunge_all_allowed) {
    co_return ImapStatus::Error(ImapFailure::kCleanupUnsupported,
                                "imap: the server offers no UIDPLUS, and a plain EXPUNGE would remove every "
                                "message marked deleted in the mailbox");
  }
  Start(ImapStep::kDelete);
  Response tagged;
  if (ImapStatus s = co_await Exchange(imap::UidStoreDeletedCommand(tags_.Next(), uids), Expect::kNothing, tagged);
      !s.ok()) {
    co_return s;
  }
  if (tagged.condition != Condition::kOk) co_return Refused("UID STORE", tagged);
  // UID EXPUNGE removes only the listed messages. The plain form, reached only with the caller's
  // permission, also removes those that others have marked. If either is refused, the messages
  // stay in the mailbox with their mark.
  const Result<imap::Command> expunge =
      uidplus ? imap::UidExpungeCommand(tags_.Next(), uids) : Result<imap::Command>(imap::ExpungeCommand(tags_.Next()));
  if (ImapStatus s = co_await Exchange(expunge, Expect::kNothing, tagged); !s.ok()) co_return s;
  if (tagged.condition != Condition::kOk) co_return Refused(uidplus ? "UID EXPUNGE" : "EXPUNGE", tagged);
  co_return ImapStatus::Ok();
}

asio::awaitable<ImapStatus> ImapSession::Logout() { return Guarded(LogoutNow()); }

asio::awaitable<ImapStatus> ImapSession::LogoutNow() {
  // Also covers a session that never connected: closing it records an end, so it cannot be
  // connected afterwards.
  if (ImapStatus usable = Usable(); !usable.ok()) {
    Close();
    co_return usable;
  }
  Start(ImapStep::kLogout);
  Response tagged;
  const ImapStatus s = co_await Exchange(imap::LogoutCommand(tags_.Next()), Expect::kBye, tagged);
  // A server may close right after its BYE, before the completion.
  const bool said_bye = bye_seen_;
  Close();
  // A connection closed after the BYE counts as a proper goodbye. Without the BYE, or with another
  // failure such as a timeout, the error is returned.
  if (!s.ok()) co_return s.failure() == ImapFailure::kClosed && said_bye ? ImapStatus::Ok() : s;
  if (tagged.condition != Condition::kOk) co_return Refused("LOGOUT", tagged);
  co_return ImapStatus::Ok();
}

// May be called repeatedly and after a failure: the first recorded cause stays, and later commands
// return it.
void ImapSession::Close() {
  if (!ended_) ended_ = ImapStatus::Error(ImapFailure::kClosed, "imap: the session has been closed");
  connection_.Close();
}

}  // namespace mailgauge::probe
