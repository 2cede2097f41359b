#pragma once
// Throw-away TLS certificates for the fake peers of the tests: a self-signed certificate
// that is its own certificate authority, made at test time and trusted by the test only
// (through a CA file handed to the client under test).

#include <filesystem>
#include <string>
#include <string_view>

namespace halyard::testkit {

struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
};

// A P-256 certificate valid from an hour ago for two days, for the given subject
// alternative names (OpenSSL's "DNS:...,IP:..." form).
TestCertificate make_test_certificate(std::string_view subject_alt_names = "DNS:localhost,IP:127.0.0.1");

// Writes `pem` to a fresh file in the temporary folder and gives its path; the caller
// removes it.
std::filesystem::path write_temp_ca_file(const std::string& pem);

}  // namespace halyard::testkit
