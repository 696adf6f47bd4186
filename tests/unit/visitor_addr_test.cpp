#include "relay/visitor_addr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rovel::relay {
namespace {

struct Case {
  std::string in;
  bool want;
};

TEST(IsTrustedProxy, LoopbackSpellingsAndPrivateRangesOnly) {
  const std::vector<Case> cases = {
      {"127.0.0.1", true},
      {"::1", true},
      {"localhost", true},
      // Loopback counts only in those spellings.
      {"127.0.0.2", false},
      {"0:0:0:0:0:0:0:1", false},
      {"::ffff:127.0.0.1", false},
      {"LOCALHOST", false},
      // Private ranges, at and just past their edges.
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.0", false},
      {"192.168.1.1", true},
      {"192.169.0.1", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fbff::1", false},
      {"fe80::1", false},
      // A private address mapped into IPv6 is still private.
      {"::ffff:10.1.2.3", true},
      {"::ffff:192.168.0.1", true},
      // A zone does not change the address.
      {"fd00::1%eth0", true},
      {"8.8.8.8", false},
      {"2001:db8::1", false},
      {"example.com", false},
      {"", false},
      // Not bare addresses.
      {"10.0.0.1:80", false},
      {"[fc00::1]", false},
      {" 10.0.0.1", false},
      {"010.0.0.1", false},
      {std::string("10.0.0.1\0.evil", 14), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isTrustedProxy(c.in), c.want) << '"' << c.in << '"';
}

TEST(IsIPv6Addr, FirstApplicableRuleDecides) {
  const std::vector<Case> cases = {
      // Brackets: the text between them decides, and nothing after it does.
      {"[2001:db8::1]:443", true},
      {"[::1]", true},
      {"[::ffff:1.2.3.4]:80", true},
      {"[fe80::1%eth0]:8080", true},
      {"[1.2.3.4]:80", false},
      {"[zz]:1", false},
      {"[]", false},
      // A bare address: its text decides, so a mapped IPv4 address reads as IPv6.
      {"2001:db8::1", true},
      {"::ffff:10.0.0.1", true},
      {"fe80::1%eth0", true},
      {"1.2.3.4", false},
      // Address and port.
      {"1.2.3.4:80", false},
      {"1.2.3.4:", false},
      // Anything else: colons without dots.
      {"localhost:8080", true},
      {"fe80::zz", true},
      {"[::1", true},
      {"example.com:80", false},
      {"1.2.3:4", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isIPv6Addr(c.in), c.want) << '"' << c.in << '"';
}

TEST(GetVisitorIP, OnlyATrustedPeerMayNameTheVisitor) {
  struct VisitorCase {
    std::string remote;
    std::string realIP;
    std::string forwardedFor;
    std::string want;
  };
  const std::vector<VisitorCase> cases = {
      {"127.0.0.1:5555", "2001:db8::1", "", "2001:db8::1"},
      {"203.0.113.9:5555", "2001:db8::1", "198.51.100.7", "203.0.113.9:5555"},
      {"127.0.0.2:5555", "2001:db8::1", "", "127.0.0.2:5555"},
      // X-Real-IP wins; X-Forwarded-For gives its first element, trimmed.
      {"127.0.0.1:5555", "203.0.113.1", "198.51.100.7", "203.0.113.1"},
      {"[::1]:5555", "", "198.51.100.7, 10.0.0.1", "198.51.100.7"},
      {"10.1.2.3:80", "", " \t198.51.100.7 ,x", "198.51.100.7"},
      {"[fd00::1]:9", "", " , 1.2.3.4", ""},
      // A trusted peer without either header is itself the visitor, port included.
      {"127.0.0.1:5555", "", "", "127.0.0.1:5555"},
      {"[::ffff:192.168.1.2]:443", "203.0.113.1", "", "203.0.113.1"},
      {"localhost:80", "203.0.113.1", "", "203.0.113.1"},
      // The port is cut at the last colon: without a port, "::1" loses its own tail.
      {"127.0.0.1", "203.0.113.1", "", "203.0.113.1"},
      {"::1", "203.0.113.1", "", "::1"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    if (!c.realIP.empty()) h.add("x-real-ip", c.realIP);
    if (!c.forwardedFor.empty()) h.add("X-Forwarded-For", c.forwardedFor);
    EXPECT_EQ(getVisitorIP(c.remote, h), c.want) << c.remote;
  }
}

TEST(GetVisitorIP, FamilyFollowsTheTrustedAddress) {
  http::Headers h;
  h.add("X-Real-IP", "2001:db8::1");
  EXPECT_TRUE(isIPv6Addr(getVisitorIP("127.0.0.1:40000", h)));
  EXPECT_FALSE(isIPv6Addr(getVisitorIP("203.0.113.9:40000", h)));
  EXPECT_TRUE(isIPv6Addr(getVisitorIP("[2001:db8::5]:40000", h)));
}

TEST(IsValidP2PURL, OffersOnlyPublicHttpAddresses) {
  const std::vector<Case> cases = {
      {"http://203.0.113.5", true},
      {"https://203.0.113.5:8443/", true},
      {"http://[2001:db8::1]", true},
      {"https://[2001:db8::1]:443/path?q=1#f", true},
      {"http://example.com", true},
      {"http://localhost:8080", true},  // any name: only literals are judged
      {"http://user:pw@203.0.113.5/", true},
      {"http://[::ffff:203.0.113.5]/", true},
      {"http://172.32.0.1", true},
      // The scheme, without regard to case.
      {"HTTP://203.0.113.5:8080/", true},
      {"HtTpS://example.com", true},
      {"ftp://203.0.113.5", false},
      {"ws://example.com", false},
      // Private, loopback and link-local literals, also mapped or escaped.
      {"http://192.168.1.10", false},
      {"http://10.0.0.1:80", false},
      {"http://172.16.5.4", false},
      {"http://[fd00::1]", false},
      {"http://127.0.0.1", false},
      {"http://127.255.0.1", false},
      {"http://[::1]:8080", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://[::ffff:10.0.0.1]/", false},
      {"http://169.254.1.1", false},
      {"http://[fe80::1]", false},
      {"http://[fe80::1%25eth0]/", false},
      {"http://%31%32%37.0.0.1/", false},
      // No host.
      {"http://", false},
      {"http://:8080", false},
      {"http:///path", false},
      {"http:example.com", false},
      {"//example.com", false},
      {"http://[v1.fe]/", false},
      // Not URLs.
      {"example.com", false},
      {"203.0.113.5:8080", false},
      {"localhost:8080", false},
      {"", false},
      {"garbage", false},
      {"http://exa mple.com", false},
      {"http://[garbage]/", false},
      {"http://203.0.113.5:port/", false},
      {"http://203.0.113.5:80x/", false},
      {"http://example.com:8x", false},
      {"https://example.com:/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidP2PURL(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace rovel::relay
