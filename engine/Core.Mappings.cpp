/*
 * Redirects client frames to a port on the host and makes the replies look as if they came from
 * the original destination. RedirectToMapping picks the port, and TranslateFrame remembers the
 * original destination under the client's address and port before it rewrites the frame.
 * RestoreFrame finds that entry from the reply's destination and puts it back as the source. Later
 * IPv4 fragments hold no ports, so a second cache carries the decision made for a datagram's first
 * fragment over to the rest. A mapping to a URL is served by a small HTTP server, whose bound port
 * becomes the target.
 */
#include "Core.Mappings.h"

#include <cstring>

#include "Common.Error.h"
#include "Core.HWMap.h"
#include "Core.Logger.h"

TCoreMappingList CoreMappingList;

namespace {

// Which part of a fragmented IPv4 datagram a frame carries.
enum class TFragment : uint8_t { fNone, fFirst, fLater };

// A datagram among its fragments, as seen on one side of the host: hashed whole.
struct TFragmentKey {
  uint32_t SrcAddr;  // network byte order
  uint32_t DstAddr;
  uint16_t Identification;
  uint8_t Protocol;
  uint8_t Side;  // FromClient or FromHost
};
// The key is hashed as raw bytes, so padding would give equal datagrams different hashes; 4 + 4 +
// 2 + 1 + 1 leaves none.
static_assert(sizeof(TFragmentKey) == 12);

constexpr uint8_t FromClient = 1;  // received frames, redirected towards the host
constexpr uint8_t FromHost = 2;    // the host's replies, restored

// The fragment that the frame holds and its datagram's key; fNone for anything but an
// IPv4 fragment whose header lies within the frame.
TFragment FragmentOf(const INTERMEDIATE_BUFFER& buffer, uint8_t side, uint32_t& key) {
  const uint8_t* f = buffer.Frame;
  const uint32_t end = buffer.Length < MAX_ETHER_FRAME ? buffer.Length : MAX_ETHER_FRAME;
  const uint32_t ip = IsVLANTagged(f) ? 18 : 14;
  // The EtherType sits in the two bytes before the IP header, with or without a VLAN tag. On fNone
  // the key stays unset, so callers use it only after another result.
  if (end < ip + 20 || f[ip - 2] != 0x08 || f[ip - 1] != 0x00) return TFragment::fNone;
  const uint8_t* h = f + ip;
  const uint16_t field = static_cast<uint16_t>(h[6] << 8 | h[7]);
  // The mask drops the don't-fragment bit: 0x4000 gives fNone, 0x2000 (more fragments, offset 0)
  // gives fFirst, and 0x00B9 (offset 185 * 8 = 1480 bytes) gives fLater.
  if ((field & 0x3FFF) == 0) return TFragment::fNone;  // neither more fragments nor an offset
  TFragmentKey k;
  std::memcpy(&k.SrcAddr, h + 12, 4);
  std::memcpy(&k.DstAddr, h + 16, 4);
  k.Identification = static_cast<uint16_t>(h[4] << 8 | h[5]);
  k.Protocol = h[9];
  k.Side = side;
  key = HashBuffer(&k, sizeof k);
  return (field & 0x1FFF) != 0 ? TFragment::fLater : TFragment::fFirst;
}

}  // namespace

// ---- The redirect server -----------------------------------------------------------------

TCoreHttpMappingRedirector::TCoreHttpMappingRedirector(TGetURL onGetURL) : FOnGetURL(std::move(onGetURL)) {
  SetAllowedMethods(TCoreHttpMethods{TCoreHttpMethod::hmGet});
  SetLoginMethods(TCoreHttpMethods{});
  SetCompression(false);
  // Port 0 lets the system choose a free port, which TRedirect::Start reads back once the server
  // runs.
  SetPort(0);
  // A browser whose page asks many sites at once finds them all redirected here, each on a
  // connection of its own; each answer is quick.
  TCoreHttpLimits limits = Limits();
  limits.MaxConnections = 1024;
  limits.MaxConnectionsPerAddress = 32;
  SetLimits(limits);
}

// Stops while FOnGetURL and the DoGet override still exist; in the base class's destructor both
// would be gone already.
TCoreHttpMappingRedirector::~TCoreHttpMappingRedirector() { Stop(); }

// The answer to a GET is raised as a 302, whatever the path. The URL is fetched for each request,
// so an edited one takes effect without a restart.
void TCoreHttpMappingRedirector::DoGet(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(302, FOnGetURL()); }

// ---- The item ------------------------------------------------------------------------------

TCoreMappingItem::~TCoreMappingItem() {
  // The server reads the URL on its own threads: it stops before the URL goes, which the work
  // keeps.
  try {
    lock_order::RunUnlocked([redirect = FRedirect] { redirect->Stop(); });
  } catch (...) {
    // Out of memory: the server stops with the last reference to it.
  }
}

std::string TCoreMappingItem::GetRedirectURL() const {
  std::lock_guard guard(FRedirect->UrlLock);
  return FRedirect->Url;
}

void TCoreMappingItem::SetRedirectURL(const std::string& value) {
  std::lock_guard guard(FRedirect->UrlLock);
  FRedirect->Url = value;
}

// FStartAsked makes repeated calls harmless. The mapping type is not looked at here; TargetPort
// decides which port counts.
void TCoreMappingItem::StartRedirector() {
  if (FStartAsked) return;
  FStartAsked = true;
  // With no lock held the server starts at once and a failure reaches the caller. Otherwise the
  // start is handed to RunUnlocked, and a failure there is only logged.
  if (lock_order::HeldTotal() == 0) {
    FRedirect->Start();
    return;
  }
  lock_order::RunUnlocked([redirect = FRedirect] {
    try {
      redirect->Start();
    } catch (const std::exception& e) {
      if (CoreLogger != nullptr)
        CoreLogger->LogError(Format("The redirect server of a mapping could not start: %s", e.what()));
    }
  });
}

void TCoreMappingItem::TRedirect::Start() {
  std::lock_guard run(RunLock);
  // Stop may run before a start that was handed on; Gone then keeps that start from leaving a
  // server running for a destroyed mapping.
  if (Gone || Server) return;
  auto server = std::make_unique<TCoreHttpMappingRedirector>([this] {
    std::lock_guard guard(UrlLock);
    return Url;
  });
  // Started before it is stored, so a start that throws leaves Server empty and Port at 0.
  server->Start();
  const std::vector<uint16_t> ports = server->GetBoundPorts();
  Server = std::move(server);
  // Published last: a port other than 0 means that the server is already listening.
  Port.store(ports.empty() ? 0 : ports.front(), std::memory_order_release);
}

void TCoreMappingItem::TRedirect::Stop() noexcept {
  std::unique_ptr<TCoreHttpMappingRedirector> server;
  {
    std::lock_guard run(RunLock);
    Gone = true;
    // Taken out under RunLock but destroyed after it is released, so the lock is not held while
    // the server shuts down. A second call finds nothing left to destroy.
    server = std::move(Server);
  }
  Port.store(0, std::memory_order_release);
  server.reset();
}

uint16_t TCoreMappingItem::TargetPort() const {
  switch (MappingType) {
    case TMappingType::mtLocalPort: return LocalPort;
    case TMappingType::mtRedirectURL: return RedirectPort();
  }
  return 0;
}

// ---- The translation cache -----------------------------------------------------------------

uint32_t TCoreMappingCache::KeyOf(const TIPAddr& addr, uint16_t port) {
  // The address takes 20 bytes and the port 2; the zeroed rest keeps stray stack bytes out of the
  // hash.
  uint8_t block[24] = {};
  std::memcpy(block, &addr, sizeof addr);
  std::memcpy(block + sizeof addr, &port, sizeof port);
  return HashBuffer(block, sizeof block);
}

TCoreMappingCacheItem* TCoreMappingCache::FindItem(const TIPAddr& addr, uint16_t port, bool create) {
  return FindKey(KeyOf(addr, port), create);
}

// A miss gives null unless create is set. The callers hold the cache's lock until they have
// finished with the returned item.
TCoreMappingCacheItem* TCoreMappingCache::FindKey(uint32_t key, bool create) {
  const int index = IndexOf(key);
  if (index >= 0) return Values(index);
  if (!create) return nullptr;
  return GetOrCreateBounded(key, EntryLimit);
}

// ---- The list ------------------------------------------------------------------------------

void TCoreMappingList::GetFieldList(std::vector<std::string>& fields) const {
  fields.push_back("MAPPING_TYPE");
  fields.push_back("LOCAL_PORT");
  fields.push_back("REDIRECT_URL");
}

void TCoreMappingList::BindParams(const TCoreMappingItem& item) {
  TCoreManagedObjectList::BindParams(item);
  TCoreDB& db = managed_detail::Database();
  db.SetParamByNameAsInt("MAPPING_TYPE", static_cast<int32_t>(item.MappingType));
  db.SetParamByNameAsInt("LOCAL_PORT", item.LocalPort);
  db.SetParamByNameAsString("REDIRECT_URL", item.GetRedirectURL());
}

std::unique_ptr<TCoreMappingItem> TCoreMappingList::LoadItem() {
  auto item = TCoreManagedObjectList::LoadItem();
  TCoreDB& db = managed_detail::Database();
  item->MappingType = static_cast<TMappingType>(db.GetFieldByNameAsInt("MAPPING_TYPE"));
  item->LocalPort = static_cast<uint16_t>(db.GetFieldByNameAsInt("LOCAL_PORT"));
  item->SetRedirectURL(db.GetFieldByNameAsString("REDIRECT_URL"));
  return item;
}

void TCoreMappingList::ItemChanged(TCoreMappingItem* item, TItemChangeKind kind) {
  TCoreManagedObjectList::ItemChanged(item, kind);
  switch (kind) {
    case TItemChangeKind::ickAdded:
      // The count lets RestoreFrame skip its work without a lock while there are no mappings.
      FItemCount.fetch_add(1, std::memory_order_relaxed);
      item->StartRedirector();
      break;
    case TItemChangeKind::ickRemoved:
    case TItemChangeKind::ickExtracted: FItemCount.fetch_sub(1, std::memory_order_relaxed); break;
    default: break;
  }
}

bool TCoreMappingList::RedirectToMapping(const THWAddr& adapterMAC, uint32_t mappingID, const TFrameInfo& info,
                                         INTERMEDIATE_BUFFER& buffer) {
  uint16_t port;
  {
    // The lock covers only the choice of the port; the frame is rewritten after its release. An
    // unknown ID raises a soft error, which leaves the frame untouched.
    TLockGuard<TContainerLock> guard(*this);
    try {
      const TCoreMappingItem* item = GetByID(mappingID);
      port = item->TargetPort();
      // A redirect server that has not started yet: the frame goes on as it is.
      if (port == 0 && item->MappingType == TMappingType::mtRedirectURL) return false;
    } catch (const ESoftException&) {
      return false;
    }
  }
  TranslateFrame(adapterMAC, info, port, buffer);
  return true;
}

void TCoreMappingList::TranslateFrame(const THWAddr& adapterMAC, const TFrameInfo& info, uint16_t port,
                                      INTERMEDIATE_BUFFER& buffer) {
  {
    TLockGuard<TContainerLock> guard(FCache);
    // A client at port 50000 asks for port 80 and is mapped to 8080. The entry under the client's
    // address and 50000 keeps 80, the frame goes on with 8080, and RestoreFrame writes 80 back
    // into the reply.
    TCoreMappingCacheItem* item = FCache.FindItem(info.SrcAddr, info.SrcPort, true);
    item->Touch();
    item->FOrigDstAddr = info.DstAddr;
    item->FOrigDstPort = info.DstPort;
  }
  TFrameInfo translated = info;
  {
    TLockGuard<TContainerLock> guard(HWMap);
    translated.DstAddr = HWMap.Lookup(adapterMAC, info.DstAddr.Ver);
  }
  // No own address: the all-zero one of the frame's version, so the checksums still fit.
  if (translated.DstAddr.Ver != info.DstAddr.Ver) {
    ClearIPAddr(translated.DstAddr);
    translated.DstAddr.Ver = info.DstAddr.Ver;
  }
  translated.DstHWAddr = adapterMAC;
  translated.DstPort = port;
  uint32_t key;
  // The key must be taken before UpdateFrame changes the destination, since later fragments arrive
  // with the address the client used.
  if (FragmentOf(buffer, FromClient, key) == TFragment::fFirst) {
    TLockGuard<TContainerLock> guard(FFragments);
    TCoreMappingCacheItem* item = FFragments.FindKey(key, true);
    item->Touch();
    // In this entry the field holds the host's own address, which RedirectLaterFragment writes
    // into the rest of the datagram.
    item->FOrigDstAddr = translated.DstAddr;
  }
  UpdateFrame(buffer, translated);
}

bool TCoreMappingList::RedirectLaterFragment(const THWAddr& adapterMAC, INTERMEDIATE_BUFFER& buffer) {
  uint32_t key;
  if (FragmentOf(buffer, FromClient, key) != TFragment::fLater) return false;
  TIPAddr ownAddr;
  {
    TLockGuard<TContainerLock> guard(FFragments);
    const TCoreMappingCacheItem* item = FFragments.FindKey(key, false);
    // True means only that the frame is a later fragment; without an entry it stays unchanged.
    if (item == nullptr) return true;
    ownAddr = item->FOrigDstAddr;
  }
  // ParseFrame may take payload bytes for ports here, but UpdateFrame writes no ports into a later
  // fragment.
  TFrameInfo info = ParseFrame(buffer);
  info.DstHWAddr = adapterMAC;
  info.DstAddr = ownAddr;
  UpdateFrame(buffer, info);
  return true;
}

// Identifications repeat, so an old entry could otherwise redirect or restore the later fragments
// of a new datagram with the same key.
void TCoreMappingList::ForgetFragment(const INTERMEDIATE_BUFFER& buffer, bool fromHost) {
  uint32_t key;
  if (FragmentOf(buffer, fromHost ? FromHost : FromClient, key) != TFragment::fFirst) return;
  TLockGuard<TContainerLock> guard(FFragments);
  FFragments.Remove(key);
}

void TCoreMappingList::RestoreFrame(TFrameInfo& info, INTERMEDIATE_BUFFER& buffer) {
  if (FItemCount.load(std::memory_order_relaxed) == 0) return;
  uint32_t key;
  // Taken while the frame still has the host's source address, which the datagram's later
  // fragments carry too.
  const TFragment fragment = FragmentOf(buffer, FromHost, key);
  if (fragment == TFragment::fLater) {
    // No ports here: the datagram's first fragment decided.
    {
      TLockGuard<TContainerLock> guard(FFragments);
      const TCoreMappingCacheItem* item = FFragments.FindKey(key, false);
      if (item == nullptr) return;
      info.SrcAddr = item->FOrigDstAddr;
    }
    UpdateFrame(buffer, info);
    return;
  }
  bool found = false;
  if (info.Flags.Contains(TFrameFlag::ffPorts)) {
    TLockGuard<TContainerLock> guard(FCache);
    // The reply's destination is the client, the source under which TranslateFrame stored the
    // entry.
    if (const TCoreMappingCacheItem* item = FCache.FindItem(info.DstAddr, info.DstPort, false)) {
      info.SrcAddr = item->FOrigDstAddr;
      info.SrcPort = item->FOrigDstPort;
      found = true;
    }
  }
  if (fragment == TFragment::fFirst) {
    TLockGuard<TContainerLock> guard(FFragments);
    if (found) {
      TCoreMappingCacheItem* item = FFragments.FindKey(key, true);
      item->Touch();
      item->FOrigDstAddr = info.SrcAddr;
    } else {
      // This datagram is not restored, so an entry left by an earlier one with the same key must
      // not change its later fragments.
      FFragments.Remove(key);
    }
  }
  if (found) UpdateFrame(buffer, info);
}

// TranslateFrame touches a flow's entry on each frame it redirects, so a flow in use does not
// count as idle.
void TCoreMappingList::PurgeCache() {
  FCache.Purge();
  FFragments.Purge();
}
