// Reading the module file into `Config`.
#include <cctype>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/file_io.h"
#include "config/tls_client.h"
#include "config/tls_settings_reader.h"
#include "config/yaml_reader.h"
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
  if (cas > 1) return Status::Error("at most one of ca, ca_file & ca_ref must be configured");
  if (certs > 1) return Status::Error("at most one of cert, cert_file & cert_ref must be configured");
  if (keys > 1) return Status::Error("at most one of key and key_file must be configured");
  if (certs > 0 && keys == 0) {
    return Status::Error("exactly one of key or key_file must be configured when a client certificate is configured");
  }
  if (keys > 0 && certs == 0) {
    return Status::Error("exactly one of cert or cert_file must be configured when a client key is configured");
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
  reader.ReadRecord(node, tls, [&](const std::string& key, const YAML::Node& value) {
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
  tls.client_context.reset();
  if (!NeedsOwnClientContext(tls)) return;
  Result<std::shared_ptr<boost::asio::ssl::context>> context = NewClientContext(tls);
  if (!context.ok()) {
    reader.Invalid(node, context.status().message());
    return;
  }
  tls.client_context = std::move(*context);
}

namespace {

using detail::ReadTLSSettings;

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void ReadMechanism(YamlReader& reader, const YAML::Node& node, AuthMechanism& out) {
  std::string word;
  reader.ReadText(node, word);
  word = Upper(word);
  if (word.empty() || word == "PLAIN") {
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
// credential store, for one): its content with one final line end (LF or
// CRLF) removed, read now, while the configuration is read. Only a regular
// file is read: a named pipe would hold the start until a writer came.
// Giving it beside `password` fails the read rather than guessing which of
// the two was meant.
void ReadAuth(YamlReader& reader, const YAML::Node& node, SMTPAuth& auth) {
  // Where a read failure is reported. (Assigning a YAML::Node would change
  // the document; emplace only copies the handle.)
  std::optional<YAML::Node> file_node;
  std::string password_file;
  reader.ReadRecord(node, auth, [&](const std::string& key, const YAML::Node& value) {
    if (key == "username") reader.ReadText(value, auth.username);
    if (key == "password") reader.ReadText(value, auth.password);
    if (key == "mechanism") ReadMechanism(reader, value, auth.mechanism);
    if (key == "password_file") {
      reader.ReadText(value, password_file);
      file_node.emplace(value);
    }
  });
  if (password_file.empty()) return;
  if (!auth.password.empty()) {
    reader.Invalid(node, "give either password or password_file, not both");
    return;
  }
  Result<std::string> secret = detail::ReadRegularFile(password_file);
  if (!secret.ok()) {
    reader.Invalid(file_node ? *file_node : node, "password_file: " + secret.status().message());
    return;
  }
  auth.password = std::move(*secret);
  if (auth.password.ends_with("\r\n")) {
    auth.password.resize(auth.password.size() - 2);
  } else if (auth.password.ends_with('\n')) {
    auth.password.pop_back();
  }
}

void ReadAllowedTargets(YamlReader& reader, const YAML::Node& node,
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

void ReadSMTP(YamlReader& reader, const YAML::Node& node, SMTPProbe& smtp) {
  reader.ReadRecord(node, smtp, [&](const std::string& key, const YAML::Node& value) {
    if (key == "preferred_ip_protocol") reader.ReadText(value, smtp.ip_protocol);
    if (key == "ip_protocol_fallback") {
      reader.ReadBool(value, smtp.ip_protocol_fallback);
      smtp.ip_protocol_fallback_given = !value.IsNull();
    }
    if (key == "tls") reader.ReadText(value, smtp.tls);
    if (key == "tls_config") ReadTLSSettings(reader, value, smtp.tls_config);
    if (key == "auth") ReadAuth(reader, value, smtp.auth);
    if (key == "ehlo") reader.ReadText(value, smtp.ehlo);
    if (key == "mail_from") reader.ReadText(value, smtp.mail_from);
    if (key == "mail_to") reader.ReadText(value, smtp.mail_to);
    if (key == "headers") reader.ReadTextMap(value, smtp.headers);
    if (key == "body") reader.ReadText(value, smtp.body);
    if (key == "valid_status_codes") reader.ReadIntList(value, smtp.valid_status_codes);
    if (key == "allowed_targets") ReadAllowedTargets(reader, value, smtp.allowed_targets);
    if (key == "step_metrics") reader.ReadBool(value, smtp.step_metrics);
    if (key == "quit_after") ReadQuitAfter(reader, value, smtp.quit_after);
  });
}

void ReadModule(YamlReader& reader, const YAML::Node& node, Module& module) {
  reader.ReadRecord(node, module, [&](const std::string& key, const YAML::Node& value) {
    if (key == "prober") reader.ReadText(value, module.prober);
    if (key == "timeout") reader.ReadDuration(value, module.timeout);
    if (key == "smtp") ReadSMTP(reader, value, module.smtp);
  });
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
  reader.ReadRecord(node, log, [&](const std::string& key, const YAML::Node& value) {
    if (key == "level") reader.ReadText(value, log.level);
    if (key == "log_path") reader.ReadText(value, log.log_path);
  });
}

}  // namespace

Status ParseConfig(const std::string& yaml_text, Config& into) {
  return detail::ReadDocument(yaml_text, [&](YamlReader& reader, const YAML::Node& root) {
    reader.VisitMapping(root, [&](const std::string& key, const YAML::Node& value) {
      if (key == "modules") ReadModules(reader, value, into.modules);
      if (key == "address") reader.ReadText(value, into.address);
      if (key == "port") reader.ReadInt(value, into.port);
      if (key == "metricsPath") reader.ReadText(value, into.metrics_path);
      if (key == "log") ReadLog(reader, value, into.log);
    });
  });
}

}  // namespace mailgauge::config
