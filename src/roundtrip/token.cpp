/*
 * Makes, signs and checks the tokens that identify round-trip messages. LoadOrCreate yields the
 * key, either from its file or freshly made and then read back from there. Issue joins route, time
 * and nonce with dots and appends their mac; Verify cuts off the mac, recomputes it over the rest,
 * and takes the parts apart only once it matches. Both go through Mac, so they must agree on
 * exactly which bytes are signed.
 */
#include "roundtrip/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace mailgauge::roundtrip {
namespace {

// Written as 16 hex digits.
constexpr std::size_t kNonceBytes = 8;
// The first half of the 32-byte SHA-256 digest, written as 32 hex digits. Verify insists on that
// length, so a change here invalidates tokens already sent.
constexpr std::size_t kMacBytes = 16;

// Lower case, high half of the byte first: 0x3f becomes "3f".
std::string Hex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The reverse of Hex, also taking upper-case digits. "3f0a" gives the two bytes 0x3f and 0x0a, and
// an empty text gives an empty string, so callers check the size.
std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data() + i, text.data() + i + 2, value, 16);
    // from_chars stops quietly at the first bad character: "3g" parses as 3 but ends one place
    // early, which the second test catches.
    if (error != std::errc() || end != text.data() + i + 2) return std::nullopt;
    out += static_cast<char>(value);
  }
  return out;
}

Status IoError(const std::string& what, const std::string& path) {
  return Status::Error(Status::Kind::kIoError, what + " " + path + ": " + std::strerror(errno));
}

Result<std::string> ReadKeyFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the key file itself is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return IoError("cannot open", path);
  // A key file is 64 digits and a newline, 65 bytes. The one byte to spare makes a longer file
  // visible, and the checks below then reject it.
  char buffer[TokenKey::kKeyBytes * 2 + 2];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  // A failed read is treated as empty text and ends in the same error as a file without a key.
  std::string_view text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::optional<std::string> key = Unhex(text);
  if (!key || key->size() != TokenKey::kKeyBytes) {
    return Status::Error(Status::Kind::kInvalidArgument, path + " does not hold a round-trip key");
  }
  return *key;
}

}  // namespace

Result<TokenKey> TokenKey::LoadOrCreate(const std::string& state_dir) {
  const std::string path = state_dir + "/" + std::string(kKeyFile);
  // An existing file is never replaced, even when it holds no valid key: under a new key, tokens
  // already sent would no longer verify.
  if (::access(path.c_str(), F_OK) == 0) {
    Result<std::string> key = ReadKeyFile(path);
    if (!key.ok()) return key.status();
    return TokenKey(std::move(*key));
  }
  unsigned char fresh[kKeyBytes];
  if (RAND_bytes(fresh, sizeof fresh) != 1) return Status::Error("cannot make a random key");
  // Written aside and linked into place: a second process making its key at
  // the same moment finds this one instead of replacing it.
  const std::string temporary = path + ".new." + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return IoError("cannot create", temporary);
  const std::string text = Hex(fresh, sizeof fresh) + "\n";
  // The key is on disk before it gets its final name, so other processes do not find a
  // half-written file there.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    ::unlink(temporary.c_str());
    return IoError("cannot write", temporary);
  }
  // link fails with EEXIST when the name is taken, where rename would replace the other process's
  // key.
  const int linked = ::link(temporary.c_str(), path.c_str());
  // Kept because unlink may change errno, and put back below for IoError to report.
  const int link_errno = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && link_errno != EEXIST) {
    errno = link_errno;
    return IoError("cannot create", path);
  }
  // Read back instead of using `fresh`: after EEXIST the file holds the other process's key, and
  // both must sign with the same one.
  Result<std::string> key = ReadKeyFile(path);
  if (!key.ok()) return key.status();
  return TokenKey(std::move(*key));
}

TokenKey::TokenKey(std::string key) : key_(std::move(key)) {}

std::string TokenKey::Mac(std::string_view signed_part) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(), digest, &size);
  return Hex(digest, kMacBytes);
}

// For route "home" at 1700000000000 the token starts with "home.1700000000000." and goes on with
// 16 nonce digits, a dot and 32 mac digits.
std::string TokenKey::Issue(std::string_view route, std::int64_t sent_unix_ms) const {
  unsigned char nonce[kNonceBytes];
  // RAND_bytes fails only without entropy; a zero nonce still differs by time.
  if (RAND_bytes(nonce, sizeof nonce) != 1) std::memset(nonce, 0, sizeof nonce);
  std::string text(route);
  text += '.';
  text += std::to_string(sent_unix_ms);
  text += '.';
  text += Hex(nonce, sizeof nonce);
  // Computed before the last dot is added, since Verify signs the text up to but not including
  // that dot.
  const std::string mac = Mac(text);
  text += '.';
  text += mac;
  return text;
}

std::optional<Token> TokenKey::Verify(std::string_view text) const {
  // route . ms . nonce . mac, with no dot inside a part.
  const std::size_t mac_dot = text.rfind('.');
  // The length must be checked first: the comparison below reads 32 characters after the dot.
  if (mac_dot == std::string_view::npos || text.size() - mac_dot - 1 != kMacBytes * 2) return std::nullopt;
  const std::string_view signed_part = text.substr(0, mac_dot);
  const std::string expected = Mac(signed_part);
  // Compares in constant time, so the duration does not show how many leading characters matched.
  if (CRYPTO_memcmp(expected.data(), text.data() + mac_dot + 1, expected.size()) != 0) return std::nullopt;
  const std::size_t nonce_dot = signed_part.rfind('.');
  if (nonce_dot == std::string_view::npos) return std::nullopt;
  // With nonce_dot at 0, the subtraction wraps round to npos and the search finds the dot at 0
  // again; the test for nonce_dot == 0 below turns that case away.
  const std::size_t time_dot = signed_part.rfind('.', nonce_dot - 1);
  if (time_dot == std::string_view::npos || nonce_dot == 0) return std::nullopt;
  Token token;
  token.route = std::string(signed_part.substr(0, time_dot));
  const std::string_view ms = signed_part.substr(time_dot + 1, nonce_dot - time_dot - 1);
  auto [end, error] = std::from_chars(ms.data(), ms.data() + ms.size(), token.sent_unix_ms);
  // The whole field must be a number: "12x" stops early and an empty field is an error.
  if (error != std::errc() || end != ms.data() + ms.size()) return std::nullopt;
  token.nonce = std::string(signed_part.substr(nonce_dot + 1));
  token.text = std::string(text);
  return token;
}

}  // namespace mailgauge::roundtrip
