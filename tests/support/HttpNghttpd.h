#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

#include "support/HttpTestCerts.h"

// nghttpd (HTTP/2 over TLS) on 127.0.0.1, serving a temporary folder; stopped on destruction.
class HttpNghttpd {
public:
    explicit HttpNghttpd(const HttpTestIdentity& identity);
    ~HttpNghttpd();
    HttpNghttpd(const HttpNghttpd&) = delete;
    HttpNghttpd& operator=(const HttpNghttpd&) = delete;

    static bool Available();
    bool running() const { return m_pid > 0; }
    uint16_t port() const { return m_port; }
    // Writes a file the server then serves at "/" + name.
    void AddFile(const std::string& name, const std::string& bytes);
    std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const;

private:
    std::string m_folder;
    pid_t m_pid = -1;
    uint16_t m_port = 0;
};
