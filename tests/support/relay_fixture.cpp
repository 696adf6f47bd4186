/*
 * Helpers for relay tests. str and b64member read JSON message fields, and Tunnel::respond builds
 * a response message that answer stamps with the request's id before the TestClient sends it.
 * connectFree opens a tunnel client and takes its code from the greeting, and counters reads a
 * tunnel's totals under the server's shared lock.
 */
#include "support/relay_fixture.hpp"

#include <mutex>
#include <shared_mutex>

#include "util/base64.hpp"

namespace rovel::test {

namespace json = boost::json;

// Yields an empty string both when the key is absent and when its value is not a JSON string, so
// callers cannot tell the two cases apart.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

std::string b64member(const json::object& o, std::string_view key) {
  return base64::decodePrefix(str(o, key));
}

std::string b64(std::string_view bytes) {
  return base64::encode(bytes);
}

std::optional<json::object> Tunnel::nextRequest(std::chrono::milliseconds timeout) {
  return client->nextOfType("request", timeout);
}

bool Tunnel::answer(const json::object& request, json::object msg) {
  // boost::json's at throws std::out_of_range when the request carries no id member.
  msg["id"] = request.at("id");
  return client->sendJson(msg);
}

bool Tunnel::respond(const json::object& request, int status, json::object headers,
                     std::string_view body) {
  return answer(request, {{"type", "response"},
                          {"status_code", status},
                          {"headers", std::move(headers)},
                          {"body", b64(body)}});
}

Tunnel RelayTest::connectFree(const std::string& clientID) {
  ClientOptions o;
  o.port = port();
  o.clientId = clientID;
  Tunnel t{TestClient::connect(o), ""};
  auto g = t.client->greeting();
  EXPECT_TRUE(g) << t.client->status() << t.client->body();
  // A failed handshake or missing greeting marks the test failed but still returns the Tunnel,
  // with an empty code.
  if (g) t.code = str(*g, "tunnel_code");
  return t;
}

RelayTest::Counters RelayTest::counters(const std::string& code) {
  std::shared_lock lock(server().mu);
  auto it = server().tunnelMeta.find(code);
  // An unknown code yields all-zero counters instead of failing the test.
  if (it == server().tunnelMeta.end()) return {};
  return {it->second->BytesIn.load(), it->second->BytesOut.load(), it->second->RequestCount.load()};
}

}  // namespace rovel::test
