#pragma once
// The JSON messages of the control channel, one plain struct per `type`. Server-to-client
// messages are encoded straight into their wire text (members in ascending byte order of
// their names); client-to-server messages are decoded leniently: a member of the wrong JSON
// type reads as absent, and numbers are doubles truncated toward zero. Every member has an
// initializer so designated initializers stay free of missing-initializer warnings.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace rovel::control {

// Header names as sent to the client: first letter and every letter after a hyphen upper
// case, every other letter lower case ("x-forwarded-FOR" -> "X-Forwarded-For").
std::string canonicalHeaderName(std::string_view name);

// One value per header name, names in canonical form; the map keeps them in the byte order
// the wire needs. Fill it with emplace/try_emplace so the first value of a name wins.
using HeaderMap = std::map<std::string, std::string, std::less<>>;

// ---- Server to client ----

struct ConnectedMsg {
  std::optional<std::string> tunnelCode{};  // absent for subdomain-only tunnels
  std::optional<std::string> publicUrl{};
  std::string clientIp{};
  std::optional<std::string> expiresAt{};
  std::optional<std::string> authToken{};
  bool subdomainOnly = false;  // written as `true` when set, left out otherwise
  std::optional<std::string> subdomain{};
  std::optional<std::string> subdomainUrl{};
};

struct PingMsg {};

struct RequestMsg {
  std::string id{};
  std::string method{};
  std::string url{};
  HeaderMap headers{};
  std::string_view body{};  // raw bytes, not owned (the visitor's body); base64 on the wire
  std::string routingMode{};
};

struct WsUpgradeMsg {
  std::string streamId{};
  std::string method{};
  std::string url{};
  HeaderMap headers{};
  std::string host{};
  std::string routingMode{};
};

// Both directions. `data` holds the raw bytes (base64 on the wire).
struct WsDataMsg {
  std::string streamId{};
  std::int64_t msgType = 0;  // 1 text, 2 binary; 0 when the client left it out
  std::string data{};
};

struct TcpOpenMsg {
  std::string streamId{};
  std::int64_t localPort = 0;
};

// Both directions.
struct TcpCloseMsg {
  std::string streamId{};
};

struct TcpService {
  std::int64_t localPort = 0;
  std::int64_t publicPort = 0;
  std::string name{};
  std::string routing{};  // "subdomain" or "range"
};

struct TcpRegisteredMsg {
  std::vector<TcpService> services{};  // written as null when empty
  std::string subdomainHost{};
};

struct TcpErrorMsg {
  std::string message{};
};

struct SubdomainErrorMsg {
  std::string message{};
};

std::string encode(const ConnectedMsg& m);
std::string encode(const PingMsg& m);
std::string encode(const RequestMsg& m);
std::string encode(const WsUpgradeMsg& m);
std::string encode(const WsDataMsg& m);
std::string encode(const TcpOpenMsg& m);
std::string encode(const TcpCloseMsg& m);
std::string encode(const TcpRegisteredMsg& m);
std::string encode(const TcpErrorMsg& m);
std::string encode(const SubdomainErrorMsg& m);

// ---- Client to server ----

// A response header as the client sent it. Clients send texts, but some send numbers,
// booleans or lists: a whole answer keeps only texts, a streamed one writes every value
// as text, so both readings are kept.
struct ResponseHeader {
  std::string name{};   // as sent (not canonicalised)
  std::string value{};  // the text, or the value rendered as text: 1e+06, true, [a b], <nil>
  bool isText = false;
};

struct PongMsg {};

struct ResponseMsg {
  std::string id{};
  std::optional<std::int64_t> statusCode{};  // absent, not a number or out of range
  std::int64_t status() const { return statusCode.value_or(200); }
  std::vector<ResponseHeader> headers{};  // in the order sent; empty when not an object
  std::string bodyB64{};                  // base64 text; the consumer decodes it
};

struct ResponseStartMsg {
  std::string id{};
  std::optional<std::int64_t> statusCode{};
  std::int64_t status() const { return statusCode.value_or(200); }
  std::vector<ResponseHeader> headers{};
};

struct ResponseChunkMsg {
  std::string id{};
  std::string chunkB64{};  // base64 text; the consumer decodes it
};

struct ResponseEndMsg {
  std::string id{};
};

struct TcpOpenedMsg {
  std::string streamId{};
};

struct ClientInfoMsg {
  std::int64_t localPort = 0;
  std::string localHost{};  // "localhost" when absent or empty
};

struct P2PInfoMsg {
  std::string urlsJson{};                  // the `urls` array as sent, in our JSON form; "[]"
  std::size_t urlCount = 0;                // elements of `urls`, whatever their type
  std::vector<std::string> offeredUrls{};  // non-empty `url` texts of object elements, in order
  std::string firstUrl{};                  // `url` of the first element when it is an object
  std::string mode{};
  std::string publicUrl{};  // the older single-URL form, trimmed of white space
};

struct TcpServiceRequest {
  std::int64_t localPort = 0;  // 0 when absent or not a number
  std::string name{};
};

struct TcpRegisterMsg {
  std::vector<TcpServiceRequest> services{};  // object elements only, in order
};

struct SubdomainRegisterMsg {};

using ClientMessage = std::variant<PongMsg, ResponseMsg, ResponseStartMsg, ResponseChunkMsg,
                                   ResponseEndMsg, TcpOpenedMsg, TcpCloseMsg, WsDataMsg,
                                   ClientInfoMsg, P2PInfoMsg, TcpRegisterMsg, SubdomainRegisterMsg>;

// nullopt for every message the server ignores without an answer: not a JSON object,
// `type` missing, not a text or unknown, and a "client_info" without a usable numeric
// `local_port`. "ws_data" arrives with its data already decoded (bytes before the first
// invalid base64 character).
std::optional<ClientMessage> decodeClientMessage(std::string_view text);

// The request id of a "response", "response_start", "response_chunk" or "response_end",
// which the session loop routes by; nullopt for every other message.
std::optional<std::string_view> responseId(const ClientMessage& m);

// The stored direct-connection offer: {"mode":…,"urls":[…]} with the urls as sent, or
// for the single-URL form {"mode":"upnp","urls":[{"type":"upnp","url":…}]}.
std::string p2pOfferJson(const P2PInfoMsg& m);
std::string legacyP2POfferJson(std::string_view publicUrl);

}  // namespace rovel::control
