/*
 * Creates a small certificate authority in memory for TLS tests and keeps the results as PEM text.
 * Issue makes a fresh key and certificate, self-signed when no issuer is given and otherwise
 * signed with the issuer's key. The constructor makes two roots but writes only the first to
 * ca.pem, so a client that trusts just that file can verify one chain and not the other. A failed
 * Check throws, which ends the construction.
 */
#include "support/HttpTestCerts.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace {

struct Issued {
    std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
};

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* NewKey() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    Check(key != nullptr, "key generation");
    return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Check(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension must still be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Issues a certificate for subjectName; with issuer null it is self-signed (a CA).
Issued Issue(const std::string& commonName, const std::vector<std::string>& altNames, const Issued* issuer) {
    static long serial = 1000;
    Issued out;
    out.key.reset(NewKey());
    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    // The field counts from zero: 2 means version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    // The counter is shared by all certificates of the process and rises first, so the first
    // serial is 1001 and no two from one issuer match.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, out.key.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // A root is its own issuer, so its subject name and public key must be set before this point:
    // the issuer name is copied from the one, and the "hash" key identifier is computed from the
    // other.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(issuerCert));
    if (!issuer) {
        AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
        AddExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
    } else {
        AddExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(cert, issuerCert, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        AddExtension(cert, issuerCert, NID_ext_key_usage, "serverAuth");
        std::string san;
        // Entries already carry their type, so two of them join as
        // "DNS:localhost,DNS:secure.localhost". An empty list adds no extension.
        for (const auto& alt : altNames) san += (san.empty() ? "" : ",") + alt;
        if (!san.empty()) AddExtension(cert, issuerCert, NID_subject_alt_name, san);
    }
    EVP_PKEY* signKey = issuer ? issuer->key.get() : out.key.get();
    // Signing comes last because the signature covers the names, dates and extensions; a later
    // change would invalidate it.
    Check(X509_sign(cert, signKey, EVP_sha256()) > 0, "signing");
    return out;
}

std::string Pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    // The bytes belong to the BIO, so they are copied before it is freed.
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

std::string Pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    return pem;
}

HttpTestIdentity Identity(const Issued& leaf, const Issued& ca) {
    // The leaf comes first and its issuer after it, the order TLS servers expect in a chain file.
    return HttpTestIdentity{Pem(leaf.cert.get()) + Pem(ca.cert.get()), Pem(leaf.key.get())};
}

}  // namespace

std::vector<std::string> HttpTestPki::GoodNames() {
    return {"DNS:localhost", "DNS:secure.localhost", "DNS:pinned.localhost", "IP:127.0.0.1", "IP:::1"};
}

HttpTestPki::HttpTestPki() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxpki-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    m_folder = pattern;

    const Issued ca = Issue("QX Test Root", {}, nullptr);
    const Issued stranger = Issue("QX Stranger Root", {}, nullptr);
    m_good = Identity(Issue("secure.localhost", GoodNames(), &ca), ca);
    // The chain leads to the root in ca.pem, so it is the host name check that fails for
    // localhost.
    m_wrongName = Identity(Issue("other.invalid", {"DNS:other.invalid"}, &ca), ca);
    // The names are right but the issuer is not in ca.pem, so here the chain check fails.
    m_untrusted = Identity(Issue("secure.localhost", GoodNames(), &stranger), stranger);

    m_caFile = m_folder + "/ca.pem";
    std::ofstream out(m_caFile, std::ios::binary | std::ios::trunc);
    out << Pem(ca.cert.get());
}

HttpTestPki::~HttpTestPki() {
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}
