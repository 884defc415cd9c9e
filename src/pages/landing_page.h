// The landing page served at "/": the server's name, a list of links and the
// version, rendered once from a fixed template into bytes.
//
// Rendering is a pure function; a LandingPageHandler never changes after it
// is built, so any number of threads may read its page at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/status.h"

namespace mailgauge::pages {

// One link of the page: where it points and its visible label.
struct LandingPageLinks {
  std::string address;
  std::string text;
};

// The rendered landing page, built once.
class LandingPageHandler {
 public:
  explicit LandingPageHandler(std::string page) : landing_page_(std::move(page)) {}
  const std::string& Page() const { return landing_page_; }

 private:
  std::string landing_page_;
};

// The page template, exactly as served before filling in.
std::string_view LandingPageTemplate();

// The style sheet used when NewLandingPage is given none.
std::string_view BuiltInLandingPageCss();

// The four links of the server's page: its metrics path, the health check,
// the configuration page and an example probe of a public submission host.
std::vector<LandingPageLinks> DefaultLandingPageLinks(std::string_view metrics_path);

// Renders the template; an empty `css` selects the built-in style sheet.
// Values are inserted as they are, without HTML escaping (they come from the
// operator's own set-up, never from a request). The template is fixed, so
// this does not fail in practice; the Result keeps the contract of a renderer.
Result<LandingPageHandler> NewLandingPage(std::string css, std::string name,
                                          std::vector<LandingPageLinks> links, std::string version);

}  // namespace mailgauge::pages
