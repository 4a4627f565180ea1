/*
 * Sends each log entry either to a file or to syslog, with an optional copy to standard error. The
 * setters and ReportEvent share one mutex, so a change of target applies from the next entry on.
 * The syslog connection is opened on first use and reopened when the source changes.
 */
#include "EventLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace {

std::mutex gLock;
std::string gFileName;
bool gEcho = false;
// openlog keeps the ident's pointer: the text lives here while the log is open.
std::string gIdent;
bool gOpen = false;

int Priority(TEventLogType type) {
  switch (type) {
    case TEventLogType::eltError: return LOG_ERR;
    case TEventLogType::eltWarning: return LOG_WARNING;
    default: return LOG_INFO;
  }
}

}  // namespace

void WriteStandardError(const std::string& Text) {
  for (size_t at = 0; at < Text.size();) {
    const ssize_t n = write(STDERR_FILENO, Text.data() + at, Text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += size_t(n);
  }
}

void ReportEvent(const std::string& Source, TEventLogType Type, uint16_t Category, uint32_t EventID,
                 const std::string& Text) {
  std::lock_guard<std::mutex> lock(gLock);
  if (!gFileName.empty()) {
    // The file is opened and closed for each entry, so none waits in a buffer. If it cannot be
    // opened, the entry does not fall back to syslog.
    if (FILE* f = std::fopen(gFileName.c_str(), "ab")) {
      std::fprintf(f, "%s|%u|%u|0x%08X|%s\n", Source.c_str(), unsigned(Type), unsigned(Category), EventID,
                   Text.c_str());
      std::fclose(f);
    }
    if (gEcho) WriteStandardError(Source + ": " + Text + "\n");
    return;
  }
  if (!gOpen || gIdent != Source) {
    // The log is closed before gIdent changes, because syslog still points at its old text.
    if (gOpen) closelog();
    gIdent = Source;
    openlog(gIdent.c_str(), LOG_PID, LOG_DAEMON);
    gOpen = true;
  }
  std::string line = Text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // The text goes in as an argument, so percent signs in it are not read as a format.
  syslog(Priority(Type), "%s", line.c_str());
  // As syslog's own copy to the standard error output would read.
  if (gEcho) WriteStandardError(Source + "[" + std::to_string(getpid()) + "]: " + line + "\n");
}

void SetEventLogFile(const std::string& FileName) {
  std::lock_guard<std::mutex> lock(gLock);
  gFileName = FileName;
}

void SetEventLogEcho(bool Value) {
  std::lock_guard<std::mutex> lock(gLock);
  gEcho = Value;
}
