// The pack store beside the tools a user would otherwise run, on warm caches, best of a few runs:
//   - Catalog over 20 packs of 200 files (1 KiB to 8 MiB) against `sha256sum -c` of the stored files;
//   - `tarvinex capability install` of one 2,000-file, 256 MiB pack against `cp -a` plus
//     `sha256sum -c` of the copy;
//   - `tarvinex capability list` on a registry of 15,000 audit events against `jq -c .records`.
// Prints each pair of wall times and their ratio.
//
//   pack_store_bench [--dir DIR] [--rounds N] [--program PATH]

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "capabilitypack/store.h"
#include "json/bind.h"

namespace {

namespace fs = std::filesystem;
namespace cp = tarvinex::capabilitypack;
using Clock = std::chrono::steady_clock;

#ifndef TARVINEX_PROGRAM
#define TARVINEX_PROGRAM "tarvinex"
#endif

double bestSeconds(int rounds, const std::function<bool()>& fn) {
  double best = 1e9;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!fn()) {
      std::fprintf(stderr, "a measured command failed\n");
      std::exit(1);
    }
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void report(const char* name, double ours, const char* against, double theirs, double goal) {
  std::printf("%-34s %8.3f s   %-28s %8.3f s   ratio %.2f (goal <= %.1f)\n", name, ours, against, theirs,
              ours / theirs, goal);
}

// A pack of `sizes.size()` files under dir, one of them made unique by `tag`; its install request.
std::string writePack(const fs::path& dir, const std::string& id, const std::vector<size_t>& sizes,
                      const std::string& tag) {
  fs::create_directories(dir / "data");
  cp::Manifest m;
  m.apiVersion = std::string(cp::kManifestAPIVersion);
  m.kind = std::string(cp::kManifestKind);
  m.id = id;
  m.version = "1.0.0";
  m.platforms = {{"linux", ""}};
  std::string block(8 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string bytes = block.substr(i % 4096, sizes[i]);
    if (i == 0) bytes = tag + bytes;
    const std::string path = "data/f" + std::to_string(i) + ".bin";
    std::ofstream(dir / path, std::ios::binary) << bytes;
    m.files.push_back({path, tarvinex::base::DigestBytes(bytes), false});
  }
  // A provider pack needs a provider manifest; an adapter pack with a system program is smaller.
  const std::string adapter =
      R"({"apiVersion":"tarvinex.adapter/v1","kind":"AdapterManifest","id":")" + id +
      R"(","version":"1.0.0","entrypoints":[{"os":"linux","executable":{"path":"/bin/true","sha256":""}}],"args":[],"inputSchema":{"type":"object","additionalProperties":false},"outputSchema":{"type":"object","additionalProperties":false},"requiredScopes":[]})";
  std::ofstream(dir / "adapter.json", std::ios::binary) << adapter;
  m.files.push_back({"adapter.json", tarvinex::base::DigestBytes(adapter), false});
  m.adapter.manifest = {"adapter.json", m.files.back().sha256};
  m.dependencies.executables = {{"true", "/bin/true", "linux", "", {"/bin/true"}}};
  m.capabilities = {{id, "1.0.0", "bench"}};
  m.digest = cp::DigestFiles(m.files);
  std::ofstream(dir / "capability-pack.json", std::ios::binary) << *tarvinex::json::Marshal(m);
  // sha256sum's check list of the same files.
  std::ofstream sums(dir.string() + ".sha256");
  for (const auto& f : m.files) sums << f.sha256.substr(7) << "  " << f.path << "\n";
  return R"({"apiVersion":"tarvinex.capability-pack-install/v1","kind":"CapabilityPackInstallRequest","source":")" +
         dir.string() + R"(","expectedDigest":")" + m.digest + R"(","enable":true})";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = fs::temp_directory_path() / "tarvinex-pack-bench";
  int rounds = 3;
  std::string program = TARVINEX_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--dir") base = argv[i + 1];
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (std::string(argv[i]) == "--program") program = argv[i + 1];
  }
  fs::remove_all(base);
  fs::create_directories(base);
  ::chmod(base.c_str(), 0700);

  // 1. Catalog of 20 packs of 200 files: four of 8 MiB each, the rest from 1 KiB to 64 KiB.
  {
    const fs::path store = base / "catalog-store";
    auto m = cp::NewManager(store.string());
    std::vector<size_t> sizes;
    for (size_t i = 0; i < 200; ++i) sizes.push_back(i % 50 == 0 ? (8u << 20) : 1024 + (i * 331) % (63 << 10));
    std::vector<std::string> checks;
    for (int p = 0; p < 20; ++p) {
      const fs::path src = base / ("pack" + std::to_string(p));
      const std::string req = writePack(src, "bench.pack" + std::to_string(p), sizes, std::to_string(p));
      auto decoded = cp::DecodeInstallRequest(req);
      auto rec = m->Install(*decoded);
      if (!rec) {
        std::fprintf(stderr, "install: %s\n", rec.error().Message().c_str());
        return 1;
      }
      checks.push_back("cd '" + (store / rec->relativeDir).string() + "' && sha256sum --quiet -c '" + src.string() +
                       ".sha256'");
      fs::remove_all(src);
    }
    std::string all;
    for (const auto& c : checks) all += "(" + c + ") && ";
    all += "true";
    const double ours = bestSeconds(rounds, [&] {
      auto c = m->Catalog();
      return c && c->size() == 20 && c->front().available;
    });
    const double theirs = bestSeconds(rounds, [&] { return sh(all); });
    report("Catalog, 20 packs x 200 files", ours, "sha256sum -c", theirs, 1.0);
  }

  // 2. Install of one pack of 2,000 files of 128 KiB (256 MiB).
  {
    const fs::path src = base / "big";
    const std::string req = writePack(src, "bench.big", std::vector<size_t>(2000, 128 << 10), "big");
    std::ofstream(base / "big.json") << req;
    int n = 0;
    const double ours = bestSeconds(rounds, [&] {
      const std::string store = (base / ("install-store-" + std::to_string(n++))).string();
      return sh("'" + program + "' --capability-store-dir '" + store + "' capability install '" +
                (base / "big.json").string() + "' >/dev/null");
    });
    const double theirs = bestSeconds(rounds, [&] {
      const std::string copy = (base / ("copy-" + std::to_string(n++))).string();
      return sh("cp -a '" + src.string() + "' '" + copy + "' && cd '" + copy + "' && sha256sum --quiet -c '" +
                src.string() + ".sha256'");
    });
    report("capability install, 2000 files", ours, "cp -a + sha256sum -c", theirs, 1.5);
  }

  // 3. list on a registry of 15,000 audit events (about 4 MiB).
  {
    const fs::path store = base / "list-store";
    fs::create_directories(store);
    ::chmod(store.c_str(), 0700);
    cp::Registry reg;
    for (int i = 0; i < 50; ++i) {
      const std::string digest = tarvinex::base::DigestBytes(std::to_string(i));
      const std::string id = "bench.list" + std::to_string(i);
      reg.records.push_back({id, "1.0.0", digest, "installed", "packs/" + id + "/1.0.0/" + digest.substr(7),
                             tarvinex::base::Time::Now(), tarvinex::base::Time::Now()});
    }
    for (int i = 0; i < 15000; ++i) {
      const auto& r = reg.records[static_cast<size_t>(i) % reg.records.size()];
      reg.audit.push_back({std::string(cp::kAuditAPIVersion), "install", r.PackRef(), "installed",
                           tarvinex::base::Time::Now()});
    }
    std::ofstream(store / "registry.json", std::ios::binary) << *tarvinex::json::Marshal(reg);
    const std::string listCmd = "'" + program + "' --capability-store-dir '" + store.string() + "' capability list >/dev/null";
    const double ours = bestSeconds(rounds, [&] { return sh(listCmd); });
    const double theirs =
        bestSeconds(rounds, [&] { return sh("jq -c .records '" + (store / "registry.json").string() + "' >/dev/null"); });
    std::printf("registry of %ju bytes\n", static_cast<uintmax_t>(fs::file_size(store / "registry.json")));
    report("capability list, 15000 events", ours, "jq -c .records", theirs, 0.3);
  }
  fs::remove_all(base);
  return 0;
}
