/*
 * Fills a WebFiles with the ten embedded files through a table pairing each file's path, its fatal
 * message and the WebFiles member it goes into. The table is read in order, and the first missing
 * file ends the load with its formatted message, so no partial WebFiles is returned.
 */
#include <fmt/format.h>

#include "core/embedded.hpp"
#include "core/server.hpp"

namespace rovel {

Result<WebFiles> loadWebFiles() {
  struct Slot {
    const char* path;
    const char* fatal;
    // Pointer to the string_view member that receives this file's data.
    std::string_view WebFiles::*member;
  };
  static constexpr Slot slots[] = {
      {"index.html", "Failed to load embedded homepage: {}", &WebFiles::homeHTML},
      {"admin/index.html", "Failed to load embedded admin panel: {}", &WebFiles::adminHTML},
      {"rovel-tunnel-skill.md", "Failed to load embedded skill markdown: {}", &WebFiles::skillMD},
      {"wendo-lang.js", "Failed to load embedded wendo-lang.js: {}", &WebFiles::langJS},
      {"logo.svg", "Failed to load embedded logo.svg: {}", &WebFiles::logoSVG},
      {"favicon.ico", "Failed to load embedded favicon.ico: {}", &WebFiles::faviconICO},
      {"robots.txt", "Failed to load embedded robots.txt: {}", &WebFiles::robotsTXT},
      {"sitemap.xml", "Failed to load embedded sitemap.xml: {}", &WebFiles::sitemapXML},
      {"privacy.html", "Failed to load embedded privacy.html: {}", &WebFiles::privacyHTML},
      {"terms.html", "Failed to load embedded terms.html: {}", &WebFiles::termsHTML},
  };
  WebFiles files;
  for (const auto& s : slots) {
    auto data = embeddedFile(s.path);
    if (!data) {
      // fmt::runtime is needed because the message comes from the table, not a literal; a missing
      // logo gives "Failed to load embedded logo.svg: open logo.svg: file does not exist".
      return makeError(
          fmt::format(fmt::runtime(s.fatal), fmt::format("open {}: file does not exist", s.path)));
    }
    // Stores a view of the embedded data.
    files.*(s.member) = *data;
  }
  return files;
}

}  // namespace rovel
