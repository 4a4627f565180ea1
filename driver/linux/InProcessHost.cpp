/*
 * Offers device files to callers in the same process through a table of plain functions, with a
 * TDeviceFile pointer as the opaque handle.
 */
#include "InProcessHost.h"

#include <cstring>

#include "NdisIo.h"

namespace {

// The caller owns the released pointer until CloseLocal deletes it.
void* OpenLocal(const char* name) { return TDeviceFile::Open(name ? name : "").release(); }

void CloseLocal(void* file) { delete static_cast<TDeviceFile*>(file); }

int32_t ControlLocal(void* file, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* returned) {
  TLocalCaller caller;
  TIoResult r = static_cast<TDeviceFile*>(file)->Control(&caller, code, in, inLength, outLength);
  *returned = uint32_t(std::min<size_t>(r.Output.size(), outLength));
  // Skipped at zero, so out may be null when nothing is returned; 16 output bytes for an outLength
  // of 8 copy 8.
  if (*returned) std::memcpy(out, r.Output.data(), *returned);
  return r.Status;
}

const TOrvDeviceOps LOCAL_OPS = {OpenLocal, CloseLocal, ControlLocal};

}  // namespace

const TOrvDeviceOps* InProcessDeviceOps() { return &LOCAL_OPS; }
