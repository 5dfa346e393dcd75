/*
 * Runs nghttpd as a child process on a free loopback port, serving a temporary folder. The
 * constructor writes the key and certificate first, since the program gets their paths at start,
 * and then waits for the port to accept a connection. Without the program, or when the spawn
 * fails, the object still exists with running() false, and AddFile still writes into its folder.
 * The destructor ends the process before it deletes the folder.
 */
#include "support/HttpNghttpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace {

const char kProgram[] = "/usr/sbin/nghttpd";

uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(a);
    // Port 0 makes the kernel choose one, and getsockname reads it back. The socket is then closed
    // so that nghttpd can bind the port itself.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    close(fd);
    return ntohs(a.sin_port);
}

bool Accepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

}  // namespace

bool HttpNghttpd::Available() { return access(kProgram, X_OK) == 0; }

HttpNghttpd::HttpNghttpd(const HttpTestIdentity& identity) {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/qxh2-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_folder = pattern;
    std::filesystem::create_directory(m_folder + "/htdocs");
    WriteText(m_folder + "/key.pem", identity.keyPem);
    WriteText(m_folder + "/cert.pem", identity.certPem);
    if (!Available()) return;
    m_port = FreePort();
    const std::string port = std::to_string(m_port), docs = "--htdocs=" + m_folder + "/htdocs";
    const std::string key = m_folder + "/key.pem", cert = m_folder + "/cert.pem";
    const char* argv[] = {kProgram, "--address=127.0.0.1", docs.c_str(), port.c_str(), key.c_str(), cert.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&m_pid, kProgram, &actions, nullptr, const_cast<char**>(argv), environ) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // Tries up to 200 times with 10 ms between, about 2 seconds; a failed spawn skips the loop.
    for (int i = 0; m_pid > 0 && i < 200 && !Accepts(m_port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

HttpNghttpd::~HttpNghttpd() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    // The error_code form keeps a failed deletion from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_folder, ec);
}

void HttpNghttpd::AddFile(const std::string& name, const std::string& bytes) {
    WriteText(m_folder + "/htdocs/" + name, bytes);
}

std::string HttpNghttpd::Url(const std::string& path, const std::string& host) const {
    // path is appended as given, so it needs its leading slash.
    return "https://" + host + ":" + std::to_string(m_port) + path;
}
