// The service extensions a server lists in its EHLO reply.
//
// Every reply line after the first names one extension: the keyword is the
// text up to the first space, its parameters the rest. Keywords are kept
// exactly as the server sent them and looked up by their upper-case form, so
// a server that lists "starttls" in lower case does not offer "STARTTLS"
// here. Thread safety: a plain value.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "smtp/reply.h"

namespace mailgauge::smtp {

class Extensions {
 public:
  Extensions() = default;  // none: a server greeted with HELO

  static Extensions FromEhloReply(const Reply& reply);

  // True when the server listed `keyword` (compared in upper case).
  bool Has(std::string_view keyword) const;
  // The parameters of `keyword`, or nullptr when it is not listed.
  const std::string* Parameters(std::string_view keyword) const;

 private:
  // Keyword and parameters in the order listed; a repeated keyword keeps
  // its last parameters. A handful of entries: one allocation, and a scan
  // is as quick as a lookup.
  std::vector<std::pair<std::string, std::string>> entries_;
};

}  // namespace mailgauge::smtp
