// TCoreWatch: the thread that waits for changes of the machine's network configuration and
// hands them to the engine: a change of the driver's adapter list, and a change of the IPv4
// or the IPv6 address list; and, when the engine asks for it, the loss of the driver and the
// engine's attempts to take it back. Changes reach the callbacks only while the watch is
// enabled; the thread consumes them either way, so nothing stale is replayed when it is enabled.
#pragma once

#include <atomic>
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

  // Whether the driver was taken back; it runs on the watch thread.
  using TRetakeEvent = std::function<bool(TCoreWatch&)>;

  // Registers the adapter-list event with the driver (DriverHandle) and opens the address
  // watches; disabled. Raises ESoftException "Error assigning adapter change event" when
  // the driver refuses the event. Made with StartThread.
  // With OnDriverLost, the enabled watch also waits for the driver's handle to lose its
  // driver: it then calls OnDriverLost once, and OnDriverRetake every RetakeIntervalMs until
  // that returns true (the engine has opened the driver again and called RegisterListEvent).
  // While the driver is away, adapter-list changes are not passed on.
  TCoreWatch(TWatchEvent OnAdapterListChange, TWatchEvent OnAddressChange, TWatchEvent OnDriverLost = {},
             TRetakeEvent OnDriverRetake = {});
  // Unregisters the event quietly when Close did not (the thread is stopped by then).
  ~TCoreWatch() override;

  // Registers the adapter-list event with the driver that DriverHandle holds now, and watches
  // that handle for the driver's loss. Raises ESoftException "Error assigning adapter change
  // event" when the driver refuses the event.
  void RegisterListEvent();
  // The driver's handle has lost its driver and it has not been taken back yet.
  bool DriverAway() const { return FDriverAway.load(); }

  // How often the driver is looked for while it is away; tests shorten it.
  static inline uint32_t RetakeIntervalMs = 1000;

  void SetEnabled(bool Value);
  bool GetEnabled();

  // Stops the thread, then unregisters the adapter-list event from the driver. Raises
  // ESoftException "Error unassigning adapter change event" when a driver that is there
  // refuses; a driver that has gone holds no event.
  void Close();

 protected:
  void Execute() override;

 private:
  void AddressChanged(TAddrWatch& Watch);
  void DriverLost();

  TEvent FListEvent;
  // Set when the wait must take a change of the enabled state into account.
  TEvent FWake;
  std::unique_ptr<TAddrWatch> FIPv4Watch;
  std::unique_ptr<TAddrWatch> FIPv6Watch;
  std::mutex FLock;  // FEnabled
  bool FEnabled = false;
  bool FRegistered = false;
  // The lost descriptor of the handle the event is registered with (watch thread, and the
  // thread that registers before the watch runs or while it calls back).
  THandle FLostHandle = INVALID_HANDLE;
  std::atomic<bool> FDriverAway{false};
  const TWatchEvent FOnAdapterListChange;
  const TWatchEvent FOnAddressChange;
  const TWatchEvent FOnDriverLost;
  const TRetakeEvent FOnDriverRetake;
};
