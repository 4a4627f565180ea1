// The thread class that every worker derives from. A thread object is made suspended: its
// system thread exists (so ThreadID is known and it has a message queue) but its body,
// Execute, starts only with Start, once the most-derived object is whole. It is stopped and
// joined before any of its destructors run: owners hold it in a TThreadPtr, made by
// StartThread, whose deleter calls Stop first.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Messages.h"

class TThread {
 public:
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Lets Execute run. Once only; a thread already stopped stays stopped.
  void Start();
  // Sets the Terminated flag, then calls TerminatedSet so that a waiting body wakes.
  void Terminate();
  // Waits until the body has ended. Raises EOSError (EDEADLK) when called on the thread
  // itself. A thread that was never started is released without running its body.
  void WaitFor();
  // Terminate, then WaitFor.
  void Stop();

  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // The body has returned (or was never run and the thread was released).
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  TThreadID ThreadID() const { return FThreadID; }
  // An exception that escaped Execute, kept here; null when none did.
  std::exception_ptr FatalException() const;

 protected:
  // Makes the system thread, suspended. Raises EOSError when the system refuses it.
  TThread();
  virtual void Execute() = 0;
  // Called by Terminate on the terminating thread, after the flag is set.
  virtual void TerminatedSet() {}

 private:
  enum class TState { Creating, Suspended, Running, Released };
  void Run();

  mutable std::mutex FLock;
  std::condition_variable FChanged;
  TState FState = TState::Creating;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  TThreadID FThreadID = 0;
  std::exception_ptr FFatalException;
  std::mutex FJoinLock;
  std::thread FThread;
};

// Stops and joins the thread while the object is still whole, then frees it.
struct TThreadDeleter {
  void operator()(TThread* thread) const noexcept;
};

template <class T>
using TThreadPtr = std::unique_ptr<T, TThreadDeleter>;

// Constructs a thread object and starts it once construction has finished.
template <class T, class... A>
TThreadPtr<T> StartThread(A&&... args) {
  TThreadPtr<T> thread(new T(std::forward<A>(args)...));
  thread->Start();
  return thread;
}
