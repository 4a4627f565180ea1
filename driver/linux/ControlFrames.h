// Control frames, the frames that keep links and connections working: ARP; TCP segments with
// SYN, FIN or RST; ICMP errors (unreachable, time exceeded, parameter problem); ICMPv6 errors
// and neighbour discovery. Under overload the packet path keeps them and drops bulk frames
// first. The same test is given as code for the host and as a classic socket filter program,
// so the kernel can sort an interface's frames into two packet sockets before the host reads
// them.
#pragma once

#include <linux/filter.h>

#include <cstdint>
#include <vector>

// True for a control frame. Up to two VLAN tags and eight IPv6 extension headers are looked
// through; a fragment other than the first is bulk. Reads only within length.
bool IsControlFrame(const uint8_t* frame, uint32_t length);

// The test as a socket filter program: with control, it keeps the whole of each control
// frame and nothing else; without, the whole of every other frame. Every frame is kept by
// exactly one of the two, whatever its bytes or length.
std::vector<sock_filter> ControlFrameFilter(bool control);
