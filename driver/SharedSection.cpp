// Shared sections: buffers of one reader that the driver fills with the frames it delivers,
// so the reader collects them without a request per batch. The reader and the driver agree
// through the section's control and reader words, changed with 32-bit atomic operations that
// hold across processes on the shared mapping.
#include <algorithm>
#include <cstring>

#include "Driver.h"

namespace {

// Section layout: control word, reader word, then slots of one packet record each.
constexpr uint32_t SECTION_HEADER_SIZE = 8;
constexpr uint32_t SECTION_MAX_SLOTS = 0xFFFF;
constexpr uint32_t CONTROL_COUNT_MASK = 0xFFFF;
constexpr uint32_t CONTROL_WRITING = 0x10000;
// A reader that keeps changing the words cannot hold the packet path: after this many
// rounds on one section the frames left go to the next one.
constexpr uint32_t SECTION_MAX_ROUNDS = 64;

uint32_t Load(const uint32_t* word) { return __atomic_load_n(word, __ATOMIC_SEQ_CST); }

// Compare-and-swap; 'expected' receives the value found.
bool Swap(uint32_t* word, uint32_t& expected, uint32_t desired) {
  return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint32_t SlotsOf(uint32_t length) {
  return std::min<uint32_t>((length - SECTION_HEADER_SIZE) / sizeof(INTERMEDIATE_BUFFER), SECTION_MAX_SLOTS);
}

// The request's record; false when it is short or names less than the section's header.
bool ReadSectionRecord(const IRP* irp, SharedSectionRecord* r) {
  if (irp->InputBufferLength < sizeof(SharedSectionRecord)) return false;
  std::memcpy(r, irp->SystemBuffer, sizeof *r);
  return r->Length >= SECTION_HEADER_SIZE;
}

// What went wrong while a section was locked and mapped.
enum class TLockFailure { None, NoDescriptor, Fault, NoMapping };

// Builds the descriptor of the caller's section, locks and maps it. On failure the
// descriptor is freed and *status says why.
SECTION_MDL* LockSection(IRP* irp, const SharedSectionRecord& r, NTSTATUS* status, TLockFailure* failure) {
  SECTION_MDL* m = IoAllocateSectionMdl(r.Length);
  if (!m) {
    *status = STATUS_INSUFFICIENT_RESOURCES;
    *failure = TLockFailure::NoDescriptor;
    return nullptr;
  }
  *status = MmProbeAndLockSection(m, irp->Caller, r.Buffer);
  if (!NT_SUCCESS(*status)) {
    IoFreeSectionMdl(m);
    *failure = TLockFailure::Fault;
    return nullptr;
  }
  if (!MmMapLockedSection(m)) {
    IoFreeSectionMdl(m);
    *status = STATUS_INSUFFICIENT_RESOURCES;
    *failure = TLockFailure::NoMapping;
    return nullptr;
  }
  *status = STATUS_SUCCESS;
  *failure = TLockFailure::None;
  return m;
}

// Stores a mapped section at an index that must still be free; otherwise frees it.
NTSTATUS StoreSection(uint32_t index, SECTION_MDL* m) {
  {
    TSpinGuard g(Globals.AdapterListLock);
    SHARED_SECTION& s = Globals.Sections[index];
    if (!s.Descriptor && !s.Address) {
      s = {m, m->MappedSystemVa, SlotsOf(m->ByteCount)};
      return STATUS_SUCCESS;
    }
  }
  IoFreeSectionMdl(m);
  return STATUS_ADDRESS_ALREADY_EXISTS;
}

// Takes every section out under the adapter-list lock, so no writer still uses one, and
// unmaps them afterwards. Every index is visited: a section stored above the last index by
// two additions that raced is released too.
void FreeSections() {
  SECTION_MDL* taken[SHARED_SECTION_MAX] = {};
  {
    TSpinGuard g(Globals.AdapterListLock);
    for (uint32_t i = 0; i < SHARED_SECTION_MAX; ++i) {
      taken[i] = Globals.Sections[i].Descriptor;
      Globals.Sections[i] = {};
    }
    Globals.LastSection.store(0);
  }
  for (SECTION_MDL* m : taken) IoFreeSectionMdl(m);
}

// Copies a record into a slot with the adapter's handle in its first 8 bytes. Only the
// header and the frame's bytes are copied, the rest of the slot is zeroed: the record's
// list links and whatever earlier frames left behind its frame are not handed out.
void CopyToSlot(uint8_t* slot, INTERMEDIATE_BUFFER* b, AdapterContext* a) {
  LIST_LINK saved = b->Link;
  b->Link.Flink = static_cast<uintptr_t>(AdapterHandleOf(a));
  b->Link.Blink = 0;
  uint32_t used = INTERMEDIATE_HEADER_SIZE + std::min(b->Length, MAX_ETHER_FRAME);
  std::memcpy(slot, b, used);
  std::memset(slot + used, 0, sizeof(INTERMEDIATE_BUFFER) - used);
  b->Link = saved;
}

// Fills free slots of one section with the records at the head of the list.
void WriteToSection(const SHARED_SECTION& s, AdapterContext* a, LIST_ENTRY* records) {
  auto* control = reinterpret_cast<uint32_t*>(s.Address);
  uint32_t* reader = control + 1;
  for (uint32_t round = 0; round < SECTION_MAX_ROUNDS && !IsListEmpty(records); ++round) {
    while (!IsListEmpty(records) && Load(reader) == 0) {
      uint32_t h = Load(control);
      uint32_t n = h & CONTROL_COUNT_MASK;
      if (n >= s.Slots) return;  // full
      uint32_t filled = (n + 1) & CONTROL_COUNT_MASK;
      if (!Swap(control, h, filled + CONTROL_WRITING)) break;
      INTERMEDIATE_BUFFER* b = RecordOf(RemoveHeadList(records));
      CopyToSlot(s.Address + SECTION_HEADER_SIZE + size_t(n) * sizeof(INTERMEDIATE_BUFFER), b, a);
      uint32_t writing = filled + CONTROL_WRITING;
      if (!Swap(control, writing, filled)) {
        // The reader took the section meanwhile: the frame is offered again.
        InsertHeadList(records, RecordLink(b));
        break;
      }
      ReleaseCounted(b);
    }
    if (IsListEmpty(records)) return;
    // The reader holds the section: mark that frames were waiting and go on to the next one,
    // unless the reader has just given it back.
    uint32_t held = 1;
    if (Swap(reader, held, 2) || held != 0) return;
  }
}

}  // namespace

NTSTATUS InitSharedSection(IRP* irp) {
  SharedSectionRecord r;
  if (!ReadSectionRecord(irp, &r)) return STATUS_INVALID_PARAMETER;
  FILE_OBJECT* none = nullptr;
  if (!Globals.SectionOwner.compare_exchange_strong(none, irp->FileObject)) return STATUS_ADDRESS_ALREADY_EXISTS;
  NTSTATUS status;
  TLockFailure failure;
  SECTION_MDL* m = LockSection(irp, r, &status, &failure);
  if (m) status = StoreSection(0, m);
  if (!NT_SUCCESS(status)) Globals.SectionOwner.store(nullptr);
  return status;
}

NTSTATUS AddSharedSection(IRP* irp) {
  SharedSectionRecord r;
  if (!ReadSectionRecord(irp, &r)) return STATUS_INVALID_PARAMETER;
  uint32_t index = Globals.LastSection.fetch_add(1) + 1;
  if (index >= SHARED_SECTION_MAX || Globals.SectionOwner.load() != irp->FileObject) {
    Globals.LastSection.fetch_sub(1);
    return STATUS_ADDRESS_ALREADY_EXISTS;
  }
  NTSTATUS status;
  TLockFailure failure;
  SECTION_MDL* m = LockSection(irp, r, &status, &failure);
  if (m) return StoreSection(index, m);
  // A section that could not be mapped keeps its index, used and empty.
  if (failure != TLockFailure::NoMapping) Globals.LastSection.fetch_sub(1);
  return status;
}

void ReleaseSharedSections(FILE_OBJECT* file) {
  FILE_OBJECT* owner = file;
  if (file && Globals.SectionOwner.compare_exchange_strong(owner, nullptr)) FreeSections();
}

void ReleaseAllSharedSections() {
  Globals.SectionOwner.store(nullptr);
  FreeSections();
}

void WriteToSections(AdapterContext* a, LIST_ENTRY* records) {
  for (uint32_t i = 0; i < SHARED_SECTION_MAX && !IsListEmpty(records); ++i)
    if (Globals.Sections[i].Address) WriteToSection(Globals.Sections[i], a, records);
}
