/*
 * Turns the YAML text of the listener's web configuration into a WebConfig, or into an error.
 * LoadWebConfig makes the path absolute, reads the file and passes its text and folder to
 * ParseWebConfig, which hands each known top-level section to its own reader. The section readers
 * fill one shared WebConfig and record problems in the shared YamlReader instead of stopping, so a
 * half-filled record exists during the read but is returned only when nothing was recorded. An
 * unknown TLS version word is different: it throws and ends the read at once.
 */
#include "config/web_config.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "config/file_io.h"
#include "config/yaml_reader.h"
#include "util/clean_path.h"

namespace mailgauge::config {
namespace {

using detail::YamlReader;

struct ClientAuthName {
  std::string_view name;
  ClientAuth value;
};
// ReadTls compares these names exactly, case included. A new ClientAuth value needs an entry here,
// a larger array size and a place in the error text that lists the names.
constexpr std::array<ClientAuthName, 5> kClientAuthNames = {{
    {"NoClientCert", ClientAuth::kNone},
    {"RequestClientCert", ClientAuth::kRequest},
    {"RequireAnyClientCert", ClientAuth::kRequireAny},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerify},
}};

// Headers whose meaning the listener and the handlers own: a fixed value
// would break the framing, the content or the login.
constexpr std::array<std::string_view, 8> kReservedHeaders = {
    "content-length", "transfer-encoding", "connection", "date",
    "content-type",   "content-encoding",  "www-authenticate", "upgrade"};

// Folds ASCII letters by hand, so the result does not depend on the locale. Header names ignore
// case: "Content-Type" has to match the reserved "content-type".
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
         });
}

// An HTTP token (RFC 9110): the characters a header name may have.
bool IsToken(std::string_view text) {
  // The view ends before the literal's closing NUL, so a NUL character in a name is not found here
  // and is refused.
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

// Tab and every byte from 0x20 up except DEL pass, bytes above 0x7f and the empty value included.
// CR and LF are refused because they would end the header line early.
bool IsFieldValue(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// "$2a$", "$2b$" or "$2y$", a two-digit cost from 04 to 31, "$", then 53
// characters of bcrypt's Base64 (22 of salt, 31 of hash).
bool IsBcryptHash(std::string_view hash) {
  // The length test comes first: the fixed positions read below exist only in a text of 60
  // characters.
  if (hash.size() != 60 || hash.substr(0, 2) != "$2" || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  // "$2b$10$..." has '1' and '0' at positions 4 and 5, which gives cost 10. The digit test above
  // still lets 00 to 39 through, so the range is checked on the number.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  return std::all_of(hash.begin() + 7, hash.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
  });
}

// An empty name stays empty, so that a file not given can still be told from one that was; an
// absolute name is returned as written.
std::string Resolve(const std::string& base_dir, const std::string& file) {
  if (file.empty() || file.front() == '/') return file;
  return util::CleanPath(base_dir + "/" + file);
}

// The key path that Invalid prints already names the key.
void Unknown(YamlReader& reader, const YAML::Node& value) { reader.Invalid(value, "unknown key"); }

void ReadTls(YamlReader& reader, const YAML::Node& node, const std::string& base_dir, WebConfig& out) {
  // Set before any check. Every failure below is recorded in the reader, so ParseWebConfig then
  // returns an error and not this record.
  out.tls = true;
  WebTlsConfig& tls = out.tls_config;
  std::string client_auth;
  if (node.IsNull()) {
    reader.Invalid(node, "tls_server_config needs cert_file and key_file");
    return;
  }
  // Counted from the start of this section, so that a problem elsewhere in the file does not
  // switch off the checks that follow.
  const std::size_t before = reader.mismatch_count();
  reader.VisitMapping(node, [&](const std::string& key, const YAML::Node& value) {
    if (key == "cert_file") {
      reader.ReadText(value, tls.cert_file);
    } else if (key == "key_file") {
      reader.ReadText(value, tls.key_file);
    } else if (key == "client_auth_type") {
      reader.ReadText(value, client_auth);
    } else if (key == "client_ca_file") {
      reader.ReadText(value, tls.client_ca_file);
    } else if (key == "min_version") {
      reader.ReadTLSVersion(value, tls.min_version);
    } else if (key == "max_version") {
      reader.ReadTLSVersion(value, tls.max_version);
    } else if (key == "cipher_suites") {
      // A repeated key replaces the earlier list instead of adding to it, and a null value leaves
      // the list empty.
      tls.cipher_suites.clear();
      if (value.IsNull()) return;
      reader.ReadScalarList(value, "a cipher suite name", [&](const std::string& name) {
        if (!IsToken(name)) return std::string("not a name");
        tls.cipher_suites.push_back(name);
        return std::string();
      });
    } else {
      Unknown(reader, value);
    }
  });
  // The checks below need fields that were read properly. A cert_file written as a list, for
  // example, stays empty and would be reported a second time as missing.
  if (reader.mismatch_count() != before) return;

  if (tls.cert_file.empty() || tls.key_file.empty()) {
    reader.Invalid(node, "tls_server_config needs cert_file and key_file");
    return;
  }
  tls.cert_file = Resolve(base_dir, tls.cert_file);
  tls.key_file = Resolve(base_dir, tls.key_file);
  tls.client_ca_file = Resolve(base_dir, tls.client_ca_file);

  if (client_auth.empty()) {
    // A CA for client certificates given alone means they are to be checked.
    tls.client_auth = tls.client_ca_file.empty() ? ClientAuth::kNone : ClientAuth::kRequireAndVerify;
  } else {
    // An empty client_auth_type never gets here; it counts as not given and takes the default
    // above.
    auto found = std::find_if(kClientAuthNames.begin(), kClientAuthNames.end(),
                              [&](const ClientAuthName& entry) { return entry.name == client_auth; });
    if (found == kClientAuthNames.end()) {
      reader.Invalid(node, "unknown client_auth_type \"" + client_auth +
                               "\" (NoClientCert, RequestClientCert, RequireAnyClientCert, "
                               "VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
      return;
    }
    tls.client_auth = found->value;
  }
  // The CA file and a verifying mode need each other: RequireAnyClientCert with a client_ca_file
  // is refused, and so is VerifyClientCertIfGiven without one. The default chosen above always
  // satisfies both rules.
  const bool verifies = tls.client_auth == ClientAuth::kVerifyIfGiven || tls.client_auth == ClientAuth::kRequireAndVerify;
  if (verifies && tls.client_ca_file.empty()) {
    reader.Invalid(node, "client_auth_type " + client_auth + " needs client_ca_file");
  } else if (!verifies && !tls.client_ca_file.empty()) {
    reader.Invalid(node, "client_ca_file is given but client_auth_type " + client_auth +
                             " does not verify client certificates");
  }
  // Zero sets no upper limit and is left out of the comparison. With min_version at its default
  // 0x0303, a max_version of TLS11 (0x0302) is refused.
  if (tls.max_version != 0 && tls.max_version < tls.min_version) {
    reader.Invalid(node, "max_version is lower than min_version");
  }
}

void ReadHttp(YamlReader& reader, const YAML::Node& node, WebConfig& out) {
  if (node.IsNull()) return;
  reader.VisitMapping(node, [&](const std::string& key, const YAML::Node& value) {
    if (key == "http2") {
      bool ignored = false;  // this listener speaks HTTP/1.1 only
      reader.ReadBool(value, ignored);
    } else if (key == "headers") {
      out.headers.clear();
      if (value.IsNull()) return;
      // Any key is visited here, since header names are the user's own. The tests form one chain,
      // so a header gets at most one message from it.
      reader.VisitMapping(value, [&](const std::string& name, const YAML::Node& header) {
        std::string text;
        reader.ReadText(header, text);
        if (!IsToken(name)) {
          reader.Invalid(header, "not a header name");
        } else if (std::any_of(kReservedHeaders.begin(), kReservedHeaders.end(),
                               [&](std::string_view reserved) { return IEquals(name, reserved); })) {
          reader.Invalid(header, "this header is set by the server itself");
        } else if (!IsFieldValue(text)) {
          reader.Invalid(header, "a header value must not contain control characters");
        } else {
          // A name given twice yields two entries, as the list does not look for an earlier one.
          out.headers.emplace_back(name, text);
        }
      });
    } else {
      Unknown(reader, value);
    }
  });
}

void ReadUsers(YamlReader& reader, const YAML::Node& node, WebConfig& out) {
  out.users.clear();
  if (node.IsNull()) return;
  reader.VisitMapping(node, [&](const std::string& user, const YAML::Node& value) {
    std::string hash;
    reader.ReadText(value, hash);
    // Basic authentication sends "user:password" as one text, so a colon in the name could not be
    // told from the separator.
    if (user.empty() || user.find(':') != std::string::npos) {
      reader.Invalid(value, "a user name must be non-empty and without \":\"");
    } else if (!IsBcryptHash(hash)) {
      reader.Invalid(value, "not a bcrypt hash ($2a$, $2b$ or $2y$)");
    } else {
      // Only a hash that passed the format check is stored; a later entry for the same user
      // replaces the earlier one.
      out.users[user] = hash;
    }
  });
}

}  // namespace

// A document that is empty or null never runs the callback, so the result is a default WebConfig:
// no TLS, no headers and no users.
Result<WebConfig> ParseWebConfig(const std::string& yaml_text, const std::string& base_dir) {
  WebConfig config;
  Status status = detail::ReadDocument(yaml_text, [&](YamlReader& reader, const YAML::Node& root) {
    reader.VisitMapping(root, [&](const std::string& key, const YAML::Node& value) {
      if (key == "tls_server_config") {
        ReadTls(reader, value, base_dir, config);
      } else if (key == "http_server_config") {
        ReadHttp(reader, value, config);
      } else if (key == "basic_auth_users") {
        ReadUsers(reader, value, config);
      } else {
        Unknown(reader, value);
      }
    });
  });
  if (!status.ok()) return status;
  return config;
}

Result<WebConfig> LoadWebConfig(const std::string& path) {
  Result<std::string> absolute = detail::AbsoluteCleanPath(path);
  if (!absolute.ok()) return Status::Error("web configuration file " + path + ": " + absolute.status().message());
  Result<std::string> text = detail::ReadWholeFile(*absolute);
  if (!text.ok()) return Status::Error("web configuration file " + path + ": " + text.status().message());
  // Keeps the closing slash: "/etc/app/web.yml" gives "/etc/app/". Without any slash, npos + 1
  // wraps to 0 and the text is empty, which the next line turns into "/".
  const std::string base_dir = absolute->substr(0, absolute->rfind('/') + 1);
  Result<WebConfig> config = ParseWebConfig(*text, base_dir.empty() ? "/" : base_dir);
  if (!config.ok()) return Status::Error("web configuration file " + path + ": " + config.status().message());
  return config;
}

}  // namespace mailgauge::config
