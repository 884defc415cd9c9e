// The readers of `imap:` sections: a round-trip route's mailbox and a
// `prober: imap` module's. Both share the mailbox keys (tls, username,
// password or password_file, tls_config, mailbox) and their checks, and
// both take the password file and the TLS context up in the resolving step.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/yaml_reader.h"

namespace mailgauge::config::detail {

// A problem with a mailbox setting: the node it is about, the key ("" for
// the section itself) and what is wrong.
using ImapProblem = std::function<void(const YAML::Node& node, std::string_view key, std::string_view what)>;

// Reads the mailbox keys of the `imap:` section `node` into `imap`, handing
// every other key of `known` to `other`; then checks what was read (a known
// TLS mode, a user name, not both password and password_file, a printable
// mailbox name), reporting each problem to `problem`.
void ReadMailboxKeys(YamlReader& reader, const YAML::Node& node, keys::List known, ImapSettings& imap,
                     const YamlReader::FieldVisitor& other, const ImapProblem& problem);

// Whether a mailbox name is printable ASCII, as it goes into commands as a
// quoted string.
bool MailboxNamePrintable(std::string_view name);

// Reads the `imap:` section of the module mapping `module_node` into
// `module.imap` when the module says `prober: imap` (after its other keys
// were read): the section is then required, and `smtp:` is refused (none
// of it would apply). Any other module refuses an `imap:` section.
// Problems are recorded in `reader`, each with its line.
void ReadImapProbeSettings(YamlReader& reader, const YAML::Node& module_node, Module& module);

// The shared values of `preferred_ip_protocol` and `allowed_targets`.
void ReadIpProtocol(YamlReader& reader, const YAML::Node& node, IpProtocol& protocol, std::string& word);
void ReadAllowedTargets(YamlReader& reader, const YAML::Node& node,
                        std::shared_ptr<const std::vector<TargetPattern>>& out);

// The resolving step of a mailbox: reads its password file and makes the
// client context its tls_config needs of its own; each failure is appended
// to `failures` with where it stands.
void ResolveMailbox(ImapSettings& imap, const ClientContextMaker& make_context,
                    std::vector<std::pair<Place, std::string>>& failures);

}  // namespace mailgauge::config::detail
