// The TLS client context of a module whose tls_config asks for something the
// probe's two shared contexts (system trust store, or no verification) do
// not give: its own CA file, a client certificate, or limits on the TLS
// version. It is built once, when the configuration is resolved at start-up
// (config::ResolveConfig), and shared by every probe of the module (and every
// copy of the module record); modules that ask for none of these
// (config::NeedsOwnClientContext) have no context of their own.
//
// Thread safety: building is a pure function of the settings and the files
// they name. A built context is not changed afterwards; OpenSSL lets any
// number of threads make sessions from it at once.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "config/config.h"
#include "util/status.h"

namespace mailgauge::probe {

// A client context for `tls`: it verifies the server's chain against the
// certificates of ca_file only (the system's trust store when ca_file is
// empty), or not at all with insecure_skip_verify; it presents the
// certificate chain of cert_file with the key of key_file; it offers only
// the versions from min_version to max_version (0: the library's bound).
// Fails with a text naming the key and the file: "ca_file <path>: <why>".
// The maker start-up hands to config::ResolveConfig.
Result<std::shared_ptr<boost::asio::ssl::context>> NewClientContext(const config::TLSSettings& tls);

}  // namespace mailgauge::probe
