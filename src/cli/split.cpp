/*
 * Cuts the arguments into a list of GivenFlag entries, keeping values as raw text. SplitArguments
 * pulls one argument at a time from an ArgumentStream, which replaces "@" files by their lines on
 * the way, and hands it to SplitLong or SplitShort. These pull a further argument from the same
 * stream when an option's value is not attached, so a consumed value is never looked at again as
 * an option. The first failing Status ends the work and is passed up unchanged.
 */
#include "cli/split.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "util/quote.h"

namespace mailgauge::cli::detail {
namespace {

// Length of the UTF-8 character starting at `text[0]` (1 for ASCII or a
// broken sequence), so an unknown short letter is reported whole.
std::size_t CharacterLength(std::string_view text) {
  // `text` must not be empty. For the bytes C3 A9 the lead byte gives 2 and the second byte
  // confirms it; a cut-off or wrong continuation falls back to 1.
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 1;
  if (lead >= 0xC2 && lead <= 0xDF) length = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) length = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

std::string SystemError(int error) { return std::strerror(error); }

// The arguments still to be read, as a stack (next one at the back), each
// with the "@" nesting depth it came from.
class ArgumentStream {
 public:
  explicit ArgumentStream(const std::vector<std::string>& args) {
    // Filled from the last argument to the first, so that the back of the vector is the first
    // argument.
    for (auto it = args.rbegin(); it != args.rend(); ++it) pending_.push_back({*it, 0});
  }

  // The next argument, with "@" files expanded unless options have ended.
  // nullopt in `next` when there is none.
  Status Next(std::optional<std::string>& next) {
    while (!pending_.empty()) {
      // Moved out and popped before Expand runs, because Expand pushes onto the same vector and
      // would invalidate a reference into it.
      Pending top = std::move(pending_.back());
      pending_.pop_back();
      // The empty test guards `text[0]`. After "--" an argument such as "@x" is passed on
      // literally.
      if (options_ended_ || top.text.empty() || top.text[0] != '@') {
        next = std::move(top.text);
        return Status::Ok();
      }
      // Loops again instead of returning, since the file may hold no arguments or begin with
      // another "@" line. Command-line arguments have depth 0, so the first file is at depth 1 and
      // a chain fails at its 17th file.
      if (Status status = Expand(top.text.substr(1), top.depth + 1); !status.ok()) return status;
    }
    next.reset();
    return Status::Ok();
  }

  void EndOptions() { options_ended_ = true; }

 private:
  struct Pending {
    std::string text;
    int depth;
  };

  Status Expand(const std::string& path, int depth) {
    if (path.empty()) return Status::Error("expected @ file to expand arguments from");
    if (depth > kMaxArgumentFileDepth) {
      return ReadError(path, "argument files nested more than " +
                                 std::to_string(kMaxArgumentFileDepth) + " deep");
    }
    // O_NOCTTY keeps a terminal device named here from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
      return Status::Error("failed to open arguments file " + util::Quote(path) + ": " +
                           SystemError(errno));
    }
    std::string content;
    char buffer[8192];
    Status status;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        // A signal interrupted the read before any data came; it is simply tried again.
        if (errno == EINTR) continue;
        status = ReadError(path, SystemError(errno));
        break;
      }
      if (n == 0) break;
      // Counted across all files of this stream and checked before the append, so many small files
      // share the one limit. Exactly 8388608 bytes pass; one more fails.
      bytes_read_ += static_cast<std::size_t>(n);
      if (bytes_read_ > kMaxArgumentFileBytes) {
        status = ReadError(path, "argument files larger than " +
                                     std::to_string(kMaxArgumentFileBytes >> 20) +
                                     " MiB in total");
        break;
      }
      content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // Errors in the loop break out rather than return, so that the descriptor is closed on every
    // path before this point.
    if (!status.ok()) return status;
    // A nested path is handed to open() as a C string, which would end at the NUL.
    if (content.find('\0') != std::string::npos) {
      return ReadError(path, "file contains a NUL byte");
    }

    std::vector<std::string> lines;
    std::size_t start = 0;
    // Empty lines count as arguments, but a final line end adds none: "a\n\nb\n" gives "a", "" and
    // "b".
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      std::string_view line(content.data() + start, end - start);
      // A file written with CRLF line ends gives the same arguments.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // Only a "#" in the first column marks a comment. The line is copied here, as the view
      // points into `content`.
      if (line.empty() || line[0] != '#') lines.emplace_back(line);
      start = end + 1;
    }
    // Pushed in reverse, so the file's first line is read next and all its lines come before the
    // arguments that followed the "@" one.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      pending_.push_back({std::move(*it), depth});
    }
    return Status::Ok();
  }

  static Status ReadError(const std::string& path, const std::string& reason) {
    return Status::Error("failed to read arguments from " + util::Quote(path) + ": " + reason);
  }

  std::vector<Pending> pending_;
  bool options_ended_ = false;
  std::size_t bytes_read_ = 0;
};

Status MissingValue(std::string_view written) {
  return Status::Error("expected argument for flag '" + std::string(written) + "'");
}

// Serves both stray arguments and a value attached to a switch: "--insecure=1" gives "unexpected
// 1".
Status Unexpected(std::string_view argument) {
  return Status::Error("unexpected " + std::string(argument));
}

// Reads the value of `written` from the next argument, which must exist and
// must not be an option itself.
Status TakeNextValue(ArgumentStream& stream, std::string_view written, std::string& value) {
  std::optional<std::string> next;
  if (Status status = stream.Next(next); !status.ok()) return status;
  // The test sees the argument after "@" expansion, so a file's first line can be the value. An
  // empty argument is accepted; a value starting with "-" has to be attached, as in
  // "--rate_limit_size=-5".
  if (!next || (!next->empty() && (*next)[0] == '-')) return MissingValue(written);
  value = std::move(*next);
  return Status::Ok();
}

Status SplitLong(ArgumentStream& stream, std::string_view argument,
                 std::vector<GivenFlag>& given) {
  std::string_view body = argument.substr(2);
  // Kept optional to tell "--name=", an empty value, from "--name", whose value is the next
  // argument.
  std::optional<std::string_view> attached;
  // Only the first "=" separates, so a value may contain more of them.
  if (const std::size_t eq = body.find('='); eq != std::string_view::npos) {
    attached = body.substr(eq + 1);
    body = body.substr(0, eq);
  }
  GivenFlag item;
  item.flag = FindLong(body);
  // The full name is tried first, so an option whose own name begins with "no-" would take
  // precedence. Options that take a value cannot be negated and end up as unknown.
  if (item.flag == nullptr && body.starts_with("no-")) {
    const Flag* base = FindLong(body.substr(3));
    if (base != nullptr && !TakesValue(*base)) {
      item.flag = base;
      item.negated = true;
    }
  }
  if (item.flag == nullptr) {
    return Status::Error("unknown long flag '--" + std::string(body) + "'");
  }
  if (!TakesValue(*item.flag)) {
    if (attached) return Unexpected(*attached);
  } else if (attached) {
    item.value = std::string(*attached);
  } else if (Status status = TakeNextValue(stream, "--" + std::string(body), item.value);
             !status.ok()) {
    return status;
  }
  given.push_back(std::move(item));
  return Status::Ok();
}

Status SplitShort(ArgumentStream& stream, std::string_view argument,
                  std::vector<GivenFlag>& given) {
  if (argument.size() == 1) return Status::Error("unknown short flag '-'");
  std::size_t i = 1;
  while (i < argument.size()) {
    const std::size_t length = CharacterLength(argument.substr(i));
    // Only a single-byte character is looked up; a longer one is reported as unknown in full.
    const Flag* flag = length == 1 ? FindShort(argument[i]) : nullptr;
    if (flag == nullptr) {
      return Status::Error("unknown short flag '-" + std::string(argument.substr(i, length)) +
                           "'");
    }
    GivenFlag item;
    item.flag = flag;
    if (TakesValue(*flag)) {
      // Everything after the letter is the value, including a "=": "-s=x" gives "=x". With nothing
      // left, the next argument is used; either way the argument is finished.
      const std::string_view rest = argument.substr(i + 1);
      if (!rest.empty()) {
        item.value = std::string(rest);
      } else if (Status status =
                     TakeNextValue(stream, std::string("-") + flag->short_letter, item.value);
                 !status.ok()) {
        return status;
      }
      given.push_back(std::move(item));
      return Status::Ok();
    }
    // A switch takes only its own letter, so the loop goes on and several switches can share one
    // dash.
    given.push_back(std::move(item));
    i += length;
  }
  return Status::Ok();
}

}  // namespace

Result<std::vector<GivenFlag>> SplitArguments(const std::vector<std::string>& args) {
  ArgumentStream stream(args);
  std::vector<GivenFlag> given;
  for (;;) {
    std::optional<std::string> argument;
    if (Status status = stream.Next(argument); !status.ok()) return status;
    if (!argument) break;
    // A view into `argument`, which must stay untouched until the split functions return; they
    // read further arguments into strings of their own.
    const std::string_view text = *argument;
    Status status;
    if (text == "--") {
      stream.EndOptions();
      std::optional<std::string> positional;
      // No positional arguments exist, so whatever follows "--" is an error, while a final "--" is
      // accepted and the next turn finds the stream empty.
      if (status = stream.Next(positional); status.ok() && positional) {
        status = Unexpected(*positional);
      }
    } else if (text.starts_with("--")) {
      status = SplitLong(stream, text, given);
    } else if (text.starts_with("-")) {
      status = SplitShort(stream, text, given);
    } else {
      status = Unexpected(text);
    }
    if (!status.ok()) return status;
  }
  return given;
}

}  // namespace mailgauge::cli::detail
