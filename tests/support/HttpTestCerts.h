#pragma once

#include <string>
#include <vector>

// Test PKI made with OpenSSL at set-up: a trusted CA (written to CaFile()), leaf identities it
// signs, and a second CA that nobody trusts. Everything lives in a temporary folder removed on
// destruction.
struct HttpTestIdentity {
    std::string certPem;
    std::string keyPem;
};

class HttpTestPki {
public:
    HttpTestPki();
    ~HttpTestPki();
    HttpTestPki(const HttpTestPki&) = delete;
    HttpTestPki& operator=(const HttpTestPki&) = delete;

    // PEM file of the trusted CA.
    const std::string& CaFile() const { return m_caFile; }
    // Names: "localhost", "secure.localhost", "pinned.localhost", 127.0.0.1 and ::1.
    const HttpTestIdentity& Good() const { return m_good; }
    // Signed by the trusted CA for "other.invalid" only.
    const HttpTestIdentity& WrongName() const { return m_wrongName; }
    // The names of Good(), signed by the untrusted CA.
    const HttpTestIdentity& Untrusted() const { return m_untrusted; }

    static std::vector<std::string> GoodNames();

private:
    std::string m_folder;
    std::string m_caFile;
    HttpTestIdentity m_good;
    HttpTestIdentity m_wrongName;
    HttpTestIdentity m_untrusted;
};
