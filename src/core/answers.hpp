#pragma once
// The answer forms every handler shares: JSON bodies, JSON errors and redirects.
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "core/http_server.hpp"

namespace rovel::http {

// Content-Type application/json, then the value in our JSON wire form and a line break.
boost::asio::awaitable<void> writeJSON(Exchange& w, int status, const boost::json::value& v);

// {"error": error} or, with a message, {"error": error, "message": message}.
boost::asio::awaitable<void> writeError(Exchange& w, int status, std::string_view error,
                                        std::string_view message = {});

// A redirect to `location`, which must already be safe to send; GET and HEAD get the short
// HTML note browsers show while following it.
boost::asio::awaitable<void> redirect(Exchange& w, std::string location, int status,
                                      Headers extra = {});

// The home page answer, optionally clearing the free-tunnel cookie.
boost::asio::awaitable<void> writeHomePage(Exchange& w, std::string_view html,
                                           bool clearFreeTunnelCookie, Headers extra = {});

// The Set-Cookie value of the free-tunnel cookie for `code` (empty code: the clearing form).
std::string freeTunnelCookie(std::string_view code);

inline constexpr std::string_view kFreeTunnelCookie = "rovel_free_tunnel";
inline constexpr std::string_view kAdminCookie = "tunnel_admin";

}  // namespace rovel::http
