#pragma once
// The one rule by which both clients (HTTPS and WebSocket) trust a TLS peer: the system
// store as OpenSSL finds it, where the standard variables name other roots. SSL_CERT_FILE
// and SSL_CERT_DIR take the place of the default file and folder, as OpenSSL defines them;
// CURL_CA_BUNDLE names a file that does the same (both files are read when both are set).
// On Debian the default folder holds every system root, so a venue behind a TLS-inspecting
// proxy sets SSL_CERT_FILE (or CURL_CA_BUNDLE) to its root once and both clients trust it
// beside the system's.
//
// The variables are read at every call, on the calling thread.

#include <openssl/types.h>

namespace halyard {

// Loads the roots of the rule above into `ctx`. A file that a variable names and that holds
// no certificate, and a folder SSL_CERT_DIR names that is not there, are warned about once
// and skipped.
void load_trust_roots(SSL_CTX* ctx);

}  // namespace halyard
