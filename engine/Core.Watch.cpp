#include "Core.Watch.h"

#include <sys/socket.h>

#include "Common.Error.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Netlink.h"
#include "orvapi.h"

// TAddrWatch

TCoreWatch::TAddrWatch::TAddrWatch(int Family) : FFamily(Family) {
  if (RefuseSocket != nullptr && RefuseSocket(Family)) return;
  try {
    FSocket = std::make_unique<TNetlinkSocket>(Family == AF_INET6 ? RTMGRP_IPV6_IFADDR : RTMGRP_IPV4_IFADDR);
  } catch (const ELinuxError&) {
    // Without a socket the family is not watched; the other family still is.
    return;
  }
  Arm();
}

TCoreWatch::TAddrWatch::~TAddrWatch() = default;

THandle TCoreWatch::TAddrWatch::Handle() const { return FSocket ? FSocket->Handle() : INVALID_HANDLE; }

void TCoreWatch::TAddrWatch::Arm() {
  if (!FSocket) return;
  try {
    // What the messages say does not matter: the callback reads the whole list again. Lost
    // notifications (an overrun buffer) are a change as well.
    FSocket->ReadPending([](const nlmsghdr*) {});
  } catch (const ELinuxError&) {
    RaiseSoftError("A WSAIoctl() call failed");
  }
}

// TCoreWatch

TCoreWatch::TCoreWatch(TWatchEvent OnAdapterListChange, TWatchEvent OnAddressChange, TWatchEvent OnDriverLost,
                       TRetakeEvent OnDriverRetake)
    : FOnAdapterListChange(std::move(OnAdapterListChange)),
      FOnAddressChange(std::move(OnAddressChange)),
      FOnDriverLost(std::move(OnDriverLost)),
      FOnDriverRetake(std::move(OnDriverRetake)) {
  if (FListEvent.Handle() == INVALID_HANDLE || FWake.Handle() == INVALID_HANDLE) RaiseLastOSError();
  RegisterListEvent();
  try {
    FIPv4Watch = std::make_unique<TAddrWatch>(AF_INET);
    FIPv6Watch = std::make_unique<TAddrWatch>(AF_INET6);
  } catch (...) {
    // The driver must not keep an event that is about to go.
    SetAdapterListChangeEvent(Core::Main::DriverHandle.load(), nullptr);
    FRegistered = false;
    throw;
  }
}

TCoreWatch::~TCoreWatch() {
  if (FRegistered) SetAdapterListChangeEvent(Core::Main::DriverHandle.load(), nullptr);
}

void TCoreWatch::RegisterListEvent() {
  const HANDLE driver = Core::Main::DriverHandle.load();
  if (!SetAdapterListChangeEvent(driver, &FListEvent)) RaiseSoftError("Error assigning adapter change event");
  FRegistered = true;
  FLostHandle = GetDriverLostHandle(driver);
}

void TCoreWatch::SetEnabled(bool Value) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FEnabled = Value;
  }
  // The enabled watch waits for the driver's loss as well.
  FWake.SetEvent();
}

bool TCoreWatch::GetEnabled() {
  std::lock_guard<std::mutex> guard(FLock);
  return FEnabled;
}

void TCoreWatch::Close() {
  Stop();
  if (!FRegistered) return;
  FRegistered = false;
  const HANDLE driver = Core::Main::DriverHandle.load();
  if (!SetAdapterListChangeEvent(driver, nullptr) && IsDriverLoaded(driver))
    RaiseSoftError("Error unassigning adapter change event");
}

void TCoreWatch::AddressChanged(TAddrWatch& Watch) {
  // Re-armed before the callback: a change made while the callback reads the list wakes the
  // thread again instead of being taken with this one.
  Watch.Arm();
  if (GetEnabled() && FOnAddressChange) FOnAddressChange(*this);
}

void TCoreWatch::DriverLost() {
  // The driver let go of the event with the connection; the lost descriptor stays readable,
  // so it leaves the wait until a new handle is registered.
  FRegistered = false;
  FDriverAway = true;
  FOnDriverLost(*this);
}

void TCoreWatch::Execute() {
  try {
    while (!Terminated()) {
      const bool away = FDriverAway.load();
      const THandle lost = FOnDriverLost && !away && GetEnabled() ? FLostHandle : INVALID_HANDLE;
      const uint32_t result = WaitAnyObject({&FListEvent, TWaitObject::Readable(FIPv4Watch->Handle()),
                                             TWaitObject::Readable(FIPv6Watch->Handle()), &FTerminateEvent, &FWake,
                                             TWaitObject::Readable(lost)},
                                            away ? RetakeIntervalMs : INFINITE);
      if (result == WAIT_OBJECT_0) {
        // The driver's event needs no re-arming. A signal left from a driver that has gone
        // restarts nothing.
        if (!away && GetEnabled() && FOnAdapterListChange) FOnAdapterListChange(*this);
      } else if (result == WAIT_OBJECT_0 + 1) {
        AddressChanged(*FIPv4Watch);
      } else if (result == WAIT_OBJECT_0 + 2) {
        AddressChanged(*FIPv6Watch);
      } else if (result == WAIT_OBJECT_0 + 3) {
        break;
      } else if (result == WAIT_OBJECT_0 + 4) {
        // The wait is made again with the new state.
      } else if (result == WAIT_OBJECT_0 + 5) {
        DriverLost();
      } else if (result == WAIT_TIMEOUT && away) {
        if (FOnDriverRetake && FOnDriverRetake(*this)) FDriverAway = false;
      } else {
        RaiseHardError(WaitErrorMessage(result));
      }
    }
  } catch (const std::exception& e) {
    LogThreadFailure(e);
  }
}
