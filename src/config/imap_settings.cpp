// Reading `imap:` sections: the mailbox keys a route and an IMAP module
// share, and a `prober: imap` module's own section.
#include <algorithm>
#include <optional>
#include <string>

#include "config/file_io.h"
#include "config/file_keys.h"
#include "config/imap_settings_reader.h"
#include "config/tls_settings_reader.h"
#include "util/quote.h"

namespace mailgauge::config::detail {
namespace {

constexpr std::string_view kImapProber = "imap";

// Keeps a copy of a value's node for an error found after the read.
struct Seen {
  std::optional<YAML::Node> node;
  // Assigning one YAML::Node to another rebinds the node the left one stands for, which could
  // alter the document; emplace builds a fresh handle instead.
  void Note(const YAML::Node& value) { node.emplace(value); }
  // Returns a reference, so the fallback must outlive its use. A key that was absent is thus
  // reported at its section.
  const YAML::Node& Or(const YAML::Node& fallback) const { return node ? *node : fallback; }
};

}  // namespace

// Works in two phases: the visitor stores values in whatever order the keys stand, then the checks
// run on the result. A check inside the visitor could not see a key that comes later, such as
// password_file after password.
void ReadMailboxKeys(YamlReader& reader, const YAML::Node& node, keys::List known, ImapSettings& imap,
                     const YamlReader::FieldVisitor& other, const ImapProblem& problem) {
  Seen tls, mailbox;
  std::string tls_word;
  reader.ReadRecord(node, imap, known, [&](const std::string& key, const YAML::Node& value) {
    if (key == "tls") {
      reader.ReadText(value, tls_word), tls.Note(value);
    } else if (key == "username") {
      reader.ReadText(value, imap.username);
    } else if (key == "password") {
      reader.ReadText(value, imap.password);
    } else if (key == "password_file") {
      reader.ReadText(value, imap.password_file);
      // ResolveMailbox opens the file later, without the YAML nodes, so the place is kept now for
      // its error.
      imap.password_file_place = reader.PlaceOf(value);
    } else if (key == "tls_config") {
      ReadTLSSettings(reader, value, imap.tls_config);
    } else if (key == "mailbox") {
      reader.ReadText(value, imap.mailbox), mailbox.Note(value);
    } else {
      other(key, value);
    }
  });
  // Unlike an SMTP module's mode, an unknown word is refused: the mailbox's
  // password must not go out in plain text because of a slip.
  bool known_mode = false;
  imap.tls = TlsModeOf(tls_word, &known_mode);
  if (!known_mode) problem(tls.Or(node), "tls", "unknown mode " + util::Quote(tls_word) + ": tls, starttls or none");
  if (imap.username.empty()) problem(node, "username", "required");
  // The empty key marks a problem of the whole section, as neither key is wrong by itself.
  if (!imap.password_file.empty() && !imap.password.empty()) {
    problem(node, "", "give either password or password_file, not both");
  }
  // Names go into commands as quoted strings: ASCII without line breaks.
  if (imap.mailbox.empty()) {
    problem(mailbox.Or(node), "mailbox", "must not be empty");
  } else if (!MailboxNamePrintable(imap.mailbox)) {
    problem(mailbox.Or(node), "mailbox", "only printable ASCII is allowed");
  }
}

bool MailboxNamePrintable(std::string_view name) {
  // A byte above 0x7f is refused whether char is signed or not: 0xc3 is either -61, below 0x20, or
  // 195, above 0x7e. An empty name passes, so callers test for that first.
  return std::none_of(name.begin(), name.end(), [](char c) { return c < 0x20 || c > 0x7e; });
}

void ReadImapProbeSettings(YamlReader& reader, const YAML::Node& module_node, Module& module) {
  // Cleared up front, so a return below leaves no section from an earlier read.
  module.imap.reset();
  if (!module_node.IsMap()) return;
  const bool imap_module = module.prober == kImapProber;
  bool given = false;
  ImapProbeSettings settings;
  // Compared with the count at the end, so problems recorded earlier, for other settings, do not
  // keep this section from being stored.
  const std::size_t before = reader.mismatch_count();
  reader.VisitMapping(module_node, [&](const std::string& key, const YAML::Node& value) {
    if (key == "smtp" && imap_module) {
      reader.InvalidKey("an IMAP module takes its settings under imap:");
    }
    if (key != "imap") return;
    if (!imap_module) {
      reader.InvalidKey("only a module with prober: imap reads this");
      return;
    }
    // Set by the key itself, so an empty section goes through the checks of ReadMailboxKeys and is
    // not reported as missing.
    given = true;
    auto other = [&](const std::string& name, const YAML::Node& item) {
      if (name == "preferred_ip_protocol") {
        ReadIpProtocol(reader, item, settings.ip_protocol, settings.ip_protocol_word);
      } else if (name == "ip_protocol_fallback") {
        bool fallback = false;
        reader.ReadBool(item, fallback);
        // A null value means no choice was made, which stays distinct from an explicit false.
        settings.ip_protocol_fallback = item.IsNull() ? std::nullopt : std::optional<bool>(fallback);
      } else if (name == "allowed_targets") {
        ReadAllowedTargets(reader, item, settings.allowed_targets);
      } else if (name == "step_metrics") {
        reader.ReadBool(item, settings.step_metrics);
      } else if (name == "target") {
        reader.InvalidKey("the probe request names the target");
      } else if (name == "junk_mailbox" || name == "dedicated_mailbox") {
        reader.InvalidKey("only a round-trip route reads this");
      }
    };
    auto problem = [&](const YAML::Node& node, std::string_view where, std::string_view what) {
      reader.Invalid(node, where.empty() ? std::string(what) : std::string(where) + ": " + std::string(what));
    };
    ReadMailboxKeys(reader, value, keys::kImapModule, settings.mailbox, other, problem);
  });
  if (!imap_module) return;
  if (!given) reader.Invalid(module_node, "a module with prober: imap needs an imap: section");
  if (reader.mismatch_count() != before) return;
  module.imap = std::move(settings);
}

// Failures are collected rather than returned, so an unreadable password file does not hide a
// failed TLS context.
void ResolveMailbox(ImapSettings& imap, const ClientContextMaker& make_context,
                    std::vector<std::pair<Place, std::string>>& failures) {
  if (!imap.password_file.empty()) {
    if (Result<std::string> password = ReadPasswordFile(imap.password_file); password.ok()) {
      imap.password = std::move(*password);
    } else {
      failures.emplace_back(imap.password_file_place, password.status().message());
    }
  }
  TLSSettings& tls = imap.tls_config;
  // Dropped first, so a failed or unneeded context leaves none from an earlier call.
  tls.client_context.reset();
  if (!NeedsOwnClientContext(tls)) return;
  // An empty make_context is an error just for a mailbox that needs its own context; the others
  // have returned already.
  Result<std::shared_ptr<boost::asio::ssl::context>> context =
      make_context ? make_context(tls) : Status::Error("no TLS library to make the client context with");
  if (context.ok()) {
    tls.client_context = std::move(*context);
  } else {
    failures.emplace_back(tls.place, context.status().message());
  }
}

}  // namespace mailgauge::config::detail
