#include "base/file_digest.h"

#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/file_write.h"

namespace tarvinex::base {
namespace {

// Large enough that a big file costs few system calls, small enough to stay in cache and on the
// stack: a heap buffer per thread would be mapped and unmapped with every batch of threads, and
// unmapping in a process with threads flushes every CPU's TLB.
constexpr size_t kChunk = 128 << 10;

// SHA-256 for many small files on many threads: Sha256Hasher looks the algorithm up at every
// start (EVP_DigestInit_ex with EVP_sha256() fetches it under a lock that every thread shares),
// which for files of a kilobyte costs more than the hashing. Here it is fetched once, and each
// thread keeps one context.
class fileHasher {
 public:
  fileHasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_, sha256(), nullptr) != 1) failed();
  }
  ~fileHasher() { EVP_MD_CTX_free(ctx_); }
  fileHasher(const fileHasher&) = delete;
  fileHasher& operator=(const fileHasher&) = delete;

  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) failed();
  }
  Sha256Digest finish() {
    Sha256Digest out;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || EVP_DigestInit_ex2(ctx_, nullptr, nullptr) != 1) failed();
    return out;
  }

 private:
  static const EVP_MD* sha256() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (md == nullptr) failed();
    return md;
  }
  // As in Sha256Hasher: without SHA-256 there is no sensible way to go on.
  [[noreturn]] static void failed() {
    std::fputs("tarvinex: SHA-256 unavailable in OpenSSL\n", stderr);
    std::abort();
  }
  EVP_MD_CTX* ctx_;
};

// A hasher between files is always finished, so the next file can start on it at once.
fileHasher& threadHasher() {
  thread_local fileHasher h;
  return h;
}

struct sharedWork {
  size_t n;
  const std::function<void(size_t)>* fn;
  std::atomic<size_t> next{0};

  void run() {
    for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n; i = next.fetch_add(1, std::memory_order_relaxed)) {
      (*fn)(i);
    }
  }
};

void* worker(void* arg) {
  static_cast<sharedWork*>(arg)->run();
  return nullptr;
}

}  // namespace

Expected<StreamDigest> DigestStream(int fd, int64_t expectedSize, std::string_view pathForErrors,
                                    const StreamOptions& opts) {
  const int64_t limit = std::max<int64_t>(expectedSize, 0) + 1;
  char buf[kChunk];
  fileHasher& hasher = threadHasher();
  StreamDigest out;
  while (out.count < limit) {
    if (opts.ctx != nullptr && out.count > 0) {
      if (auto err = opts.ctx->Err()) {
        (void)hasher.finish();
        return Fail(Wrap(*err, fmt::format("read {}: ", pathForErrors)));
      }
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), limit - out.count));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      (void)hasher.finish();
      return Fail(PathError("read", pathForErrors, err));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    hasher.update(chunk);
    if (opts.copyTo != nullptr) {
      if (auto written = opts.copyTo->Write(chunk); !written) {
        (void)hasher.finish();
        return Fail(std::move(written).error());
      }
    }
    out.count += n;
    if (static_cast<size_t>(n) < want && out.count >= expectedSize) break;
  }
  out.sha256 = hasher.finish();
  return out;
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& fn) {
  sharedWork work{.n = n, .fn = &fn};
  const size_t extra = static_cast<size_t>(std::max(0, std::min<int>(threads, static_cast<int>(std::min<size_t>(n, 1024))) - 1));
  // pthread_create, not std::thread: a thread that cannot start is a return value here (the
  // caller's thread does the work), not an exception.
  std::vector<pthread_t> started;
  started.reserve(extra);
  for (size_t i = 0; i < extra; ++i) {
    pthread_t t;
    if (::pthread_create(&t, nullptr, worker, &work) != 0) break;
    started.push_back(t);
  }
  work.run();
  for (pthread_t t : started) ::pthread_join(t, nullptr);
}

}  // namespace tarvinex::base
