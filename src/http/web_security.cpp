/*
 * Turns a web configuration into an object that holds the TLS server context, the login check and
 * the extra headers. New fills everything in before it hands the object out; afterwards the set of
 * remembered logins is the one field here that changes, and a mutex guards it. A request's
 * credentials are parsed and turned into a keyed fingerprint, which is looked up among the
 * remembered ones. On a miss they go through the login queue, whose callback runs bcrypt, and a
 * match is then remembered. Copies of a password made along the way are wiped in several places
 * once used.
 */
#include "http/web_security.h"

#include <crypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>

#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include "http/login_queue.h"

namespace mailgauge::http {
namespace asio = boost::asio;

namespace {

// Remembered credentials; past this many the memory starts afresh, so that
// nobody can grow it without bound (only correct logins get in at all).
constexpr std::size_t kMaxRemembered = 1024;

// Reports the oldest queued error, then empties the queue, so that leftovers of this failure
// cannot turn up in the message of a later one.
std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A file the TLS set-up needs: unreadable files are named with the reason
// before OpenSSL gives its less helpful account.
Status Readable(const char* what, const std::string& path) {
  // Opening the file is the whole test; errno must be read straight after it, before another call
  // can change it.
  std::ifstream in(path);
  if (!in) return Status::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
  return Status::Ok();
}

// The OpenSSL names of cipher suites given by their IANA names, which is
// how the file writes them; TLS 1.3 suites go to a list of their own.
Status CipherLists(SSL_CTX* context, const std::vector<std::string>& names, std::string& tls12, std::string& tls13) {
  std::map<std::string, std::string> known;  // IANA name -> OpenSSL name
  // The probe connection starts with the context's settings but has a cipher list of its own, so
  // widening that list leaves the context as it was.
  SSL* probe = SSL_new(context);
  if (probe == nullptr) return Status::Error(OpenSslError());
  // Every suite this library has, whatever the context enables now.
  SSL_set_cipher_list(probe, "ALL:COMPLEMENTOFALL");
  STACK_OF(SSL_CIPHER)* all = SSL_get_ciphers(probe);
  for (int i = 0; all != nullptr && i < sk_SSL_CIPHER_num(all); ++i) {
    const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(all, i);
    if (const char* standard = SSL_CIPHER_standard_name(cipher)) known[standard] = SSL_CIPHER_get_name(cipher);
  }
  SSL_free(probe);
  for (const std::string& name : names) {
    auto found = known.find(name);
    if (found == known.end()) return Status::Error("unknown cipher suite " + name);
    // TLS 1.2 names carry the key exchange first, so these prefixes single out the TLS 1.3 suites.
    // TLS_AES_128_GCM_SHA256 goes to `tls13` unchanged, while
    // TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 goes to `tls12` as ECDHE-RSA-AES128-GCM-SHA256. Both
    // lists are joined with colons, as OpenSSL expects.
    const bool is_tls13 = name.rfind("TLS_AES_", 0) == 0 || name.rfind("TLS_CHACHA20_", 0) == 0;
    std::string& target = is_tls13 ? tls13 : tls12;
    if (!target.empty()) target += ':';
    target += is_tls13 ? name : found->second;
  }
  return Status::Ok();
}

// "Basic <base64 of user:password>", the scheme in any letter case.
std::optional<std::pair<std::string, std::string>> BasicCredentials(std::string_view header) {
  constexpr std::string_view kScheme = "basic ";
  if (header.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    // Only the header's letter is lowered, since kScheme is lower case already; the space at its
    // end has to match too.
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != kScheme[i]) return std::nullopt;
  }
  std::string_view encoded = header.substr(kScheme.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  // Base64 comes in groups of four characters. The upper bound limits the work and memory one
  // header can cost, and keeps the later cast to int in range.
  if (encoded.empty() || encoded.size() % 4 != 0 || encoded.size() > 4096) return std::nullopt;
  // Each group of four characters decodes to three bytes, so the buffer holds exactly what
  // EVP_DecodeBlock may write.
  std::string decoded(encoded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts padding as decoded zero bytes. "YTo=" yields n = 3, and the one '='
  // brings that down to 2, the length of "a:".
  for (std::size_t i = encoded.size(); i > 0 && encoded[i - 1] == '=' && size > 0; --i) --size;  // padding
  decoded.resize(size);
  // The first colon separates the two parts, so a password may contain colons and a user name may
  // not.
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(decoded.data(), decoded.size());
    return std::nullopt;
  }
  std::pair<std::string, std::string> out{decoded.substr(0, colon), decoded.substr(colon + 1)};
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return out;
}

// The cost of a bcrypt hash ("$2b$12$..." costs 12), which the web
// configuration has checked to be two digits.
unsigned long Cost(const std::string& hash) {
  // Characters 4 and 5 are the two digits: for "$2b$12$" that is 1 * 10 + 2 = 12. The hash must
  // have at least six characters.
  return static_cast<unsigned long>((hash[4] - '0') * 10 + (hash[5] - '0'));
}

}  // namespace

struct WebSecurity::Impl {
  // Stays empty when the configuration asks for no TLS, which tls_context() reports as nullptr.
  std::optional<asio::ssl::context> tls;
  // User name to bcrypt hash. New fills it before any check can run and nothing changes it later,
  // so the worker reads it without a lock.
  std::map<std::string, std::string> users;
  // A bcrypt setting (no hash) of the highest cost among the users': what
  // an unknown user's password is checked against.
  std::string dummy;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string challenge;  // the WWW-Authenticate value

  // Random for each object, so fingerprints mean nothing outside the object that made them.
  std::array<unsigned char, 32> cache_key{};
  std::mutex mutex;  // guards remembered
  // Fingerprints of credentials that matched; failed ones are not entered.
  std::unordered_set<std::string> remembered;

  // Declared last: its worker uses the fields above until it is joined.
  std::unique_ptr<LoginQueue> queue;

  ~Impl() {
    // Members are destroyed after this body has run, so the queue is dropped by hand to have its
    // worker gone before the key is wiped.
    queue.reset();
    OPENSSL_cleanse(cache_key.data(), cache_key.size());
  }

  // HMAC of user, NUL and password, as 32 raw bytes. The NUL keeps user "ab" with password "c"
  // apart from user "a" with password "bc".
  std::string Fingerprint(const std::string& user, const std::string& password) const {
    std::string message = user;
    message.push_back('\0');
    message += password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), cache_key.data(), static_cast<int>(cache_key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    OPENSSL_cleanse(message.data(), message.size());
    return std::string(reinterpret_cast<const char*>(digest), length);
  }

  // On the queue's worker thread.
  bool Verify(const std::string& user, const std::string& password) const {
    auto found = users.find(user);
    // An unknown user takes the same path with the dummy setting, so the bcrypt work is done
    // either way; the return statement then refuses whatever came out.
    const std::string& hash = found != users.end() ? found->second : dummy;
    // crypt_data is large, so each thread keeps one on the heap instead of on its stack. crypt_r
    // needs it zeroed before first use.
    thread_local std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
    // The length test comes first so that the comparison stays within both strings; it also fails
    // for the dummy, which has no hash part. CRYPTO_memcmp takes the same time wherever the
    // strings differ.
    const bool match = result != nullptr && std::strlen(result) == hash.size() &&
                       CRYPTO_memcmp(result, hash.data(), hash.size()) == 0;
    OPENSSL_cleanse(data.get(), sizeof *data);
    return match && found != users.end();
  }
};

WebSecurity::WebSecurity() : impl_(std::make_unique<Impl>()) {}
WebSecurity::~WebSecurity() = default;

// Builds in order: key, users and queue, then TLS. Any failure returns early, and the half-built
// object is released with its shared pointer.
Result<std::shared_ptr<WebSecurity>> WebSecurity::New(const config::WebConfig& config, std::string realm) {
  // The constructor is private, which std::make_shared could not reach.
  std::shared_ptr<WebSecurity> security(new WebSecurity());
  Impl& impl = *security->impl_;
  impl.users = config.users;
  impl.headers = config.headers;
  impl.challenge = "Basic realm=\"" + realm + "\"";
  if (RAND_bytes(impl.cache_key.data(), static_cast<int>(impl.cache_key.size())) != 1) {
    return Status::Error("cannot make a random key: " + OpenSslError());
  }
  // Without users there is no queue at all; Authorize relies on this order by returning before it
  // would touch the queue.
  if (!impl.users.empty()) {
    unsigned long cost = 0;
    // With hashes of cost 10 and 12 the dummy gets 12.
    for (const auto& [user, hash] : impl.users) cost = std::max(cost, Cost(hash));
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
      return Status::Error(std::string("cannot make a bcrypt salt: ") + std::strerror(errno));
    }
    impl.dummy = setting;
    // Capturing `impl` by reference holds because the Impl owns the queue and joins its worker
    // before its fields go.
    impl.queue = std::make_unique<LoginQueue>(
        [&impl](const std::string& user, const std::string& password) { return impl.Verify(user, password); });
  }
  if (!config.tls) return security;

  const config::WebTlsConfig& tls = config.tls_config;
  for (const auto& [what, path] : {std::pair{"cert_file", &tls.cert_file}, std::pair{"key_file", &tls.key_file},
                                   std::pair{"client_ca_file", &tls.client_ca_file}}) {
    // A path that is not set is skipped here.
    if (path->empty()) continue;
    if (Status readable = Readable(what, *path); !readable.ok()) return readable;
  }

  impl.tls.emplace(asio::ssl::context::tls_server);
  SSL_CTX* context = impl.tls->native_handle();
  // Errors left on this thread by earlier OpenSSL work would otherwise be reported as the cause of
  // a failure below.
  ERR_clear_error();
  SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // A max_version of 0 sets no upper bound.
  if (SSL_CTX_set_min_proto_version(context, tls.min_version) != 1 ||
      (tls.max_version != 0 && SSL_CTX_set_max_proto_version(context, tls.max_version) != 1)) {
    return Status::Error("TLS versions: " + OpenSslError());
  }
  if (SSL_CTX_use_certificate_chain_file(context, tls.cert_file.c_str()) != 1) {
    return Status::Error("cert_file " + tls.cert_file + ": " + OpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(context, tls.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    return Status::Error("key_file " + tls.key_file + ": " + OpenSslError());
  }
  if (SSL_CTX_check_private_key(context) != 1) {
    return Status::Error("key_file " + tls.key_file + " does not match cert_file " + tls.cert_file);
  }

  if (!tls.cipher_suites.empty()) {
    std::string tls12, tls13;
    if (Status listed = CipherLists(context, tls.cipher_suites, tls12, tls13); !listed.ok()) return listed;
    // OpenSSL keeps TLS 1.3 suites apart from the older ones, hence two calls. An empty list is
    // not applied and leaves the library's default for that group.
    if (!tls12.empty() && SSL_CTX_set_cipher_list(context, tls12.c_str()) != 1) {
      return Status::Error("cipher_suites: " + OpenSslError());
    }
    if (!tls13.empty() && SSL_CTX_set_ciphersuites(context, tls13.c_str()) != 1) {
      return Status::Error("cipher_suites: " + OpenSslError());
    }
  }

  // Two separate questions: `mode` says whether a certificate is requested and whether its absence
  // ends the handshake, `verify_chain` whether its issuer is checked. kRequest and kVerifyIfGiven
  // share a mode and differ in the second alone.
  int mode = SSL_VERIFY_NONE;
  bool verify_chain = false;
  switch (tls.client_auth) {
    case config::ClientAuth::kNone:
      break;
    case config::ClientAuth::kRequest:
      mode = SSL_VERIFY_PEER;
      break;
    case config::ClientAuth::kRequireAny:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
    case config::ClientAuth::kVerifyIfGiven:
      mode = SSL_VERIFY_PEER;
      verify_chain = true;
      break;
    case config::ClientAuth::kRequireAndVerify:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      verify_chain = true;
      break;
  }
  if (!tls.client_ca_file.empty()) {
    if (SSL_CTX_load_verify_locations(context, tls.client_ca_file.c_str(), nullptr) != 1) {
      return Status::Error("client_ca_file " + tls.client_ca_file + ": " + OpenSslError());
    }
    // The CA names go to the client in the certificate request.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(tls.client_ca_file.c_str());
    if (names == nullptr) return Status::Error("client_ca_file " + tls.client_ca_file + ": " + OpenSslError());
    // The context takes ownership of the list, so it is not freed here.
    SSL_CTX_set_client_CA_list(context, names);
  }
  // Certificates asked for but not verified are taken as they come.
  SSL_verify_cb accept_any = [](int, X509_STORE_CTX*) { return 1; };
  // A null callback keeps OpenSSL's own verdict on the chain; accept_any overrides it with
  // success.
  SSL_CTX_set_verify(context, mode, verify_chain ? nullptr : accept_any);
  // Clients resume sessions only with the same settings.
  static constexpr unsigned char kSessionContext[] = "mailgauge";
  // The length leaves out the terminating NUL. OpenSSL needs this context set for sessions to be
  // resumed when client certificates are requested.
  SSL_CTX_set_session_id_context(context, kSessionContext, sizeof kSessionContext - 1);
  return security;
}

asio::ssl::context* WebSecurity::tls_context() const { return impl_->tls ? &*impl_->tls : nullptr; }

// Tries the cheap answers first: no users, no usable credentials, a remembered fingerprint. What
// is left waits for a bcrypt check on the queue.
asio::awaitable<std::optional<Response>> WebSecurity::Authorize(const Request& request, asio::ip::address peer) {
  if (impl_->users.empty()) co_return std::nullopt;
  auto credentials = BasicCredentials(request.Header("Authorization"));
  if (!credentials) co_return Unauthorized();
  std::string fingerprint = impl_->Fingerprint(credentials->first, credentials->second);
  {
    // The lock ends with this block, before the co_await: a coroutine may resume on another
    // thread, and a mutex must be released by the thread that took it.
    std::lock_guard lock(impl_->mutex);
    if (impl_->remembered.contains(fingerprint)) {
      OPENSSL_cleanse(credentials->second.data(), credentials->second.size());
      co_return std::nullopt;
    }
  }
  // Locals only in the co_await expression: g++ 12 mishandles temporaries
  // with destructors there.
  std::string key = fingerprint;
  std::string user = std::move(credentials->first);
  std::string password = std::move(credentials->second);
  // `fingerprint` itself was copied, not moved, into `key`, because a match still has to insert it
  // afterwards.
  const CheckOutcome outcome =
      co_await impl_->queue->Check(std::move(key), peer, std::move(user), std::move(password), asio::use_awaitable);
  switch (outcome) {
    case CheckOutcome::kMatch: {
      std::lock_guard lock(impl_->mutex);
      // With 1024 entries present, the next match empties the set and leaves one entry. Users
      // dropped this way go through one more bcrypt check.
      if (impl_->remembered.size() >= kMaxRemembered) impl_->remembered.clear();
      impl_->remembered.insert(std::move(fingerprint));
      co_return std::nullopt;
    }
    case CheckOutcome::kPeerShareFull:
    case CheckOutcome::kQueueFull: {
      // 429 tells the client that its own waiting checks are the reason, 503 that the queue as a
      // whole is full.
      const bool mine = outcome == CheckOutcome::kPeerShareFull;
      Response busy = mine ? PlainError(429, "Too Many Requests\n") : PlainError(503, "Service Unavailable\n");
      busy.SetHeader("Retry-After", std::to_string(impl_->queue->RetryAfterSeconds()));
      AddHeaders(busy);
      co_return busy;
    }
    case CheckOutcome::kNoMatch:
    case CheckOutcome::kGone:
      break;
  }
  co_return Unauthorized();
}

Response WebSecurity::Unauthorized() const {
  Response response = PlainError(401, "Unauthorized\n");
  response.SetHeader("WWW-Authenticate", impl_->challenge);
  AddHeaders(response);
  return response;
}

void WebSecurity::AddHeaders(Response& response) const {
  for (const auto& [name, value] : impl_->headers) response.SetHeader(name, value);
}

}  // namespace mailgauge::http
