/*
 * Implements the NUL-delimited DevTools pipe client. Call writes a command under a fresh id, then
 * reads until the reply with that id has arrived; WaitEvent consumes buffered events and reads
 * more whenever none of them satisfies the caller. readMore is the only reader: it waits for
 * input, drains up to one chunk, splits out complete messages and passes each to dispatch, which
 * files replies by id and queues events in a bounded deque. A read failure is remembered, so later
 * reads fail at once, but bytes already read are still dispatched first.
 */
#include "browser/devtools.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tarvinex::browser {
namespace {

// One message never needs more: the largest is a screenshot of at most 2^28 pixels, whose PNG is
// bounded well below this after base64.
constexpr size_t kMaxMessageBytes = size_t{1} << 30;
// Bounds one drain: the loop stops once at least 1 MiB has been read, and may overshoot by less
// than one 64 KiB buffer.
constexpr size_t kReadChunk = size_t{1} << 20;
// Events nobody waits for (network chatter of the page) are kept only this long.
constexpr size_t kMaxBufferedEvents = 100000;

// Non-blocking descriptors make read and write return EAGAIN instead of blocking past the
// context's end; if F_GETFL fails, the descriptor is left as it is.
void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Waits until fd is ready for `events` or the context ends.
base::Status waitReady(const base::Context& ctx, int fd, short events) {
  while (true) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    // poll ignores a negative descriptor, so when the context has no wait descriptor only fd is
    // watched, and the timeout below bounds the wait.
    pollfd fds[2] = {{fd, events, 0}, {ctx.WaitFd(), POLLIN, 0}};
    int timeout = -1;
    if (ctx.WaitFd() < 0 && ctx.Deadline()) {
      // No timer descriptor: bound the wait by the deadline instead.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctx.Deadline() - base::Clock::now());
      // One millisecond is added so that truncation never wakes the loop before the deadline; a
      // deadline already past gives a timeout of 1, and the next pass returns the context's error.
      timeout = static_cast<int>(std::max<int64_t>(0, left.count()) + 1);
    }
    int n = poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("devtools: poll: " + base::ErrnoText(errno));
    // Readiness includes POLLERR and POLLHUP, which let the following read or write report the
    // error itself. A wake-up caused only by the context loops back to the ctx.Err() check.
    if (fds[0].revents != 0) return {};
  }
}

}  // namespace

Connection::Connection(base::UniqueFd toBrowser, base::UniqueFd fromBrowser)
    : to_(std::move(toBrowser)), from_(std::move(fromBrowser)) {
  setNonBlocking(to_.Get());
  setNonBlocking(from_.Get());
}

// Appends the NUL terminator and loops over partial writes; on EAGAIN, or a write of zero bytes,
// it waits for POLLOUT under the context.
base::Status Connection::send(const base::Context& ctx, std::string_view message) {
  std::string out(message);
  out.push_back('\0');
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(to_.Get(), rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail("devtools: write: " + base::ErrnoText(errno));
    TX_TRY_STATUS(waitReady(ctx, to_.Get(), POLLOUT));
  }
  return {};
}

base::Status Connection::readMore(const base::Context& ctx) {
  if (!broken_.empty()) return base::Fail(broken_);
  TX_TRY_STATUS(waitReady(ctx, from_.Get(), POLLIN));
  char buf[64 * 1024];
  size_t got = 0;
  // Drain what is there, up to one chunk, so that many small messages cost one wake-up.
  while (got < kReadChunk) {
    ssize_t n = ::read(from_.Get(), buf, sizeof buf);
    if (n > 0) {
      inbox_.append(buf, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // End of file or a read error is recorded but does not discard what was read: the complete
    // messages below are still dispatched. The failure is returned at once only if this call got
    // no bytes; otherwise the next call fails at its first check.
    broken_ = n == 0 ? "devtools: the browser closed the connection" : "devtools: read: " + base::ErrnoText(errno);
    break;
  }
  size_t start = 0;
  // start moves past each NUL; for example "A\0B\0C" dispatches A and B and keeps "C" as the start
  // of the next message.
  for (size_t nul = inbox_.find('\0'); nul != std::string::npos; nul = inbox_.find('\0', start)) {
    dispatch(std::string_view(inbox_).substr(start, nul - start));
    start = nul + 1;
  }
  inbox_.erase(0, start);
  // Only an unfinished message remains at this point, so this limits the size of a single message.
  if (inbox_.size() > kMaxMessageBytes) broken_ = "devtools: message too large";
  if (got == 0 && !broken_.empty()) return base::Fail(broken_);
  return {};
}

void Connection::dispatch(std::string_view message) {
  auto v = json::Parse(message);
  if (!v || !v->IsObject()) return;  // not ours to judge; a reply that never comes ends in the deadline
  // A message with a numeric id is a reply; an id that is not a plain integer, such as 1.5, drops
  // the message, and a second reply with the same id replaces the first.
  if (const json::Value* id = v->Find("id"); id != nullptr && id->IsNumber()) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(id->text.data(), id->text.data() + id->text.size(), n);
    if (ec != std::errc() || end != id->text.data() + id->text.size()) return;
    replies_[n] = *std::move(v);
    return;
  }
  const json::Value* method = v->Find("method");
  if (method == nullptr || !method->IsString()) return;
  Event e;
  e.method = method->text;
  if (const json::Value* s = v->Find("sessionId"); s != nullptr && s->IsString()) e.sessionId = s->text;
  if (const json::Value* p = v->Find("params")) e.params = *p;
  // When the queue is full the oldest event is dropped to make room for the new one.
  if (events_.size() >= kMaxBufferedEvents) events_.pop_front();
  events_.push_back(std::move(e));
}

base::Expected<json::Value> Connection::Call(const base::Context& ctx, std::string_view sessionId,
                                             std::string_view method, std::string_view params) {
  const int64_t id = nextId_++;
  json::Writer w(json::WriteOptions{.escapeHTML = false});
  w.BeginObject();
  w.Key("id");
  w.Int(id);
  w.Key("method");
  w.String(method);
  if (!sessionId.empty()) {
    w.Key("sessionId");
    w.String(sessionId);
  }
  if (!params.empty()) {
    w.Key("params");
    // params goes in verbatim, so it must already be a complete JSON object.
    w.Raw(params);
  }
  w.EndObject();
  TX_TRY_STATUS(send(ctx, w.Out()));
  while (true) {
    // The reply may already be stored from reads done while waiting for an earlier call, so the
    // map is checked before any read.
    if (auto it = replies_.find(id); it != replies_.end()) {
      json::Value reply = std::move(it->second);
      replies_.erase(it);
      // A non-null error fails with kReplyErrorCode, quoting the protocol's message when it is a
      // string and the compacted error otherwise. A reply without "result" yields an empty object.
      if (const json::Value* err = reply.Find("error"); err != nullptr && !err->IsNull()) {
        const json::Value* msg = err->IsObject() ? err->Find("message") : nullptr;
        return base::Fail(base::Errorf("devtools {}: {}", method,
                                       msg != nullptr && msg->IsString() ? msg->text : json::Compact(*err))
                              .WithCode(std::string(kReplyErrorCode)));
      }
      const json::Value* result = reply.Find("result");
      return result != nullptr ? *result : json::Value::Object({});
    }
    TX_TRY_STATUS(readMore(ctx));
  }
}

// Events the handler rejects are consumed and discarded, not put back; the one it accepts is the
// last one taken.
base::Status Connection::WaitEvent(const base::Context& ctx, const std::function<bool(const Event&)>& handle) {
  while (true) {
    while (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      if (handle(e)) return {};
    }
    TX_TRY_STATUS(readMore(ctx));
  }
}

}  // namespace tarvinex::browser
