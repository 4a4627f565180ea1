// TCoreWatch: the thread that waits for changes of the machine's network configuration and
// hands them to the engine: a change of the driver's adapter list, and a change of the IPv4
// or the IPv6 address list. Changes reach the callbacks only while the watch is enabled; the
// thread consumes them either way, so nothing stale is replayed when it is enabled.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "Core.Types.h"
#include "Events.h"

class TNetlinkSocket;

class TCoreWatch : public TWaitableThread {
 public:
  // A callback; it runs on the watch thread. An exception it lets escape ends the thread.
  using TWatchEvent = std::function<void(TCoreWatch&)>;

  // The watch of one family's address list: a route socket subscribed to the family's
  // address notifications. The socket keeps what arrives until Arm takes it, so a change
  // between two waits is never lost.
  class TAddrWatch {
   public:
    // AF_INET or AF_INET6. A socket that cannot be opened leaves the watch without one: its
    // family's changes are then never seen.
    explicit TAddrWatch(int Family);
    ~TAddrWatch();
    TAddrWatch(const TAddrWatch&) = delete;
    TAddrWatch& operator=(const TAddrWatch&) = delete;

    // Takes the notifications that wait, so that the socket polls readable again only on the
    // next change. Raises ESoftException "A WSAIoctl() call failed" when the socket fails.
    void Arm();
    // The socket to wait on; INVALID_HANDLE when it could not be opened.
    THandle Handle() const;
    int Family() const { return FFamily; }

    // Tests make the socket of a family fail to open.
    static inline bool (*RefuseSocket)(int Family) = nullptr;

   private:
    int FFamily;
    std::unique_ptr<TNetlinkSocket> FSocket;
  };

  // Registers the adapter-list event with the driver (DriverHandle) and opens the address
  // watches; disabled. Raises ESoftException "Error assigning adapter change event" when
  // the driver refuses the event. Made with StartThread.
  TCoreWatch(TWatchEvent OnAdapterListChange, TWatchEvent OnAddressChange);
  // Unregisters the event quietly when Close did not (the thread is stopped by then).
  ~TCoreWatch() override;

  void SetEnabled(bool Value);
  bool GetEnabled();

  // Stops the thread, then unregisters the adapter-list event from the driver. Raises
  // ESoftException "Error unassigning adapter change event" when the driver refuses.
  void Close();

 protected:
  void Execute() override;

 private:
  void AddressChanged(TAddrWatch& Watch);

  TEvent FListEvent;
  std::unique_ptr<TAddrWatch> FIPv4Watch;
  std::unique_ptr<TAddrWatch> FIPv6Watch;
  std::mutex FLock;  // FEnabled
  bool FEnabled = false;
  bool FRegistered = false;
  const TWatchEvent FOnAdapterListChange;
  const TWatchEvent FOnAddressChange;
};
