/*
 * Switches off the interface features that alter frames and later puts back what was requested,
 * using ethtool ioctls. Features are known by their position in the kernel's name list: feature i
 * is bit i % 32 of block i / 32, so feature 37 is bit 5 of block 1. Disable saves the old wishes
 * in the object and in a record file before it changes anything. Restore works from the object and
 * deletes the file; Recover works from the file alone, for when the object that wrote it no longer
 * exists.
 */
#include "Offloads.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <cstring>
#include <memory>

#include "LinkInfo.h"
#include "Netlink.h"
#include "Paths.h"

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

// One socket and one interface name for a series of ethtool calls. The socket carries no traffic;
// it only gives the ioctl a descriptor.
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
    // The constructor limits the name to under IFNAMSIZ bytes, so it fits and the zeroed ifreq
    // supplies the terminator.
    std::memcpy(ifr.ifr_name, FName.data(), FName.size());
    ifr.ifr_data = static_cast<char*>(data);
    // Only a negative answer is a failure: setting features answers a positive note when
    // some wish could not be met (an offload asked for whose dependency is off).
    if (ioctl(FFd, SIOCETHTOOL, &ifr) < 0) RaiseLinuxError(std::string(what) + " of " + FName, errno);
  }

  // Returns the names in bit order, which the callers rely on to find each feature's block and
  // bit.
  std::vector<std::string> FeatureNames() {
    // The answer's one count follows the fixed part.
    alignas(ethtool_sset_info) uint8_t raw[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
    auto* info = reinterpret_cast<ethtool_sset_info*>(raw);
    info->cmd = ETHTOOL_GSSET_INFO;
    info->sset_mask = 1ULL << ETH_SS_FEATURES;
    Call(info, "Cannot count the offload features");
    uint32_t n = 0;
    // The kernel clears the mask bit for a string set it does not have; the count then stays 0 and
    // the list is empty.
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
      // The length is bounded because a name may fill its whole fixed-size field with no
      // terminating zero.
      names[i].assign(s, strnlen(s, ETH_GSTRING_LEN));
    }
    return names;
  }

  // available, requested, active, never_changed per block of 32 features.
  std::vector<ethtool_get_features_block> Features(size_t count) {
    // Rounds up to whole blocks: 32 features need one block, 33 need two.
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
    // Only bits set in valid are changed. Callers may pass whole requested words, as Restore does;
    // the masking drops the bits they did not mean to touch.
    for (size_t i = 0; i < valid.size(); ++i) s->features[i] = {valid[i], requested[i] & valid[i]};
    Call(s, "Cannot change the offload features");
  }

 private:
  std::string FName;
  int FFd = -1;
};

// The record of what Disable switched off, kept while the interface is bound, so that a
// host that died while bound does not leave the offloads off for good.
std::string RecordPath(const std::string& interface) { return MachinePath("run/orvanta/offloads-" + interface); }

// Filters the lines Recover reads back, so an empty, overlong or oddly spelled line is skipped
// rather than looked up.
bool ValidFeatureName(const std::string& f) {
  return !f.empty() && f.size() < ETH_GSTRING_LEN &&
         f.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
}

void WriteRecord(const std::string& interface, const std::vector<std::string>& on) {
  const std::string path = RecordPath(interface), folder = path.substr(0, path.rfind('/'));
  if (!ForceDirectories(folder)) RaiseLinuxError("Cannot create " + folder, errno);
  std::string text;
  for (const auto& f : on) text += f + "\n";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) RaiseLinuxError("Cannot write " + path, errno);
  // The record must reach the disk before Disable goes on to switch features off, hence the fsync.
  const bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size()) && fsync(fd) == 0;
  // Saved at once, since close and unlink may overwrite errno.
  const int err = errno;
  close(fd);
  if (!ok) {
    // A partial record would make Recover bring back only some of the offloads, so it is removed.
    unlink(path.c_str());
    RaiseLinuxError("Cannot write " + path, err);
  }
}

// names must be the full list from FeatureNames, because each position gives the bit to test.
std::vector<std::string> ActiveOf(TEthtool& e, const std::vector<std::string>& names) {
  const auto f = e.Features(names.size());
  std::vector<std::string> on;
  for (size_t i = 0; i < names.size(); ++i)
    if (ChangesFrames(names[i]) && (f[i / 32].active & (1u << (i % 32)))) on.push_back(names[i]);
  return on;
}

}  // namespace

TOffloadSwitch::~TOffloadSwitch() {
  // An exception leaving a destructor would end the program.
  try {
    Restore();
  } catch (...) {
  }
}

void TOffloadSwitch::Disable(const std::string& interfaceName) {
  // Undoes an earlier Disable first; otherwise a second call would save the switched-off state as
  // the one to return to.
  Restore();
  TEthtool e(interfaceName);
  const auto names = e.FeatureNames();
  const auto before = e.Features(names.size());
  std::vector<uint32_t> mask(before.size(), 0), requested(before.size(), 0);
  std::vector<std::string> wasOn;
  for (size_t i = 0; i < names.size(); ++i) {
    const uint32_t bit = 1u << (i % 32);
    const auto& b = before[i / 32];
    // Features the device lacks or can never change stay out of the mask, so they are not touched
    // now or by Restore.
    if (ChangesFrames(names[i]) && (b.available & bit) && !(b.never_changed & bit)) {
      mask[i / 32] |= bit;
      // Records what was requested, not what was active: a wish may be unmet at the moment and
      // should still come back.
      if (b.requested & bit) wasOn.push_back(names[i]);
    }
    requested[i / 32] = b.requested;
  }
  // Written before the change, so a process that dies in between leaves a record for Recover to
  // use.
  WriteRecord(interfaceName, wasOn);
  e.SetFeatures(mask, std::vector<uint32_t>(mask.size(), 0));
  FInterface = interfaceName;
  FMask = mask;
  FRequested = requested;
  // Read back from the kernel, since a feature may stay active even after it was asked to go off.
  FStillOn = ActiveOf(e, names);
}

void TOffloadSwitch::Restore() {
  if (FInterface.empty()) return;
  const std::string name = FInterface;
  // Forgotten before the attempt, so a failed restore is not tried again by the destructor or the
  // next Disable.
  FInterface.clear();
  FStillOn.clear();
  try {
    TEthtool e(name);
    e.SetFeatures(FMask, FRequested);
  } catch (const ELinuxError&) {
    // A failure counts only while the interface still exists. The rethrow skips the unlink below,
    // so the record stays for Recover.
    if (QueryLink(name)) throw;
    // gone, and its offloads with it
  }
  unlink(RecordPath(name).c_str());
}

bool TOffloadSwitch::Recover(const std::string& interfaceName) {
  // The name becomes part of a file path, so slashes and dot names are refused along with lengths
  // no interface can have.
  if (interfaceName.empty() || interfaceName.size() >= IFNAMSIZ || interfaceName.find('/') != std::string::npos ||
      interfaceName == "." || interfaceName == "..")
    return false;
  std::ifstream in(RecordPath(interfaceName));
  if (!in || !QueryLink(interfaceName)) return false;
  std::vector<std::string> wasOn;
  for (std::string line; std::getline(in, line);)
    if (ValidFeatureName(line)) wasOn.push_back(line);
  TEthtool e(interfaceName);
  const auto names = e.FeatureNames();
  const size_t blocks = (names.size() + 31) / 32;
  std::vector<uint32_t> mask(blocks, 0);
  for (size_t i = 0; i < names.size(); ++i)
    if (std::find(wasOn.begin(), wasOn.end(), names[i]) != wasOn.end()) mask[i / 32] |= 1u << (i % 32);
  // The same words serve as valid and requested, so recorded features are only switched on and no
  // others change. Names the kernel does not list now are ignored.
  e.SetFeatures(mask, mask);
  // Deleted only after the call succeeded; if it raised, the record remains for another attempt.
  unlink(RecordPath(interfaceName).c_str());
  return true;
}

std::vector<std::string> TOffloadSwitch::ActiveOffloads(const std::string& interfaceName) {
  TEthtool e(interfaceName);
  return ActiveOf(e, e.FeatureNames());
}
