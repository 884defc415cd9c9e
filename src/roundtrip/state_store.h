// What the round trip must remember across a restart: the messages sent
// and not yet seen (and those already counted lost, until their late window
// closes), and for each watched mailbox the first UID not yet examined.
//
// The state lives in one small text file in the state directory, replaced
// whole at every change (written aside, flushed, renamed), so a crash leaves
// either the old state or the new one. Tokens are kept as sent; whoever
// loads them verifies them again, so a changed file can at worst make the
// program forget a message.
//
// Thread safety: a StateStore is used by one coroutine at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/status.h"

namespace mailgauge::roundtrip {

struct SavedMessage {
  std::string token;
  std::int64_t accepted_unix_ms = 0;  // the final 250 after DATA
  bool lost = false;                  // counted lost; a later sighting is late
};

// The first UID of `folder` ("inbox" or "junk") of `route` not yet
// examined, valid while the mailbox keeps `uid_validity`.
struct SavedWatermark {
  std::string route;
  std::string folder;
  std::uint32_t uid_validity = 0;
  std::uint32_t next_uid = 0;
};

struct SavedState {
  std::vector<SavedMessage> messages;
  std::vector<SavedWatermark> watermarks;
};

class StateStore {
 public:
  static constexpr std::string_view kFile = "roundtrip.state";
  // Entries read from a file at most; the rest are ignored.
  static constexpr std::size_t kMaxEntries = 100000;

  explicit StateStore(const std::string& state_dir);

  // The saved state; empty when the file does not exist. Lines it does not
  // understand are skipped. Fails when the file exists but cannot be read.
  Result<SavedState> Load() const;
  Status Save(const SavedState& state) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace mailgauge::roundtrip
