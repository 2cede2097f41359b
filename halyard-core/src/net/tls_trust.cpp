#include "net/tls_trust.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/log.hpp"

namespace halyard {

namespace {

struct RootSource {
    const char* variable;  // nullptr: the system default
    std::string path;
};

std::optional<std::string> variable_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// A variable's problem is told once per value, not at every connection.
void warn_once(const RootSource& source) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    const std::string key = std::string(source.variable) + "=" + source.path;
    {
        std::lock_guard lock(mutex);
        if (warned.size() >= 32 || !warned.insert(key).second) return;
    }
    log_target(log_targets::runtime)
        ->warn("TLS roots: {} names no readable certificate file, skipped path={}", source.variable, source.path);
}

}  // namespace

void load_trust_roots(SSL_CTX* ctx) {
    std::vector<RootSource> files;
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
        if (auto path = variable_value(variable)) files.push_back({variable, std::move(*path)});
    if (files.empty()) files.push_back({nullptr, X509_get_default_cert_file()});
    const RootSource folder = [] {
        if (auto path = variable_value("SSL_CERT_DIR")) return RootSource{"SSL_CERT_DIR", std::move(*path)};
        return RootSource{nullptr, X509_get_default_cert_dir()};
    }();

    for (const auto& file : files) {
        // The system's default file may be missing where its folder holds the roots.
        if (SSL_CTX_load_verify_file(ctx, file.path.c_str()) != 1 && file.variable) warn_once(file);
        ERR_clear_error();
    }
    // A folder is looked into only when a peer's issuer is searched for; a list of folders
    // separated by ":" is OpenSSL's own form.
    SSL_CTX_load_verify_dir(ctx, folder.path.c_str());
    ERR_clear_error();
}

}  // namespace halyard
