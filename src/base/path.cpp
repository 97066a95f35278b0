/*
 * Cleans paths lexically in one left-to-right pass; Join, Dir and Abs end in Clean, while Base,
 * Ext and IsAbs only scan the string. Only Abs touches the system, to read the working directory.
 */
#include "base/path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text.h"

namespace tarvinex::base {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  // r reads path; dotdot is where ".." must stop backtracking in out: after the root or after
  // a leading run of "../".
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '/';
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Drops the last element back to its slash but never past dotdot: "abc/def" becomes "abc",
        // "/abc" becomes "/", and "abc" becomes "".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A separator goes only between elements, never right after the root slash or at the start.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

Expected<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::vector<char> buf(4096);
  // getcwd fails with ERANGE while the buffer is too small, so the buffer doubles until the path
  // fits.
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return Fail("getwd: " + ErrnoText(errno));
    buf.resize(buf.size() * 2);
  }
  return Join({buf.data(), path});
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash lets "/foo" clean to "/" instead of "" turning into ".".
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace tarvinex::base
