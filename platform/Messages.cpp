#include "Messages.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// One thread's queue. The eventfd counts the queued messages (semaphore mode), so it polls
// readable exactly while a message waits: one wake per message, none lost.
class TMailbox {
 public:
  TMailbox() : FHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}
  ~TMailbox() {
    if (FHandle >= 0) close(FHandle);
  }
  TMailbox(const TMailbox&) = delete;
  TMailbox& operator=(const TMailbox&) = delete;

  bool Valid() const { return FHandle >= 0; }
  THandle Handle() const { return FHandle; }

  bool Post(const TMessage& msg) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FQueue.size() >= MAX_POSTED_MESSAGES) return false;
    const uint64_t one = 1;
    if (write(FHandle, &one, sizeof one) != sizeof one) return false;
    FQueue.push_back(msg);
    return true;
  }

  bool Peek(TMessage& msg, bool remove) {
    std::lock_guard<std::mutex> guard(FLock);
    if (FQueue.empty()) return false;
    msg = FQueue.front();
    if (remove) {
      uint64_t one = 0;
      // Cannot fail: the count equals the queue's length, which is at least 1.
      [[maybe_unused]] const ssize_t n = read(FHandle, &one, sizeof one);
      FQueue.pop_front();
    }
    return true;
  }

 private:
  std::mutex FLock;
  std::deque<TMessage> FQueue;
  THandle FHandle;
};

// The queues of the living threads by thread id. Never freed: threads may end while the
// process exits.
struct TMailboxes {
  std::mutex Lock;
  std::unordered_map<TThreadID, std::shared_ptr<TMailbox>> ByThread;
};

TMailboxes& Mailboxes() {
  static auto* all = new TMailboxes();
  return *all;
}

// The calling thread's queue; unregistered when the thread ends.
struct TThreadMailbox {
  std::shared_ptr<TMailbox> Box;
  TThreadID ID = 0;
  ~TThreadMailbox() {
    if (!Box) return;
    auto& all = Mailboxes();
    std::lock_guard<std::mutex> guard(all.Lock);
    auto it = all.ByThread.find(ID);
    if (it != all.ByThread.end() && it->second == Box) all.ByThread.erase(it);
  }
};

thread_local TThreadMailbox CurrentMailbox;

TMailbox* OwnMailbox() {
  if (!CurrentMailbox.Box) {
    auto box = std::make_shared<TMailbox>();
    if (!box->Valid()) return nullptr;
    CurrentMailbox.ID = GetCurrentThreadId();
    CurrentMailbox.Box = box;
    auto& all = Mailboxes();
    std::lock_guard<std::mutex> guard(all.Lock);
    all.ByThread[CurrentMailbox.ID] = box;
  }
  return CurrentMailbox.Box.get();
}

}  // namespace

TThreadID GetCurrentThreadId() { return static_cast<TThreadID>(gettid()); }

bool CreateMessageQueue() { return OwnMailbox() != nullptr; }

bool PostThreadMessage(TThreadID Thread, uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  std::shared_ptr<TMailbox> box;
  {
    auto& all = Mailboxes();
    std::lock_guard<std::mutex> guard(all.Lock);
    auto it = all.ByThread.find(Thread);
    if (it == all.ByThread.end()) return false;
    box = it->second;
  }
  return box->Post(TMessage{Msg, WParam, LParam});
}

bool PeekMessage(TMessage& Msg, bool Remove) {
  TMailbox* box = OwnMailbox();
  return box != nullptr && box->Peek(Msg, Remove);
}

uint32_t MsgWaitAny(std::span<TEvent* const> Events, uint32_t Timeout) {
  TMailbox* box = OwnMailbox();
  if (box == nullptr) return WAIT_FAILED;
  return WaitAnyOrReadable(Events, box->Handle(), Timeout);
}

uint32_t MsgWaitAny(std::initializer_list<TEvent*> Events, uint32_t Timeout) {
  return MsgWaitAny(std::span<TEvent* const>(Events.begin(), Events.size()), Timeout);
}
