#include "core/server.hpp"

namespace rovel {

// The console's event stream has no subscribers yet: nothing to deliver.
void Server::broadcastSSE(std::string_view event, std::string payloadJson) {
  (void)event;
  (void)payloadJson;
}

}  // namespace rovel
