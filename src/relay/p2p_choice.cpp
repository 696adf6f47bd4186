/*
 * Parses the client's direct-address announcement as a JSON object with a "urls" array. It picks
 * one entry's url by type, trying the visitor's preferred type first and the other second.
 */
#include "relay/p2p_choice.hpp"

#include "util/json.hpp"

namespace rovel::relay {
namespace {

// The `url` of the first object entry of that type, even when it is empty.
std::string firstOfType(const boost::json::array& urls, std::string_view type) {
  for (const auto& entry : urls) {
    const auto* obj = entry.if_object();
    if (!obj || json::getStringView(*obj, "type") != type) continue;
    auto it = obj->find("url");
    if (it == obj->end() || !it->value().is_string()) continue;
    return std::string(it->value().get_string());
  }
  return {};
}

}  // namespace

P2PChoice chooseP2PURL(std::string_view p2pInfo, bool visitorIPv6) {
  P2PChoice out;
  auto info = json::parseObject(p2pInfo);
  if (!info) return out;
  const auto* urls = json::getArray(*info, "urls");
  if (!urls || urls->empty()) return out;
  // Set once the array is non-empty and before any type matches, so offered can be true while url
  // stays empty.
  out.offered = true;
  const std::string_view first = visitorIPv6 ? "ipv6" : "upnp";
  const std::string_view second = visitorIPv6 ? "upnp" : "ipv6";
  out.url = firstOfType(*urls, first);
  // An empty preferred url falls through to the second type. For example, an IPv4 visitor whose
  // only entry is "ipv6" gets that ipv6 url.
  if (out.url.empty()) out.url = firstOfType(*urls, second);
  return out;
}

}  // namespace rovel::relay
