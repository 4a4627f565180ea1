// Shared sections of a caller: its memfd referenced, checked and mapped shared, so the driver
// and the caller see the same pages.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Ndis.h"

SECTION_MDL* IoAllocateSectionMdl(uint32_t length) {
  auto* m = static_cast<SECTION_MDL*>(ExAllocatePoolZero(sizeof(SECTION_MDL), SECTION_MDL_TAG));
  if (!m) return nullptr;
  m->Fd = -1;
  m->ByteCount = length;
  m->MappedSystemVa = nullptr;
  return m;
}

void IoFreeSectionMdl(SECTION_MDL* m) {
  if (!m) return;
  MmUnlockSection(m);
  ExFreePoolWithTag(m, SECTION_MDL_TAG);
}

NTSTATUS MmProbeAndLockSection(SECTION_MDL* m, IO_CALLER* caller, uint64_t handle) {
  int fd = -1;
  NTSTATUS status = caller->ReferenceSection(handle, &fd);
  if (!NT_SUCCESS(status)) return status;
  // Only a seal against shrinking keeps every mapped page there for as long as the driver
  // writes; a seal against writes would refuse the driver's writes.
  int seals = fcntl(fd, F_GET_SEALS);
  int flags = fcntl(fd, F_GETFL);
  struct stat st;
  bool usable = seals >= 0 && (seals & F_SEAL_SHRINK) && !(seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) &&
                flags >= 0 && (flags & O_ACCMODE) == O_RDWR && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                uint64_t(st.st_size) >= m->ByteCount;
  if (!usable) {
    close(fd);
    return STATUS_ACCESS_VIOLATION;
  }
  m->Fd = fd;
  return STATUS_SUCCESS;
}

uint8_t* MmMapLockedSection(SECTION_MDL* m) {
  if (m->Fd < 0 || m->ByteCount == 0 || NdisFaultHit(TNdisFault::MapSection)) return nullptr;
  void* p = mmap(nullptr, m->ByteCount, PROT_READ | PROT_WRITE, MAP_SHARED, m->Fd, 0);
  if (p == MAP_FAILED) return nullptr;
  m->MappedSystemVa = static_cast<uint8_t*>(p);
  return m->MappedSystemVa;
}

void MmUnlockSection(SECTION_MDL* m) {
  if (m->MappedSystemVa) munmap(m->MappedSystemVa, m->ByteCount);
  m->MappedSystemVa = nullptr;
  if (m->Fd >= 0) close(m->Fd);
  m->Fd = -1;
}
