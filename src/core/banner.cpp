/*
 * Renders the startup banner, left-aligning each value in a fixed-width field so the right border
 * lines up; a longer value is not cut and shifts the border. The server port fills both the Port
 * and Addr rows.
 */
#include <fmt/format.h>

#include "core/server.hpp"

namespace rovel {

std::string formatBanner(std::string_view version, std::string_view domain, int64_t serverPort,
                         std::string_view subdomainBase, int64_t subdomainPort) {
  return fmt::format(
      "\n"
      "╔══════════════════════════════════════════════════╗\n"
      "║          RoVel Server v{:<17}      ║\n"
      "╠══════════════════════════════════════════════════╣\n"
      "║  Domain: {:<38}║\n"
      "║  Port  : {:<38}║\n"
      "║  Addr  : http://0.0.0.0:{:<27}║\n"
      "║  Subdomain: *.{:<30}║\n"
      "║  Subdomain Port: {:<35}║\n"
      "╚══════════════════════════════════════════════════╝",
      version, domain, serverPort, serverPort, subdomainBase, subdomainPort);
}

}  // namespace rovel
