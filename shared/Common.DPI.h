// The twelve inspection groups. Every DPIMask in the system is an OR of their mask bits; each
// group stands for a set of protocol IDs of the inspection library's release series 3 (0..247).
// The table's order is the order in which groups are listed in texts, not the bit order.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

// A set of inspection protocol IDs 0..247, one bit each.
class TDPIProtocolSet {
 public:
  static constexpr int MaxID = 247;

  constexpr TDPIProtocolSet() = default;
  constexpr TDPIProtocolSet(std::initializer_list<int> ids) {
    for (int id : ids) Include(id);
  }

  // An ID outside 0..247 is never a member: Include ignores it.
  constexpr bool Contains(int id) const {
    return id >= 0 && id <= MaxID && (FWords[id >> 6] >> (id & 63) & 1) != 0;
  }
  constexpr void Include(int id) {
    if (id >= 0 && id <= MaxID) FWords[id >> 6] |= uint64_t(1) << (id & 63);
  }
  constexpr void Exclude(int id) {
    if (id >= 0 && id <= MaxID) FWords[id >> 6] &= ~(uint64_t(1) << (id & 63));
  }
  constexpr void Clear() { FWords = {}; }
  constexpr bool Empty() const { return FWords == std::array<uint64_t, 4>{}; }
  constexpr TDPIProtocolSet& operator|=(const TDPIProtocolSet& other) {
    for (size_t i = 0; i < FWords.size(); ++i) FWords[i] |= other.FWords[i];
    return *this;
  }
  friend constexpr bool operator==(const TDPIProtocolSet&, const TDPIProtocolSet&) = default;

 private:
  std::array<uint64_t, 4> FWords{};
};

struct TDPIGroup {
  uint32_t Mask;  // a single bit
  std::string_view Name;
  TDPIProtocolSet Protocols;
};

inline constexpr std::array<TDPIGroup, 12> DPIGroups = {{
    {0x001, "P2P", {24, 25, 33, 34, 35, 36, 37, 42, 62, 63, 98, 99}},
    {0x002, "VoIP", {38, 78, 94, 95, 100, 101, 125, 144, 158, 162, 189, 194, 201}},
    {0x004, "IM", {39, 48, 65, 67, 68, 69, 70, 93, 118, 142, 157, 193, 199}},
    {0x010, "Web", {68, 70, 72, 119, 120, 121, 123, 125, 126, 144, 176, 178, 179, 180, 211, 219, 220, 221, 239, 241}},
    {0x020, "Streaming",
     {32, 50, 52, 53, 54, 55, 56, 57, 58, 59, 61, 87, 124, 133, 134, 145, 156, 165, 174, 198, 240}},
    {0x040, "Gaming", {47, 71, 74, 75, 76, 104, 105, 106, 107, 108, 109, 113, 116, 117, 213}},
    {0x100, "Tunnel", {66, 79, 80, 86, 91, 115, 159, 161, 163, 214}},
    {0x400, "Remote Control", {15, 77, 88, 89, 90, 92, 148}},
    {0x008, "Mail", {2, 3, 4, 23, 29, 51, 122}},
    {0x080, "File transfer", {1, 11, 16, 22, 41, 60, 96, 97, 121, 166, 175}},
    {0x200, "Net Management", {5,   6,   8,   9,   10,  12,  13,  14,  17,  18,  27,  28,  73,  81,  82,
                               83,  84,  85,  102, 103, 111, 112, 128, 129, 146, 153, 171, 222, 225, 237}},
    {0x800, "Database", {19, 20, 40, 114, 167}},
}};

// The names of the groups whose bits are in mask, in table order, joined by separator.
std::string DPIMaskNames(uint32_t mask, std::string_view separator = "/");
// The union of the protocols of the groups whose bits are in mask.
TDPIProtocolSet DPIMaskProtocols(uint32_t mask);
