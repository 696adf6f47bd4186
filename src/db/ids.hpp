#pragma once
// Identifiers, codes and tokens, all drawn from OpenSSL's CSPRNG except stream ids.
#include <cstdint>
#include <stdexcept>
#include <string>

namespace rovel::db {

// Thrown when the secure random source cannot be read: it abandons the request or task in
// progress (caught where the task is spawned), never the process.
struct RandomSourceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string newUUID();        // 32 lowercase hex
std::string genCode();        // 8 of A-Z0-9, at least one letter
std::string genToken();       // "rov_" + 32 of the URL-safe base64 alphabet
std::string genAgentToken();  // "rovagt_" + 32 of the same alphabet
std::string genStreamID();    // 8 lowercase hex of a number below 2^31 (not secret)

// A uniform integer in [0, n) from the secure source (rejection sampling, no modulo bias).
unsigned secureUniform(unsigned n);
// 64 bits from the secure source.
std::uint64_t secureRandom64();

}  // namespace rovel::db
