// Names learnt from traffic: the server name that a TLS client announces in its first
// handshake message.
#pragma once

#include <cstdint>
#include <string>

// The server name of a TLS client hello at the start of a TCP payload of length bytes (a
// negative length counts as 0). Only a payload of 128 to 512 bytes is read, and only its first
// record; the last qualifying server-name extension gives the name, each byte above 127 read
// as "?". False when the payload is no such hello or names no host.
bool FindTLSServerName(const uint8_t* payload, int32_t length, std::string& name);
