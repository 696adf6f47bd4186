#pragma once
// A server with connected tunnel clients and visitors: the client side answers the requests
// the visitors send through the tunnel.
#include <boost/json.hpp>
#include <memory>
#include <optional>
#include <string>

#include "support/server_fixture.hpp"
#include "support/test_client.hpp"
#include "support/visitor.hpp"

namespace rovel::test {

struct Tunnel {
  std::unique_ptr<TestClient> client;
  std::string code;

  // The next request message the client receives (heartbeats skipped).
  std::optional<boost::json::object> nextRequest(std::chrono::milliseconds timeout = 5s);
  // Sends a message answering `request` (its id filled in).
  bool answer(const boost::json::object& request, boost::json::object msg);
  // A whole answer: status, headers and a body (base64-encoded here).
  bool respond(const boost::json::object& request, int status, boost::json::object headers,
               std::string_view body);
};

class RelayTest : public ServerTest {
 protected:
  Tunnel connectFree(const std::string& clientID);
  // A visitor connection to the public port.
  std::unique_ptr<Visitor> visitor() { return std::make_unique<Visitor>(port()); }

  struct Counters {
    int64_t in = 0, out = 0, requests = 0;
  };
  Counters counters(const std::string& code);
};

std::string str(const boost::json::object& o, std::string_view key);
// The decoded `body` (or any base64 member) of a message.
std::string b64member(const boost::json::object& o, std::string_view key);
std::string b64(std::string_view bytes);

}  // namespace rovel::test
