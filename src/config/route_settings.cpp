// Reading the round-trip routes from the module file.
#include "config/route_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "config/imap_settings_reader.h"
#include "config/yaml_reader.h"
#include "util/host_port.h"
#include "util/quote.h"

namespace mailgauge::config {
namespace {

using detail::YamlReader;

// The letter ranges are spelled out, so the result does not depend on the locale. Length is
// counted in bytes: 64 pass, 65 do not.
bool ValidRouteName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Checks of meaning, beside the reader's type mismatches: each names the line
// and the key path, as a mismatch does.
class Problems {
 public:
  void Add(const YAML::Node& node, const std::string& where, std::string_view what) {
    const YAML::Mark mark = node.Mark();
    list_.push_back("line " + std::to_string(mark.is_null() ? 0 : mark.line + 1) + ": " + where + ": " +
                    std::string(what));
  }
  void Append(const Problems& other) { list_.insert(list_.end(), other.list_.begin(), other.list_.end()); }
  Status Finish() const {
    if (list_.empty()) return Status::Ok();
    std::string message = "invalid routes: ";
    for (std::size_t i = 0; i < list_.size(); ++i) message += (i ? "; " : "") + list_[i];
    return Status::Error(Status::Kind::kInvalidArgument, std::move(message));
  }

 private:
  std::vector<std::string> list_;
};

// Keeps a copy of a value's node for an error found after the read.
struct Seen {
  std::optional<YAML::Node> node;
  void Note(const YAML::Node& value) { node.emplace(value); }
  const YAML::Node& Or(const YAML::Node& fallback) const { return node ? *node : fallback; }
};

void CheckHostPort(Problems& problems, const YAML::Node& node, const std::string& where, const std::string& text) {
  if (text.empty()) {
    problems.Add(node, where, "required: give host:port");
    return;
  }
  // The host and port are looked at only after ok() holds. The reason in brackets appears when the
  // split itself failed, not when it gave an empty host or port.
  if (auto split = util::SplitHostPort(text); !split.ok() || split->host.empty() || split->port.empty()) {
    problems.Add(node, where,
                 util::Quote(text) + " is not host:port" + (split.ok() ? "" : " (" + split.status().message() + ")"));
  }
}

// Lends ReadMailboxKeys two callbacks: other takes the keys that it does not read itself, problem
// puts the section's key path in front. The checks on target and junk_mailbox wait until that call
// returns, because the keys may stand in any order and the junk mailbox is compared with the
// watched one.
void ReadImap(YamlReader& reader, Problems& problems, const YAML::Node& node, const std::string& where,
              ImapSettings& imap) {
  Seen target, junk;
  auto other = [&](const std::string& key, const YAML::Node& value) {
    if (key == "target") reader.ReadText(value, imap.target), target.Note(value);
    if (key == "junk_mailbox") reader.ReadText(value, imap.junk_mailbox), junk.Note(value);
    if (key == "dedicated_mailbox") reader.ReadBool(value, imap.dedicated_mailbox);
  };
  // The target's problem is reported before the mailbox keys' ones, as the
  // routes file's readers have always listed them.
  Problems mailbox_problems;
  auto problem = [&](const YAML::Node& at, std::string_view key, std::string_view what) {
    mailbox_problems.Add(at, key.empty() ? where : where + "." + std::string(key), what);
  };
  detail::ReadMailboxKeys(reader, node, keys::kImap, imap, other, problem);
  CheckHostPort(problems, target.Or(node), where + ".target", imap.target);
  problems.Append(mailbox_problems);
  if (imap.junk_mailbox.empty()) return;
  if (!detail::MailboxNamePrintable(imap.junk_mailbox)) {
    problems.Add(junk.Or(node), where + ".junk_mailbox", "only printable ASCII is allowed");
  }
  if (imap.junk_mailbox == imap.mailbox) {
    problems.Add(junk.Or(node), where + ".junk_mailbox", "is the watched mailbox itself");
  }
}

void ReadBuckets(YamlReader& reader, Problems& problems, const YAML::Node& node, const std::string& where,
                 std::vector<double>& out) {
  if (node.IsNull() || !node.IsSequence()) {
    problems.Add(node, where, "give a list of bucket bounds in seconds");
    return;
  }
  std::vector<double> bounds;
  // The callback answers with an empty string to accept a bound, or with what was expected in its
  // place.
  reader.ReadScalarList(node, "a bucket bound", [&](const std::string& text) {
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "5s" stops at the "s" and is refused. from_chars also takes
    // "inf" and "nan", which isfinite turns away.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) {
      return std::string("a positive number of seconds");
    }
    bounds.push_back(value);
    return std::string();
  });
  if (bounds.empty()) problems.Add(node, where, "give at least one bound");
  // is_sorted accepts equal neighbours, so 1, 5, 5 passes it and adjacent_find catches the repeat.
  if (!std::is_sorted(bounds.begin(), bounds.end()) ||
      std::adjacent_find(bounds.begin(), bounds.end()) != bounds.end()) {
    problems.Add(node, where, "bounds must ascend");
  }
  out = std::move(bounds);
}

// Fills route, which comes in with its name and default values, then checks it as a whole.
// Problems are added without stopping at the first, so a route can be left half filled;
// ParseRoutes then returns the error instead of the routes.
void ReadRoute(YamlReader& reader, Problems& problems, const YAML::Node& node, const Config& modules, Route& route) {
  const std::string where = "routes." + route.name;
  if (!node.IsMap()) {
    problems.Add(node, where, "a route is a mapping");
    return;
  }
  // durations runs parallel to kDurations: slot i holds the node of key i. A new duration key
  // needs one more slot here.
  Seen module, target, imap, durations[5];
  struct DurationKey {
    std::string_view key;
    std::chrono::nanoseconds Route::*field;
  };
  // Ties each key to its member of Route, so one loop reads the durations and another checks them.
  static constexpr DurationKey kDurations[] = {{"interval", &Route::interval},
                                               {"max_wait", &Route::max_wait},
                                               {"late_window", &Route::late_window},
                                               {"poll_interval", &Route::poll_interval},
                                               {"follow_up", &Route::follow_up}};
  reader.VisitMapping(node, keys::kRoute, [&](const std::string& key, const YAML::Node& value) {
    if (key == "module") reader.ReadText(value, route.module), module.Note(value);
    if (key == "target") reader.ReadText(value, route.target), target.Note(value);
    if (key == "mail_to") reader.ReadText(value, route.mail_to);
    if (key == "imap") ReadImap(reader, problems, value, where + ".imap", route.imap), imap.Note(value);
    for (std::size_t i = 0; i < std::size(kDurations); ++i) {
      if (key == kDurations[i].key) reader.ReadDuration(value, route.*kDurations[i].field), durations[i].Note(value);
    }
    if (key == "cleanup") reader.ReadBool(value, route.cleanup);
    if (key == "buckets") ReadBuckets(reader, problems, value, where + ".buckets", route.buckets);
  });

  // The order matters: found is used once the module is known to exist. The last branch alone
  // copies the settings, so a refused module leaves route.smtp and send_timeout as they were.
  if (route.module.empty()) {
    problems.Add(node, where + ".module", "required: the SMTP module that sends");
  } else if (auto found = modules.modules.find(route.module); found == modules.modules.end()) {
    problems.Add(module.Or(node), where + ".module", "no module named " + util::Quote(route.module));
  } else if (found->second.prober != "smtp") {
    problems.Add(module.Or(node), where + ".module", util::Quote(route.module) + " is not an SMTP module");
  } else if (found->second.smtp.quit_after != QuitAfter::kNever) {
    problems.Add(module.Or(node), where + ".module",
                 util::Quote(route.module) + " stops before sending a message (quit_after)");
  } else {
    route.smtp = found->second.smtp;
    route.send_timeout = found->second.timeout;
  }
  CheckHostPort(problems, target.Or(node), where + ".target", route.target);
  // Has to follow the module branch, which fills route.smtp: the route's own recipient wins,
  // otherwise the module's is taken. Afterwards both mail_to fields hold the same value.
  if (route.mail_to.empty()) route.mail_to = route.smtp.mail_to;
  if (route.mail_to.empty()) problems.Add(node, where + ".mail_to", "required (the module names no recipient)");
  route.smtp.mail_to = route.mail_to;
  if (!imap.node) problems.Add(node, where + ".imap", "required: the mailbox to watch");
  for (std::size_t i = 0; i < std::size(kDurations); ++i) {
    // Zero is a valid choice for these two: "late_window: 0s" passes, "interval: 0s" does not, and
    // a negative value is refused for every key. Keys not given are tested with their defaults.
    const bool may_be_zero = kDurations[i].key == "late_window" || kDurations[i].key == "follow_up";
    const std::chrono::nanoseconds value = route.*kDurations[i].field;
    if (value < std::chrono::nanoseconds::zero() || (!may_be_zero && value == std::chrono::nanoseconds::zero())) {
      problems.Add(durations[i].Or(node), where + "." + std::string(kDurations[i].key),
                   may_be_zero ? "must not be negative" : "must be positive");
    }
  }
}

}  // namespace

// Runs from a quarter of a second to an hour, ascending without repeats as ReadBuckets demands of
// given bounds.
std::vector<double> DefaultDelayBuckets() {
  return {0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600, 1800, 3600};
}

Result<RouteSettings> ParseRoutes(const std::string& yaml_text, const Config& modules,
                                  std::vector<Warning>* warnings) {
  RouteSettings settings;
  Problems problems;
  auto read_routes = [&](YamlReader& reader, const YAML::Node& root) {
    // The other top-level keys are the module reader's to warn about.
    reader.VisitMapping(root, [&](const std::string& key, const YAML::Node& value) {
      if (key != "routes") return;
      // A later `routes:` replaces an earlier one, as for every key.
      settings.routes.clear();
      if (value.IsNull()) return;
      reader.VisitMapping(value, [&](const std::string& name, const YAML::Node& body) {
        if (!ValidRouteName(name)) {
          reader.InvalidKey("route names use only letters, digits and \"-\" (at most 64)");
          return;
        }
        // A repeated name replaces the earlier route, so names stay unique.
        std::erase_if(settings.routes, [&](const Route& r) { return r.name == name; });
        Route route;
        route.name = name;
        // Set before ReadRoute, so that a buckets key overrides them.
        route.buckets = DefaultDelayBuckets();
        ReadRoute(reader, problems, body, modules, route);
        settings.routes.push_back(std::move(route));
      });
    });
  };
  Status read = detail::ReadDocument(yaml_text, read_routes, /*eof_without_document=*/false, warnings);
  // An error from reading the document is returned first; the checks of meaning are reported when
  // the reading itself succeeded.
  if (!read.ok()) return read;
  if (Status checked = problems.Finish(); !checked.ok()) return checked;
  std::sort(settings.routes.begin(), settings.routes.end(),
            [](const Route& a, const Route& b) { return a.name < b.name; });
  return settings;
}

Status ResolveRoutes(RouteSettings& routes, const ClientContextMaker& make_context) {
  std::vector<std::pair<Place, std::string>> failures;
  for (Route& route : routes.routes) detail::ResolveMailbox(route.imap, make_context, failures);
  // ParseRoutes leaves the routes in name order, so sorting by line brings the failures back into
  // file order. The stable sort keeps failures of the same line in the order ResolveMailbox added
  // them, password before TLS.
  std::stable_sort(failures.begin(), failures.end(),
                   [](const auto& a, const auto& b) { return a.first.line < b.first.line; });
  std::vector<std::string> problems;
  for (const auto& [place, what] : failures) problems.push_back(detail::DescribeAt(place, what));
  return detail::Mismatches(problems);
}

}  // namespace mailgauge::config
