// HTTPS: chain and name verification, the CA-file setting, address pinning and HTTP/2.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "support/HttpEngineFixture.h"
#include "support/HttpNghttpd.h"
#include "support/HttpTestCerts.h"
#include "support/TempDrive.h"
#include "tavrin/CodeConversion.h"

namespace {

// Serves HTTPS with certificates from a test authority and makes that authority the trusted one
// for each test. The CA file is a static setting of CHttpBase, so TearDown has to clear it or
// later tests in the process would inherit it.
class TlsTest : public HttpEngineFixture {
protected:
    void SetUp() override {
        HttpEngineFixture::SetUp();
        CHttpBase::SetCaFile(CodeConversion::s2t(pki.CaFile()));
    }
    void TearDown() override {
        HttpEngineFixture::TearDown();
        CHttpBase::SetCaFile(L"");
    }
    std::unique_ptr<HttpTestServer> Serve(const HttpTestIdentity& identity) {
        HttpTestServer::Options options;
        options.tls = &identity;
        auto s = std::make_unique<HttpTestServer>(options);
        s->Route("/s", TestHttpReply::Text(200, "secret"));
        return s;
    }
    // Runs one task to its end and returns its result code; a pinPort of 0 means no pinning.
    // lastBody is overwritten on each call, so after a failure it shows what that attempt
    // received. EXPECT is used because ASSERT works only in functions returning void.
    int Fetch(const std::string& url, bool verifyHost = true, uint16_t pinPort = 0) {
        auto task = NewTask(url);
        task->SetVerfityHost(verifyHost);
        if (pinPort) task->SetIp(L"", L"127.0.0.1", pinPort);
        EXPECT_TRUE(RunToDone(*task));
        lastBody = task->body;
        return task->doneCode;
    }

    // A member of the fixture, so it exists before SetUp asks for its CA file.
    HttpTestPki pki;
    std::string lastBody;
};

}  // namespace

TEST_F(TlsTest, TrustedChainAndRightNamePass) {
    auto good = Serve(pki.Good());
    EXPECT_EQ(Fetch(good->Url("/s")), 0);
    EXPECT_EQ(lastBody, "secret");
    EXPECT_EQ(good->Requests().at(0).sni, "");  // no SNI for a literal address
}

// Pinning changes only where the connection goes. SNI, the Host line and the certificate check
// keep using the name in the URL, so a pin cannot make a certificate for another name acceptable.
TEST_F(TlsTest, PinningKeepsTheUrlNameForSniAndVerification) {
    auto good = Serve(pki.Good());
    EXPECT_EQ(Fetch("https://secure.localhost:" + std::to_string(good->port()) + "/s", true, good->port()), 0);
    const TestHttpRequest r = good->Requests().at(0);
    EXPECT_EQ(r.sni, "secure.localhost");
    EXPECT_EQ(r.Header("Host"), "secure.localhost:" + std::to_string(good->port()));
    // A name the certificate does not carry fails although the address is the right one.
    EXPECT_EQ(Fetch("https://other.localhost:" + std::to_string(good->port()) + "/s", true, good->port()),
              CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(TlsTest, WrongNameFailsUnlessTheTaskOptsOut) {
    auto wrong = Serve(pki.WrongName());
    EXPECT_EQ(Fetch(wrong->Url("/s")), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(lastBody, "");
    EXPECT_EQ(Fetch(wrong->Url("/s"), false), 0);
    // Two fetches but one request: the failed check ends the first during the handshake, before
    // any HTTP is sent.
    EXPECT_EQ(wrong->RequestCount(), 1u);
}

// Opting out of the name check must not switch off the chain check. The request count of 0 shows
// that nothing was sent to the unverified server in either attempt.
TEST_F(TlsTest, UntrustedChainFailsEvenWithoutNameCheck) {
    auto untrusted = Serve(pki.Untrusted());
    EXPECT_EQ(Fetch(untrusted->Url("/s")), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(Fetch(untrusted->Url("/s"), false), CURLE_PEER_FAILED_VERIFICATION);
    EXPECT_EQ(untrusted->RequestCount(), 0u);
}

// The CA file is the file its path names: a drive path through the drive map, a POSIX path as it
// stands, bytes that are not UTF-8 kept; one that names no file (a NUL inside) trusts nothing,
// neither the file before the NUL nor the system's roots. A decoy waits at the name with U+FFFD.
TEST_F(TlsTest, CaFileIsTheFileItsPathNames) {
    auto good = Serve(pki.Good());
    TempDrive drive(L'K');
    WriteFileBytes(drive.PosixPath("ca\xFF.pem"), ReadFileBytes(pki.CaFile()));
    WriteFileBytes(drive.PosixPath("ca\xEF\xBF\xBD.pem"), "not a certificate");
    const struct {
        std::wstring path;
        int code;
    } cases[] = {
        {drive.Path(CodeConversion::fs2w("ca\xFF.pem")), 0},
        {CodeConversion::fs2w(drive.PosixPath("ca\xFF.pem")), 0},
        {CodeConversion::fs2w(pki.CaFile()) + std::wstring(L"\0.x", 3), CURLE_SSL_CACERT_BADFILE},
        {drive.Path(CodeConversion::fs2w("ca\xFF.pem")) + std::wstring(L"\0.x", 3), CURLE_SSL_CACERT_BADFILE},
    };
    for (const auto& c : cases) {
        CHttpBase::SetCaFile(c.path);
        EXPECT_EQ(Fetch(good->Url("/s")), c.code) << CodeConversion::w2utf8(c.path);
    }
}

TEST_F(TlsTest, SystemBundleDoesNotTrustTheTestRoot) {
    auto good = Serve(pki.Good());
    // Takes back the setting made in SetUp; the same server passes the check while the test CA
    // file is set.
    CHttpBase::SetCaFile(L"");
    EXPECT_EQ(Fetch(good->Url("/s")), CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(TlsTest, Http2OnlyOnRequest) {
    if (!HttpNghttpd::Available()) GTEST_SKIP() << "nghttpd is not installed";
    HttpNghttpd h2(pki.Good());
    // Without a running server the checks below would fail for an unrelated reason.
    ASSERT_TRUE(h2.running());
    h2.AddFile("h2.txt", "over h2");
    auto task = NewTask(h2.Url("/h2.txt"));
    task->SetUseHttp2(true);
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->doneCode, 0);
    EXPECT_EQ(task->status, 200);
    EXPECT_EQ(task->body, "over h2");
    // nghttpd speaks HTTP/2 only, so a task that did not ask for it gets no answer.
    auto plain = NewTask(h2.Url("/h2.txt"));
    ASSERT_TRUE(RunToDone(*plain));
    // Only failure is required, because the exact code depends on how the two protocols collide.
    EXPECT_NE(plain->doneCode, 0);
    EXPECT_EQ(plain->body, "");
}

// The server gets no identity, so this runs over plain HTTP. The address is reported without the
// brackets an IPv6 literal needs in a URL.
TEST_F(TlsTest, Ipv6Loopback) {
    HttpTestServer::Options options;
    options.address = "::1";
    HttpTestServer v6(options);
    v6.Route("/six", TestHttpReply::Text(200, "v6"));
    auto task = NewTask(v6.Url("/six"));
    ASSERT_TRUE(RunToDone(*task));
    EXPECT_EQ(task->doneCode, 0);
    EXPECT_EQ(task->body, "v6");
    EXPECT_EQ(task->primaryIp, "::1");
}

// A redirect from HTTPS may only stay on HTTPS: the plain server is never asked.
TEST_F(TlsTest, RedirectNeverLeavesTls) {
    auto secure = Serve(pki.Good());
    HttpTestServer plain;
    plain.Route("/x", TestHttpReply::Text(200, "plain"));
    secure->Route("/down", TestHttpReply::Redirect(302, plain.Url("/x")));
    secure->Route("/up", TestHttpReply::Redirect(302, secure->Url("/s")));
    EXPECT_EQ(Fetch(secure->Url("/down")), CURLE_UNSUPPORTED_PROTOCOL);
    EXPECT_EQ(lastBody, "");
    EXPECT_EQ(plain.RequestCount(), 0u);
    EXPECT_EQ(Fetch(secure->Url("/up")), 0);
    EXPECT_EQ(lastBody, "secret");
}

namespace {

// Stands for a system policy that still allows old protocol versions.
CURLcode PermissivePolicy(CURL*, void* ctx, void*) {
    SSL_CTX_set_security_level(static_cast<SSL_CTX*>(ctx), 0);
    return CURLE_OK;
}

class PermissiveTask : public RecordingTask {
public:
    using RecordingTask::RecordingTask;
    bool Build() override {
        if (!RecordingTask::Build()) return false;
        curl_easy_setopt(GetCurlHttp()->GetEasyHandle(), CURLOPT_SSL_CTX_FUNCTION, &PermissivePolicy);
        return true;
    }
};

}  // namespace

// TLS 1.2 is the least a peer must speak, whatever the system policy allows.
TEST_F(TlsTest, PeersBelowTls12AreRefused) {
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        HttpTestServer::Options options;
        options.tls = &pki.Good();
        options.maxTlsVersion = version;
        HttpTestServer old(options);
        old.Route("/s", TestHttpReply::Text(200, "secret"));
        PermissiveTask task(&workshop, &mgr);
        task.SetUrl(CodeConversion::s2t(old.Url("/s")));
        ASSERT_TRUE(RunToDone(task));
        EXPECT_EQ(task.doneCode, version == TLS1_2_VERSION ? CURLE_OK : CURLE_SSL_CONNECT_ERROR);
        EXPECT_EQ(old.RequestCount(), version == TLS1_2_VERSION ? 1u : 0u);
    }
}
