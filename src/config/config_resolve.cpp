// The second step of reading a module file: what the settings name outside
// the text, the password files and the TLS client contexts.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "config/file_io.h"
#include "config/imap_settings_reader.h"
#include "config/yaml_reader.h"

namespace mailgauge::config {
namespace {

Result<std::shared_ptr<boost::asio::ssl::context>> MakeContext(const ClientContextMaker& make_context,
                                                               const TLSSettings& tls) {
  if (!make_context) return Status::Error("no TLS library to make the client context with");
  return make_context(tls);
}

struct Failure {
  Place place;
  std::string what;
};

}  // namespace

Status ResolveConfig(Config& config, const ClientContextMaker& make_context) {
  std::vector<Failure> failures;
  for (auto& [name, module] : config.modules) {
    if (module.imap) {
      std::vector<std::pair<Place, std::string>> found;
      detail::ResolveMailbox(module.imap->mailbox, make_context, found);
      for (auto& [place, what] : found) failures.push_back({std::move(place), std::move(what)});
    }
    SMTPAuth& auth = module.smtp.auth;
    if (!auth.password_file.empty()) {
      Result<std::string> password = detail::ReadPasswordFile(auth.password_file);
      if (password.ok()) {
        auth.password = std::move(*password);
      } else {
        failures.push_back({auth.password_file_place, password.status().message()});
      }
    }
    TLSSettings& tls = module.smtp.tls_config;
    tls.client_context.reset();
    if (NeedsOwnClientContext(tls)) {
      if (auto context = MakeContext(make_context, tls); context.ok()) {
        tls.client_context = std::move(*context);
      } else {
        failures.push_back({tls.place, context.status().message()});
        continue;  // the domain context below would fail the same way
      }
    }
    if (module.domain) {
      // The hosts' sessions take DANE records, and their certificates are
      // reported on whatever the module says about verifying them.
      TLSSettings domain_tls = tls;
      domain_tls.insecure_skip_verify = false;
      domain_tls.dane = true;
      if (auto context = MakeContext(make_context, domain_tls); context.ok()) {
        module.domain->tls_context = std::move(*context);
      } else {
        failures.push_back({tls.place, context.status().message()});
      }
    }
  }
  // In file order, as the reader reports its mismatches; the modules are
  // kept by name.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const Failure& a, const Failure& b) { return a.place.line < b.place.line; });
  std::vector<std::string> problems;
  for (const Failure& failure : failures) problems.push_back(detail::DescribeAt(failure.place, failure.what));
  return detail::Mismatches(problems);
}

}  // namespace mailgauge::config
