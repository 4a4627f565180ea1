// Arbitrary requests to the driver's control device, with frames through fake adapters in
// between, over a driver in this process. The caller's address space is a 64 KiB arena at
// ARENA_BASE; records may point into it. Input: operations, each a kind byte:
// - kind % 4 in {0, 1}: a request: a code selector (an index into CODES; beyond it 4 bytes
//   of raw code follow), the input length (2 bytes, modulo 4097), the output length (2 bytes,
//   modulo 16385; 0xFFFF for the size of the WAN link list), then the input bytes;
// - kind % 4 == 2: frames: a control byte (bits 0-1 adapter, bit 2 from the network, bit 3
//   looped back, bit 4 lists only lent, bit 5 one list, bits 6-7 one to four frames), then
//   per frame a 2-byte size (modulo 1601) and its bytes;
// - kind % 4 == 3: bytes into the arena: a 2-byte offset, a 2-byte size, the bytes.
// In request input and arena bytes, the 8-byte value HANDLE_MAGIC + i names adapter i; the
// handle 1 is an eventfd, 3 a sealed memfd of three slots and 4 an unsealed one. Each input
// ends by closing the handle, after which nothing may be left taken.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Driver.h"
#include "NdisFake.h"
#include "NdisIo.h"

namespace {

constexpr uint64_t ARENA_BASE = 0x10000000;
constexpr size_t ARENA_SIZE = 64 * 1024;
constexpr uint64_t HANDLE_MAGIC = 0xADADADADADADAD00ull;
constexpr uint32_t SECTION_SIZE = 8 + 3 * sizeof(INTERMEDIATE_BUFFER);

const uint32_t CODES[] = {
    IOCTL_PF_GET_VERSION, IOCTL_PF_GET_ADAPTER_LIST, IOCTL_PF_SEND_TO_ADAPTER, IOCTL_PF_SEND_TO_PROTOCOLS,
    IOCTL_PF_READ_PACKET, IOCTL_PF_SET_ADAPTER_MODE, IOCTL_PF_FLUSH_ADAPTER_QUEUE, IOCTL_PF_SET_PACKET_EVENT,
    IOCTL_PF_OID_SET, IOCTL_PF_OID_QUERY, IOCTL_PF_SET_WAN_EVENT, IOCTL_PF_SET_ADAPTER_LIST_EVENT,
    IOCTL_PF_GET_QUEUE_LENGTH, IOCTL_PF_GET_ADAPTER_MODE, IOCTL_PF_SET_FILTER_TABLE, IOCTL_PF_RESET_FILTER_TABLE,
    IOCTL_PF_GET_FILTER_COUNT, IOCTL_PF_GET_FILTER_TABLE, IOCTL_PF_GET_FILTER_TABLE_RESET_STATS,
    IOCTL_PF_GET_WAN_LINKS, IOCTL_PF_SEND_BATCH_TO_ADAPTER, IOCTL_PF_SEND_BATCH_TO_PROTOCOLS, IOCTL_PF_READ_BATCH,
    IOCTL_PF_SET_HW_FILTER_EVENT, IOCTL_PF_INIT_SHARED_SECTION, IOCTL_PF_READ_BATCH_ANY_ADAPTER,
    IOCTL_PF_SEND_ANY_TO_ADAPTER, IOCTL_PF_SEND_ANY_TO_PROTOCOLS, IOCTL_PF_ADD_SHARED_SECTION,
    IOCTL_PF_GET_POOL_SIZE, IOCTL_PF_ADD_FILTER_FRONT, IOCTL_PF_ADD_FILTER_BACK, IOCTL_PF_DELETE_FILTER,
    PfControlCode(0x851), IOCTL_PF_INSERT_FILTER, IOCTL_PF_SET_FLOW_CACHE, IOCTL_PF_SET_FRAGMENT_TRACKING,
};
constexpr size_t CODE_COUNT = sizeof CODES / sizeof CODES[0];

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

int gEventFd = -1, gSectionFd = -1, gUnsealedFd = -1;
uint8_t* gSectionView = nullptr;
uint8_t gArena[ARENA_SIZE];

// The requestor: the arena is its whole address space.
class TArenaCaller : public IO_CALLER {
 public:
  bool Probe(uint64_t address, size_t length, bool) override {
    return length == 0 || (address >= ARENA_BASE && address - ARENA_BASE <= ARENA_SIZE &&
                           length <= ARENA_SIZE - (address - ARENA_BASE));
  }
  bool Read(uint64_t address, void* to, size_t length) override {
    if (!Probe(address, length, false)) return false;
    if (length) std::memcpy(to, gArena + (address - ARENA_BASE), length);
    return true;
  }
  bool Write(uint64_t address, const void* from, size_t length) override {
    if (!Probe(address, length, true)) return false;
    if (length) std::memcpy(gArena + (address - ARENA_BASE), from, length);
    return true;
  }
  NTSTATUS ReferenceEvent(uint64_t handle, KEVENT** event) override {
    return handle == 1 ? ReferenceEventFd(gEventFd, event) : STATUS_INVALID_HANDLE;
  }
  NTSTATUS ReferenceSection(uint64_t handle, int* fd) override {
    if (handle == 3) return ReferenceSectionFd(gSectionFd, fd);
    if (handle == 4) return ReferenceSectionFd(gUnsealedFd, fd);
    return STATUS_INVALID_HANDLE;
  }
};

// The adapters stay attached until the process ends; they are never torn down at exit, when
// the layer under them may already be gone.
std::vector<TFakeAdapter*> gAdapters;

// Puts the adapters' handles where the bytes name them.
void SubstituteHandles(uint8_t* bytes, size_t length) {
  for (size_t i = 0; i + 8 <= length; ++i) {
    uint64_t v;
    std::memcpy(&v, bytes + i, 8);
    if ((v & ~0xFFull) != HANDLE_MAGIC || (v & 0xFF) >= gAdapters.size()) continue;
    uint64_t handle = reinterpret_cast<uintptr_t>(gAdapters[v & 0xFF]->Module()->Context);
    std::memcpy(bytes + i, &handle, 8);
  }
}

bool Take(const uint8_t*& data, size_t& size, void* to, size_t n) {
  if (size < n) return false;
  if (n) std::memcpy(to, data, n);
  data += n, size -= n;
  return true;
}

bool Setup() {
  if (DriverEntry(&gAdapters, "ORVDRV") != STATUS_SUCCESS) return false;
  gAdapters.push_back(new TFakeAdapter("eth", NDIS_MEDIUM_802_3, {2, 0, 0, 0, 0, 1}));
  gAdapters.push_back(new TFakeAdapter("ip", NDIS_MEDIUM_IP, std::vector<uint8_t>(6, 0)));
  gAdapters.push_back(new TFakeAdapter("wan", NDIS_MEDIUM_WAN, {2, 0, 0, 0, 0, 3}));
  for (TFakeAdapter* a : gAdapters)
    if (!a->Attach()) return false;
  gEventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  gSectionFd = memfd_create("section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  gUnsealedFd = memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (gEventFd < 0 || gSectionFd < 0 || gUnsealedFd < 0 || ftruncate(gSectionFd, SECTION_SIZE) != 0 ||
      ftruncate(gUnsealedFd, SECTION_SIZE) != 0 || fcntl(gSectionFd, F_ADD_SEALS, F_SEAL_SHRINK) != 0)
    return false;
  void* view = mmap(nullptr, SECTION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, gSectionFd, 0);
  if (view == MAP_FAILED) return false;
  gSectionView = static_cast<uint8_t*>(view);
  return true;
}

void Request(TDeviceFile& file, TArenaCaller& caller, const uint8_t*& data, size_t& size) {
  uint8_t selector = 0;
  if (!Take(data, size, &selector, 1)) return;
  uint32_t code = CODES[selector % CODE_COUNT];
  if (selector >= CODE_COUNT && !Take(data, size, &code, 4)) return;
  uint16_t inLength = 0, outField = 0;
  Take(data, size, &inLength, 2);
  Take(data, size, &outField, 2);
  inLength = uint16_t(inLength % 4097);
  // Large replies only when asked for: the WAN link list.
  uint32_t outLength = outField == 0xFFFF ? uint32_t(sizeof(WanLinkList)) : outField % 16385u;
  std::vector<uint8_t> input(std::min<size_t>(inLength, size));
  Take(data, size, input.data(), input.size());
  SubstituteHandles(input.data(), input.size());
  TIoResult r = file.Control(&caller, code, input.data(), uint32_t(input.size()), outLength);
  Check(r.Output.size() <= outLength);
  // Failures carry no reply bytes.
  if (!NT_SUCCESS(r.Status)) Check(r.Output.empty());
}

void Frames(const uint8_t*& data, size_t& size) {
  uint8_t control = 0;
  if (!Take(data, size, &control, 1)) return;
  TFakeAdapter& a = *gAdapters[(control & 3) % gAdapters.size()];
  std::vector<TFrame> frames;
  for (int i = 0; i <= (control >> 6); ++i) {
    uint16_t length = 0;
    Take(data, size, &length, 2);
    length = uint16_t(std::min<size_t>(length % 1601, size));
    frames.emplace_back(data, data + length);
    data += length, size -= length;
  }
  bool oneList = control & 0x20;
  if (control & 4) {
    uint32_t flags = (control & 0x10) ? NDIS_RECEIVE_FLAGS_RESOURCES : 0;
    a.ReceiveFromNetwork(frames, oneList, flags, (control & 8) ? NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET : 0);
  } else {
    a.SendFromProtocols(frames, oneList);
  }
}

// What the fakes recorded is not kept from one input to the next.
void ForgetEdges() {
  for (auto& a : gAdapters) {
    a->Wire.clear();
    a->Stack.clear();
    a->SendsCompleted.clear();
    a->OidsSeen.clear();
    a->OidValues.clear();
    a->StatusesUp.clear();
  }
}

void ArenaBytes(const uint8_t*& data, size_t& size) {
  uint16_t offset = 0, length = 0;
  Take(data, size, &offset, 2);
  Take(data, size, &length, 2);
  size_t at = offset % ARENA_SIZE;
  size_t n = std::min({size_t(length), size, ARENA_SIZE - at});
  std::memcpy(gArena + at, data, n);
  data += n, size -= n;
  SubstituteHandles(gArena + at, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Setup();
  Check(ready);
  std::memset(gArena, 0, sizeof gArena);
  std::memset(gSectionView, 0, SECTION_SIZE);
  std::unique_ptr<TDeviceFile> file = TDeviceFile::Open("ORVDRV");
  Check(file != nullptr);
  TArenaCaller caller;
  uint8_t kind;
  while (Take(data, size, &kind, 1)) {
    switch (kind % 4) {
      case 0:
      case 1:
        Request(*file, caller, data, size);
        break;
      case 2:
        Frames(data, size);
        ForgetEdges();
        break;
      default:
        ArenaBytes(data, size);
        break;
    }
  }
  // The last handle closed: no frame is held for user mode, no section stays mapped, every
  // frame list of the driver's has come back.
  file.reset();
  ForgetEdges();
  Check(Globals.Pool.Taken == 0);
  Check(!SharedSectionsOwned() && NdisPoolOutstanding(SECTION_MDL_TAG) == 0);
  Check(NdisNblPoolOutstanding(Globals.NblPool) == 0);
  for (auto& a : gAdapters) {
    auto* context = static_cast<AdapterContext*>(a->Module()->Context);
    Check(context->QueueLength == 0 && context->Mode.load() == 0 && context->PacketEvent == nullptr);
  }
  return 0;
}
