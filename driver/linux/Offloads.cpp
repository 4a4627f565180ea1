#include "Offloads.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "LinkInfo.h"
#include "Netlink.h"

namespace {

// An offload changes the frames that cross the edges: partial checksums, frames longer
// than the MTU, or many frames merged into one.
bool ChangesFrames(const std::string& f) {
  auto starts = [&](const char* p) { return f.rfind(p, 0) == 0; };
  auto ends = [&](const char* s) {
    const size_t n = std::strlen(s);
    return f.size() >= n && f.compare(f.size() - n, n, s) == 0;
  };
  return starts("tx-checksum-") || ends("-segmentation") || starts("tx-gso-") || starts("rx-gro") ||
         f == "rx-lro" || f == "rx-udp-gro-forwarding";
}

class TEthtool {
 public:
  explicit TEthtool(const std::string& name) : FName(name) {
    if (name.empty() || name.size() >= IFNAMSIZ) throw ELinuxError("Invalid interface name \"" + name + "\"");
    FFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (FFd < 0) RaiseLinuxError("Cannot open a socket for ethtool", errno);
  }
  ~TEthtool() { close(FFd); }

  void Call(void* data, const char* what) {
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, FName.data(), FName.size());
    ifr.ifr_data = static_cast<char*>(data);
    if (ioctl(FFd, SIOCETHTOOL, &ifr) != 0) RaiseLinuxError(std::string(what) + " of " + FName, errno);
  }

  std::vector<std::string> FeatureNames() {
    // The answer's one count follows the fixed part.
    alignas(ethtool_sset_info) uint8_t raw[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
    auto* info = reinterpret_cast<ethtool_sset_info*>(raw);
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = 1ULL << ETH_SS_FEATURES;
    Call(info, "Cannot count the offload features");
    uint32_t n = 0;
    if (info->sset_mask & (1ULL << ETH_SS_FEATURES)) std::memcpy(&n, raw + sizeof(ethtool_sset_info), sizeof n);
    std::vector<uint8_t> buf(sizeof(ethtool_gstrings) + size_t(n) * ETH_GSTRING_LEN);
    auto* gs = reinterpret_cast<ethtool_gstrings*>(buf.data());
    gs->cmd = ETHTOOL_GSTRINGS;
    gs->string_set = ETH_SS_FEATURES;
    gs->len = n;
    Call(gs, "Cannot read the offload feature names");
    std::vector<std::string> names(n);
    for (uint32_t i = 0; i < n && i < gs->len; ++i) {
      const char* s = reinterpret_cast<const char*>(gs->data) + size_t(i) * ETH_GSTRING_LEN;
      names[i].assign(s, strnlen(s, ETH_GSTRING_LEN));
    }
    return names;
  }

  // available, requested, active, never_changed per block of 32 features.
  std::vector<ethtool_get_features_block> Features(size_t count) {
    const uint32_t blocks = static_cast<uint32_t>((count + 31) / 32);
    std::vector<uint8_t> buf(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
    auto* g = reinterpret_cast<ethtool_gfeatures*>(buf.data());
    g->cmd = ETHTOOL_GFEATURES;
    g->size = blocks;
    Call(g, "Cannot read the offload features");
    return {g->features, g->features + blocks};
  }

  void SetFeatures(const std::vector<uint32_t>& valid, const std::vector<uint32_t>& requested) {
    std::vector<uint8_t> buf(sizeof(ethtool_sfeatures) + valid.size() * sizeof(ethtool_set_features_block));
    auto* s = reinterpret_cast<ethtool_sfeatures*>(buf.data());
    s->cmd = ETHTOOL_SFEATURES;
    s->size = static_cast<uint32_t>(valid.size());
    for (size_t i = 0; i < valid.size(); ++i) s->features[i] = {valid[i], requested[i] & valid[i]};
    // A positive answer only says that some wish could not be met; what is on is read back.
    Call(s, "Cannot change the offload features");
  }

 private:
  std::string FName;
  int FFd = -1;
};

std::vector<std::string> ActiveOf(TEthtool& e, const std::vector<std::string>& names) {
  const auto f = e.Features(names.size());
  std::vector<std::string> on;
  for (size_t i = 0; i < names.size(); ++i)
    if (ChangesFrames(names[i]) && (f[i / 32].active & (1u << (i % 32)))) on.push_back(names[i]);
  return on;
}

}  // namespace

TOffloadSwitch::~TOffloadSwitch() {
  try {
    Restore();
  } catch (...) {
  }
}

void TOffloadSwitch::Disable(const std::string& interfaceName) {
  Restore();
  TEthtool e(interfaceName);
  const auto names = e.FeatureNames();
  const auto before = e.Features(names.size());
  std::vector<uint32_t> mask(before.size(), 0), requested(before.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    const uint32_t bit = 1u << (i % 32);
    const auto& b = before[i / 32];
    if (ChangesFrames(names[i]) && (b.available & bit) && !(b.never_changed & bit)) mask[i / 32] |= bit;
    requested[i / 32] = b.requested;
  }
  e.SetFeatures(mask, std::vector<uint32_t>(mask.size(), 0));
  FInterface = interfaceName;
  FMask = mask;
  FRequested = requested;
  FStillOn = ActiveOf(e, names);
}

void TOffloadSwitch::Restore() {
  if (FInterface.empty()) return;
  const std::string name = FInterface;
  FInterface.clear();
  FStillOn.clear();
  try {
    TEthtool e(name);
    e.SetFeatures(FMask, FRequested);
  } catch (const ELinuxError&) {
    if (!QueryLink(name)) return;  // gone, and its offloads with it
    throw;
  }
}

std::vector<std::string> TOffloadSwitch::ActiveOffloads(const std::string& interfaceName) {
  TEthtool e(interfaceName);
  return ActiveOf(e, e.FeatureNames());
}
