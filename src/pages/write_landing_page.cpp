// Writes the landing page as the server renders it (index.html) and its icon
// (favicon.ico) into a folder, so the page can be opened from disk.
//
// Usage: mailgauge_write_landing_page <folder> [name] [version] [metrics path]
// (the version defaults to the project version in CMakeLists.txt)

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "pages/favicon.h"
#include "pages/landing_page.h"

namespace {

bool WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s <folder> [name] [version] [metrics path]\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::string name = argc > 2 ? argv[2] : "mailgauge";
  std::string version = argc > 3 ? argv[3] : MAILGAUGE_VERSION;
  std::string metrics_path = argc > 4 ? argv[4] : "/metrics";

  auto page = mailgauge::pages::NewLandingPage(
      "", name, mailgauge::pages::DefaultLandingPageLinks(metrics_path), version);
  if (!page.ok()) {
    std::fprintf(stderr, "%s\n", page.status().message().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), ec.message().c_str());
    return 1;
  }
  bool ok = WriteFile(folder / "index.html", page->Page()) &&
            WriteFile(folder / "favicon.ico", mailgauge::pages::FaviconBytes());
  return ok ? 0 : 1;
}
