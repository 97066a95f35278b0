#pragma once
// Whether a process group is gone, seen from /proc: for tests that kill a child and must show
// that nothing of its group is left, zombies included.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tarvinex::testsupport {

struct ProcMember {
  pid_t pid = 0;
  pid_t ppid = 0;
  char state = '?';  // as /proc/<pid>/stat writes it: 'Z' for a zombie
};

// /proc/<pid>/stat of one process; false when it is gone.
inline bool ReadProcStat(pid_t pid, ProcMember& m, pid_t& pgrp) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  m.pid = pid;
  return static_cast<bool>(rest >> m.state >> m.ppid >> pgrp);
}

// Every process /proc lists in group pgid, zombies included.
inline std::vector<ProcMember> ProcessGroupMembers(pid_t pgid) {
  std::vector<ProcMember> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcMember m;
    pid_t pgrp = 0;
    if (ReadProcStat(static_cast<pid_t>(std::stol(name)), m, pgrp) && pgrp == pgid) out.push_back(m);
  }
  return out;
}

// No process of the group is left, not even a zombie.
inline bool ProcessGroupGone(pid_t pgid) { return ProcessGroupMembers(pgid).empty(); }

// No process of the group is left running; zombies waiting for their parent may remain.
inline bool ProcessGroupDead(pid_t pgid) {
  for (const auto& m : ProcessGroupMembers(pgid)) {
    if (m.state != 'Z' && m.state != 'X') return false;
  }
  return true;
}

// Waits up to `timeout` for ProcessGroupGone; for zombies that init reaps in its own time.
inline bool WaitGroupGone(pid_t pgid, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!ProcessGroupGone(pgid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarvinex::testsupport
