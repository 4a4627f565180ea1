#include "Core.Thread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "Core.Bridges.h"
#include "Core.DNS.h"
#include "Core.Groups.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Mappings.h"
#include "Core.Rule.h"
#include "Core.Sender.h"
#include "Core.ThreadInfo.h"
#include "orvapi.h"

namespace {

// Flags bit of a received frame that a bridge turned into an outgoing one.
constexpr uint32_t BridgedFrameFlag = 0x80;

bool UsesDomainNames() {
  const TCoreRuleList* rules = CoreRuleList;
  return (rules != nullptr && rules->UsesDomainNames()) || CoreGroupList.UsesDomainNames();
}

THWAddr DestinationHWAddr(const INTERMEDIATE_BUFFER& Buffer) {
  THWAddr addr;
  std::memcpy(addr.FValue.data(), Buffer.Frame, sizeof addr);
  return addr;
}

// The group bit: the first bit sent of the first byte.
bool IsGroupHWAddr(const THWAddr& addr) { return (addr.FValue[0] & 0x01) != 0; }

}  // namespace

bool IsCommandTraffic(const TFrameInfo& Info) {
  const uint16_t port = Core::Main::CommandPortNo;
  return Info.Flags.Contains(TFrameFlag::ffPorts) && (Info.SrcPort == port || Info.DstPort == port);
}

bool IsPureAck(uint32_t Length, const TFrameInfo& Info) {
  constexpr uint8_t ACK = 0x10;
  if (Info.Protocol != 6 || (Info.TCPFlags & ACK) == 0) return false;
  if (Info.EtherType == ETHERTYPE_IPV4_NET) return Length >= 54 && Length <= 74;
  if (Info.EtherType == ETHERTYPE_IPV6_NET) return Length >= 74 && Length <= 94;
  return false;
}

void ReadFrameNames(const TFrameInfo& Info, const INTERMEDIATE_BUFFER& Buffer) {
  if (!Info.Flags.Contains(TFrameFlag::ffPorts)) return;
  // The record is packed: its length is read by value, never bound to a reference.
  const uint32_t end = std::min(uint32_t{Buffer.Length}, MAX_ETHER_FRAME);
  // A TCP header may claim more than the frame holds.
  if (Info.PayloadOffset > end) return;
  const uint8_t* payload = Buffer.Frame + Info.PayloadOffset;
  const auto length = static_cast<int32_t>(end - Info.PayloadOffset);
  if (Info.Protocol == 17 && (Info.SrcPort == 53 || Info.DstPort == 53))
    CoreDNSCache.ProcessDNSReply(payload, length);
  else if (Info.Protocol == 6 && Info.DstPort == 443)
    CoreDNSCache.ProcessTLSHello(Info, payload, length);
}

void ProcessFrame(uint64_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterMAC, INTERMEDIATE_BUFFER& Buffer,
                  bool Bridged) {
  TFrameInfo info = ParseFrame(Buffer);
  if (UsesDomainNames()) ReadFrameNames(info, Buffer);
  info.AdapterID = AdapterID;
  if (Buffer.Direction == PACKET_FLAG_ON_SEND) CoreMappingList.RestoreFrame(info, Buffer);

  const TFrameRoute route{AdapterHandle, AdapterID, AdapterMAC, Bridged};
  int32_t ruleIndex = -1;
  uint32_t ruleID = 0;
  if (TCoreRuleList* rules = CoreRuleList) {
    TLockGuard<TContainerLock> guard(*rules);
    TCoreRuleStreamItem* stream = nullptr;
    TFrameInspection inspection;
    ruleIndex = rules->FindRule(info, Buffer, stream, inspection);
    if (ruleIndex >= 0) {
      ruleID = rules->Items(ruleIndex)->ID();
      if (ChargeFrame(*stream, info, Buffer, route, ruleIndex, inspection) != TChargeResult::crPass) return;
    }
  }
  SendProcessedFrame(route, Buffer, ruleIndex, ruleID);
}

void SendProcessedFrame(const TFrameRoute& Route, INTERMEDIATE_BUFFER& Buffer, int32_t RuleIndex, uint32_t RuleID) {
  // A frame from a bridge partner is never redirected nor bridged back.
  if (Route.Bridged) {
    CoreFrameSender.Send(Route.AdapterHandle, Buffer);
    return;
  }
  if (TCoreRuleList* rules = CoreRuleList)
    CoreMappingList.RedirectFrame(Route.HWAddr, *rules, RuleIndex, RuleID, Buffer);
  uint32_t partner = 0;
  if (Buffer.Direction == PACKET_FLAG_ON_RECEIVE && TCoreFrameSender::FindBridgedAdapter(Route.AdapterID, partner)) {
    const THWAddr destination = DestinationHWAddr(Buffer);
    // For this host: up its stack only.
    if (HWAddrEquals(destination, Route.HWAddr)) {
      CoreFrameSender.Send(Route.AdapterHandle, Buffer);
      return;
    }
    // A group address (multicast, broadcast included: neighbour discovery, ARP) goes up this
    // host's stack (Send copies it) and across; another host's address only across.
    if (IsGroupHWAddr(destination)) CoreFrameSender.Send(Route.AdapterHandle, Buffer);
    Buffer.Direction = PACKET_FLAG_ON_SEND;
    Buffer.Flags |= BridgedFrameFlag;
    TCoreFrameSender::ProcessBridgedFrame(partner, Buffer);
    return;
  }
  CoreFrameSender.Send(Route.AdapterHandle, Buffer);
}

namespace {

HANDLE Driver() { return Core::Main::DriverHandle.load(); }

template <class... A>
void LogInfo(std::string_view fmt, const A&... args) {
  if (CoreLogger != nullptr) CoreLogger->LogInfoFmt(fmt, args...);
}
template <class... A>
void LogWarning(std::string_view fmt, const A&... args) {
  if (CoreLogger != nullptr) CoreLogger->LogWarningFmt(fmt, args...);
}
template <class... A>
void LogError(std::string_view fmt, const A&... args) {
  if (CoreLogger != nullptr) CoreLogger->LogErrorFmt(fmt, args...);
}

// Runs an undo step when the scope ends, however it ends.
template <class F>
class TCleanup {
 public:
  explicit TCleanup(F undo) : FUndo(std::move(undo)) {}
  ~TCleanup() {
    try {
      FUndo();
    } catch (...) {
      // An undo step only logs; losing its log line must not end the thread twice.
    }
  }
  TCleanup(const TCleanup&) = delete;
  TCleanup& operator=(const TCleanup&) = delete;

 private:
  F FUndo;
};

}  // namespace

TCoreThread::TCoreThread(const TCoreAdapterItem& Adapter)
    : FAdapter(Adapter.Clone()), FBuffers(BatchSize), FReadRequest(PacketBatchRequestSize(BatchSize), 0) {
  SaveHardwareFilter();
  PacketBatchRequest* request = ReadRequest();
  request->AdapterHandle = static_cast<ADAPTER_HANDLE>(FAdapter->Handle);
  request->Requested = BatchSize;
  for (uint32_t i = 0; i < BatchSize; ++i) request->Buffers[i] = reinterpret_cast<uintptr_t>(&FBuffers[i]);
  RegisterThread();
}

TCoreThread::~TCoreThread() {
  try {
    UnregisterThread();
  } catch (...) {
    // A destructor does not raise; the registry and sender entries are gone or never were.
  }
  RestoreHardwareFilter();
}

void TCoreThread::SaveHardwareFilter() {
  for (int attempt = 0; attempt < SaveFilterTries; ++attempt) {
    if (GetHwPacketFilter(Driver(), FAdapter->Handle, &FSavedFilter)) return;
    FSavedFilter = 0;
    // A driver that has gone answers no later try either; the engine reports its loss.
    if (!IsDriverLoaded(Driver())) return;
    LogWarning("Error getting current hardware filter");
    if (RetryDelay != nullptr)
      RetryDelay(SaveFilterRetryMs);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(SaveFilterRetryMs));
  }
}

void TCoreThread::RestoreHardwareFilter() {
  if (!FPromiscuous || FSavedFilter == 0) return;
  if (!SetHwPacketFilter(Driver(), FAdapter->Handle, FSavedFilter)) {
    try {
      LogDriverWarning("Error setting current hardware filter");
    } catch (...) {
      // Called from the destructor.
    }
  }
}

void TCoreThread::RegisterThread() {
  {
    TLockGuard<TContainerLock> guard(CoreThreadInfoList);
    auto item = std::make_unique<TCoreThreadInfoItem>();
    item->Name = FAdapter->Name();
    item->Handle = FAdapter->Handle;
    item->ThreadID = ThreadID();
    CoreThreadInfoList.SetItem(FAdapter->ID(), std::move(item));
  }
  try {
    CoreFrameSender.AddAdapter(FAdapter->Handle,
                               FAdapter->Name().empty() ? FAdapter->InternalName() : FAdapter->Name());
  } catch (...) {
    // Nothing half-done: the thread is not created, so it must not stay registered.
    TLockGuard<TContainerLock> guard(CoreThreadInfoList);
    CoreThreadInfoList.Remove(FAdapter->ID());
    throw;
  }
}

void TCoreThread::UnregisterThread() {
  {
    TLockGuard<TContainerLock> guard(CoreThreadInfoList);
    CoreThreadInfoList.Remove(FAdapter->ID());
  }
  CoreFrameSender.RemoveAdapter(FAdapter->Handle);
}

void TCoreThread::ApplyBridging() {
  TLockGuard<TContainerLock> guard(CoreBridgeList);
  const uint32_t id = FAdapter->ID();
  bool found = false;
  for (const TCoreBridgeItem* bridge : CoreBridgeList)
    if (bridge->SrcAdapterID == id || bridge->DstAdapterID == id) {
      found = true;
      break;
    }
  const std::string& name = FAdapter->Name();
  if (found && !FPromiscuous) {
    if (!SetHwPacketFilter(Driver(), FAdapter->Handle, HW_FILTER_PROMISCUOUS)) {
      LogWarning("%s cannot be bridged", name);
      return;
    }
    uint32_t filter = 0;
    if (!GetHwPacketFilter(Driver(), FAdapter->Handle, &filter))
      LogWarning("Cannot verify the promiscuous state of %s", name);
    else if (filter & HW_FILTER_PROMISCUOUS)
      LogInfo("%s has been bridged (promiscuous mode on)", name);
    else
      LogError("Promiscuous mode was not set. Check if the adapter in %s is configured to allow it.", name);
    FPromiscuous = true;
  } else if (!found && FPromiscuous) {
    // A filter of 0 would leave the adapter receiving nothing: only a filter that was saved
    // is written back.
    if (FSavedFilter == 0 || !SetHwPacketFilter(Driver(), FAdapter->Handle, FSavedFilter)) {
      LogWarning("%s cannot be unbridged", name);
      return;
    }
    LogInfo("%s has been unbridged (promiscuous mode off)", name);
    FPromiscuous = false;
  }
}

void TCoreThread::ProcessThreadMessages() {
  TMessage msg;
  while (PeekMessage(msg, true))
    if (msg.Message == WM_BRIDGES_CHANGED) ApplyBridging();
}

void TCoreThread::ReadAdapterPackets() {
  PacketBatchRequest* request = ReadRequest();
  const uint64_t handle = FAdapter->Handle;
  const uint32_t id = FAdapter->ID();
  const THWAddr mac = FAdapter->HWAddr;
  for (;;) {
    request->Done = 0;
    if (!ReadPackets(Driver(), request)) return;
    // A batch read after the stop request is dropped.
    if (Terminated()) return;
    const uint32_t done = std::min(request->Done, BatchSize);
    for (uint32_t i = 0; i < done; ++i) ProcessFrame(handle, id, mac, FBuffers[i], false);
  }
}

void TCoreThread::Execute() {
  try {
    const ADAPTER_HANDLE handle = static_cast<ADAPTER_HANDLE>(FAdapter->Handle);
    ApplyBridging();
    CreateMessageQueue();
    if (FPacketEvent.Handle() == INVALID_HANDLE) RaiseHardError("Error while creating event object");
    // A driver that refuses a set-up step ends the thread for a restart. A driver that has died
    // refuses nothing: the thread then waits to be stopped, as when the driver dies later, and
    // its undo steps warn.
    const auto setUp = [](bool done, const char* failure) {
      if (!done && IsDriverLoaded(Driver())) RaiseHardError(failure);
    };
    setUp(SetPacketEvent(Driver(), handle, &FPacketEvent), "Error assigning event object");
    {
      TCleanup removeEvent([&] {
        if (!SetPacketEvent(Driver(), handle, nullptr)) LogDriverWarning("Error assigning event object");
      });
      AdapterModeRecord redirect{handle, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT};
      setUp(SetAdapterMode(Driver(), &redirect), "Error while setting up filtering");
      TCleanup passThrough([&] {
        AdapterModeRecord none{handle, 0};
        if (!SetAdapterMode(Driver(), &none)) LogDriverWarning("Error while setting up filtering");
      });
      while (!Terminated()) {
        const uint32_t result = MsgWaitAny({&FPacketEvent, &FTerminateEvent}, INFINITE);
        if (result == WAIT_OBJECT_0) {
          ReadAdapterPackets();
          // Under steady traffic the packet event wins every wait; bridge changes are still
          // applied between batches.
          ProcessThreadMessages();
        } else if (result == WAIT_OBJECT_0 + 1) {
          break;
        } else if (result == WAIT_OBJECT_0 + 2) {
          ProcessThreadMessages();
        } else {
          RaiseHardError(WaitErrorMessage(result));
        }
      }
    }
    if (!FlushAdapterPacketQueue(Driver(), handle)) LogDriverWarning("Error flushing driver queue");
  } catch (const std::exception& e) {
    LogThreadFailure(e);
  }
}
