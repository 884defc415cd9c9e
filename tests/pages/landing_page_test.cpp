/*
 * Compares rendered landing pages with a second, hand-written construction of the same HTML. The
 * template test ties that construction to the real template, and the later tests then rely on it
 * for whole-page comparisons with real links, an empty style sheet and values full of markup. The
 * default links and the built-in style sheet are checked by their shape and key fragments, so
 * harmless changes to them need not touch these tests.
 */
#include "pages/landing_page.h"

#include <gtest/gtest.h>

#include <string>

namespace mailgauge::pages {
namespace {

// The expected page, spelled out by hand from the template's own lines so a
// change to any tab, line feed or marker shows up.
std::string ExpectedPage(const std::string& css, const std::string& name,
                         const std::vector<LandingPageLinks>& links, const std::string& version) {
  // The name goes in twice, as title and heading. The white space around the list is what remains
  // of the template's own lines once the range markers are gone, so it has to stay even where it
  // looks redundant.
  std::string page =
      "\n<!DOCTYPE html>\n<html>\n<head>\n\t<meta charset=\"UTF-8\">\n"
      "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n"
      "    <link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">\n"
      "\t<title>" + name + "</title>\n\t<style>" + css + "</style>\n</head>\n<body>\n"
      "\t<h1>\n\t\t" + name + "\n\t</h1>\n\t<ul>\n\t\t";
  // Each item ends with the same line feed and two tabs that precede the first one, so the closing
  // part fits after any number of links. With no links the list holds only that white space.
  for (const auto& link : links) {
    page += "\n\t\t\t<li>\n\t\t\t\t<a href=\"" + link.address + "\">\n\t\t\t\t\t" + link.text +
            "\n\t\t\t\t</a>\n\t\t\t</li>\n\t\t";
  }
  page += "\n\t</ul>\n\t<p class=\"version\">\n\t\tVersion: " + version +
          "\n\t</p>\n</body>\n</html>\n";
  return page;
}

TEST(LandingPageTest, TemplateIsTheFixedText) {
  std::string_view t = LandingPageTemplate();
  EXPECT_EQ(t.size(), 461u);
  EXPECT_EQ(t.front(), '\n');
  // The last eight characters are the closing tag and its line feed.
  EXPECT_EQ(t.substr(t.size() - 8), "</html>\n");
  // Rendering the template with every value spelled as its own marker gives
  // the template back, which ties the expected text above to it.
  std::vector<LandingPageLinks> links = {{"{{.Address}}", "{{.Text}}"}};
  // A single link makes the loop body appear exactly once, so the output should equal the template
  // without its two loop markers.
  auto page = NewLandingPage("{{.CSS}}", "{{.Name}}", links, "{{.Version}}");
  ASSERT_TRUE(page.ok()) << page.status().message();
  std::string without_range(t);
  // The counts are the marker lengths, 16 and 7 characters. Only the markers go; the line feeds
  // and tabs beside them are part of the rendered page.
  without_range.erase(without_range.find("{{range .Links}}"), 16);
  without_range.erase(without_range.find("{{end}}"), 7);
  EXPECT_EQ(ExpectedPage("{{.CSS}}", "{{.Name}}", links, "{{.Version}}"), without_range);
  EXPECT_EQ(page->Page(), ExpectedPage("{{.CSS}}", "{{.Name}}", links, "{{.Version}}"));
}

TEST(LandingPageTest, RendersServerLinksWithConfiguredMetricsPath) {
  auto links = DefaultLandingPageLinks("/stats");
  // Must stop the test on a mismatch, since the lines below index up to links[3].
  ASSERT_EQ(links.size(), 4u);
  EXPECT_EQ(links[0].address, "/stats");
  EXPECT_EQ(links[0].text, "Metrics");
  EXPECT_EQ(links[1].address, "/healthz");
  EXPECT_EQ(links[1].text, "Health Check");
  EXPECT_EQ(links[2].address, "/config");
  EXPECT_EQ(links[2].text, "Configuration");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. Host and module names inside the probe link are left open.
  EXPECT_EQ(links[3].address.rfind("/probe?target=", 0), 0u);
  EXPECT_NE(links[3].address.find(":465&module="), std::string::npos);
  EXPECT_EQ(links[3].text.rfind("Probe ", 0), 0u);
  EXPECT_NE(links[3].text.find(" for "), std::string::npos);

  auto page = NewLandingPage("body{}", "mailgauge", links, "1.0.0");
  ASSERT_TRUE(page.ok()) << page.status().message();
  EXPECT_EQ(page->Page(), ExpectedPage("body{}", "mailgauge", links, "1.0.0"));
  EXPECT_NE(page->Page().find("<a href=\"/stats\">\n\t\t\t\t\tMetrics\n"), std::string::npos);
  EXPECT_NE(page->Page().find("\n\t\tVersion: 1.0.0\n\t</p>"), std::string::npos);
  EXPECT_NE(page->Page().find("<title>mailgauge</title>"), std::string::npos);
}

TEST(LandingPageTest, EmptyStyleSheetSelectsBuiltIn) {
  auto page = NewLandingPage("", "mailgauge", {}, "1.0.0");
  ASSERT_TRUE(page.ok());
  // An empty style sheet argument stands for the built-in one, and an empty link list still leaves
  // the list element in place.
  EXPECT_EQ(page->Page(), ExpectedPage(std::string(BuiltInLandingPageCss()), "mailgauge", {}, "1.0.0"));
}

TEST(LandingPageTest, ValuesAreInsertedAsTheyAre) {
  // No HTML escaping, and a value that looks like a marker is not expanded.
  std::vector<LandingPageLinks> links = {{"/a?x=1&y=<2>", "\"{{.Name}}\""}};
  // The version is the style sheet's marker. A renderer that replaced markers one after another
  // over the whole text could turn it into "a>b"; the page must show the marker itself.
  auto page = NewLandingPage("a>b", "<b>x</b>", links, "{{.CSS}}");
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->Page(), ExpectedPage("a>b", "<b>x</b>", links, "{{.CSS}}"));
}

TEST(LandingPageTest, BuiltInStyleSheetShape) {
  std::string_view css = BuiltInLandingPageCss();
  EXPECT_EQ(css.front(), '\n');
  EXPECT_GT(css.size(), 5000u);
  // Balanced braces and comments: a stray one would drop every later rule.
  int depth = 0;
  // Checking after every character also catches a closing brace that comes too early: "}{" ends at
  // depth 0 but passes through -1.
  for (char c : css) {
    if (c == '{') ++depth;
    if (c == '}') --depth;
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
  std::size_t opens = 0, closes = 0;
  // The search resumes one character after each hit, and find returns npos once the end is
  // reached, which ends the loop.
  for (std::size_t p = 0; (p = css.find("/*", p)) != std::string_view::npos; ++p) ++opens;
  for (std::size_t p = 0; (p = css.find("*/", p)) != std::string_view::npos; ++p) ++closes;
  EXPECT_EQ(opens, closes);
  for (const char* needle :
       {"linear-gradient(45deg, #6e7dff, #00b5e2)", "fadeInDown 1s",
        "bounce 3s infinite ease-in-out", "float 5s infinite alternate ease-in-out",
        "pulse 3s infinite ease-in-out", "gradientShift 8s infinite alternate ease-in-out",
        "@keyframes fadeInDown", "@keyframes gradientShift", "@keyframes bounce",
        "@keyframes fadeInUp", "@keyframes float", "@keyframes pulse",
        "@media (max-width: 768px)", "p.version"}) {
    EXPECT_NE(css.find(needle), std::string_view::npos) << needle;
  }
}

}  // namespace
}  // namespace mailgauge::pages
