#pragma once
// Shared test fixtures: temporary directories, scoped environment variables, certificates made
// with openssl, and a real nginx serving HTTPS with WebDAV PUT on 127.0.0.1.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"

namespace tarvinex::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvinex-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) != nullptr ? fs::path(tmpl) : fs::path();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or, with nullptr, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

struct Cert {
  std::string cert;
  std::string key;
};

// A self-signed P-256 certificate for the given subject alternative name.
inline Cert MakeCert(const fs::path& dir, const std::string& name, const std::string& cn, const std::string& san) {
  Cert c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=" + cn +
                    " -addext subjectAltName=" + san + " -keyout '" + c.key + "' -out '" + c.cert + "' 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return c;
}

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// A loopback port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

inline bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx with WebDAV PUT over TLS on 127.0.0.1, the file store uploads and downloads meet. It
// runs under base::StartProcess in its own group, dies with the test (SIGKILL at the parent's
// death) and writes its log to error.log in dir, which Ready prints when nginx did not come up.
class Nginx {
 public:
  // With a DNS name, the certificate names it too (for clients that reach nginx by that name).
  explicit Nginx(const fs::path& dir, const std::string& dnsName = "") : port_(RefusingPort().Port()) {
    Cert c = dnsName.empty() ? MakeCert(dir, "nginx", "127.0.0.1", "IP:127.0.0.1")
                             : MakeCert(dir, "nginx", dnsName, "DNS:" + dnsName + ",IP:127.0.0.1");
    cert_ = c.cert;
    root_ = dir / "www";
    log_ = dir / "error.log";
    fs::create_directories(root_);
    const std::string d = dir.string();
    std::ofstream(dir / "nginx.conf") << (::geteuid() == 0 ? "user root;\n" : "")
                                      << "daemon off; master_process off; pid " << d
                                      << "/nginx.pid; error_log " << log_.string() << ";\n"
                                      << "events {}\n"
                                      << "http { access_log off;\n"
                                      << "  client_body_temp_path " << d << "/body; proxy_temp_path " << d
                                      << "/proxy;\n"
                                      << "  fastcgi_temp_path " << d << "/fastcgi; uwsgi_temp_path " << d
                                      << "/uwsgi; scgi_temp_path " << d << "/scgi;\n"
                                      << "  server { listen 127.0.0.1:" << port_ << " ssl; ssl_certificate " << c.cert
                                      << "; ssl_certificate_key " << c.key << ";\n"
                                      << "    root " << root_.string()
                                      << "; client_max_body_size 0; dav_methods PUT; create_full_put_path on;\n"
                                      << "    location /redirect { return 307 /elsewhere; } } }\n";
    auto started = base::StartProcess(
        base::Context::Background(),
        {.path = "/usr/sbin/nginx",
         .argv = {"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", log_.string()},
         .stdoutTo = base::Output::kDiscard,
         .stderrTo = base::Output::kDiscard,
         .parentDeathSignal = SIGKILL});
    if (started) {
      child_ = std::move(*started);
    } else {
      ADD_FAILURE() << "nginx: " << started.error().Message();
    }
  }
  // The child handle kills and reaps nginx.
  ~Nginx() = default;

  // Waits until nginx listens; false (with its log printed) when it exited first.
  bool Ready() {
    for (int i = 0; i < 1000 && child_.Pid() > 0; ++i) {
      if (Accepts(port_)) return true;
      // Wakes early when nginx exits.
      pollfd exited{child_.PidFd(), POLLIN, 0};
      if (::poll(&exited, 1, 10) > 0) break;
    }
    std::cerr << "nginx did not come up; its log:\n" << ReadFile(log_);
    return false;
  }
  std::string URL(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  const std::string& CertFile() const { return cert_; }
  const fs::path& Root() const { return root_; }
  int Port() const { return port_; }

 private:
  int port_;
  base::Child child_;
  std::string cert_;
  fs::path root_;
  fs::path log_;
};

}  // namespace tarvinex::testsupport
