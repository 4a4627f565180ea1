// The packet-filter API library over both hosts of the driver: a direct call in this process
// and the Unix stream socket. The same tests run over each.
#include "orvapi.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "AdapterName.h"
#include "DriverFixture.h"
#include "Events.h"
#include "RawClient.h"

namespace {

TFrame Frame(size_t length, uint8_t tag) {
  TFrame f(length, tag);
  f[0] = 2, f[5] = 1, f[12] = 0x08, f[13] = 0x00;
  return f;
}

// Buffers and a PacketBatchRequest over them.
struct TBatch {
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> Buffers;
  std::vector<uint8_t> Bytes;
  TBatch(ADAPTER_HANDLE adapter, uint32_t n) : Bytes(PacketBatchRequestSize(n)) {
    Request()->AdapterHandle = adapter;
    Request()->Requested = n;
    for (uint32_t i = 0; i < n; ++i) {
      Buffers.push_back(std::make_unique<INTERMEDIATE_BUFFER>());
      std::memset(Buffers.back().get(), 0, sizeof(INTERMEDIATE_BUFFER));
      Request()->Buffers[i] = reinterpret_cast<uintptr_t>(Buffers.back().get());
    }
  }
  PacketBatchRequest* Request() { return reinterpret_cast<PacketBatchRequest*>(Bytes.data()); }
  TFrame FrameAt(uint32_t i) const { return TFrame(Buffers[i]->Frame, Buffers[i]->Frame + Buffers[i]->Length); }
};

class OrvApiTest : public ::testing::TestWithParam<THost>, protected TDriverFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartDriver(GetParam()));
    A = AddAdapter("A", {2, 0, 0, 0, 0, 1});
    B = AddAdapter("B", {2, 0, 0, 0, 0, 2});
  }

  void TearDown() override { StopDriver(); }

  bool SetMode(TFakeAdapter& a, uint32_t mode) {
    AdapterModeRecord r{HandleOf(a), mode};
    return SetAdapterMode(Driver, &r);
  }

  TFakeAdapter *A = nullptr, *B = nullptr, *C = nullptr;
};

TEST_P(OrvApiTest, OpensTheDriverByItsName) {
  EXPECT_TRUE(IsDriverLoaded(Driver));
  EXPECT_FALSE(IsDriverLoaded(nullptr));
  EXPECT_EQ(OpenFilterDriver("NOSUCH"), nullptr);
  EXPECT_EQ(OpenFilterDriver("../../etc/x"), nullptr);
  EXPECT_EQ(OpenFilterDriver(nullptr), nullptr);
  HANDLE second = OpenFilterDriver("ORVDRV");
  EXPECT_TRUE(IsDriverLoaded(second));
  CloseFilterDriver(second);
}

TEST_P(OrvApiTest, AdapterListAndNames) {
  AdapterListRecord list;
  ASSERT_TRUE(GetTcpipBoundAdaptersInfo(Driver, &list));
  ASSERT_EQ(list.Count, 2u);
  EXPECT_EQ(list.InternalNames[0], AdapterInternalName("B"));
  uint64_t handle = list.Handles[1];
  EXPECT_EQ(handle, HandleOf(*A));
  // The friendly name is the name of the interface whose internal name it is.
  char friendly[256];
  ASSERT_TRUE(ConvertWindows2000AdapterName(AdapterInternalName("lo").c_str(), friendly, sizeof friendly));
  EXPECT_STREQ(friendly, "lo");
  EXPECT_FALSE(ConvertWindows2000AdapterName(AdapterInternalName("lo").c_str(), friendly, 2));
  EXPECT_FALSE(ConvertWindows2000AdapterName(list.InternalNames[1], friendly, sizeof friendly));  // no such interface
  EXPECT_FALSE(ConvertWindows2000AdapterName("lo", friendly, sizeof friendly));
  EXPECT_FALSE(ConvertWindows2000AdapterName("\\DEVICE\\{lo}", friendly, sizeof friendly));
  EXPECT_FALSE(ConvertWindows2000AdapterName("", friendly, sizeof friendly));
  EXPECT_TRUE(IsNdiswanIp("\\DEVICE\\NDISWANIP"));
  EXPECT_TRUE(IsNdiswanIpv6("\\device\\ndiswanipv6"));
  EXPECT_TRUE(IsNdiswanBh("\\DEVICE\\NDISWANBH"));
  EXPECT_FALSE(IsNdiswanIp(list.InternalNames[0]));
  EXPECT_FALSE(IsNdiswanIp(nullptr));
}

TEST_P(OrvApiTest, FramesGoToUserModeAndBack) {
  ASSERT_TRUE(SetMode(*A, MODE_RECV_REDIRECT | MODE_SEND_REDIRECT));
  TEvent packets;
  ASSERT_TRUE(SetPacketEvent(Driver, HandleOf(*A), &packets));
  std::vector<TFrame> in = {Frame(60, 1), Frame(1514, 2), Frame(100, 3)};
  A->ReceiveFromNetwork(in);
  A->SendFromProtocols({Frame(70, 4)});
  EXPECT_EQ(packets.WaitFor(5000), TWaitResult::wrSignaled);
  TBatch batch(HandleOf(*A), 256);
  ASSERT_TRUE(ReadPackets(Driver, batch.Request()));
  ASSERT_EQ(batch.Request()->Done, 4u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(batch.FrameAt(i), in[i]);
  EXPECT_EQ(batch.Buffers[3]->Direction, PACKET_FLAG_ON_SEND);
  EXPECT_TRUE(A->Stack.empty());
  EXPECT_FALSE(ReadPackets(Driver, batch.Request()));  // nothing waits

  TBatch up(HandleOf(*A), 3), down(HandleOf(*A), 1);
  for (uint32_t i = 0; i < 3; ++i) *up.Buffers[i] = *batch.Buffers[i];
  *down.Buffers[0] = *batch.Buffers[3];
  ASSERT_TRUE(SendPacketsToMstcp(Driver, up.Request()));
  ASSERT_TRUE(SendPacketsToAdapter(Driver, down.Request()));
  EXPECT_EQ(A->StackFrames(), in);
  EXPECT_EQ(A->WireFrames(), std::vector<TFrame>{Frame(70, 4)});

  ASSERT_TRUE(SetPacketEvent(Driver, HandleOf(*A), nullptr));
  A->ReceiveFromNetwork({Frame(60, 5)});
  EXPECT_EQ(packets.WaitFor(0), TWaitResult::wrTimeout);
  EXPECT_TRUE(FlushAdapterPacketQueue(Driver, HandleOf(*A)));
  EXPECT_FALSE(ReadPackets(Driver, batch.Request()));
  EXPECT_FALSE(FlushAdapterPacketQueue(Driver, 0x1234));
}

TEST_P(OrvApiTest, BadCallerAddressesFailCleanly) {
  ASSERT_TRUE(SetMode(*A, MODE_RECV_REDIRECT));
  A->ReceiveFromNetwork({Frame(60, 1)});
  TBatch batch(HandleOf(*A), 1);
  batch.Request()->Buffers[0] = 0xFFFF800000001000ull;
  EXPECT_FALSE(ReadPackets(Driver, batch.Request()));
  EXPECT_FALSE(SendPacketsToAdapter(Driver, batch.Request()));
  batch.Request()->Buffers[0] = 16;
  EXPECT_FALSE(SendPacketsToMstcp(Driver, batch.Request()));
  // A user address that cannot be read or written (kept so, not reused meanwhile).
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  TBatch two(HandleOf(*A), 2);
  two.Buffers[0]->Length = 60;
  two.Request()->Buffers[1] = reinterpret_cast<uintptr_t>(page);
  EXPECT_FALSE(SendPacketsToAdapter(Driver, two.Request()));
  EXPECT_FALSE(SendPacketsToMstcp(Driver, two.Request()));
  EXPECT_TRUE(A->Wire.empty());
  EXPECT_TRUE(A->Stack.empty());
  EXPECT_FALSE(ReadPackets(Driver, two.Request()));  // the second frame is lost at the fault
  EXPECT_TRUE(IsDriverLoaded(Driver));
  munmap(page, 4096);
}

// Batches beyond what one request of the library stages go whole, in order.
TEST_P(OrvApiTest, LargeBatchesGoWhole) {
  ASSERT_TRUE(SetMode(*A, MODE_RECV_REDIRECT));
  std::vector<TFrame> in;
  for (uint32_t i = 0; i < 600; ++i) in.push_back(Frame(60 + i % 100, uint8_t(i)));
  A->ReceiveFromNetwork(in, true);
  TBatch read(HandleOf(*A), 512);
  ASSERT_TRUE(ReadPackets(Driver, read.Request()));
  ASSERT_EQ(read.Request()->Done, 512u);
  for (uint32_t i = 0; i < 512; ++i) ASSERT_EQ(read.FrameAt(i), in[i]) << i;
  ASSERT_TRUE(ReadPackets(Driver, read.Request()));
  EXPECT_EQ(read.Request()->Done, 88u);
  EXPECT_EQ(read.FrameAt(87), in[599]);
  TBatch down(HandleOf(*A), 300);
  for (uint32_t i = 0; i < 300; ++i) *down.Buffers[i] = *read.Buffers[i % 88];
  ASSERT_TRUE(SendPacketsToAdapter(Driver, down.Request()));
  const std::vector<TFrame> wire = A->WireFrames();
  ASSERT_EQ(wire.size(), 300u);
  EXPECT_EQ(wire[299], in[512 + 299 % 88]);
}

TEST_P(OrvApiTest, HardwareFilterRequestsAndAPendingOne) {
  constexpr NDIS_OID FILTER = 0x0001010E;
  ASSERT_TRUE(SetHwPacketFilter(Driver, HandleOf(*A), 0x0B));
  uint32_t value = 0;
  ASSERT_TRUE(GetHwPacketFilter(Driver, HandleOf(*A), &value));
  EXPECT_EQ(value, 0x0Bu);
  EXPECT_FALSE(GetHwPacketFilter(Driver, 0x999, &value));
  A->OidFailures[FILTER] = NDIS_STATUS_FAILURE;
  EXPECT_FALSE(SetHwPacketFilter(Driver, HandleOf(*A), 1));
  A->OidFailures.clear();

  // A request the adapter holds does not hold up the handle's other requests.
  A->HoldOids = true;
  std::atomic<int> result{-1};
  std::thread setter([&] { result = SetHwPacketFilter(Driver, HandleOf(*A), 0x2F); });
  while (A->HeldOids() == 0) std::this_thread::yield();
  EXPECT_TRUE(IsDriverLoaded(Driver));
  AdapterListRecord list;
  EXPECT_TRUE(GetTcpipBoundAdaptersInfo(Driver, &list));
  EXPECT_EQ(result, -1);
  A->CompleteHeldOids();
  setter.join();
  EXPECT_EQ(result, 1);
  A->HoldOids = false;
  ASSERT_TRUE(GetHwPacketFilter(Driver, HandleOf(*A), &value));
  EXPECT_EQ(value, 0x2Fu);
}

TEST_P(OrvApiTest, AdapterListChangesAreSignalled) {
  TEvent changes;
  ASSERT_TRUE(SetAdapterListChangeEvent(Driver, &changes));
  C = AddAdapter("C", {2, 0, 0, 0, 0, 1}, false);
  ASSERT_TRUE(C->Attach());
  EXPECT_EQ(changes.WaitFor(5000), TWaitResult::wrSignaled);
  C->Detach();
  EXPECT_EQ(changes.WaitFor(5000), TWaitResult::wrSignaled);
  ASSERT_TRUE(SetAdapterListChangeEvent(Driver, nullptr));
  ASSERT_TRUE(C->Attach());
  EXPECT_EQ(changes.WaitFor(0), TWaitResult::wrTimeout);
}

TEST_P(OrvApiTest, FilterTableAndTheLastClose) {
  std::vector<uint8_t> bytes(FilterTableSize(2), 0);
  auto* table = reinterpret_cast<FilterTable*>(bytes.data());
  table->Count = 2;
  ASSERT_TRUE(SetPacketFilterTable(Driver, table));
  table->Count = 0;
  EXPECT_FALSE(SetPacketFilterTable(Driver, table));
  EXPECT_TRUE(ResetPacketFilterTable(Driver));

  ASSERT_TRUE(SetMode(*A, MODE_RECV_REDIRECT));
  TEvent packets;
  ASSERT_TRUE(SetPacketEvent(Driver, HandleOf(*A), &packets));
  A->ReceiveFromNetwork({Frame(60, 1)});
  CloseFilterDriver(Driver);
  Driver = nullptr;
  // The host closes the handle as the connection ends, maybe a moment later.
  for (int i = 0; i < 5000 && ContextOf(*A)->Mode.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ContextOf(*A)->Mode.load(), 0u);
  EXPECT_EQ(Globals.Pool.Taken, 0u);
  Driver = OpenFilterDriver("ORVDRV");
  ASSERT_NE(Driver, nullptr);
}

TEST_P(OrvApiTest, ManyThreadsShareOneHandle) {
  ASSERT_TRUE(SetMode(*B, MODE_RECV_REDIRECT));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        TBatch down(HandleOf(*A), 1);
        TFrame f = Frame(60 + t, uint8_t(i));
        down.Buffers[0]->Length = uint32_t(f.size());
        std::memcpy(down.Buffers[0]->Frame, f.data(), f.size());
        if (!SendPacketsToAdapter(Driver, down.Request()) || !IsDriverLoaded(Driver)) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(A->WireFrames().size(), 200u);
}

// A handle's lost descriptor polls readable once its driver has gone (the host's process
// ended), never for the replies of a live one; the handle then fails every call at once, and
// a new handle reaches the driver that came back. A driver in this process cannot go alone.
TEST_P(OrvApiTest, TheLostHandleFiresOnlyOnceTheDriverHasGone) {
  const int lost = GetDriverLostHandle(Driver);
  EXPECT_EQ(GetDriverLostHandle(nullptr), -1);
  if (GetParam() == THost::InProcess) {
    EXPECT_EQ(lost, -1);
    return;
  }
  ASSERT_GE(lost, 0);
  const auto readable = [](int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  };
  ASSERT_TRUE(SetMode(*A, MODE_RECV_REDIRECT));
  TBatch read(HandleOf(*A), 8);
  A->ReceiveFromNetwork({Frame(60, 1), Frame(61, 2)});
  ASSERT_TRUE(ReadPackets(Driver, read.Request()));
  EXPECT_EQ(read.Request()->Done, 2u);
  EXPECT_FALSE(readable(lost, 100));

  Server->Stop();
  EXPECT_TRUE(readable(lost, 5000));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(IsDriverLoaded(Driver));
  EXPECT_FALSE(ReadPackets(Driver, read.Request()));
  EXPECT_FALSE(SetAdapterMode(Driver, nullptr));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));

  Server = std::make_unique<TControlSocketServer>("ORVDRV");
  ASSERT_TRUE(Server->Start());
  EXPECT_FALSE(IsDriverLoaded(Driver));  // the old handle stays lost
  HANDLE fresh = OpenFilterDriver("ORVDRV");
  ASSERT_NE(fresh, nullptr);
  EXPECT_TRUE(IsDriverLoaded(fresh));
  EXPECT_FALSE(readable(GetDriverLostHandle(fresh), 50));
  CloseFilterDriver(fresh);
}

INSTANTIATE_TEST_SUITE_P(Hosts, OrvApiTest, ::testing::Values(THost::InProcess, THost::Socket),
                         [](const auto& info) { return info.param == THost::InProcess ? "InProcess" : "Socket"; });

// The socket admits its owner only.
class ControlSocketTest : public OrvApiTest {};

TEST_P(ControlSocketTest, SocketIsTheOwnersOnly) {
  struct stat st;
  ASSERT_EQ(stat(Server->Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (geteuid() != 0) GTEST_SKIP() << "another user's connection needs root to test";
  pid_t child = fork();
  if (child == 0) {
    // As another user the socket file is out of reach; with the file open to all, the peer
    // check still turns the connection away.
    chmod(Server->Path().c_str(), 0666);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    HANDLE h = OpenFilterDriver("ORVDRV");
    _exit(h && IsDriverLoaded(h) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Server->Refused(), 1);
}

// True when the server ends the connection without a reply.
bool Hangs(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  bool closed = recv(fd, &byte, 1, 0) == 0;
  close(fd);
  return closed;
}

TEST_P(ControlSocketTest, MalformedRequestsEndOnlyTheirConnection) {
  auto header = [](uint32_t magic, uint32_t in, uint32_t out, uint32_t handles) {
    OrvRequestHeader h{magic, IOCTL_PF_GET_VERSION, 1, in, out, handles};
    std::vector<uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  };
  const std::vector<std::vector<uint8_t>> messages = {
      header(0x12345678, 0, 4, 0),                  // not a request
      header(ORV_REQUEST_MAGIC, 0xFFFFFFFF, 4, 0),  // input beyond the bound
      header(ORV_REQUEST_MAGIC, 0, 0xFFFFFFFF, 0),  // output beyond the bound
      header(ORV_REQUEST_MAGIC, 0, 4, 5),           // more handles than a request carries
      header(ORV_REQUEST_MAGIC, 0, 4, 1),           // a handle without a descriptor
  };
  for (auto& m : messages) {
    int fd = RawConnect(Server->Path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(RawSend(fd, m));
    EXPECT_TRUE(Hangs(fd));
  }
  // A peer that leaves in the middle of a request.
  int fd = RawConnect(Server->Path());
  auto half = header(ORV_REQUEST_MAGIC, 100, 4, 0);
  RawSend(fd, half);
  close(fd);
  EXPECT_TRUE(IsDriverLoaded(Driver));  // the server goes on for everyone else
  HANDLE other = OpenFilterDriver("ORVDRV");
  EXPECT_TRUE(IsDriverLoaded(other));
  CloseFilterDriver(other);
}

// A memfd of the given size with the seals; -1 when it cannot be made.
int Memfd(size_t size, int seals) {
  int fd = memfd_create("channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd >= 0 && (ftruncate(fd, off_t(size)) != 0 || (seals && fcntl(fd, F_ADD_SEALS, seals) != 0))) {
    close(fd);
    return -1;
  }
  return fd;
}

// The channel a client hands over is checked: sealed against shrinking (else the host's
// mapping could lose its pages), writable, as long as it says, in the user range, and once.
TEST_P(ControlSocketTest, OnlyASoundChannelIsMapped) {
  constexpr size_t SIZE = 1 << 20;
  const int sealed = Memfd(SIZE, F_SEAL_SHRINK), loose = Memfd(SIZE, 0), frozen = Memfd(SIZE, F_SEAL_SHRINK | F_SEAL_WRITE);
  ASSERT_GE(sealed, 0);
  ASSERT_GE(loose, 0);
  ASSERT_GE(frozen, 0);
  const long mapped = NdisPoolOutstanding(SECTION_MDL_TAG);  // the channels of the library's handles
  int fd = RawConnect(Server->Path());
  auto handOver = [&](int memfd, uint64_t address, uint64_t length, bool withDescriptor = true) {
    OrvChannelRecord record{address, length};
    TRawReply r = withDescriptor
                      ? RawRequest(fd, ORV_CHANNEL_CODE, &record, sizeof record, 0, {memfd}, {uint64_t(memfd)})
                      : RawRequest(fd, ORV_CHANNEL_CODE, &record, sizeof record, 0);
    return r.Arrived ? uint32_t(r.Status) : 0xFFFFFFFFu;
  };
  EXPECT_EQ(handOver(loose, 0x10000000, SIZE), uint32_t(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(handOver(frozen, 0x10000000, SIZE), uint32_t(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(handOver(sealed, 0x10000000, SIZE + 1), uint32_t(STATUS_ACCESS_VIOLATION));  // longer than the memfd
  EXPECT_EQ(handOver(sealed, 0x10000000, ORV_MAX_CHANNEL + 1), uint32_t(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(handOver(sealed, 0xFFFF800000000000ull, SIZE), uint32_t(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(handOver(sealed, 0x10000000, SIZE, false), uint32_t(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(handOver(sealed, 0x10000000, SIZE), uint32_t(STATUS_SUCCESS));
  EXPECT_EQ(handOver(sealed, 0x20000000, SIZE), uint32_t(STATUS_ADDRESS_ALREADY_EXISTS));
  close(fd);
  for (int m : {sealed, loose, frozen}) close(m);
  // The connection's end unmaps it.
  for (int i = 0; i < 500 && NdisPoolOutstanding(SECTION_MDL_TAG) != mapped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), mapped);
}

// The driver reads and writes a client's records in its channel, exactly where they lie and
// nothing beside them; an address outside the channel faults as an unmapped one would.
TEST_P(ControlSocketTest, RequestsReachTheRecordsInTheChannelOnly) {
  constexpr size_t SIZE = 4 * 4096;
  const int memfd = Memfd(SIZE, F_SEAL_SHRINK);
  auto* view = static_cast<uint8_t*>(mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0));
  ASSERT_NE(view, MAP_FAILED);
  std::memset(view, 0xEE, SIZE);
  const uint64_t base = 0x7000000000ull;  // where the client says it maps it: any user address
  int fd = RawConnect(Server->Path());
  OrvChannelRecord record{base, SIZE};
  ASSERT_EQ(RawRequest(fd, ORV_CHANNEL_CODE, &record, sizeof record, 0, {memfd}, {uint64_t(memfd)}).Status, 0);

  // The connection that reads the frames sets the mode: the channel is its own.
  AdapterModeRecord mode{HandleOf(*A), MODE_RECV_REDIRECT};
  ASSERT_EQ(RawRequest(fd, IOCTL_PF_SET_ADAPTER_MODE, &mode, sizeof mode, 0).Status, 0);
  A->ReceiveFromNetwork({Frame(60, 1), Frame(60, 2), Frame(60, 3)});
  std::vector<uint8_t> input(PacketBatchRequestSize(2));
  auto* request = reinterpret_cast<PacketBatchRequest*>(input.data());
  request->AdapterHandle = HandleOf(*A);
  request->Requested = 2;
  request->Buffers[0] = base + 100;
  request->Buffers[1] = base + 8192;
  TRawReply r = RawRequest(fd, IOCTL_PF_READ_BATCH, input.data(), uint32_t(input.size()), uint32_t(input.size()));
  ASSERT_EQ(r.Status, 0);
  EXPECT_EQ(reinterpret_cast<PacketBatchRequest*>(r.Output.data())->Done, 2u);
  const size_t written = offsetof(INTERMEDIATE_BUFFER, Frame) + 60;
  for (size_t at : {size_t(100), size_t(8192)}) {
    INTERMEDIATE_BUFFER b{};
    std::memcpy(&b, view + at, written);
    EXPECT_EQ(TFrame(b.Frame, b.Frame + b.Length), Frame(60, at == 100 ? 1 : 2));
  }
  size_t untouched = 0;
  for (size_t i = 0; i < SIZE; ++i) untouched += view[i] == 0xEE;
  EXPECT_EQ(untouched, SIZE - 2 * written);

  // A record that runs past the channel's end, and one outside it, fault.
  for (uint64_t address : {base + SIZE - 100, base - 4096, uint64_t(reinterpret_cast<uintptr_t>(view))}) {
    PacketRequest one{HandleOf(*A), address};
    EXPECT_EQ(uint32_t(RawRequest(fd, IOCTL_PF_READ_PACKET, &one, sizeof one, sizeof one).Status),
              uint32_t(STATUS_INVALID_PARAMETER));
    std::memcpy(view + 200, Frame(60, 9).data(), 60);
    EXPECT_EQ(uint32_t(RawRequest(fd, IOCTL_PF_SEND_TO_ADAPTER, &one, sizeof one, 0).Status),
              uint32_t(STATUS_INVALID_PARAMETER));
  }
  EXPECT_TRUE(A->Wire.empty());
  // A record the client changes between requests is read anew each time.
  INTERMEDIATE_BUFFER out{};
  out.Length = 60;
  for (uint8_t tag : {4, 5}) {
    TFrame f = Frame(60, tag);
    std::memcpy(out.Frame, f.data(), f.size());
    std::memcpy(view + 4096, &out, offsetof(INTERMEDIATE_BUFFER, Frame) + 60);
    PacketRequest one{HandleOf(*A), base + 4096};
    ASSERT_EQ(RawRequest(fd, IOCTL_PF_SEND_TO_ADAPTER, &one, sizeof one, 0).Status, 0);
  }
  EXPECT_EQ(A->WireFrames(), (std::vector<TFrame>{Frame(60, 4), Frame(60, 5)}));
  close(fd);
  munmap(view, SIZE);
  close(memfd);
}

// A host that garbles a reply but keeps its connection open: the handle cannot trust the stream
// after it, so it is lost as if the host had ended: its lost descriptor fires, its calls fail.
TEST_P(ControlSocketTest, AGarbledReplyLosesTheHandle) {
  const std::string path = OrvSocketPath("GARBLED");
  unlink(path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  int served = -1;
  std::thread host([&] {
    served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Each request whole (its descriptors are closed with the message), then its reply: the
    // channel's is sound, the next one's magic is not.
    for (int request = 0; request < 2; ++request) {
      OrvRequestHeader h{};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * ORV_MAX_HANDLES)];
      iovec io{&h, sizeof h};
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      if (recvmsg(served, &m, MSG_WAITALL | MSG_CMSG_CLOEXEC) != ssize_t(sizeof h)) return;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        for (size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i)
          close(reinterpret_cast<int*>(CMSG_DATA(c))[i]);
      std::vector<uint8_t> rest(h.InputLength + 8ull * h.HandleCount);
      if (!rest.empty() && recv(served, rest.data(), rest.size(), MSG_WAITALL) != ssize_t(rest.size())) return;
      const OrvReplyHeader reply{request == 0 ? ORV_REPLY_MAGIC : 0xBAD, 0, h.Id, 0};
      if (send(served, &reply, sizeof reply, MSG_NOSIGNAL) != ssize_t(sizeof reply)) return;
    }
  });
  HANDLE h = OpenFilterDriver("GARBLED");
  ASSERT_NE(h, nullptr);
  const int lost = GetDriverLostHandle(h);
  pollfd p{lost, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  EXPECT_FALSE(IsDriverLoaded(h));
  host.join();
  EXPECT_EQ(poll(&p, 1, 1000), 1);
  EXPECT_FALSE(IsDriverLoaded(h));
  CloseFilterDriver(h);
  close(served);
  close(listener);
  unlink(path.c_str());
}

// The lines of /proc/self/maps: each thread that ended without being joined keeps its stack.
size_t Mappings() {
  FILE* f = fopen("/proc/self/maps", "r");
  size_t lines = 0;
  for (int c; (c = fgetc(f)) != EOF;) lines += c == '\n';
  fclose(f);
  return lines;
}

template <class F>
bool WaitUntil(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

TEST_P(ControlSocketTest, EndedConnectionsAreReapedAndTheirNumberIsCapped) {
  const size_t before = Mappings();
  for (int i = 0; i < 2000; ++i) {
    HANDLE h = OpenFilterDriver("ORVDRV");
    ASSERT_TRUE(IsDriverLoaded(h));
    CloseFilterDriver(h);
  }
  EXPECT_TRUE(WaitUntil([&] { return Server->Connections() == 1; }));
  EXPECT_LT(Mappings(), before + 100);

  // Up to the limit every connection is served; one more is told why it is closed.
  std::vector<int> raw;
  while (int(raw.size()) + 1 < TControlSocketServer::MaxConnections) raw.push_back(RawConnect(Server->Path()));
  ASSERT_TRUE(WaitUntil([&] { return Server->Connections() == TControlSocketServer::MaxConnections; }));
  const int refusedBefore = Server->Refused();
  int extra = RawConnect(Server->Path());
  ASSERT_GE(extra, 0);
  OrvReplyHeader reply{};
  timeval tv{5, 0};
  setsockopt(extra, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_EQ(recv(extra, &reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
  EXPECT_EQ(reply.Magic, ORV_REPLY_MAGIC);
  EXPECT_EQ(uint32_t(reply.Status), 0xC00000D0u);
  EXPECT_TRUE(Hangs(extra));
  EXPECT_EQ(Server->Refused(), refusedBefore + 1);
  HANDLE turnedAway = OpenFilterDriver("ORVDRV");
  EXPECT_FALSE(IsDriverLoaded(turnedAway));
  CloseFilterDriver(turnedAway);
  // A connection that ends makes room again.
  close(raw.back());
  raw.pop_back();
  ASSERT_TRUE(WaitUntil([&] { return Server->Connections() < TControlSocketServer::MaxConnections; }));
  HANDLE admitted = OpenFilterDriver("ORVDRV");
  EXPECT_TRUE(IsDriverLoaded(admitted));
  CloseFilterDriver(admitted);
  for (int fd : raw) close(fd);
  EXPECT_TRUE(IsDriverLoaded(Driver));
}

INSTANTIATE_TEST_SUITE_P(Hosts, ControlSocketTest, ::testing::Values(THost::Socket),
                         [](const auto&) { return "Socket"; });

}  // namespace
