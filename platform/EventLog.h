// The event log: entries of an event source, written to syslog with the source's name as the
// ident, or, for tests, appended to a file.
#pragma once

#include <cstdint>
#include <string>

enum class TEventLogType : uint16_t { eltError = 1, eltWarning = 2, eltInformation = 4 };

// Writes one entry. In syslog a line end that closes the text is left out, since an entry is
// one line there; the file keeps the text as it stands.
void ReportEvent(const std::string& Source, TEventLogType Type, uint16_t Category, uint32_t EventID,
                 const std::string& Text);

// Entries go to this file instead of syslog (empty: to syslog again), each as
//   <source>|<type>|<category>|0x<event ID, 8 hex digits>|<text>
// followed by LF.
void SetEventLogFile(const std::string& FileName);
// Copies every entry to the standard error output too (a program run in the foreground).
void SetEventLogEcho(bool Value);
// Writes the text to the standard error output past every stream of the C library, so that a
// terminal that takes nothing holds the calling thread only, and no lock or buffer that the
// process's end flushes. What cannot be written (an error) is dropped.
void WriteStandardError(const std::string& Text);
