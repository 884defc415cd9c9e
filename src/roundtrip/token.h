// The round trip's token: what ties a message found in a mailbox to the
// round it was sent in, and proves that this instance sent it.
//
// A token is "<route>.<send time in Unix ms>.<nonce>.<mac>", all of it in
// [A-Za-z0-9.-] so that it survives every header and Subject untouched. The
// mac is HMAC-SHA256 (cut to 128 bits, hex) over the first three parts
// under a key kept in the state directory: a message whose mac does not
// verify (another sender's, another instance's, a forgery) is never counted
// and never touched.
//
// Thread safety: a TokenKey is immutable after it is made; Issue and Verify
// may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/status.h"

namespace mailgauge::roundtrip {

struct Token {
  std::string route;
  std::int64_t sent_unix_ms = 0;
  std::string nonce;
  std::string text;  // the whole token as sent
};

class TokenKey {
 public:
  static constexpr std::size_t kKeyBytes = 32;
  static constexpr std::string_view kKeyFile = "roundtrip.key";

  // The key in `state_dir`/roundtrip.key, made (random, mode 0600) when the
  // file does not exist yet. Fails when the folder is not usable or the
  // file does not hold a key.
  static Result<TokenKey> LoadOrCreate(const std::string& state_dir);
  // Exactly kKeyBytes bytes.
  explicit TokenKey(std::string key);

  // A fresh token with a random nonce.
  std::string Issue(std::string_view route, std::int64_t sent_unix_ms) const;
  // The token's parts when `text` is a token made under this key.
  std::optional<Token> Verify(std::string_view text) const;

 private:
  std::string Mac(std::string_view signed_part) const;
  std::string key_;
};

}  // namespace mailgauge::roundtrip
