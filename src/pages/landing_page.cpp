// Renders the landing page template: "{{.Field}}" actions and one
// "{{range .Links}}...{{end}}" block, the only actions the template uses.

#include "pages/landing_page.h"

#include <fmt/format.h>

#include <utility>

namespace mailgauge::pages {
namespace {

// Tabs and line feeds are part of the page as served; keep them as they are.
constexpr std::string_view kTemplate =
    "\n"
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head>\n"
    "\t<meta charset=\"UTF-8\">\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
    "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
    "\t<title>{{.Name}}</title>\n"
    "\t<style>{{.CSS}}</style>\n"
    "</head>\n"
    "<body>\n"
    "\t<h1>\n"
    "\t\t{{.Name}}\n"
    "\t</h1>\n"
    "\t<ul>\n"
    "\t\t{{range .Links}}\n"
    "\t\t\t<li>\n"
    "\t\t\t\t<a href=\"{{.Address}}\">\n"
    "\t\t\t\t\t{{.Text}}\n"
    "\t\t\t\t</a>\n"
    "\t\t\t</li>\n"
    "\t\t{{end}}\n"
    "\t</ul>\n"
    "\t<p class=\"version\">\n"
    "\t\tVersion: {{.Version}}\n"
    "\t</p>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kRangeStart = "{{range .Links}}";
constexpr std::string_view kRangeEnd = "{{end}}";
constexpr std::string_view kFieldOpen = "{{.";
constexpr std::string_view kFieldClose = "}}";

// The fields one part of the template may name.
struct Field {
  std::string_view name;
  const std::string* value;
};

// Appends `text` to `out` with every "{{.Field}}" replaced by its value. One
// pass from left to right, so braces inside a value are written as they are.
template <std::size_t N>
Status AppendFilled(std::string_view text, const Field (&fields)[N], std::string& out) {
  std::size_t pos = 0;
  while (true) {
    std::size_t open = text.find(kFieldOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return Status::Ok();
    }
    std::size_t close = text.find(kFieldClose, open);
    if (close == std::string_view::npos) {
      return Status::Error("template: landingPage: unclosed action");
    }
    std::string_view name = text.substr(open + kFieldOpen.size(), close - open - kFieldOpen.size());
    const std::string* value = nullptr;
    for (const Field& field : fields) {
      if (field.name == name) value = field.value;
    }
    if (value == nullptr) {
      return Status::Error(fmt::format("template: landingPage: can't evaluate field {}", name));
    }
    out.append(text.substr(pos, open - pos));
    out.append(*value);
    pos = close + kFieldClose.size();
  }
}

}  // namespace

std::string_view LandingPageTemplate() { return kTemplate; }

std::vector<LandingPageLinks> DefaultLandingPageLinks(std::string_view metrics_path) {
  // The example probe needs no matching module: it shows the query's shape.
  constexpr std::string_view kExampleHost = "smtp.fastmail.com";
  constexpr std::string_view kExampleModule = "fastmail";
  return {
      {std::string(metrics_path), "Metrics"},
      {"/healthz", "Health Check"},
      {"/config", "Configuration"},
      {fmt::format("/probe?target={}:465&module={}", kExampleHost, kExampleModule),
       fmt::format("Probe {} for {}", kExampleHost, kExampleModule)},
  };
}

Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links,
                                          std::string version) {
  if (css.empty()) css = std::string(BuiltInLandingPageCss());

  std::size_t range_start = kTemplate.find(kRangeStart);
  std::size_t range_end = kTemplate.find(kRangeEnd, range_start);
  if (range_start == std::string_view::npos || range_end == std::string_view::npos) {
    return Status::Error("template: landingPage: unterminated range");
  }
  std::string_view head = kTemplate.substr(0, range_start);
  std::string_view body = kTemplate.substr(range_start + kRangeStart.size(),
                                           range_end - range_start - kRangeStart.size());
  std::string_view tail = kTemplate.substr(range_end + kRangeEnd.size());

  const Field page_fields[] = {{"CSS", &css}, {"Name", &name}, {"Version", &version}};
  std::string page;
  page.reserve(kTemplate.size() + css.size() + 2 * name.size() + version.size() +
               links.size() * body.size());
  if (Status s = AppendFilled(head, page_fields, page); !s.ok()) return s;
  for (const LandingPageLinks& link : links) {
    const Field link_fields[] = {{"Address", &link.address}, {"Text", &link.text}};
    if (Status s = AppendFilled(body, link_fields, page); !s.ok()) return s;
  }
  if (Status s = AppendFilled(tail, page_fields, page); !s.ok()) return s;
  return LandingPageHandler(std::move(page));
}

}  // namespace mailgauge::pages
