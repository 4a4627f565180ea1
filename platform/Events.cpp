/*
 * Builds waitable events on Linux eventfd descriptors, where a counter above zero means signalled.
 * Setting an event adds one; taking an auto-reset signal reads the counter back to zero, while a
 * wait leaves a manual-reset event as it is. The wait functions end in one loop that polls the
 * descriptors against a fixed deadline and then tries to take the signal, polling again when
 * another waiter was quicker. That retry needs non-blocking descriptors.
 */
#include "Events.h"

#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>

#include "SysUtils.h"

namespace {

// Several calls before a wait add up in the counter, but one read clears it, so they release a
// single auto-reset waiter.
bool WriteOne(THandle handle) {
  const uint64_t one = 1;
  for (;;) {
    if (write(handle, &one, sizeof one) == sizeof one) return true;
    if (errno == EINTR) continue;
    // A counter at its ceiling is signalled already.
    return errno == EAGAIN;
  }
}

// Reads the counter away; false when it was 0 (nothing to take) or the read failed.
bool ReadCounter(THandle handle) {
  uint64_t value = 0;
  for (;;) {
    const ssize_t n = read(handle, &value, sizeof value);
    if (n == sizeof value) return true;
    if (n >= 0) {
      errno = EIO;  // not an eventfd after all
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// The monotonic clock keeps time-outs unaffected when the system time is set.
timespec MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts;
}

int64_t ToNanoseconds(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Polls the handles until one polls readable, the deadline passes (-1: none) or poll fails.
// Returns the number of ready handles, 0 on time-out, -1 on failure.
int PollUntil(pollfd* fds, size_t count, int64_t deadline) {
  for (;;) {
    timespec remaining{};
    timespec* limit = nullptr;
    if (deadline >= 0) {
      int64_t left = deadline - ToNanoseconds(MonotonicNow());
      // ppoll refuses a negative time. With zero it still looks once, so a time-out of 0 tests the
      // handles without waiting.
      if (left < 0) left = 0;
      remaining.tv_sec = static_cast<time_t>(left / 1000000000);
      remaining.tv_nsec = static_cast<long>(left % 1000000000);
      limit = &remaining;
    }
    const int n = ppoll(fds, count, limit, nullptr);
    if (n >= 0) {
      for (size_t i = 0; i < count; ++i) {
        // ppoll counts a closed descriptor as ready; reporting it as a failure keeps callers from
        // taking it for a signal.
        if ((fds[i].revents & POLLNVAL) != 0) {
          errno = EBADF;
          return -1;
        }
      }
      return n;
    }
    if (errno != EINTR) return -1;
  }
}

int64_t DeadlineOf(uint32_t timeout) {
  if (timeout == INFINITE) return -1;
  // Widening before the multiplication matters: 5000 ms are 5000000000 ns, more than 32 bits hold.
  return ToNanoseconds(MonotonicNow()) + static_cast<int64_t>(timeout) * 1000000;
}

}  // namespace

TEvent::TEvent(bool ManualReset, bool InitialState) : FManualReset(ManualReset) {
  FHandle = eventfd(InitialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  // A failed creation does not throw. The object then holds INVALID_HANDLE, setting and resetting
  // it return false, and waits on it fail with EBADF.
  if (FHandle < 0) FHandle = INVALID_HANDLE;
}

TEvent::~TEvent() {
  if (FHandle != INVALID_HANDLE) close(FHandle);
}

// When this returns nullptr the handle has not been closed, so it is still the caller's to close.
std::unique_ptr<TEvent> TEvent::Adopt(THandle handle, bool ManualReset) {
  if (handle < 0) return nullptr;
  // Only an eventfd behaves as an event.
  char target[64] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(handle);
  // readlink adds no terminating zero; the cleared buffer, of which the last byte is held back,
  // supplies it.
  if (readlink(link.c_str(), target, sizeof target - 1) < 0 ||
      std::string_view(target) != "anon_inode:[eventfd]") {
    return nullptr;
  }
  // Waits rely on reads that never block.
  const int flags = fcntl(handle, F_GETFL);
  // The flag belongs to the open file description, so it also changes for other descriptors
  // duplicated from this one, in other processes too.
  if (flags < 0 || fcntl(handle, F_SETFL, flags | O_NONBLOCK) < 0) return nullptr;
  return std::unique_ptr<TEvent>(new TEvent(handle, ManualReset));
}

bool TEvent::SetEvent() { return FHandle != INVALID_HANDLE && WriteOne(FHandle); }

bool TEvent::ResetEvent() {
  if (FHandle == INVALID_HANDLE) return false;
  // EAGAIN means that the counter was zero already, so resetting an event that is not set
  // succeeds.
  if (!ReadCounter(FHandle) && errno != EAGAIN) return false;
  return true;
}

bool TEvent::TryConsume() {
  if (FHandle == INVALID_HANDLE) return false;
  // The read takes the signal in one atomic step, so of several waiters that saw the event ready
  // only one gets true.
  if (!FManualReset) return ReadCounter(FHandle);
  pollfd fd{FHandle, POLLIN, 0};
  return poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

TWaitResult TEvent::WaitFor(uint32_t Timeout) {
  TEvent* self = this;
  switch (WaitAny(std::span<TEvent* const>(&self, 1), Timeout)) {
    case WAIT_OBJECT_0:
      return TWaitResult::wrSignaled;
    case WAIT_TIMEOUT:
      return TWaitResult::wrTimeout;
    default:
      return TWaitResult::wrError;
  }
}

namespace {

// The wait behind every WaitAny form over count objects, the i-th being objectAt(i); limit is
// the most objects the caller's form takes.
template <class F>
uint32_t WaitObjects(size_t count, const F& objectAt, size_t limit, uint32_t Timeout) {
  if (count == 0 || count > limit) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  // The extra place is for the descriptor that WaitAnyOrReadable adds to a full set of events.
  // Only the first count entries are filled and polled.
  std::array<pollfd, MAXIMUM_WAIT_OBJECTS + 1> fds;
  for (size_t i = 0; i < count; ++i) {
    const TWaitObject o = objectAt(i);
    if (!o.IsEvent()) {
      // poll leaves out a negative descriptor: it keeps its index and never ends the wait.
      fds[i] = pollfd{o.Descriptor() >= 0 ? o.Descriptor() : -1, POLLIN, 0};
      continue;
    }
    if (o.Event() == nullptr) {
      errno = EINVAL;
      return WAIT_FAILED;
    }
    if (o.Event()->Handle() == INVALID_HANDLE) {
      errno = EBADF;
      return WAIT_FAILED;
    }
    fds[i] = pollfd{o.Event()->Handle(), POLLIN, 0};
  }

  // Computed once, before the loop, so that losing a signal to another waiter does not start the
  // time-out afresh.
  const int64_t deadline = DeadlineOf(Timeout);
  for (;;) {
    const int n = PollUntil(fds.data(), count, deadline);
    if (n < 0) return WAIT_FAILED;
    if (n == 0) return WAIT_TIMEOUT;
    // The lowest ready index wins, so callers set priorities by the order of their objects; one
    // that is always ready hides those after it.
    for (size_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const TWaitObject o = objectAt(i);
      // A plain descriptor is reported but not read. Hang-up and error states count as ready too,
      // and the caller meets them on its own read.
      if (!o.IsEvent()) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
      // Another waiter may have taken an auto-reset signal since the poll; then look on.
      if (o.Event()->TryConsume()) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
      // Errno tells something only after the read of an auto-reset event. A manual-reset event is
      // merely polled and may have been reset since, which is no failure.
      if (errno != EAGAIN && !o.Event()->ManualReset()) return WAIT_FAILED;
    }
  }
}

}  // namespace

uint32_t WaitAnyObject(std::span<const TWaitObject> Objects, uint32_t Timeout) {
  return WaitObjects(Objects.size(), [&](size_t i) { return Objects[i]; }, MAXIMUM_WAIT_OBJECTS, Timeout);
}

uint32_t WaitAnyObject(std::initializer_list<TWaitObject> Objects, uint32_t Timeout) {
  return WaitAnyObject(std::span<const TWaitObject>(Objects.begin(), Objects.size()), Timeout);
}

uint32_t WaitAnyOrReadable(std::span<TEvent* const> Events, THandle Readable, uint32_t Timeout) {
  // Needed besides the check in WaitObjects, whose limit is one higher here and would let one
  // event too many through when there is no descriptor.
  if (Events.size() > MAXIMUM_WAIT_OBJECTS) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  const size_t count = Events.size() + (Readable != INVALID_HANDLE ? 1 : 0);
  const auto objectAt = [&](size_t i) {
    // The descriptor comes last, so its index is Events.size() and events that are ready at the
    // same time go first.
    return i < Events.size() ? TWaitObject(Events[i]) : TWaitObject::Readable(Readable);
  };
  return WaitObjects(count, objectAt, MAXIMUM_WAIT_OBJECTS + 1, Timeout);
}

uint32_t WaitAny(std::span<TEvent* const> Events, uint32_t Timeout) {
  if (Events.empty()) {
    errno = EINVAL;
    return WAIT_FAILED;
  }
  return WaitAnyOrReadable(Events, INVALID_HANDLE, Timeout);
}

uint32_t WaitAny(std::initializer_list<TEvent*> Events, uint32_t Timeout) {
  return WaitAny(std::span<TEvent* const>(Events.begin(), Events.size()), Timeout);
}

std::string WaitErrorMessage(uint32_t WaitResult) {
  return Format("Error while waiting for object (%x)", WaitResult);
}

// Shares events by name within this process. An existing event is returned as it is, and the two
// flags are then ignored. The table holds weak references: once the last user lets go the event is
// closed, and the next call with that name creates a new one.
std::shared_ptr<TEvent> CreateNamedEvent(const std::string& Name, bool ManualReset,
                                         bool InitialState) {
  static std::mutex lock;
  // The table is never destroyed, so calls made while static objects are being torn down still
  // find it.
  static auto* names = new std::map<std::string, std::weak_ptr<TEvent>>();
  // Held across lookup and creation, so that two threads asking for the same new name get one
  // event.
  std::lock_guard<std::mutex> guard(lock);
  // Clearing out expired names on each call keeps the table from growing with names no longer in
  // use.
  for (auto it = names->begin(); it != names->end();) {
    it = it->second.expired() ? names->erase(it) : std::next(it);
  }
  auto& slot = (*names)[Name];
  if (auto existing = slot.lock()) return existing;
  auto created = std::make_shared<TEvent>(ManualReset, InitialState);
  slot = created;
  return created;
}
