/*
 * Turns server-to-client control messages into JSON text and client JSON into the ClientMessage
 * variant. Each encoder writes its members in alphabetical key order through json::Writer into a
 * buffer reserved from the expected size. decodeClientMessage dispatches on the "type" string to
 * small decoders that fill missing text fields via json::getString and missing numbers via
 * json::getInt. Response header values that are not JSON strings are rendered as text, and
 * p2pOfferJson reuses the urls array serialized at decode time.
 */
#include "control/messages.hpp"

#include <algorithm>

#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace rovel::control {
namespace {

// Starts a message buffer with room for the usual members plus `extra` bytes.
std::string buffer(std::size_t extra = 0) {
  std::string out;
  out.reserve(128 + extra);
  return out;
}

void writeHeaders(json::Writer& w, const HeaderMap& headers) {
  w.beginObject();
  for (const auto& [name, value] : headers) w.stringField(name, value);
  w.endObject();
}

std::size_t headersSize(const HeaderMap& headers) {
  std::size_t n = 0;
  // The 6 extra bytes per header cover the two pairs of quotes, the colon and the comma in
  // "name":"value",.
  for (const auto& [name, value] : headers) n += name.size() + value.size() + 6;
  return n;
}

// The text a non-text header value becomes when it must be sent anyway.
void appendValueText(std::string& out, const boost::json::value& v) {
  // Recurses through nested values. Arrays become space-separated items in brackets, objects
  // become map[...] with keys sorted, and null becomes <nil>. Example: {"b":"x","a":[true,null]}
  // becomes map[a:[true <nil>] b:x].
  switch (v.kind()) {
    case boost::json::kind::string:
      out += std::string_view(v.get_string());
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::null:
      out += "<nil>";
      return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        appendValueText(out, e);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      // Sorting pointers to the members avoids copying them, and makes the output independent of
      // the order the client sent.
      std::vector<const boost::json::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += "map[";
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i != 0) out.push_back(' ');
        out += std::string_view(members[i]->key());
        out.push_back(':');
        appendValueText(out, members[i]->value());
      }
      out.push_back(']');
      return;
    }
    default:
      json::appendNumberText(out, json::asNumber(v).value_or(0));
      return;
  }
}

std::vector<ResponseHeader> readHeaders(const boost::json::object& msg) {
  std::vector<ResponseHeader> headers;
  const auto* obj = json::getObject(msg, "headers");
  if (obj == nullptr) return headers;
  headers.reserve(obj->size());
  for (const auto& kv : *obj) {
    ResponseHeader h;
    h.name = std::string_view(kv.key());
    // Records whether the value arrived as a JSON string, so callers can tell converted values
    // from real text.
    h.isText = kv.value().is_string();
    appendValueText(h.value, kv.value());
    headers.push_back(std::move(h));
  }
  return headers;
}

std::optional<ClientMessage> decodeClientInfo(const boost::json::object& msg) {
  const auto port = json::getInt(msg, "local_port");
  // Without an integer local_port the whole message decodes to nullopt, the same result as an
  // unknown type.
  if (!port) return std::nullopt;
  ClientInfoMsg m{*port, json::getString(msg, "local_host")};
  if (m.localHost.empty()) m.localHost = "localhost";
  return m;
}

P2PInfoMsg decodeP2PInfo(const boost::json::object& msg) {
  P2PInfoMsg m;
  m.mode = json::getString(msg, "mode");
  m.publicUrl = std::string(trimSpace(json::getStringView(msg, "public_url")));
  const auto* urls = json::getArray(msg, "urls");
  if (urls == nullptr) {
    // With no urls array, the stored text is still a valid empty JSON array, so a later
    // p2pOfferJson stays well-formed.
    m.urlsJson = "[]";
    return m;
  }
  m.urlsJson = json::serialize(*urls);
  m.urlCount = urls->size();
  for (std::size_t i = 0; i < urls->size(); ++i) {
    const auto* offer = (*urls)[i].if_object();
    if (offer == nullptr) continue;
    const auto url = json::getStringView(*offer, "url");
    // firstUrl comes only from index 0. If that entry is not an object or has no url, firstUrl
    // stays empty even when later entries carry URLs.
    if (i == 0) m.firstUrl = std::string(url);
    if (!url.empty()) m.offeredUrls.emplace_back(url);
  }
  return m;
}

TcpRegisterMsg decodeTcpRegister(const boost::json::object& msg) {
  TcpRegisterMsg m;
  const auto* services = json::getArray(msg, "services");
  if (services == nullptr) return m;
  for (const auto& e : *services) {
    const auto* service = e.if_object();
    if (service == nullptr) continue;
    // Entries that are not objects are skipped. A missing local_port becomes 0 and a missing name
    // becomes whatever getString yields.
    m.services.push_back(
        {json::getInt(*service, "local_port").value_or(0), json::getString(*service, "name")});
  }
  return m;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  // The first character and each character after '-' are uppercased when they are letters; all
  // other letters are lowercased. Example: "content-TYPE" becomes "Content-Type", while "x_y"
  // becomes "X_y" because only '-' starts a new word.
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// ---- Server to client ----

std::string encode(const ConnectedMsg& m) {
  std::string out = buffer();
  json::Writer w(out);
  w.beginObject();
  // Each optional member is left out entirely when unset, not written as null.
  if (m.authToken) w.stringField("auth_token", *m.authToken);
  w.stringField("client_ip", m.clientIp);
  if (m.expiresAt) w.stringField("expires_at", *m.expiresAt);
  if (m.publicUrl) w.stringField("public_url", *m.publicUrl);
  if (m.subdomain) w.stringField("subdomain", *m.subdomain);
  // Written only when true; false is expressed by the key's absence.
  if (m.subdomainOnly) w.boolField("subdomain_only", true);
  if (m.subdomainUrl) w.stringField("subdomain_url", *m.subdomainUrl);
  if (m.tunnelCode) w.stringField("tunnel_code", *m.tunnelCode);
  w.stringField("type", "connected");
  w.endObject();
  return out;
}

std::string encode(const PingMsg&) {
  return R"({"type":"ping"})";
}

std::string encode(const RequestMsg& m) {
  std::string out =
      buffer(base64::encodedSize(m.body.size()) + headersSize(m.headers) + m.url.size());
  json::Writer w(out);
  w.beginObject();
  w.base64Field("body", m.body);
  w.key("headers");
  writeHeaders(w, m.headers);
  w.stringField("id", m.id);
  w.stringField("method", m.method);
  w.stringField("routing_mode", m.routingMode);
  w.stringField("type", "request");
  w.stringField("url", m.url);
  w.endObject();
  return out;
}

std::string encode(const WsUpgradeMsg& m) {
  std::string out = buffer(headersSize(m.headers) + m.url.size());
  json::Writer w(out);
  w.beginObject();
  w.key("headers");
  writeHeaders(w, m.headers);
  w.stringField("host", m.host);
  w.stringField("method", m.method);
  w.stringField("routing_mode", m.routingMode);
  w.stringField("stream_id", m.streamId);
  w.stringField("type", "ws_upgrade");
  w.stringField("url", m.url);
  w.endObject();
  return out;
}

std::string encode(const WsDataMsg& m) {
  std::string out = buffer(base64::encodedSize(m.data.size()));
  json::Writer w(out);
  w.beginObject();
  w.base64Field("data", m.data);
  w.intField("msg_type", m.msgType);
  w.stringField("stream_id", m.streamId);
  w.stringField("type", "ws_data");
  w.endObject();
  return out;
}

std::string encode(const TcpOpenMsg& m) {
  std::string out = buffer();
  json::Writer w(out);
  w.beginObject();
  w.intField("local_port", m.localPort);
  w.stringField("stream_id", m.streamId);
  w.stringField("type", "tcp_open");
  w.endObject();
  return out;
}

std::string encode(const TcpCloseMsg& m) {
  std::string out = buffer();
  json::Writer w(out);
  w.beginObject();
  w.stringField("stream_id", m.streamId);
  w.stringField("type", "tcp_close");
  w.endObject();
  return out;
}

std::string encode(const TcpRegisteredMsg& m) {
  // Reserves about 80 bytes per service entry.
  std::string out = buffer(m.services.size() * 80);
  json::Writer w(out);
  w.beginObject();
  w.key("services");
  // An empty list is sent as null, not as [].
  if (m.services.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : m.services) {
      w.beginObject();
      w.intField("local_port", s.localPort);
      w.stringField("name", s.name);
      w.intField("public_port", s.publicPort);
      w.stringField("routing", s.routing);
      w.endObject();
    }
    w.endArray();
  }
  w.stringField("subdomain_host", m.subdomainHost);
  w.stringField("type", "tcp_registered");
  w.endObject();
  return out;
}

namespace {
std::string encodeMessageOnly(std::string_view type, std::string_view message) {
  std::string out = buffer(message.size());
  json::Writer w(out);
  w.beginObject();
  w.stringField("message", message);
  w.stringField("type", type);
  w.endObject();
  return out;
}
}  // namespace

std::string encode(const TcpErrorMsg& m) {
  return encodeMessageOnly("tcp_error", m.message);
}

std::string encode(const SubdomainErrorMsg& m) {
  return encodeMessageOnly("subdomain_error", m.message);
}

// ---- Client to server ----

std::optional<ClientMessage> decodeClientMessage(std::string_view text) {
  const auto parsed = json::parseObject(text);
  if (!parsed) return std::nullopt;
  const boost::json::object& msg = *parsed;
  const auto* typeValue = msg.if_contains("type");
  // A missing or non-string type, like unparseable text or an unknown type below, yields nullopt.
  if (typeValue == nullptr || !typeValue->is_string()) return std::nullopt;
  const std::string_view type = typeValue->get_string();

  if (type == "pong") return PongMsg{};
  if (type == "response") {
    return ResponseMsg{json::getString(msg, "id"), json::getInt(msg, "status_code"),
                       readHeaders(msg), json::getString(msg, "body")};
  }
  if (type == "response_start") {
    return ResponseStartMsg{json::getString(msg, "id"), json::getInt(msg, "status_code"),
                            readHeaders(msg)};
  }
  if (type == "response_chunk") {
    return ResponseChunkMsg{json::getString(msg, "id"), json::getString(msg, "chunk_b64")};
  }
  if (type == "response_end") return ResponseEndMsg{json::getString(msg, "id")};
  if (type == "tcp_opened") return TcpOpenedMsg{json::getString(msg, "stream_id")};
  if (type == "tcp_close") return TcpCloseMsg{json::getString(msg, "stream_id")};
  if (type == "ws_data") {
    // A missing msg_type becomes 0, and the data text is base64-decoded through
    // base64::decodePrefix.
    return WsDataMsg{json::getString(msg, "stream_id"), json::getInt(msg, "msg_type").value_or(0),
                     base64::decodePrefix(json::getStringView(msg, "data"))};
  }
  if (type == "client_info") return decodeClientInfo(msg);
  if (type == "p2p_info") return decodeP2PInfo(msg);
  if (type == "tcp_register") return decodeTcpRegister(msg);
  if (type == "subdomain_register") return SubdomainRegisterMsg{};
  return std::nullopt;
}

std::optional<std::string_view> responseId(const ClientMessage& m) {
  // Gives the id for the four response message kinds and nullopt for all others. The view points
  // into m, so m must outlive it.
  return std::visit(
      [](const auto& msg) -> std::optional<std::string_view> {
        using T = std::decay_t<decltype(msg)>;
        if constexpr (std::is_same_v<T, ResponseMsg> || std::is_same_v<T, ResponseStartMsg> ||
                      std::is_same_v<T, ResponseChunkMsg> || std::is_same_v<T, ResponseEndMsg>) {
          return msg.id;
        } else {
          return std::nullopt;
        }
      },
      m);
}

std::string p2pOfferJson(const P2PInfoMsg& m) {
  // Splices the already-serialized urls array in as raw text instead of building a new JSON value.
  std::string out = buffer(m.urlsJson.size() + m.mode.size());
  out += R"({"mode":)";
  json::appendString(out, m.mode);
  out += R"(,"urls":)";
  out += m.urlsJson;  // already in our JSON form
  out.push_back('}');
  return out;
}

std::string legacyP2POfferJson(std::string_view publicUrl) {
  std::string out = buffer(publicUrl.size());
  // Wraps the single legacy URL as a one-entry offer with mode and type both "upnp".
  out += R"({"mode":"upnp","urls":[{"type":"upnp","url":)";
  json::appendString(out, publicUrl);
  out += "}]}";
  return out;
}

}  // namespace rovel::control
