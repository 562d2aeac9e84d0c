/*
 * Carries cancellation and deadlines down a tree of contexts so that blocking waits notice both.
 * Finishing a State records its error, makes its eventfd readable and finishes its children in
 * turn. No timer runs: a passed deadline takes effect when err() is called, so poll() bounds its
 * wait by the deadline and asks err() again on waking.
 */
#include "base/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

namespace vantrel::base {

struct Context::State {
  State() : efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (efd < 0) std::abort();  // out of descriptors: nothing sensible to do
  }
  ~State() { ::close(efd); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Marks this state done with `e` and passes it on to the children.
  void finish(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // The first error wins; a later call neither writes to efd nor visits children.
      if (err) return;
      err = e;
      kids.swap(children);
    }
    // Nothing here reads the counter back, so efd stays readable and wakes later polls too.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);
    for (auto& k : kids)
      if (auto child = k.lock()) child->finish(e);
  }

  void adopt(const std::shared_ptr<State>& child) {
    std::optional<Error> already;
    {
      std::lock_guard lock(mu);
      if (err) {
        already = err;
      } else {
        // Drop children that are gone so a long-lived parent stays small.
        if (children.size() >= 64 && children.size() == children.capacity()) {
          // Runs only when push_back would reallocate; if all 64 are alive the vector grows, and
          // the next sweep waits until the new capacity is full.
          std::erase_if(children, [](const auto& w) { return w.expired(); });
        }
        children.push_back(child);
      }
    }
    // The parent's pass over its children is already over, so the late child is finished here,
    // outside the parent's lock.
    if (already) child->finish(*already);
  }

  const int efd;
  // Set only before the Context is handed out, so reads take no lock.
  std::optional<TimePoint> deadline;
  std::mutex mu;
  std::optional<Error> err;
  std::vector<std::weak_ptr<State>> children;
};

namespace {

// now + d without overflow: a huge duration means "no sooner than the end of time".
TimePoint after(Duration d) {
  TimePoint now = Clock::now();
  auto since = now.time_since_epoch();
  // Each bound is computed on the side where it cannot overflow itself.
  if (since >= Duration::zero()) {
    // If Duration::max() were 100 and since 30, a d of 80 exceeds 70 and gives TimePoint::max().
    if (d > Duration::max() - since) return TimePoint::max();
  } else if (d < Duration::min() - since) {
    return TimePoint::min();
  }
  return now + d;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  state_->adopt(child);
  return Context(child);
}

Context Context::withDeadline(TimePoint deadline) const {
  Context c = withCancel();
  if (!c.state_->deadline || deadline < *c.state_->deadline) c.state_->deadline = deadline;
  return c;
}

Context Context::withTimeout(Duration timeout) const { return withDeadline(after(timeout)); }

void Context::cancel() const { state_->finish(canceledError()); }

std::optional<Error> Context::err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return state_->err;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    state_->finish(deadlineExceededError());
    // A concurrent cancel() may have finished the state first, so the stored error is what gets
    // returned.
    std::lock_guard lock(state_->mu);
    return state_->err;
  }
  return std::nullopt;
}

std::optional<TimePoint> Context::deadline() const { return state_->deadline; }

int Context::cancelFd() const { return state_->efd; }

Result<short> Context::poll(int fd, short events, std::optional<TimePoint> limit) const {
  for (;;) {
    if (auto e = err()) return *e;
    std::optional<TimePoint> until = limit;
    if (state_->deadline && (!until || *state_->deadline < *until)) until = state_->deadline;
    int timeoutMs = -1;
    if (until) {
      TimePoint now = Clock::now();
      if (*until <= now) {
        timeoutMs = 0;
      } else if (*until - now > std::chrono::hours(24)) {
        // The cap also keeps the cast below in range: 30 days is 2,592,000,000 ms, too much for a
        // 32-bit int.
        timeoutMs = 86'400'000;  // far-away limits only need "long"; poll again after
      } else {
        // Rounded up: 0.4 ms waits 1 ms, where 0 would spin until the limit.
        timeoutMs =
            static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*until - now).count());
      }
    }
    struct pollfd fds[2] = {{state_->efd, POLLIN, 0}, {fd, events, 0}};
    int nfds = fd >= 0 ? 2 : 1;
    int n = ::poll(fds, nfds, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("poll", errno);
    }
    if (fds[0].revents) continue;  // cancelled: err() reports it on the next turn
    if (nfds == 2 && fds[1].revents) return fds[1].revents;
    // Checked before the limit, so the context's error wins when both have passed.
    if (auto e = err()) return *e;
    if (limit && Clock::now() >= *limit) return Error(ErrorKind::kTimeout, "i/o timeout");
  }
}

Status Context::sleep(Duration d) const {
  auto limit = after(d);
  // With fd -1 only efd is watched, so the wait ends by cancellation, deadline or limit.
  auto r = poll(-1, 0, limit);
  if (!r && r.error().kind() == ErrorKind::kTimeout) return ok();
  if (!r) return r.error();
  return ok();
}

}  // namespace vantrel::base
