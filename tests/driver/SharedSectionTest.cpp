// Shared sections: frames written into a reader's sealed memfd, read through another
// process's mapping, the reader's words, ownership by one handle and the sections refused.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include "DriverHarness.h"

namespace {

constexpr uint32_t RECORD = sizeof(INTERMEDIATE_BUFFER);
constexpr uint32_t THREE_SLOTS = 8 + 3 * RECORD;

// A memfd of the size with the seals, and its mapping in this process (the reader's view).
class TSection {
 public:
  explicit TSection(uint32_t size, unsigned seals = F_SEAL_SHRINK) : FSize(size) {
    FFd = memfd_create("section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(FFd, 0);
    EXPECT_EQ(ftruncate(FFd, size), 0);
    EXPECT_EQ(seals ? fcntl(FFd, F_ADD_SEALS, seals) : 0, 0);
    // A section sealed against writes can only be viewed.
    int protection = (seals & F_SEAL_WRITE) ? PROT_READ : PROT_READ | PROT_WRITE;
    void* p = mmap(nullptr, size, protection, MAP_SHARED, FFd, 0);
    EXPECT_NE(p, MAP_FAILED);
    FView = static_cast<uint8_t*>(p);
  }
  ~TSection() {
    munmap(FView, FSize);
    close(FFd);
  }
  TSection(const TSection&) = delete;
  TSection& operator=(const TSection&) = delete;

  int Fd() const { return FFd; }
  uint32_t Size() const { return FSize; }
  uint32_t& Control() { return *reinterpret_cast<uint32_t*>(FView); }
  uint32_t& Reader() { return *reinterpret_cast<uint32_t*>(FView + 4); }
  INTERMEDIATE_BUFFER Slot(uint32_t k) const {
    INTERMEDIATE_BUFFER b;
    std::memcpy(&b, FView + 8 + size_t(k) * RECORD, RECORD);
    return b;
  }

 private:
  uint32_t FSize;
  int FFd = -1;
  uint8_t* FView = nullptr;
};

class SharedSectionTest : public DriverTest {
 protected:
  void TearDown() override {
    DriverTest::TearDown();
    EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), 0);  // unload released every section
  }

  static NTSTATUS Request(TDeviceFile& file, uint32_t code, uint64_t handle, uint32_t length) {
    SharedSectionRecord r{handle, length};
    TLocalCaller caller;
    TIoResult result = file.Control(&caller, code, &r, sizeof r, 0);
    EXPECT_TRUE(result.Output.empty());
    return result.Status;
  }
  NTSTATUS Init(const TSection& s, TDeviceFile* file = nullptr) {
    return Request(file ? *file : *File, IOCTL_PF_INIT_SHARED_SECTION, uint64_t(s.Fd()), s.Size());
  }
  NTSTATUS Add(const TSection& s, TDeviceFile* file = nullptr) {
    return Request(file ? *file : *File, IOCTL_PF_ADD_SHARED_SECTION, uint64_t(s.Fd()), s.Size());
  }

  TFakeAdapter& Redirecting(const char* name) {
    TFakeAdapter& a = Attach(name);
    EXPECT_TRUE(SetMode(a, MODE_RECV_REDIRECT));
    return a;
  }

  static std::vector<TFrame> Frames(size_t n, uint8_t tag) {
    std::vector<TFrame> frames;
    for (size_t i = 0; i < n; ++i) frames.push_back(EtherFrame(60 + i * 100, uint8_t(tag + i)));
    return frames;
  }
};

// What the child saw: the filled count and its slots.
struct TSeen {
  uint32_t Count;
  INTERMEDIATE_BUFFER Slots[3];
};

TEST_F(SharedSectionTest, FramesReachASecondProcessThroughItsMapping) {
  TFakeAdapter& a = Redirecting("A");
  TTestEvent event;
  AdapterEventRecord er{HandleOf(a), event.Handle()};
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_PACKET_EVENT, er).Status, STATUS_SUCCESS);
  TSection section(THREE_SLOTS);
  ASSERT_EQ(Init(section), STATUS_SUCCESS);

  // Every pool record carries bytes of earlier frames.
  std::vector<INTERMEDIATE_BUFFER*> all;
  while (INTERMEDIATE_BUFFER* b = AllocReserve()) all.push_back(b);
  for (auto* b : all) std::memset(b->Frame, 0xEE, MAX_ETHER_FRAME), ReleaseReserve(b);
  std::vector<TFrame> frames = Frames(4, 0x10);
  a.ReceiveFromNetwork(frames);
  EXPECT_TRUE(event.Signalled());
  EXPECT_TRUE(a.Stack.empty());
  EXPECT_TRUE(ReadBatch(a, 16).empty());  // nothing goes to the user queue meanwhile
  EXPECT_EQ(section.Control(), 3u);       // the fourth frame found no room
  EXPECT_EQ(Globals.Pool.Taken, 0u);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The reader: its own mapping of the same memfd, the reader's side of the protocol.
    void* p = mmap(nullptr, THREE_SLOTS, PROT_READ | PROT_WRITE, MAP_SHARED, section.Fd(), 0);
    if (p == MAP_FAILED) _exit(2);
    auto* words = static_cast<uint32_t*>(p);
    __atomic_store_n(&words[1], 1u, __ATOMIC_SEQ_CST);
    uint32_t control = __atomic_load_n(&words[0], __ATOMIC_SEQ_CST);
    if (control >> 16) _exit(3);
    static TSeen seen;
    seen.Count = control & 0xFFFF;
    std::memcpy(seen.Slots, static_cast<uint8_t*>(p) + 8, std::min<uint32_t>(seen.Count, 3) * RECORD);
    __atomic_store_n(&words[0], 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&words[1], 0u, __ATOMIC_SEQ_CST);
    _exit(write(pipeFds[1], &seen, sizeof seen) == ssize_t(sizeof seen) ? 0 : 4);
  }
  close(pipeFds[1]);
  auto seen = std::make_unique<TSeen>();
  size_t got = 0;
  while (got < sizeof(TSeen)) {
    ssize_t n = read(pipeFds[0], reinterpret_cast<uint8_t*>(seen.get()) + got, sizeof(TSeen) - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(got, sizeof(TSeen));
  ASSERT_EQ(seen->Count, 3u);
  for (uint32_t k = 0; k < 3; ++k) {
    const INTERMEDIATE_BUFFER& b = seen->Slots[k];
    EXPECT_EQ(FrameOfRecord(b), frames[k]);
    EXPECT_EQ(uint64_t(b.Link.Flink), HandleOf(a));
    EXPECT_EQ(uint64_t(b.Link.Blink), 0u);  // no pointer of the driver's
    EXPECT_EQ(uint32_t(b.Verdict), VERDICT_REDIRECT);
    EXPECT_EQ(uint32_t(b.Direction), PACKET_FLAG_ON_RECEIVE);
    // Nothing behind the frame: the slot holds no bytes of earlier frames.
    EXPECT_EQ(TFrame(b.Frame + b.Length, b.Frame + MAX_ETHER_FRAME), TFrame(MAX_ETHER_FRAME - b.Length, 0));
  }
  // The reader gave the section back: the driver fills it again from the first slot.
  EXPECT_EQ(section.Reader(), 0u);
  a.ReceiveFromNetwork({frames[3]});
  EXPECT_EQ(section.Control(), 1u);
  EXPECT_EQ(FrameOfRecord(section.Slot(0)), frames[3]);
}

TEST_F(SharedSectionTest, AHeldOrFullSectionPassesFramesToTheNext) {
  TFakeAdapter& a = Redirecting("A");
  TFakeAdapter& b = Redirecting("B");
  TSection none(100), first(THREE_SLOTS), second(THREE_SLOTS);
  ASSERT_EQ(Init(none), STATUS_SUCCESS);  // no slot: every frame skips it
  ASSERT_EQ(Add(first), STATUS_SUCCESS);
  ASSERT_EQ(Add(second), STATUS_SUCCESS);
  first.Reader() = 1;
  a.ReceiveFromNetwork(Frames(2, 0x20));
  EXPECT_EQ(first.Control(), 0u);  // held by the reader: nothing written,
  EXPECT_EQ(first.Reader(), 2u);   // only the sign that frames were waiting
  EXPECT_EQ(second.Control(), 2u);
  EXPECT_EQ(none.Control(), 0u);
  first.Reader() = 0;
  std::vector<TFrame> frames = Frames(3, 0x30);
  b.ReceiveFromNetwork(frames);
  EXPECT_EQ(first.Control(), 3u);
  for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(uint64_t(first.Slot(k).Link.Flink), HandleOf(b));
  a.ReceiveFromNetwork(Frames(2, 0x40));  // one more fits, the last is dropped
  EXPECT_EQ(second.Control(), 3u);
  EXPECT_EQ(FrameOfRecord(second.Slot(2)), Frames(2, 0x40)[0]);
  EXPECT_EQ(Globals.Pool.Taken, 0u);
}

TEST_F(SharedSectionTest, OneHandleOwnsTheSectionsUntilItCloses) {
  TFakeAdapter& a = Redirecting("A");
  std::unique_ptr<TDeviceFile> other = TDeviceFile::Open("ORVDRV");
  ASSERT_TRUE(other);
  TSection s0(THREE_SLOTS), s1(THREE_SLOTS);
  EXPECT_EQ(Request(*File, IOCTL_PF_INIT_SHARED_SECTION, uint64_t(s0.Fd()), 7), STATUS_INVALID_PARAMETER);
  SharedSectionRecord shortRecord{uint64_t(s0.Fd()), THREE_SLOTS};
  EXPECT_EQ(File->Control(&Caller, IOCTL_PF_ADD_SHARED_SECTION, &shortRecord, 11, 0).Status,
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Add(s1), STATUS_ADDRESS_ALREADY_EXISTS);  // no owner yet
  ASSERT_EQ(Init(s0, other.get()), STATUS_SUCCESS);
  EXPECT_EQ(Init(s1, other.get()), STATUS_ADDRESS_ALREADY_EXISTS);  // also for the owner
  EXPECT_EQ(Init(s1), STATUS_ADDRESS_ALREADY_EXISTS);
  EXPECT_EQ(Add(s1), STATUS_ADDRESS_ALREADY_EXISTS);  // not the owner
  std::vector<std::unique_ptr<TSection>> more;
  for (int i = 1; i <= 15; ++i) {
    more.push_back(std::make_unique<TSection>(THREE_SLOTS));
    ASSERT_EQ(Add(*more.back(), other.get()), STATUS_SUCCESS) << i;
  }
  EXPECT_EQ(Add(s1, other.get()), STATUS_ADDRESS_ALREADY_EXISTS);  // index 16
  EXPECT_EQ(Globals.LastSection.load(), 15u);
  EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), 16);
  // Closing another handle changes nothing; closing the owner's releases every section.
  std::unique_ptr<TDeviceFile> third = TDeviceFile::Open("ORVDRV");
  third.reset();
  EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), 16);
  other.reset();
  EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), 0);
  EXPECT_EQ(Globals.LastSection.load(), 0u);
  TFrame frame = EtherFrame(60, 1);
  a.ReceiveFromNetwork({frame});
  EXPECT_EQ(ReadBatch(a, 4), std::vector<TFrame>{frame});  // to the user queue again
  EXPECT_EQ(s0.Control(), 0u);
  ASSERT_EQ(Init(s1), STATUS_SUCCESS);  // free for a new owner
}

TEST_F(SharedSectionTest, SectionsThatCannotBeLockedAreRefused) {
  TSection unsealed(THREE_SLOTS, 0), writeSealed(THREE_SLOTS, F_SEAL_SHRINK | F_SEAL_WRITE);
  TSection small(THREE_SLOTS - 1), good(THREE_SLOTS);
  int readOnly = open(("/proc/self/fd/" + std::to_string(good.Fd())).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  TTestEvent notAMemfd;
  struct TRefused {
    const char* Name;
    uint64_t Handle;
    uint32_t Length;
    NTSTATUS Status;
  } cases[] = {
      {"unsealed", uint64_t(unsealed.Fd()), THREE_SLOTS, STATUS_ACCESS_VIOLATION},
      {"sealed against writes", uint64_t(writeSealed.Fd()), THREE_SLOTS, STATUS_ACCESS_VIOLATION},
      {"shorter than its length", uint64_t(small.Fd()), THREE_SLOTS, STATUS_ACCESS_VIOLATION},
      {"read only", uint64_t(readOnly), THREE_SLOTS, STATUS_ACCESS_VIOLATION},
      {"an eventfd", notAMemfd.Handle(), THREE_SLOTS, STATUS_ACCESS_VIOLATION},
      {"no descriptor", 987654, THREE_SLOTS, STATUS_INVALID_HANDLE},
      {"no handle", 1ull << 40, THREE_SLOTS, STATUS_INVALID_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Request(*File, IOCTL_PF_INIT_SHARED_SECTION, c.Handle, c.Length), c.Status);
    EXPECT_EQ(Globals.SectionOwner.load(), nullptr);  // the ownership is free again
  }
  close(readOnly);
  NdisInjectFault(TNdisFault::PoolAlloc, 1);
  EXPECT_EQ(Init(good), STATUS_INSUFFICIENT_RESOURCES);
  NdisInjectFault(TNdisFault::MapSection, 1);
  EXPECT_EQ(Init(good), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(NdisPoolOutstanding(SECTION_MDL_TAG), 0);

  // Added sections: a refused one gives its index back, one that cannot be mapped keeps it.
  ASSERT_EQ(Init(good), STATUS_SUCCESS);
  EXPECT_EQ(Add(unsealed), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(Globals.LastSection.load(), 0u);
  TSection second(THREE_SLOTS), third(THREE_SLOTS);
  NdisInjectFault(TNdisFault::MapSection, 1);
  EXPECT_EQ(Add(second), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Globals.LastSection.load(), 1u);
  ASSERT_EQ(Add(third), STATUS_SUCCESS);
  EXPECT_EQ(Globals.LastSection.load(), 2u);
  EXPECT_EQ(Globals.Sections[1].Address, nullptr);
  TFakeAdapter& a = Redirecting("A");
  a.ReceiveFromNetwork(Frames(4, 0x60));
  EXPECT_EQ(good.Control(), 3u);
  EXPECT_EQ(third.Control(), 1u);  // the empty index was skipped
}

}  // namespace

namespace {

// Frames of two adapters written while a reader thread keeps taking them: every frame read
// is whole and read once; what found no room is lost, nothing else.
TEST_F(SharedSectionTest, AReaderTakesFramesWhileTheyAreWritten) {
  TFakeAdapter& a = Redirecting("A");
  TFakeAdapter& b = Redirecting("B");
  TSection s0(8 + 40 * RECORD), s1(8 + 40 * RECORD);
  ASSERT_EQ(Init(s0), STATUS_SUCCESS);
  ASSERT_EQ(Add(s1), STATUS_SUCCESS);
  constexpr uint32_t PER_ADAPTER = 3000;
  std::atomic<bool> writing{true};
  std::vector<uint32_t> seen;
  uint32_t torn = 0;
  std::thread reader([&] {
    auto take = [&](TSection& s) {
      __atomic_store_n(&s.Reader(), 1u, __ATOMIC_SEQ_CST);
      uint32_t control;
      while ((control = __atomic_load_n(&s.Control(), __ATOMIC_SEQ_CST)) >> 16) std::this_thread::yield();
      for (uint32_t k = 0; k < (control & 0xFFFF); ++k) {
        INTERMEDIATE_BUFFER r = s.Slot(k);
        uint32_t id;
        std::memcpy(&id, r.Frame + 14, 4);
        bool whole = r.Length == 100 && r.Frame[99] == uint8_t(id);
        torn += !whole;
        seen.push_back(id);
      }
      __atomic_store_n(&s.Control(), 0u, __ATOMIC_SEQ_CST);
      __atomic_store_n(&s.Reader(), 0u, __ATOMIC_SEQ_CST);
    };
    for (bool last = false;; last = !writing.load()) {
      take(s0);
      take(s1);
      if (last) break;
    }
  });
  auto writer = [&](TFakeAdapter& adapter, uint32_t first) {
    for (uint32_t id = first; id < first + PER_ADAPTER; ++id) {
      TFrame f = EtherFrame(100, 0);
      std::memcpy(f.data() + 14, &id, 4);
      f[99] = uint8_t(id);
      adapter.ReceiveFromNetwork({f});
    }
  };
  std::thread wa(writer, std::ref(a), 0u), wb(writer, std::ref(b), PER_ADAPTER);
  wa.join();
  wb.join();
  writing = false;
  reader.join();
  EXPECT_EQ(torn, 0u);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());  // none read twice
  EXPECT_FALSE(seen.empty());
  EXPECT_LE(seen.size(), 2 * PER_ADAPTER);
  EXPECT_EQ(Globals.Pool.Taken, 0u);
}

}  // namespace
