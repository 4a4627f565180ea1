// A shared section set up over the control socket: the caller's memfd travels with the
// request as a descriptor, the driver fills it, and the connection's end releases it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "ControlSocket.h"
#include "Driver.h"
#include "NdisFake.h"
#include "OrvDevice.h"
#include "RawClient.h"

namespace {

constexpr uint32_t SECTION_SIZE = 8 + 3 * sizeof(INTERMEDIATE_BUFFER);

// Sends one request with one descriptor and reads its reply status.
int32_t RequestWithDescriptor(int socketFd, uint32_t code, const void* input, uint32_t length, uint64_t handle,
                              int fd) {
  TRawReply reply = RawRequest(socketFd, code, input, length, 0, {fd}, {handle});
  return reply.Arrived ? reply.Status : -1;
}

TEST(SocketSections, AMemfdTravelsAsADescriptorAndEndsWithTheConnection) {
  const char* base = std::getenv("LM_ROOT");
  setenv("LM_ROOT", (std::string(base ? base : "/tmp") + "/sections-" + std::to_string(getpid())).c_str(), 1);
  int driverObject = 0;
  ASSERT_EQ(DriverEntry(&driverObject, "ORVDRV"), STATUS_SUCCESS);
  auto adapter = std::make_unique<TFakeAdapter>("A");
  ASSERT_TRUE(adapter->Attach());
  AdapterContext* context = static_cast<AdapterContext*>(adapter->Module()->Context);
  context->Mode.store(MODE_RECV_REDIRECT);
  auto server = std::make_unique<TControlSocketServer>("ORVDRV");
  ASSERT_TRUE(server->Start()) << strerror(errno);

  int socketFd = RawConnect(server->Path());
  ASSERT_GE(socketFd, 0);

  int memfd = memfd_create("section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(memfd, SECTION_SIZE), 0);
  int unsealed = memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  ASSERT_EQ(ftruncate(unsealed, SECTION_SIZE), 0);
  ASSERT_EQ(fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK), 0);
  auto* view = static_cast<uint8_t*>(mmap(nullptr, SECTION_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
  ASSERT_NE(view, MAP_FAILED);

  // The handle in the record names the descriptor sent under it; any other is unknown.
  SharedSectionRecord record{uint64_t(memfd), SECTION_SIZE};
  EXPECT_EQ(RequestWithDescriptor(socketFd, IOCTL_PF_INIT_SHARED_SECTION, &record, sizeof record, 999, memfd),
            STATUS_INVALID_HANDLE);
  record.Buffer = uint64_t(unsealed);
  EXPECT_EQ(RequestWithDescriptor(socketFd, IOCTL_PF_INIT_SHARED_SECTION, &record, sizeof record, record.Buffer,
                                  unsealed),
            STATUS_ACCESS_VIOLATION);
  record.Buffer = uint64_t(memfd);
  ASSERT_EQ(RequestWithDescriptor(socketFd, IOCTL_PF_INIT_SHARED_SECTION, &record, sizeof record, record.Buffer,
                                  memfd),
            STATUS_SUCCESS);

  TFrame frame(60, 0x5A);
  std::memcpy(frame.data(), adapter->Mac.data(), 6);
  adapter->ReceiveFromNetwork({frame});
  uint32_t filled;
  std::memcpy(&filled, view, 4);
  EXPECT_EQ(filled, 1u);
  INTERMEDIATE_BUFFER slot;
  std::memcpy(&slot, view + 8, sizeof slot);
  EXPECT_EQ(TFrame(slot.Frame, slot.Frame + slot.Length), frame);

  close(socketFd);  // the connection's handle closes and takes the sections with it
  for (int i = 0; i < 500 && NdisPoolOutstanding(SECTION_MDL_TAG) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), 0);
  EXPECT_FALSE(SharedSectionsOwned());

  server.reset();
  adapter.reset();
  DriverUnload(&driverObject);
  munmap(view, SECTION_SIZE);
  close(memfd);
  close(unsealed);
}

}  // namespace
