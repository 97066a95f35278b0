#pragma once
// Shared pieces of the browser tests: pages on loopback origins with a request log, and a
// watcher that looks at a browser's process group from /proc while a run is under way.

#include <httplib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/process.h"

namespace tarvinex::browser::testing {

namespace fs = std::filesystem;

struct Page {
  int status = 200;
  std::string body;
  std::string location;  // a redirect's target
  std::string type = "text/html";
};

// One origin: 127.0.0.1 on its own port, serving a fixed table of pages and logging every
// request target.
class Origin {
 public:
  explicit Origin(int port = 0) {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        log_.push_back(req.target);
      }
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.status;
      if (!it->second.location.empty()) res.set_header("Location", it->second.location);
      res.set_content(it->second.body, it->second.type.c_str());
    });
    if (port == 0) {
      port_ = srv_.bind_to_any_port("127.0.0.1");
    } else if (srv_.bind_to_port("127.0.0.1", port)) {
      port_ = port;
    }
    if (port_ > 0) {
      thread_ = std::thread([this] { srv_.listen_after_bind(); });
      while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~Origin() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Set up before the first request.
  void Add(const std::string& path, Page p) { pages_[path] = std::move(p); }
  int Port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::map<std::string, Page> pages_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// A /proc list file; empty once the process is gone (which can happen mid-read).
inline std::vector<std::string> ReadNulList(const std::string& path) {
  std::string all;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  std::vector<std::string> out;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// What was seen of the browser processes of one run.
struct Observed {
  std::set<pid_t> groups;
  std::vector<std::string> argv;  // of the process that got the DevTools pipe switch
  bool credential = false;        // some member had a TARVINEX_CREDENTIAL_ variable
  bool listened = false;          // some member owned a listening TCP socket
  std::map<pid_t, std::string> names;  // every member seen, by its first argument
};

// Inodes of listening TCP sockets (IPv4 and IPv6).
inline std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::vector<std::string> cols;
      for (std::string c; in >> c;) cols.push_back(c);
      if (cols.size() > 9 && cols[3] == "0A") out.insert(cols[9]);
    }
  }
  return out;
}

// Scans /proc until stopped for processes whose argv names `marker` (the profile directory), and
// their whole groups.
class Watcher {
 public:
  explicit Watcher(std::string marker) : marker_(std::move(marker)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
  }
  ~Watcher() { Stop(); }
  const Observed& Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return seen_;
  }

 private:
  void scan() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      auto argv = ReadNulList("/proc/" + name + "/cmdline");
      bool ours = false;
      for (const auto& a : argv) ours = ours || a.find(marker_) != std::string::npos;
      if (!ours) continue;
      testsupport::ProcMember m;
      pid_t pgrp = 0;
      if (testsupport::ReadProcStat(static_cast<pid_t>(std::stol(name)), m, pgrp)) seen_.groups.insert(pgrp);
      for (const auto& a : argv) {
        if (a == "--remote-debugging-pipe" && seen_.argv.empty()) seen_.argv = argv;
      }
    }
    const auto listening = ListeningInodes();
    for (pid_t g : seen_.groups) {
      for (const auto& m : testsupport::ProcessGroupMembers(g)) {
        const std::string dir = "/proc/" + std::to_string(m.pid);
        if (!seen_.names.contains(m.pid)) {
          auto args = ReadNulList(dir + "/cmdline");
          std::string n;
          for (size_t i = 0; i < args.size() && i < 3; ++i) n += args[i] + " ";
          seen_.names[m.pid] = n;
        }
        for (const auto& v : ReadNulList(dir + "/environ")) {
          if (v.starts_with("TARVINEX_CREDENTIAL_")) seen_.credential = true;
        }
        for (const auto& fd : fs::directory_iterator(dir + "/fd", ec)) {
          std::error_code lec;
          const std::string target = fs::read_symlink(fd.path(), lec).string();
          if (target.starts_with("socket:[") && listening.contains(target.substr(8, target.size() - 9))) {
            seen_.listened = true;
          }
        }
      }
    }
  }

  std::string marker_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  Observed seen_;
};

}  // namespace tarvinex::browser::testing
