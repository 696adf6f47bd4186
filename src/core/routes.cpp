// The public port's route table. Each subsystem's routes are registered here when it lands;
// everything else falls through to indexHandler.
#include "core/routes.hpp"

#include <array>

#include "core/router.hpp"
#include "core/server.hpp"

namespace rovel {

bool isRovelInternalPath(std::string_view path) {
  if (path.starts_with("/admin") && path.size() > 5) return true;
  for (std::string_view prefix : {"/rovel-api/", "/api/auth/", "/downloads/"}) {
    if (path.starts_with(prefix)) return true;
  }
  static constexpr std::array<std::string_view, 5> kExact = {"/favicon.ico", "/favicon.png",
                                                             "/wendo-lang.js", "/logo.svg", "/ws"};
  for (auto p : kExact) {
    if (path == p) return true;
  }
  return false;
}

void Server::registerRoutes() {
  auto& r = *routes_;
  r.handle("/", [this](http::Exchange& w) { return indexHandler(w); });
  r.handle("/ws", [this](http::Exchange& w) { return websocketHandler(w); });
}

}  // namespace rovel
