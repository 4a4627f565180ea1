// Events and waits: auto- and manual-reset events on eventfd, and the wait for any of several
// events with a time-out.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

// A waitable handle: a file descriptor that polls readable while its object is signalled.
using THandle = int;
constexpr THandle INVALID_HANDLE = -1;

// Time-outs are in milliseconds; INFINITE waits without a limit.
constexpr uint32_t INFINITE = 0xFFFFFFFF;

// Results of WaitAny: WAIT_OBJECT_0 + the index of the object that ended the wait,
// WAIT_TIMEOUT, or WAIT_FAILED (errno tells why).
constexpr uint32_t WAIT_OBJECT_0 = 0;
constexpr uint32_t WAIT_TIMEOUT = 0x102;
constexpr uint32_t WAIT_FAILED = 0xFFFFFFFF;
// The most objects one wait takes.
constexpr size_t MAXIMUM_WAIT_OBJECTS = 64;

// Result of one event's WaitFor.
enum class TWaitResult { wrSignaled, wrTimeout, wrError };

// An event on an eventfd. Auto-reset: one signal releases one wait and clears the event;
// signals that arrive while it is set collapse into one. Manual-reset: stays set, releasing
// every wait, until ResetEvent. The constructor never throws: when no eventfd can be had,
// Handle() is INVALID_HANDLE, SetEvent and ResetEvent fail and every wait fails.
// Handle() may be polled, or passed to another process, which signals the event by writing
// an 8-byte count of 1 to its copy.
class TEvent {
 public:
  explicit TEvent(bool ManualReset = false, bool InitialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  // Takes ownership of an eventfd received from elsewhere (for example across a socket);
  // null, leaving the descriptor alone, when it is not an eventfd.
  static std::unique_ptr<TEvent> Adopt(THandle handle, bool ManualReset);

  bool SetEvent();
  bool ResetEvent();
  // Waits until the event is signalled (consuming the signal of an auto-reset event) or
  // the time-out passes.
  TWaitResult WaitFor(uint32_t Timeout = INFINITE);

  THandle Handle() const { return FHandle; }
  bool ManualReset() const { return FManualReset; }

  // Takes the signal of a signalled auto-reset event (true), or finds a manual-reset event
  // set (true); false when the event is not signalled.
  bool TryConsume();

 private:
  TEvent(THandle handle, bool manualReset) : FHandle(handle), FManualReset(manualReset) {}
  THandle FHandle = INVALID_HANDLE;
  bool FManualReset = false;
};

// Waits until one of the events is signalled or the time-out passes. When several are
// signalled, the lowest index wins and only that event's signal is consumed (an auto-reset
// event further up stays set). At most MAXIMUM_WAIT_OBJECTS events, none of them null or
// without a handle, else WAIT_FAILED with errno EINVAL or EBADF.
uint32_t WaitAny(std::span<TEvent* const> Events, uint32_t Timeout);
uint32_t WaitAny(std::initializer_list<TEvent*> Events, uint32_t Timeout);

// As WaitAny, with one more handle after the events (index Events.size()) that ends the
// wait while it polls readable and is not consumed. Used for the thread's message queue.
uint32_t WaitAnyOrReadable(std::span<TEvent* const> Events, THandle Readable, uint32_t Timeout);

// One object of a mixed wait: an event, whose signal the wait takes when the event ends it,
// or a descriptor that ends the wait while it polls readable (or reports an error or a
// hang-up) and is left for the caller to read. A descriptor of INVALID_HANDLE never ends the
// wait but keeps its place, so the indexes of the objects after it stay the same.
class TWaitObject {
 public:
  TWaitObject() = default;  // a null event, which fails a wait
  TWaitObject(TEvent* Event) : FEvent(Event) {}
  static TWaitObject Readable(THandle Handle) { return TWaitObject(Handle); }

  TEvent* Event() const { return FEvent; }
  // The descriptor of a Readable object; INVALID_HANDLE for an event.
  THandle Descriptor() const { return FDescriptor; }
  bool IsEvent() const { return FIsEvent; }

 private:
  explicit TWaitObject(THandle handle) : FDescriptor(handle), FIsEvent(false) {}
  TEvent* FEvent = nullptr;
  THandle FDescriptor = INVALID_HANDLE;
  bool FIsEvent = true;
};

// As WaitAny over events and descriptors in the order given, in one poll: the lowest ready
// index wins. At most MAXIMUM_WAIT_OBJECTS objects, at least one; an event that is null or
// without a handle fails the wait as in WaitAny.
uint32_t WaitAnyObject(std::span<const TWaitObject> Objects, uint32_t Timeout);
uint32_t WaitAnyObject(std::initializer_list<TWaitObject> Objects, uint32_t Timeout);

// The text with which a worker reports a wait that ended neither through its objects nor
// through its time-out: "Error while waiting for object (%x)" filled with the result.
std::string WaitErrorMessage(uint32_t WaitResult);

// An event shared by name within the process: the first call creates it with the given
// reset mode and initial state, later calls while it exists return the same object and
// ignore those arguments. The event lives while someone holds it.
std::shared_ptr<TEvent> CreateNamedEvent(const std::string& Name, bool ManualReset,
                                         bool InitialState);
