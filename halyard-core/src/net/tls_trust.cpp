#include "net/tls_trust.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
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

enum class RootKind { file, folder };

// A variable's problem is told once per value, not at every connection, under the server's
// target: the default log filter shows it, and an operator whose venue's root is not
// trusted learns why.
void warn_once(const char* variable, const std::string& path, RootKind kind) {
    static std::mutex mutex;
    static std::set<std::string> warned;
    const std::string key = std::string(variable) + "=" + path;
    {
        std::lock_guard lock(mutex);
        if (warned.size() >= 32 || !warned.insert(key).second) return;
    }
    log_target(log_targets::server)
        ->warn("TLS roots: {} names no readable certificate {}, skipped path={}", variable,
               kind == RootKind::file ? "file" : "folder", path);
}

// Each folder of a ":"-separated list that is not there is skipped by OpenSSL without a word.
void warn_about_missing_folders(const RootSource& folder) {
    std::string_view rest = folder.path;
    while (true) {
        const auto colon = rest.find(':');
        const std::string entry(rest.substr(0, colon));
        std::error_code ec;
        if (!entry.empty() && !std::filesystem::is_directory(entry, ec))
            warn_once(folder.variable, entry, RootKind::folder);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
}

// The system's own root file, parsed once: every new connection adds its certificates
// instead of parsing the whole bundle again (tens of milliseconds each time). The files
// the variables name are read at every connection, as they are given then.
//
// The certificates are kept for the process's life in a holder that is never destroyed.
// Freeing them in a static destructor would gain nothing (the desktop and headless
// programs end with _Exit, which runs none) and, where one does run (the test and bench
// programs), could pull them from under a connection still being made on another thread
// as the process ends. Still reachable through the holder, they are not a leak.
const std::vector<X509_INFO*>& system_root_file() {
    static const std::vector<X509_INFO*>* const roots = [] {
        auto* out = new std::vector<X509_INFO*>;
        if (BIO* bio = BIO_new_file(X509_get_default_cert_file(), "r")) {
            if (STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr)) {
                // The stack goes, its entries stay.
                for (int i = 0; i < sk_X509_INFO_num(infos); ++i) out->push_back(sk_X509_INFO_value(infos, i));
                sk_X509_INFO_free(infos);
            }
            BIO_free(bio);
        }
        ERR_clear_error();
        return out;
    }();
    return *roots;
}

void add_system_root_file(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const X509_INFO* info : system_root_file()) {
        if (info->x509) X509_STORE_add_cert(store, info->x509);
        if (info->crl) X509_STORE_add_crl(store, info->crl);
    }
    ERR_clear_error();  // a certificate the store holds already
}

}  // namespace

void load_trust_roots(SSL_CTX* ctx) {
    std::vector<RootSource> files;
    for (const char* variable : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"})
        if (auto path = variable_value(variable)) files.push_back({variable, std::move(*path)});
    const RootSource folder = [] {
        if (auto path = variable_value("SSL_CERT_DIR")) return RootSource{"SSL_CERT_DIR", std::move(*path)};
        return RootSource{nullptr, X509_get_default_cert_dir()};
    }();

    // The system's default file may be missing where its folder holds the roots.
    if (files.empty()) add_system_root_file(ctx);
    for (const auto& file : files) {
        if (SSL_CTX_load_verify_file(ctx, file.path.c_str()) != 1) warn_once(file.variable, file.path, RootKind::file);
        ERR_clear_error();
    }
    // A folder is looked into only when a peer's issuer is searched for; a list of folders
    // separated by ":" is OpenSSL's own form.
    if (folder.variable) warn_about_missing_folders(folder);
    SSL_CTX_load_verify_dir(ctx, folder.path.c_str());
    ERR_clear_error();
}

}  // namespace halyard
