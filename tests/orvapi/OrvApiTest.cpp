// The packet-filter API library over both hosts of the driver: a direct call in this process
// and the Unix stream socket. The same tests run over each.
#include "orvapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include "AdapterName.h"
#include "ControlSocket.h"
#include "Driver.h"
#include "Events.h"
#include "InProcessHost.h"
#include "NdisFake.h"

namespace {

enum class THost { InProcess, Socket };

void FastDelay(uint32_t) { std::this_thread::yield(); }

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

class OrvApiTest : public ::testing::TestWithParam<THost> {
 protected:
  void SetUp() override {
    // CTest may run the programs' tests side by side: each process gets a root of its own,
    // so their sockets do not meet.
    static const std::string root = [] {
      const char* base = std::getenv("LM_ROOT");
      std::string r = std::string(base ? base : "/tmp") + "/" + std::to_string(getpid());
      setenv("LM_ROOT", r.c_str(), 1);
      return r;
    }();
    ASSERT_FALSE(root.empty());
    NdisSetTestDelay(FastDelay);
    ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
    A = std::make_unique<TFakeAdapter>("A", NDIS_MEDIUM_802_3, std::vector<uint8_t>{2, 0, 0, 0, 0, 1});
    B = std::make_unique<TFakeAdapter>("B", NDIS_MEDIUM_802_3, std::vector<uint8_t>{2, 0, 0, 0, 0, 2});
    ASSERT_TRUE(A->Attach());
    ASSERT_TRUE(B->Attach());
    if (GetParam() == THost::InProcess) {
      OrvSetLocalDevice(InProcessDeviceOps());
    } else {
      OrvSetLocalDevice(nullptr);
      Server = std::make_unique<TControlSocketServer>("ORVDRV");
      ASSERT_TRUE(Server->Start()) << strerror(errno);
    }
    Driver = OpenFilterDriver("ORVDRV");
    ASSERT_NE(Driver, nullptr);
  }

  void TearDown() override {
    CloseFilterDriver(Driver);
    Server.reset();
    OrvSetLocalDevice(nullptr);
    A.reset();
    B.reset();
    C.reset();
    DriverUnload(&FDriverObject);
    NdisSetTestDelay(nullptr);
    EXPECT_EQ(NdisPoolOutstanding(TAG_OVRD), 0);
  }

  static ADAPTER_HANDLE HandleOf(TFakeAdapter& a) { return reinterpret_cast<uintptr_t>(a.Module()->Context); }
  static AdapterContext* ContextOf(TFakeAdapter& a) { return static_cast<AdapterContext*>(a.Module()->Context); }

  bool SetMode(TFakeAdapter& a, uint32_t mode) {
    AdapterModeRecord r{HandleOf(a), mode};
    return SetAdapterMode(Driver, &r);
  }

  int FDriverObject = 0;
  std::unique_ptr<TFakeAdapter> A, B, C;
  std::unique_ptr<TControlSocketServer> Server;
  HANDLE Driver = nullptr;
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
  EXPECT_TRUE(A->Wire.empty());
  EXPECT_TRUE(A->Stack.empty());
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
  C = std::make_unique<TFakeAdapter>("C");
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

// A raw connection to the socket, for messages the library would never send.
int RawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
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
  auto header = [](uint32_t magic, uint32_t in, uint32_t out, uint32_t segments, uint32_t handles) {
    OrvRequestHeader h{magic, IOCTL_PF_GET_VERSION, 1, in, out, segments, handles};
    std::vector<uint8_t> bytes(sizeof h);
    std::memcpy(bytes.data(), &h, sizeof h);
    return bytes;
  };
  std::vector<std::vector<uint8_t>> messages = {
      header(0x12345678, 0, 4, 0, 0),                       // not a request
      header(ORV_REQUEST_MAGIC, 0xFFFFFFFF, 4, 0, 0),       // input beyond the bound
      header(ORV_REQUEST_MAGIC, 0, 0xFFFFFFFF, 0, 0),       // output beyond the bound
      header(ORV_REQUEST_MAGIC, 0, 4, 0xFFFFFFFF, 0),       // too many segments
      header(ORV_REQUEST_MAGIC, 0, 4, 0, 1),                // a handle without a descriptor
  };
  // A segment longer than the bound.
  auto big = header(ORV_REQUEST_MAGIC, 0, 4, 1, 0);
  OrvSegment s{0x10000, 0xFFFFFFFF, ORV_SEGMENT_READ, 0xFFFFFFFF};
  big.insert(big.end(), reinterpret_cast<uint8_t*>(&s), reinterpret_cast<uint8_t*>(&s) + sizeof s);
  messages.push_back(big);
  // More data than the segment holds.
  auto over = header(ORV_REQUEST_MAGIC, 0, 4, 1, 0);
  OrvSegment o{0x10000, 8, ORV_SEGMENT_READ, 9};
  over.insert(over.end(), reinterpret_cast<uint8_t*>(&o), reinterpret_cast<uint8_t*>(&o) + sizeof o);
  messages.push_back(over);
  for (auto& m : messages) {
    int fd = RawConnect(Server->Path());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, m.data(), m.size(), MSG_NOSIGNAL), ssize_t(m.size()));
    EXPECT_TRUE(Hangs(fd));
  }
  // A peer that leaves in the middle of a request.
  int fd = RawConnect(Server->Path());
  auto half = header(ORV_REQUEST_MAGIC, 100, 4, 0, 0);
  send(fd, half.data(), half.size(), MSG_NOSIGNAL);
  close(fd);
  EXPECT_TRUE(IsDriverLoaded(Driver));  // the server goes on for everyone else
  HANDLE other = OpenFilterDriver("ORVDRV");
  EXPECT_TRUE(IsDriverLoaded(other));
  CloseFilterDriver(other);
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

// Frames read into two records of one offered buffer come back as two written parts: the
// bytes between them are never sent.
TEST_P(ControlSocketTest, RepliesCarryOnlyTheBytesTheDriverWrote) {
  ASSERT_TRUE(SetMode(*A, MODE_RECV_REDIRECT));
  A->ReceiveFromNetwork({Frame(60, 1), Frame(60, 2)});
  std::vector<uint8_t> area(8192, 0xEE);
  const uint64_t base = reinterpret_cast<uintptr_t>(area.data());
  std::vector<uint8_t> input(PacketBatchRequestSize(2));
  auto* request = reinterpret_cast<PacketBatchRequest*>(input.data());
  request->AdapterHandle = HandleOf(*A);
  request->Requested = 2;
  request->Buffers[0] = base;
  request->Buffers[1] = base + 4096;
  OrvRequestHeader h{ORV_REQUEST_MAGIC, IOCTL_PF_READ_BATCH, 7, uint32_t(input.size()), uint32_t(input.size()), 1, 0};
  OrvSegment offered{base, uint32_t(area.size()), ORV_SEGMENT_WRITE, 0};
  std::vector<uint8_t> message(sizeof h);
  std::memcpy(message.data(), &h, sizeof h);
  message.insert(message.end(), input.begin(), input.end());
  message.insert(message.end(), reinterpret_cast<uint8_t*>(&offered), reinterpret_cast<uint8_t*>(&offered) + sizeof offered);
  int fd = RawConnect(Server->Path());
  ASSERT_EQ(send(fd, message.data(), message.size(), MSG_NOSIGNAL), ssize_t(message.size()));
  OrvReplyHeader reply{};
  ASSERT_EQ(recv(fd, &reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
  EXPECT_EQ(reply.Status, 0);
  std::vector<uint8_t> output(reply.OutputLength);
  ASSERT_EQ(recv(fd, output.data(), output.size(), MSG_WAITALL), ssize_t(output.size()));
  ASSERT_EQ(reply.SegmentCount, 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    OrvSegment part{};
    ASSERT_EQ(recv(fd, &part, sizeof part, MSG_WAITALL), ssize_t(sizeof part));
    EXPECT_EQ(part.Address, base + 4096 * i);
    EXPECT_EQ(part.Length, offsetof(INTERMEDIATE_BUFFER, Frame) + 60);
    std::vector<uint8_t> bytes(part.Length);
    ASSERT_EQ(recv(fd, bytes.data(), bytes.size(), MSG_WAITALL), ssize_t(bytes.size()));
    INTERMEDIATE_BUFFER record{};
    std::memcpy(&record, bytes.data(), bytes.size());
    EXPECT_EQ(TFrame(record.Frame, record.Frame + record.Length), Frame(60, uint8_t(1 + i)));
  }
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Hosts, ControlSocketTest, ::testing::Values(THost::Socket),
                         [](const auto&) { return "Socket"; });

}  // namespace
