/*
 * Runs a body on its own system thread, steered by a state that FLock guards and FChanged
 * announces. The constructor returns once the new thread has recorded its ID and waits as
 * Suspended. Start moves it to Running, whereas waiting for a thread that was never started moves
 * it to Released, so that it ends without calling Execute.
 */
#include "Threads.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "LockOrder.h"
#include "SysUtils.h"

TThread::TThread() {
  try {
    FThread = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    RaiseOSError(e.code().value());
  }
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return FState != TState::Creating; });
}

TThread::~TThread() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == TState::Running && !Finished()) {
      // The body would run on in a half-destroyed object: the owner must Stop it first.
      std::fputs("TThread destroyed while its body runs; hold it in a TThreadPtr\n", stderr);
      std::abort();
    }
  }
  // Never started, or already ended: release and join it.
  try {
    WaitFor();
  } catch (...) {
  }
}

void TThread::Run() {
  CreateMessageQueue();
  {
    std::unique_lock<std::mutex> lock(FLock);
    FThreadID = GetCurrentThreadId();
    FState = TState::Suspended;
    FChanged.notify_all();
    FChanged.wait(lock, [this] { return FState != TState::Suspended; });
    if (FState == TState::Released) {
      FFinished.store(true, std::memory_order_release);
      return;
    }
  }
  try {
    Execute();
  } catch (...) {
    // An exception leaving a std::thread's function would end the process, so it is stored for
    // FatalException instead.
    std::lock_guard<std::mutex> guard(FLock);
    FFatalException = std::current_exception();
  }
  FFinished.store(true, std::memory_order_release);
}

void TThread::Start() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FState != TState::Suspended) return;
  FState = TState::Running;
  FChanged.notify_all();
}

void TThread::Terminate() {
  FTerminated.store(true, std::memory_order_release);
  TerminatedSet();
}

void TThread::WaitFor() {
  // FThreadID is fixed once the constructor has returned.
  if (GetCurrentThreadId() == FThreadID) RaiseOSError(EDEADLK);
  // Lets several threads wait for the same one: the first joins it, and later ones find it no
  // longer joinable and return.
  std::lock_guard<std::mutex> join(FJoinLock);
  if (!FThread.joinable()) return;
  lock_order::CheckMayWait("A thread's join");
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FState == TState::Suspended) {
      FState = TState::Released;
      FChanged.notify_all();
    }
  }
  // FLock has been given up by now. Run needs it to leave its wait and to store an exception, so
  // joining while holding it could deadlock.
  FThread.join();
}

void TThread::Stop() {
  Terminate();
  WaitFor();
}

std::exception_ptr TThread::FatalException() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FFatalException;
}

void TThreadDeleter::operator()(TThread* thread) const noexcept {
  if (thread == nullptr) return;
  // The last owner must not be the thread itself: WaitFor would raise EDEADLK, and an exception
  // leaving this noexcept function ends the process.
  thread->Stop();
  delete thread;
}
