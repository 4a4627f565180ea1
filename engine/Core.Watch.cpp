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

TCoreWatch::TCoreWatch(TWatchEvent OnAdapterListChange, TWatchEvent OnAddressChange)
    : FOnAdapterListChange(std::move(OnAdapterListChange)), FOnAddressChange(std::move(OnAddressChange)) {
  if (FListEvent.Handle() == INVALID_HANDLE) RaiseLastOSError();
  if (!SetAdapterListChangeEvent(Core::Main::DriverHandle.load(), &FListEvent))
    RaiseSoftError("Error assigning adapter change event");
  FRegistered = true;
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

void TCoreWatch::SetEnabled(bool Value) {
  std::lock_guard<std::mutex> guard(FLock);
  FEnabled = Value;
}

bool TCoreWatch::GetEnabled() {
  std::lock_guard<std::mutex> guard(FLock);
  return FEnabled;
}

void TCoreWatch::Close() {
  Stop();
  if (!FRegistered) return;
  FRegistered = false;
  if (!SetAdapterListChangeEvent(Core::Main::DriverHandle.load(), nullptr))
    RaiseSoftError("Error unassigning adapter change event");
}

void TCoreWatch::AddressChanged(TAddrWatch& Watch) {
  // Re-armed before the callback: a change made while the callback reads the list wakes the
  // thread again instead of being taken with this one.
  Watch.Arm();
  if (GetEnabled() && FOnAddressChange) FOnAddressChange(*this);
}

void TCoreWatch::Execute() {
  try {
    while (!Terminated()) {
      const uint32_t result =
          WaitAnyObject({&FListEvent, TWaitObject::Readable(FIPv4Watch->Handle()),
                         TWaitObject::Readable(FIPv6Watch->Handle()), &FTerminateEvent},
                        INFINITE);
      if (result == WAIT_OBJECT_0) {
        // The driver's event needs no re-arming.
        if (GetEnabled() && FOnAdapterListChange) FOnAdapterListChange(*this);
      } else if (result == WAIT_OBJECT_0 + 1) {
        AddressChanged(*FIPv4Watch);
      } else if (result == WAIT_OBJECT_0 + 2) {
        AddressChanged(*FIPv6Watch);
      } else if (result == WAIT_OBJECT_0 + 3) {
        break;
      } else {
        RaiseHardError(WaitErrorMessage(result));
      }
    }
  } catch (const std::exception& e) {
    LogThreadFailure(e);
  }
}
