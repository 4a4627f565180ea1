/*
 * Both functions walk the group table and ignore mask bits that no group has. Names follow table
 * order: 0x018 gives "Web/Mail", although Mail has the lower bit.
 */
#include "Common.DPI.h"

std::string DPIMaskNames(uint32_t mask, std::string_view separator) {
  std::string names;
  for (const TDPIGroup& group : DPIGroups) {
    if ((mask & group.Mask) == 0) continue;
    if (!names.empty()) names += separator;
    names += group.Name;
  }
  return names;
}

TDPIProtocolSet DPIMaskProtocols(uint32_t mask) {
  TDPIProtocolSet protocols;
  for (const TDPIGroup& group : DPIGroups)
    if ((mask & group.Mask) != 0) protocols |= group.Protocols;
  return protocols;
}
