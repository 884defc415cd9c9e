// Reading the module file into `Config`: the text alone, no other file.
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/file_keys.h"
#include "config/imap_settings_reader.h"
#include "config/tls_settings_reader.h"
#include "config/yaml_reader.h"
#include "util/frozen_texts.h"
#include "util/quote.h"

namespace mailgauge::config {
namespace {

using detail::FatalReadError;
using detail::YamlReader;

// The client certificate and key settings must name each item at most once,
// and a certificate and a key only together.
Status CheckTLSSettings(const TLSSettings& tls) {
  auto given = [](std::initializer_list<const std::string*> fields) {
    int count = 0;
    for (const std::string* field : fields) count += field->empty() ? 0 : 1;
    return count;
  };
  const int cas = given({&tls.ca, &tls.ca_file, &tls.ca_ref});
  const int certs = given({&tls.cert, &tls.cert_file, &tls.cert_ref});
  const int keys = given({&tls.key, &tls.key_file, &tls.key_ref});
  if (cas > 1) return Status::Error(std::string(texts::kTlsOneCa));
  if (certs > 1) return Status::Error(std::string(texts::kTlsOneCert));
  if (keys > 1) return Status::Error(std::string(texts::kTlsOneKey));
  if (certs > 0 && keys == 0) {
    return Status::Error(std::string(texts::kTlsCertNeedsKey));
  }
  if (keys > 0 && certs == 0) {
    return Status::Error(std::string(texts::kTlsKeyNeedsCert));
  }
  return Status::Ok();
}

}  // namespace

void detail::ReadTLSSettings(YamlReader& reader, const YAML::Node& node, TLSSettings& tls) {
  static const std::pair<std::string_view, std::string TLSSettings::*> kTextFields[] = {
      {"ca", &TLSSettings::ca},
      {"cert", &TLSSettings::cert},
      {"key", &TLSSettings::key},
      {"ca_file", &TLSSettings::ca_file},
      {"cert_file", &TLSSettings::cert_file},
      {"key_file", &TLSSettings::key_file},
      {"ca_ref", &TLSSettings::ca_ref},
      {"cert_ref", &TLSSettings::cert_ref},
      {"key_ref", &TLSSettings::key_ref},
      {"server_name", &TLSSettings::server_name},
  };
  const std::size_t mismatches_before = reader.mismatch_count();
  reader.ReadRecord(node, tls, keys::kTLSConfig, [&](const std::string& key, const YAML::Node& value) {
    for (const auto& [name, field] : kTextFields) {
      if (key == name) {
        reader.ReadText(value, tls.*field);
        return;
      }
    }
    if (key == "insecure_skip_verify") reader.ReadBool(value, tls.insecure_skip_verify);
    if (key == "allow_hostname_override") reader.ReadBool(value, tls.allow_hostname_override);
    if (key == "min_version") reader.ReadTLSVersion(value, tls.min_version);
    if (key == "max_version") reader.ReadTLSVersion(value, tls.max_version);
  });
  // A section that did not read cleanly already fails the file; its
  // combination is only judged once every value in it was understood.
  if (reader.mismatch_count() != mismatches_before) return;
  if (Status status = CheckTLSSettings(tls); !status.ok()) throw FatalReadError{status.message()};
  // The files it names are read when the configuration is resolved; their
  // failures are reported here.
  tls.place = reader.PlaceOf(node);
  tls.client_context.reset();
}

namespace {

using detail::ReadTLSSettings;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void ReadMechanism(YamlReader& reader, const YAML::Node& node, std::optional<AuthMechanism>& out) {
  std::string word;
  reader.ReadText(node, word);
  word = Upper(word);
  if (word.empty()) {
    out.reset();
  } else if (word == "PLAIN") {
    out = AuthMechanism::kPlain;
  } else if (word == "LOGIN") {
    out = AuthMechanism::kLogin;
  } else {
    reader.Invalid(node, "unknown mechanism " + util::Quote(word) + ": PLAIN or LOGIN");
  }
}

void ReadQuitAfter(YamlReader& reader, const YAML::Node& node, QuitAfter& out) {
  static const std::pair<std::string_view, QuitAfter> kWords[] = {
      {"", QuitAfter::kNever},       {"connect", QuitAfter::kConnect}, {"ehlo", QuitAfter::kEhlo},
      {"starttls", QuitAfter::kStartTls}, {"auth", QuitAfter::kAuth},   {"mail", QuitAfter::kMail},
      {"rcpt", QuitAfter::kRcpt},
  };
  std::string word;
  reader.ReadText(node, word);
  for (const auto& [name, value] : kWords) {
    if (word == name) {
      out = value;
      return;
    }
  }
  reader.Invalid(node, "unknown step " + util::Quote(word) + ": connect, ehlo, starttls, auth, mail or rcpt");
}

// `password_file` hands the password over in a file (a service manager's
// credential store, for one), read when the configuration is resolved.
// Giving it beside `password` fails the read rather than guessing which of
// the two was meant.
void ReadAuth(YamlReader& reader, const YAML::Node& node, SMTPAuth& auth) {
  // Where a read failure is reported. (Assigning a YAML::Node would change
  // the document; emplace only copies the handle.)
  std::optional<YAML::Node> file_node;
  reader.ReadRecord(node, auth, keys::kAuth, [&](const std::string& key, const YAML::Node& value) {
    if (key == "username") reader.ReadText(value, auth.username);
    if (key == "password") reader.ReadText(value, auth.password);
    if (key == "mechanism") ReadMechanism(reader, value, auth.mechanism);
    if (key == "password_file") {
      reader.ReadText(value, auth.password_file);
      file_node.emplace(value);
    }
  });
  if (auth.password_file.empty()) return;
  if (!auth.password.empty()) {
    reader.Invalid(node, "give either password or password_file, not both");
    return;
  }
  auth.password_file_place = reader.PlaceOf(file_node ? *file_node : node);
}

// The words of `tls` and `preferred_ip_protocol`. Any other word keeps its
// old meaning (plain text; both families) but is most likely a slip, such
// as "TLS" or "ipv4": it gets a warning rather than an error.
void ReadTlsMode(YamlReader& reader, const YAML::Node& node, SMTPProbe& smtp) {
  reader.ReadText(node, smtp.tls_word);
  bool known = false;
  smtp.tls = TlsModeOf(smtp.tls_word, &known);
  if (!known) {
    reader.Warn(node, "unknown mode " + util::Quote(smtp.tls_word) +
                          " means plain text: the modes are tls, starttls and plain");
  }
}

}  // namespace

void detail::ReadIpProtocol(YamlReader& reader, const YAML::Node& node, IpProtocol& protocol, std::string& word) {
  reader.ReadText(node, word);
  bool known = false;
  protocol = IpProtocolOf(word, &known);
  if (!known) {
    reader.Warn(node, "unknown protocol " + util::Quote(word) + " prefers neither family: the protocols are ip4 and ip6");
  }
}

void detail::ReadAllowedTargets(YamlReader& reader, const YAML::Node& node,
                                std::shared_ptr<const std::vector<TargetPattern>>& out) {
  // Leaving the key without a value would otherwise read as "no list", which
  // lets the module probe any target: a slip of the pen must not lift the
  // restriction. "[]" is the list that allows nothing.
  if (node.IsNull()) {
    reader.InvalidKey("no value: give a list of targets ([] allows none) or leave the key out");
    return;
  }
  auto patterns = std::make_shared<std::vector<TargetPattern>>();
  reader.ReadScalarList(node, "an allowed target", [&](const std::string& text) {
    Result<TargetPattern> pattern = ParseTargetPattern(text);
    if (!pattern.ok()) return pattern.status().message();
    patterns->push_back(std::move(*pattern));
    return std::string();
  });
  out = std::move(patterns);
}

namespace {

void ReadSMTP(YamlReader& reader, const YAML::Node& node, SMTPProbe& smtp) {
  reader.ReadRecord(node, smtp, keys::kSMTP, [&](const std::string& key, const YAML::Node& value) {
    if (key == "preferred_ip_protocol") detail::ReadIpProtocol(reader, value, smtp.ip_protocol, smtp.ip_protocol_word);
    if (key == "ip_protocol_fallback") {
      bool fallback = false;
      reader.ReadBool(value, fallback);
      smtp.ip_protocol_fallback = value.IsNull() ? std::nullopt : std::optional<bool>(fallback);
    }
    if (key == "tls") ReadTlsMode(reader, value, smtp);
    if (key == "tls_config") ReadTLSSettings(reader, value, smtp.tls_config);
    if (key == "auth") ReadAuth(reader, value, smtp.auth);
    if (key == "ehlo") reader.ReadText(value, smtp.ehlo);
    if (key == "mail_from") reader.ReadText(value, smtp.mail_from);
    if (key == "mail_to") reader.ReadText(value, smtp.mail_to);
    if (key == "headers") reader.ReadTextMap(value, smtp.headers);
    if (key == "body") reader.ReadText(value, smtp.body);
    if (key == "valid_status_codes") reader.ReadIntList(value, smtp.valid_status_codes);
    if (key == "allowed_targets") detail::ReadAllowedTargets(reader, value, smtp.allowed_targets);
    if (key == "step_metrics") reader.ReadBool(value, smtp.step_metrics);
    if (key == "quit_after") ReadQuitAfter(reader, value, smtp.quit_after);
  });
}

void ReadModule(YamlReader& reader, const YAML::Node& node, Module& module) {
  reader.ReadRecord(node, module, keys::kModule, [&](const std::string& key, const YAML::Node& value) {
    if (key == "prober") reader.ReadText(value, module.prober);
    if (key == "timeout") reader.ReadDuration(value, module.timeout);
    if (key == "smtp") ReadSMTP(reader, value, module.smtp);
  });
  detail::ReadDomainSettings(reader, node, module);
  detail::ReadImapProbeSettings(reader, node, module);
}

void ReadModules(YamlReader& reader, const YAML::Node& node, std::map<std::string, Module>& modules) {
  if (node.IsNull()) {
    modules.clear();
    return;
  }
  // Each entry is read afresh, so a module named twice is wholly the later one.
  reader.VisitMapping(node, [&](const std::string& name, const YAML::Node& value) {
    Module module;
    ReadModule(reader, value, module);
    modules[name] = std::move(module);
  });
}

void ReadLog(YamlReader& reader, const YAML::Node& node, LogConfig& log) {
  reader.ReadRecord(node, log, keys::kLog, [&](const std::string& key, const YAML::Node& value) {
    if (key == "level") reader.ReadText(value, log.level);
    if (key == "log_path") reader.ReadText(value, log.log_path);
  });
}

}  // namespace

TlsMode TlsModeOf(std::string_view word, bool* known) {
  static constexpr std::pair<std::string_view, TlsMode> kWords[] = {
      {"", TlsMode::kPlain},  {"plain", TlsMode::kPlain},         {"none", TlsMode::kPlain},
      {"tls", TlsMode::kTls}, {"starttls", TlsMode::kStartTls},
  };
  for (const auto& [name, mode] : kWords) {
    if (word == name) {
      if (known) *known = true;
      return mode;
    }
  }
  if (known) *known = false;
  return TlsMode::kPlain;
}

IpProtocol IpProtocolOf(std::string_view word, bool* known) {
  static constexpr std::pair<std::string_view, IpProtocol> kWords[] = {
      {"", IpProtocol::kAny}, {"ip4", IpProtocol::kIp4}, {"ip6", IpProtocol::kIp6}};
  for (const auto& [name, protocol] : kWords) {
    if (word == name) {
      if (known) *known = true;
      return protocol;
    }
  }
  if (known) *known = false;
  return IpProtocol::kAny;
}

bool NeedsOwnClientContext(const TLSSettings& tls) {
  return !tls.ca_file.empty() || !tls.cert_file.empty() || !tls.key_file.empty() || tls.min_version != 0 ||
         tls.max_version != 0;
}

Status ParseConfig(const std::string& yaml_text, Config& into, std::vector<Warning>* warnings) {
  auto read = [&](YamlReader& reader, const YAML::Node& root) {
    reader.VisitMapping(root, keys::kTop, [&](const std::string& key, const YAML::Node& value) {
      if (key == "modules") ReadModules(reader, value, into.modules);
      if (key == "address") reader.ReadText(value, into.address);
      if (key == "port") reader.ReadInt(value, into.port);
      if (key == "metricsPath") reader.ReadText(value, into.metrics_path);
      if (key == "log") ReadLog(reader, value, into.log);
    });
  };
  return detail::ReadDocument(yaml_text, read, /*eof_without_document=*/false, warnings);
}

}  // namespace mailgauge::config
