/*
 * Makes a self-signed certificate with a fresh P-256 key through OpenSSL and returns both as PEM
 * text; a second function writes such text to a temporary file. The certificate is its own CA, so
 * a client given that one file can verify a server that presents it.
 */
#include "testkit/test_certificate.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace halyard::testkit {

TestCertificate make_test_certificate(std::string_view subject_alt_names) {
    TestCertificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    // The field counts from zero: 2 means version 3, which extensions require.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::random_device{}() & 0x7fffffff));
    // Valid from an hour ago, which tolerates a clock slightly behind, until two days from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 2 * 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const std::string sans(subject_alt_names);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, sans.c_str()},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
        X509_add_ext(x, ext, -1);
        // X509_add_ext() stored a copy, so this one is still ours to free.
        X509_EXTENSION_free(ext);
    }
    // Signed last, since the signature covers the fields set above.
    X509_sign(x, key, EVP_sha256());
    auto to_string = [](BIO* bio) {
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        // Copied before BIO_free(), which releases the memory that data points to.
        std::string s(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return s;
    };
    BIO* cb = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(cb, x);
    out.cert_pem = to_string(cb);
    BIO* kb = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = to_string(kb);
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
}

std::filesystem::path write_temp_ca_file(const std::string& pem) {
    static std::atomic<int> counter{0};
    const auto path = std::filesystem::temp_directory_path() /
                      fmt::format("halyard-test-ca-{}-{}.pem", ::getpid(), counter++);
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary) << pem;
    return path;
}

}  // namespace halyard::testkit
