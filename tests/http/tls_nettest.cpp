// HTTPS trust when a CA file is set, against roots in the system's folder of roots (replaced in a
// private mount namespace).
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "support/HttpEngineFixture.h"
#include "support/HttpTestCerts.h"
#include "support/MountNamespace.h"
#include "tavrin/CodeConversion.h"

namespace {

const char kRootsFolder[] = "/etc/ssl/certs";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The name OpenSSL looks a root up by in a folder of roots: the subject's hash, ".0".
std::string HashedName(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!cert) return "";
    char name[16];
    std::snprintf(name, sizeof(name), "%08lx.0", X509_subject_name_hash(cert));
    X509_free(cert);
    return name;
}

class CaFolderTest : public HttpEngineFixture {
protected:
    // Before the worker starts: a namespace is the calling thread's, and the worker verifies.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
        EnterPrivateMountNamespace();
        ASSERT_EQ(mount("tmpfs", kRootsFolder, "tmpfs", 0, nullptr), 0);
        m_mounted = true;
        HttpEngineFixture::SetUp();
    }
    void TearDown() override {
        HttpEngineFixture::TearDown();
        CHttpBase::SetCaFile(L"");
        if (m_mounted) umount2(kRootsFolder, MNT_DETACH);
    }
    int Fetch(const std::string& url) {
        auto task = NewTask(url);
        EXPECT_TRUE(RunToDone(*task));
        return task->doneCode;
    }

    HttpTestPki pki;
    bool m_mounted = false;
};

}  // namespace

// The folder holds the test root and the system bundle an unrelated certificate: without a CA
// file the root is trusted through the folder; with a CA file that lacks it, it is not.
TEST_F(CaFolderTest, ACaFileIsTheWholeTrustNotAddedToTheSystemFolder) {
    const std::string root = ReadFile(pki.CaFile());
    const std::string name = HashedName(root);
    ASSERT_FALSE(name.empty());
    std::ofstream(std::string(kRootsFolder) + "/" + name) << root;
    const std::string unrelated = std::string(kRootsFolder) + "/unrelated.pem";
    std::ofstream(unrelated) << pki.Untrusted().certPem;
    std::ofstream(std::string(kRootsFolder) + "/ca-certificates.crt") << pki.Untrusted().certPem;

    HttpTestServer::Options options;
    options.tls = &pki.Good();
    HttpTestServer good(options);
    good.Route("/s", TestHttpReply::Text(200, "secret"));
    EXPECT_EQ(Fetch(good.Url("/s")), 0) << "the folder of roots is in use";
    CHttpBase::SetCaFile(CodeConversion::s2t(unrelated));
    EXPECT_EQ(Fetch(good.Url("/s")), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(good.RequestCount(), 1u);
}
