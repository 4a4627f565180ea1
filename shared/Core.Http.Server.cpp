#include "Core.Http.Server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <thread>

#include "Base64.h"
#include "Common.Types.h"
#include "Core.Logger.h"
#include "FileHandle.h"
#include "LockOrder.h"
#include "StrConv.h"

using TClock = std::chrono::steady_clock;

void RaiseHttpError(int32_t code, const std::string& message) { throw ECoreHttpException(code, message); }

// Request text helpers

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded (a broken one stays as it stands), '+' as a blank when asked.
std::string PercentDecode(std::string_view s, bool plusIsBlank) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plusIsBlank) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// "a=1&b=2" as the lines "a=1" and "b=2", each name and value decoded.
void AddParams(std::string_view text, TStringList& params) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      params.Add(PercentDecode(item, true));
    } else {
      params.Add(PercentDecode(item.substr(0, eq), true) + "=" + PercentDecode(item.substr(eq + 1), true));
    }
  }
}

std::string_view MediaType(std::string_view contentType) {
  contentType = contentType.substr(0, contentType.find(';'));
  while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) contentType.remove_suffix(1);
  while (!contentType.empty() && (contentType.front() == ' ' || contentType.front() == '\t')) contentType.remove_prefix(1);
  return contentType;
}

// The credentials of an "Authorization: Basic ..." header; false when there are none.
bool BasicCredentials(std::string_view header, std::string& user, std::string& password) {
  constexpr std::string_view scheme = "Basic";
  if (header.size() <= scheme.size() || !SameText(header.substr(0, scheme.size()), scheme) ||
      (header[scheme.size()] != ' ' && header[scheme.size()] != '\t'))
    return false;
  const std::string decoded = DecodeBase64Text(header.substr(scheme.size() + 1));
  const size_t colon = decoded.find(':');
  user = decoded.substr(0, colon);
  password = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  return true;
}

// Whether an Accept-Encoding list, split at commas and blanks, holds the item "gzip" alone.
bool AcceptsGzip(std::string_view list) {
  size_t i = 0;
  while (i < list.size()) {
    const size_t end = list.find_first_of(", \t", i);
    const std::string_view item = list.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (SameText(item, "gzip")) return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

// A header value cannot carry control characters (no header of the client's choosing).
std::string HeaderValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  }
  return out;
}

std::string QuotedString(std::string_view text) {
  std::string out = "\"";
  for (char c : HeaderValue(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// How an ECoreHttpException reaches the client.
TCoreHttpRawResponse ErrorAnswer(int32_t code, const std::string& message) {
  TCoreHttpRawResponse out;
  out.Status = code >= 100 && code <= 999 ? code : 500;
  switch (code) {
    case 302:
      out.Location = message;
      break;
    case 401:
      out.Realm = message;
      break;
    case 403:
    case 404:
      out.ContentType = "text/plain; charset=utf-8";
      out.Body = message;
      break;
    default:
      break;
  }
  return out;
}

}  // namespace

struct TCoreHttpConnection;

// One request on its way through the dispatcher's steps. The connection side runs the steps
// on the polling thread and on workers as the request's bytes come in; HandleCommand runs
// them in one go over a request whose body is all there.
struct TCoreHttpExchange {
  explicit TCoreHttpExchange(TCoreHttpServer& server) : Server(server) { Request.Params = &Params; }
  ~TCoreHttpExchange() {
    Server.GiveHeld(Raw.RemoteIP, Held);
    if (Peak >= TrimAfter) Server.FTrimDue = true;
  }
  TCoreHttpExchange(const TCoreHttpExchange&) = delete;
  TCoreHttpExchange& operator=(const TCoreHttpExchange&) = delete;

  // A request whose body, unpacked body or answer reached this size gives freed memory back
  // to the system once it has ended.
  static constexpr uint64_t TrimAfter = 4ull << 20;

  TCoreHttpServer& Server;
  TCoreHttpRawRequest Raw;
  bool HasLength = false;  // the body's length was declared
  uint64_t Length = 0;
  bool Chunked = false;    // its body comes in chunks
  TCoreHttpMethod Method = TCoreHttpMethod::hmGet;
  TStringList Params;
  TCoreHttpRequest Request;
  std::string User, Password;  // the credentials to check
  bool FormBody = false;       // a form body, not gzipped: it adds parameters
  bool LoginFromForm = false;  // only the form body can complete the credentials
  // A GET with a body: answered without reading it, and the connection closed after.
  bool SkipBody = false;
  TCoreHttpBodyCaps Caps;
  uint64_t Received = 0;
  uint64_t Held = 0;  // taken from the server's bound on what requests hold
  uint64_t Peak = 0;  // the largest of the body, the unpacked body and the answer
  // The body did not fit the bound: the rest of it is read and dropped, then this answered.
  int32_t Refusal = 0;
  uint64_t AnswerHeld = 0;  // of Held, what the answer holds

  // Gives back all but what the answer holds, once it has been made (or has failed).
  void KeepAnswerOnly() noexcept { Release(Held - AnswerHeld); }

  // Takes bytes from the bound for this request; false when the bound does not allow them.
  bool Hold(uint64_t bytes) {
    if (!Server.TakeHeld(Raw.RemoteIP, bytes)) return false;
    Held += bytes;
    return true;
  }
  void Release(uint64_t bytes) noexcept {
    Server.GiveHeld(Raw.RemoteIP, bytes);
    Held -= bytes;
  }

  // The connection side: its connection (none for HandleCommand), where the request stands,
  // and the answer that a worker made.
  TCoreHttpConnection* Connection = nullptr;
  bool TargetRefused = false;  // answered 414 as its request line came
  enum class TStage : uint8_t { Headers, LoggingIn, Body, Handling };
  TStage Stage = TStage::Headers;
  bool Answered = false;
  TCoreHttpRawResponse Answer;
};

namespace {

// Reads bytes that stay where they are.
class TViewBuffer : public std::streambuf {
 public:
  explicit TViewBuffer(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }
};

// The first parameter of that name (letter case aside), and whether there is one.
bool FindParam(const TStringList& params, std::string_view name, std::string& value) {
  for (const std::string& line : params) {
    const size_t eq = line.find('=');
    if (SameText(std::string_view(line).substr(0, eq), name)) {
      value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
      return true;
    }
  }
  value.clear();
  return false;
}

TCoreHttpRawResponse InternalError(const char* message) {
  TCoreHttpRawResponse out;
  out.Status = 500;
  if (message != nullptr) {
    out.ContentType = "text/plain; charset=utf-8";
    out.Body = message;
  }
  return out;
}

// A step's answer, every exception turned into its status.
template <class F>
TCoreHttpRawResponse Guarded(F&& step) noexcept {
  try {
    try {
      return step();
    } catch (const ECoreHttpException& e) {
      return ErrorAnswer(e.Code(), e.Message());
    } catch (const std::exception& e) {
      return InternalError(e.what());
    } catch (...) {
      return InternalError(nullptr);
    }
  } catch (...) {
    // Out of memory while making the answer itself.
    TCoreHttpRawResponse out;
    out.Status = 500;
    return out;
  }
}

}  // namespace

std::streamsize TCoreHttpBoundedBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  if (!Take(static_cast<uint64_t>(n))) return n;
  FInPut = true;
  const std::streamsize written = std::stringbuf::xsputn(s, n);
  FInPut = false;
  return written;
}

TCoreHttpBoundedBuffer::int_type TCoreHttpBoundedBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return std::stringbuf::overflow(c);
  if (!FInPut && !Take(1)) return traits_type::not_eof(c);
  return std::stringbuf::overflow(c);
}

bool TCoreHttpBoundedBuffer::Take(uint64_t n) {
  FSize += n;
  if (FRefused) return false;
  if (!FTake) return true;
  // Taken a page at a time, so that small writes do not each go to the bound.
  constexpr uint64_t Page = 4096;
  const uint64_t needed = FTimes * FSize;
  if (needed <= FTaken) return true;
  const uint64_t more = (needed - FTaken + Page - 1) / Page * Page;
  if (!FTake(more)) {
    FRefused = true;
    // What is kept is of no use now.
    std::stringbuf::str(std::string());
    return false;
  }
  FTaken += more;
  return true;
}

namespace {

// Whether the peer has closed or reset the connection (or it failed).
bool PeerGone(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  constexpr uint8_t Established = 1;  // the kernel's TCP_ESTABLISHED
  return info.tcpi_state != Established;
}

}  // namespace

bool TCoreHttpRequest::ClientConnected() const { return FClientSocket < 0 || !PeerGone(FClientSocket); }

std::string TCoreHttpRequest::GetParam(std::string_view name) const {
  std::string value;
  if (Params != nullptr) FindParam(*Params, name, value);
  return value;
}

// Failed logins per client address and minute: counted for the log, and an address past the
// threshold is slowed down, its logins one after another with a delay before each.

class TCoreHttpServer::TLoginFailures {
 public:
  enum class TAdmit : uint8_t { Now, Later, Refused };

  explicit TLoginFailures(const TCoreHttpLimits& limits)
      : FBefore(limits.FailedLoginsBeforeDelay), FDelay(std::chrono::milliseconds(limits.LoginDelayMs)) {}

  void Failed(const std::string& address, TClock::time_point now) {
    std::lock_guard lock(FLock);
    auto it = FEntries.find(address);
    if (it == FEntries.end()) {
      if (FEntries.size() >= MaxAddresses) {
        if (FOthers++ == 0) FOthersSince = now;
        return;
      }
      it = FEntries.emplace(address, TEntry{now}).first;
    }
    if (++it->second.Count > FBefore) it->second.Slowed = true;
  }

  // When a login of the address may run: now, later (at), or not at all (too many wait).
  TAdmit Admit(const std::string& address, TClock::time_point now, TClock::time_point& at) {
    std::lock_guard lock(FLock);
    const auto it = FEntries.find(address);
    if (it == FEntries.end() || !it->second.Slowed) return TAdmit::Now;
    at = std::max(now, it->second.NextSlot) + FDelay;
    if (at - now > MaxQueued * FDelay) return TAdmit::Refused;
    it->second.NextSlot = at;
    return TAdmit::Later;
  }

  // The counts of the minutes that are over (all of them with all), taken out; an address
  // that failed in a minute in which it was slowed stays slowed for the next.
  std::vector<std::pair<std::string, uint32_t>> TakeDue(TClock::time_point now, bool all) {
    std::vector<std::pair<std::string, uint32_t>> due;
    std::lock_guard lock(FLock);
    for (auto it = FEntries.begin(); it != FEntries.end();) {
      TEntry& e = it->second;
      if (!all && now - e.Since < Minute) {
        ++it;
        continue;
      }
      if (e.Count > 0) due.emplace_back(it->first, e.Count);
      if (!all && e.Slowed && e.Count > 0) {
        e = TEntry{now, 0, true, e.NextSlot};
        ++it;
      } else {
        it = FEntries.erase(it);
      }
    }
    if (FOthers > 0 && (all || now - FOthersSince >= Minute)) {
      due.emplace_back(std::string(), FOthers);
      FOthers = 0;
    }
    return due;
  }

 private:
  struct TEntry {
    TClock::time_point Since;  // the start of its minute
    uint32_t Count = 0;
    bool Slowed = false;
    TClock::time_point NextSlot{};  // the time of the last login admitted later
  };
  static constexpr size_t MaxAddresses = 4096;
  static constexpr int MaxQueued = 10;
  static constexpr auto Minute = std::chrono::seconds(60);

  const uint32_t FBefore;
  const TClock::duration FDelay;
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
  uint32_t FOthers = 0;  // failures of addresses beyond MaxAddresses
  TClock::time_point FOthersSince;
};

void TCoreHttpServer::ReportFailedLogins(bool all) {
  if (!FFailures) return;
  for (const auto& [address, count] : FFailures->TakeDue(TClock::now(), all)) {
    try {
      LoginsFailed(address, count);
    } catch (...) {
      // A log that cannot take the entry loses it; the server goes on.
    }
  }
}

// The dispatcher

// The method, the parameters of the query, and what comes next: the login, or the body (on a
// server without login, or when only a form body can complete the credentials).
TCoreHttpServer::TNext TCoreHttpServer::Begin(TCoreHttpExchange& exchange) {
  TCoreHttpRawRequest& raw = exchange.Raw;
  if (raw.Method == "GET" && FAllowedMethods.Contains(TCoreHttpMethod::hmGet)) {
    exchange.Method = TCoreHttpMethod::hmGet;
  } else if (raw.Method == "POST" && FAllowedMethods.Contains(TCoreHttpMethod::hmPost)) {
    exchange.Method = TCoreHttpMethod::hmPost;
  } else {
    RaiseHttpError(405, "Method not allowed");
  }
  const std::string_view target = raw.URI;
  const size_t query = target.find('?');
  if (query != std::string_view::npos) AddParams(target.substr(query + 1), exchange.Params);
  TCoreHttpRequest& request = exchange.Request;
  request.URI = raw.URI;
  request.Document = PercentDecode(target.substr(0, query), false);
  request.RemoteIP = raw.RemoteIP;
  exchange.FormBody = exchange.Method == TCoreHttpMethod::hmPost && !SameText(raw.ContentEncoding, "gzip") &&
                      SameText(MediaType(raw.ContentType), "application/x-www-form-urlencoded");
  exchange.SkipBody = exchange.Method == TCoreHttpMethod::hmGet && (exchange.Chunked || exchange.Length > 0);

  if (FLoginMethods.Empty()) {
    exchange.Caps = BodyCaps(request);
    CheckLength(exchange);
    return TNext::Body;
  }
  if (BasicCredentials(raw.Authorization, exchange.User, exchange.Password)) return TNext::Login;
  const bool user = FindParam(exchange.Params, "user", exchange.User);
  const bool pass = FindParam(exchange.Params, "pass", exchange.Password);
  if (exchange.FormBody && !(user && pass)) {
    // The form's parameters follow the query's: only a user or a password that the query
    // lacks can come from it. Its body is read first, and only a little of it.
    exchange.LoginFromForm = true;
    exchange.Caps = {FRunLimits.MaxLoginFormSize, FRunLimits.MaxLoginFormSize, true};
    CheckLength(exchange);
    return TNext::Body;
  }
  if (exchange.User.empty()) RaiseHttpError(401, "Login required");
  return TNext::Login;
}

// Checks the credentials (the subclass's check may wait for its locks), then the declared
// length against the caps of the session that logged in.
void TCoreHttpServer::Login(TCoreHttpExchange& exchange) {
  if (exchange.LoginFromForm) {
    AddParams(exchange.Raw.Body, exchange.Params);
    FindParam(exchange.Params, "user", exchange.User);
    FindParam(exchange.Params, "pass", exchange.Password);
    if (exchange.User.empty()) RaiseHttpError(401, "Login required");
  }
  int32_t level = 0;
  bool accepted;
  {
    std::lock_guard lock(FLoginLock);
    accepted = exchange.Method == TCoreHttpMethod::hmGet ? AuthorizeGet(exchange.User, exchange.Password, level)
                                                         : AuthorizePost(exchange.User, exchange.Password, level);
  }
  if (!accepted) {
    if (FFailures) FFailures->Failed(exchange.Raw.RemoteIP, TClock::now());
    RaiseHttpError(403, "Forbidden");
  }
  LoggedIn(exchange);
  TCoreHttpRequest& request = exchange.Request;
  request.UserName = exchange.User;
  request.Password = exchange.Password;
  request.UserLevel = level;
  if (!exchange.LoginFromForm) {
    exchange.Caps = BodyCaps(request);
    CheckLength(exchange);
  }
}

// A declared length above the cap is refused before a byte of the body is read, and so is
// one that the bound (or the address's share of it) has no room for now; the bound itself is
// taken as the bytes arrive.
void TCoreHttpServer::CheckLength(TCoreHttpExchange& exchange) {
  if (!exchange.HasLength) return;
  if (exchange.Length > exchange.Caps.MaxBody) RaiseHttpError(413, "Request body too large");
  if (exchange.Method != TCoreHttpMethod::hmPost || !exchange.Caps.Shared) return;
  if (!HeldRoom(exchange.Raw.RemoteIP, exchange.Length)) RefuseHeld(exchange.Length);
}

void TCoreHttpServer::RefuseHeld(uint64_t bytes) const {
  if (bytes > std::min(FRunLimits.MaxHeldBodies, FRunLimits.MaxHeldPerAddress))
    RaiseHttpError(413, "Request body too large");
  RaiseHttpError(503, "Service Unavailable");
}

// The buffer grows by doubling (never past the declared length), as far as the bound allows;
// the bound counts what the buffers take, the old one too while it is copied. What the bound
// does not allow is dropped from then on, and the request answered 503 once all has come.
TCoreHttpServer::TBodyStep TCoreHttpServer::AcceptBody(TCoreHttpExchange& exchange, const char* data, size_t size) {
  exchange.Received += size;
  exchange.Peak = std::max(exchange.Peak, exchange.Received);
  if (exchange.Received > exchange.Caps.MaxBody) return TBodyStep::Cut;
  // A GET's body is read and dropped; so is the rest of a refused one.
  if (exchange.Method != TCoreHttpMethod::hmPost || exchange.Refusal != 0) return TBodyStep::Taken;
  std::string& body = exchange.Raw.Body;
  const uint64_t needed = exchange.Raw.Body.size() + size;
  if (needed > body.capacity()) {
    uint64_t room = std::min(std::max<uint64_t>(needed, uint64_t(body.capacity()) * 2), exchange.Caps.MaxBody);
    if (exchange.HasLength) room = std::max(std::min(room, exchange.Length), needed);
    const uint64_t old = exchange.Held;
    if (exchange.Caps.Shared) {
      room = TakeHeldUpTo(exchange.Raw.RemoteIP, room, needed);
      if (room == 0) {
        exchange.Refusal = 503;
        std::string().swap(body);
        exchange.Release(exchange.Held);
        return TBodyStep::Taken;
      }
      exchange.Held += room;
    }
    // A new buffer of just that size (growing the old one could double it).
    std::string bigger;
    bigger.reserve(room);
    bigger.append(body);
    body.swap(bigger);
    if (exchange.Caps.Shared) {
      bigger = std::string();
      exchange.Release(old);
    }
  }
  body.append(data, size);
  return TBodyStep::Taken;
}

// The login that waited for its form, the form's parameters, the body unpacked, the handler
// and the answer.
TCoreHttpRawResponse TCoreHttpServer::Finish(TCoreHttpExchange& exchange) {
  if (exchange.LoginFromForm) {
    Login(exchange);
  } else if (exchange.FormBody) {
    AddParams(exchange.Raw.Body, exchange.Params);
  }
  TCoreHttpRequest& request = exchange.Request;
  const auto hold = [&exchange](uint64_t n) { return exchange.Hold(n); };
  TCoreHttpRawResponse out;
  {
    TCoreHttpResponse response;
    if (exchange.Caps.Shared) response.FBuffer.SetTake(hold, 1);
    std::stringstream body;
    // It grows by doubling: each byte counts twice.
    TCoreHttpBoundedBuffer unpackedBuffer;
    if (exchange.Caps.Shared) unpackedBuffer.SetTake(hold, 2);
    std::iostream unpacked(&unpackedBuffer);
    if (exchange.Method == TCoreHttpMethod::hmPost) {
      body.str(std::move(exchange.Raw.Body));
      request.Body = &body;
      if (SameText(exchange.Raw.ContentEncoding, "gzip")) {
        const uint64_t cap = exchange.Caps.MaxUnpacked;
        try {
          DecompressStream(body, unpacked, cap);
        } catch (const EZDecompressionError&) {
          if (unpackedBuffer.Size() >= cap) RaiseHttpError(413, "Request body too large");
          throw;
        }
        // Unpacked to its end within the cap, but not all of it kept.
        if (unpackedBuffer.Refused()) RefuseHeld(exchange.Received + 2 * unpackedBuffer.Size());
        body.str(std::string());
        request.Body = &unpacked;
        exchange.Peak = std::max(exchange.Peak, unpackedBuffer.Size());
      }
      // What the handler holds besides the body counts until the answer is made.
      if (exchange.Caps.Shared) {
        const auto& kept = request.Body == &body ? static_cast<const std::stringbuf&>(*body.rdbuf())
                                                 : static_cast<const std::stringbuf&>(unpackedBuffer);
        const uint64_t holds = HandlerHolds(request, kept.view());
        if (!exchange.Hold(holds)) RefuseHeld(kept.view().size() + holds);
      }
    }
    if (exchange.Method == TCoreHttpMethod::hmGet) {
      DoGet(request, response);
    } else {
      DoPost(request, response);
    }
    // The answer was charged as it was written; one that passed the bound was not kept.
    if (response.FBuffer.Refused()) RaiseHttpError(503, "Service Unavailable");
    WriteResponse(exchange.Raw, response, out);
    exchange.Peak = std::max<uint64_t>(exchange.Peak, out.Body.size());
    // The answer is held until it has been sent. A packed one is taken while the rest is still
    // held, since both are in memory now; a shared body is a stored one, held anyway.
    if (exchange.Caps.Shared) {
      if (out.ContentEncoding.empty()) {
        exchange.AnswerHeld = response.FBuffer.Taken();
      } else {
        if (!exchange.Hold(out.Body.capacity())) RaiseHttpError(503, "Service Unavailable");
        exchange.AnswerHeld = out.Body.capacity();
      }
    }
  }
  return out;
}

TCoreHttpRawResponse TCoreHttpServer::HandleCommand(TCoreHttpRawRequest raw) {
  try {
    TCoreHttpExchange exchange(*this);
    exchange.Raw = std::move(raw);
    exchange.HasLength = true;
    exchange.Length = exchange.Raw.Body.size();
    if (Begin(exchange) == TNext::Login) Login(exchange);
    return Finish(exchange);
  } catch (const ECoreHttpException& e) {
    return ErrorAnswer(e.Code(), e.Message());
  }
}

TCoreHttpRawResponse TCoreHttpServer::ServeRequest(TCoreHttpRawRequest raw) {
  return Guarded([&] { return HandleCommand(std::move(raw)); });
}

bool TCoreHttpServer::TakeHeld(const std::string& address, uint64_t bytes) {
  return bytes == 0 || TakeHeldUpTo(address, bytes, bytes) == bytes;
}

uint64_t TCoreHttpServer::TakeHeldUpTo(const std::string& address, uint64_t most, uint64_t least) {
  std::lock_guard lock(FHeldLock);
  const uint64_t bound = FRunLimits.MaxHeldBodies, share = FRunLimits.MaxHeldPerAddress;
  const auto it = FHeldByAddress.find(address);
  const uint64_t own = it == FHeldByAddress.end() ? 0 : it->second;
  const uint64_t room = std::min(FHeldBodies < bound ? bound - FHeldBodies : 0, own < share ? share - own : 0);
  const uint64_t bytes = std::min(most, room);
  if (bytes < least || bytes == 0) return 0;
  FHeldBodies += bytes;
  if (it == FHeldByAddress.end()) {
    FHeldByAddress.emplace(address, bytes);
  } else {
    it->second += bytes;
  }
  return bytes;
}

bool TCoreHttpServer::HeldRoom(const std::string& address, uint64_t bytes) const {
  std::lock_guard lock(FHeldLock);
  const auto it = FHeldByAddress.find(address);
  const uint64_t own = it == FHeldByAddress.end() ? 0 : it->second;
  return FHeldBodies + bytes <= FRunLimits.MaxHeldBodies && own + bytes <= FRunLimits.MaxHeldPerAddress;
}

void TCoreHttpServer::GiveHeld(const std::string& address, uint64_t bytes) noexcept {
  if (bytes == 0) return;
  std::lock_guard lock(FHeldLock);
  FHeldBodies -= bytes;
  const auto it = FHeldByAddress.find(address);
  if (it != FHeldByAddress.end() && (it->second -= bytes) == 0) FHeldByAddress.erase(it);
}

uint64_t TCoreHttpServer::HeldBytes() const {
  std::lock_guard lock(FHeldLock);
  return FHeldBodies;
}

uint64_t TCoreHttpServer::HandlerHolds(const TCoreHttpRequest&, std::string_view) const { return 0; }

void TCoreHttpServer::LoginsFailed(const std::string&, uint32_t) {}

void TCoreHttpServer::LimitsFitted(const TCoreHttpLimits& limits, uint64_t openFiles) {
  if (CoreLogger == nullptr) return;
  const std::vector<uint16_t> ports = GetBoundPorts();
  CoreLogger->LogWarningFmt(
      "The HTTP server on port %d takes at most %d connections, %d from one address: the open-file limit is %d",
      ports.empty() ? 0 : ports.front(), limits.MaxConnections, limits.MaxConnectionsPerAddress, openFiles);
}

TCoreHttpBodyCaps TCoreHttpServer::BodyCaps(const TCoreHttpRequest&) const {
  return {FRunLimits.MaxBodySize, FRunLimits.MaxUnpackedBodySize, true};
}

void TCoreHttpServer::WriteResponse(const TCoreHttpRawRequest& raw, TCoreHttpResponse& response,
                                    TCoreHttpRawResponse& out) const {
  out.ContentType = response.ContentType;
  if (FCompression && AcceptsGzip(raw.AcceptEncoding)) {
    std::stringstream packed;
    if (response.SharedBody) {
      TViewBuffer view(*response.SharedBody);
      std::istream shared(&view);
      CompressStream(shared, packed);
    } else {
      CompressStream(response.Body, packed);
    }
    out.Body = std::move(packed).str();
    out.ContentEncoding = "gzip";
  } else if (response.SharedBody) {
    out.SharedBody = response.SharedBody;
  } else {
    // The written text itself, not a copy of it.
    out.Body = std::move(static_cast<std::stringbuf&>(response.FBuffer)).str();
  }
}

void TCoreHttpServer::DoPost(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(405, "Method not allowed"); }
void TCoreHttpServer::DoGet(TCoreHttpRequest&, TCoreHttpResponse&) { RaiseHttpError(405, "Method not allowed"); }
bool TCoreHttpServer::AuthorizePost(const std::string&, const std::string&, int32_t&) { return false; }
bool TCoreHttpServer::AuthorizeGet(const std::string&, const std::string&, int32_t&) { return false; }

std::string TCoreHttpServer::GetMIMEType(std::string_view fileName) {
  static const std::pair<const char*, const char*> Types[] = {
      {"htm", "text/html"},          {"html", "text/html"},          {"css", "text/css"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},     {"json", "application/json"},
      {"map", "application/json"},   {"xml", "text/xml"},            {"txt", "text/plain"},
      {"csv", "text/csv"},           {"png", "image/png"},           {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},           {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},       {"svg", "image/svg+xml"},       {"webp", "image/webp"},
      {"woff", "font/woff"},         {"woff2", "font/woff2"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},           {"eot", "application/vnd.ms-fontobject"},
      {"pdf", "application/pdf"},    {"zip", "application/zip"},     {"gz", "application/gzip"},
      {"wasm", "application/wasm"},  {"mp3", "audio/mpeg"},          {"wav", "audio/wav"},
      {"mp4", "video/mp4"},          {"webm", "video/webm"},
  };
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.find_last_of("/\\");
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = fileName.substr(dot + 1);
    for (const auto& [e, type] : Types) {
      if (SameText(ext, e)) return type;
    }
  }
  return "application/octet-stream";
}

// The watchdog: closes connections that take too long, makes room when all are taken, and
// runs what waits for a time (a slowed login) and the server's periodic work.

struct TCoreHttpConnection {
  enum class TState : uint8_t {
    Waiting,  // for the headers of a request
    Request,  // its body coming in, or its answer going out
    InJob,    // its login or its handler on a worker, or waiting for a slowed login: not timed
  };
  int Fd = -1;
  TState State = TState::Waiting;
  // Its request has not passed a login (on a server with login): it may be closed to make
  // room for a new connection.
  bool Closable = true;
  TClock::time_point WindowStart;
  TClock::time_point Deadline;  // of a request's body or answer
  uint64_t ReceivedBefore = 0;  // the socket's received bytes when the wait for headers began
  bool FirstByte = false;      // a byte of the next request has arrived since then
  TClock::time_point FirstByteAt;
  bool FormBeforeLogin = false;  // its form body is read before the login: no time earned
  bool ShutDown = false;
  bool Linger = false;  // answered before its body was read: closed gently
  bool Answering = false;  // a worker's answer is queued and not yet sent
  // The request under way. The library does not always say a request ended when it refuses
  // one itself (headers past its memory), so what is left at the close is freed then.
  TCoreHttpExchange* Exchange = nullptr;
  std::list<TCoreHttpConnection>::iterator Self;  // its place in the watchdog's list
};

namespace {

// The bytes that the socket has received so far; false when the system cannot say.
bool ReceivedBytes(int fd, uint64_t& bytes) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return false;
  bytes = info.tcpi_bytes_received;
  return true;
}

// What a server with that connection limit may hold open besides its connections: those that
// the library may still hold once closed for room (it lets a suspended one go only when it is
// resumed), and those that are closed gently.
uint32_t LibrarySlackFor(uint32_t connections) { return std::max<uint32_t>(16, connections / 4); }
uint32_t LingeringFor(uint32_t connections) { return std::clamp<uint32_t>(connections / 16, 4, 64); }

// How long a stopping server waits for its last answers to go out.
constexpr auto StopGrace = std::chrono::seconds(2);

}  // namespace

class TCoreHttpServer::TWatchdog {
 public:
  // Runs later: cancelled when the server stops first.
  using TLater = std::function<void(bool cancelled)>;

  TWatchdog(const TCoreHttpLimits& limits, std::function<void()> periodic)
      : FHeader(std::chrono::seconds(limits.HeaderTimeout)),
        FIdle(std::chrono::seconds(limits.IdleTimeout)),
        FBase(std::chrono::seconds(uint64_t(limits.IdleTimeout) + limits.RequestTimeout)),
        FRate(std::max<uint32_t>(limits.MinTransferRate, 1)),
        FMax(std::max<uint32_t>(limits.MaxConnections, 1)),
        FTick(std::clamp<TClock::duration>(std::min(FHeader, FBase) / 8, std::chrono::milliseconds(50),
                                           std::chrono::milliseconds(250))),
        FPeriodic(std::move(periodic)),
        FThread([this] { Run(); }) {}

  ~TWatchdog() {
    CancelLater();
    {
      std::lock_guard lock(FLock);
      FStop = true;
    }
    FWake.notify_all();
    FThread.join();
    for (const TLingering& l : FLingering) close(l.Fd);
  }

  // A new connection. Past the limit, room is made for it: the connection whose request has
  // not passed a login and that began it first is closed; only when there is none, the new one.
  TCoreHttpConnection* Add(int fd) {
    std::lock_guard lock(FLock);
    FConnections.push_back(TCoreHttpConnection{});
    TCoreHttpConnection& c = FConnections.back();
    c.Self = std::prev(FConnections.end());
    c.Fd = fd;
    c.WindowStart = TClock::now();
    ReceivedBytes(fd, c.ReceivedBefore);
    if (++FCount > FMax && !Evict(&c)) Abort(c);
    return &c;
  }
  // Called before the library closes the socket, so the watchdog never shuts a reused number.
  // A connection answered before its body was read lingers: closed while the client still
  // sends, it would be reset, and the client might lose the answer before reading it. So the
  // watchdog keeps it open a while, dropping what comes, until the client closes too.
  void Remove(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    if (c->Linger && !c->ShutDown && FLingering.size() < LingeringFor(FMax)) {
      const int fd = fcntl(c->Fd, F_DUPFD_CLOEXEC, 0);
      if (fd >= 0) {
        shutdown(fd, SHUT_WR);
        FLingering.push_back({fd, TClock::now() + LingerTime});
      }
    }
    if (!c->ShutDown) --FCount;
    AnswerGone(c);
    if (const auto later = FLaterOf.find(c); later != FLaterOf.end()) {
      later->second->second.Owner = nullptr;
      FLaterOf.erase(later);
    }
    FConnections.erase(c->Self);
  }
  void MarkLinger(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    c->Linger = true;
  }
  // Answers 414 past the library and ends the connection's sending; the rest is closed
  // gently, by the headers' deadline at the latest.
  void RefuseTarget(TCoreHttpConnection* c) {
    static constexpr std::string_view Answer =
        "HTTP/1.1 414 URI Too Long\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    std::lock_guard lock(FLock);
    if (c->ShutDown) return;
    (void)!send(c->Fd, Answer.data(), Answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    shutdown(c->Fd, SHUT_WR);
    c->Linger = true;
  }
  void HeadersDone(TCoreHttpConnection* c) { Enter(c, TCoreHttpConnection::TState::Request, 0); }
  // A form body is read before the login: it must be in by the headers' deadline, whatever it
  // sends meanwhile.
  void FormBeforeLogin(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    c->Deadline = TClock::now() + FHeader;
    c->FormBeforeLogin = true;
  }
  void Protect(TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    c->Closable = false;
    c->FormBeforeLogin = false;
  }
  // Whether the connection was closed (its request is for no one now).
  bool Closed(const TCoreHttpConnection* c) {
    std::lock_guard lock(FLock);
    return c->ShutDown;
  }
  // Body bytes arrived: each earns its share of time, but never more than the first span
  // ahead of now.
  void Transferred(TCoreHttpConnection* c, uint64_t bytes) {
    std::lock_guard lock(FLock);
    if (c->FormBeforeLogin) return;
    const TClock::time_point now = TClock::now();
    c->Deadline = std::min(c->Deadline + Credit(bytes), now + FBase);
  }
  void EnterJob(TCoreHttpConnection* c) { Enter(c, TCoreHttpConnection::TState::InJob, 0); }
  // The rest of the body, or the answer, starts a span of its own.
  void LeaveJob(TCoreHttpConnection* c, uint64_t answerBytes, bool answered) {
    Enter(c, TCoreHttpConnection::TState::Request, answerBytes);
    if (!answered) return;
    std::lock_guard lock(FLock);
    if (!c->Answering) ++FAnswering;
    c->Answering = true;
  }
  void RequestDone(TCoreHttpConnection* c) {
    uint64_t received = 0;
    ReceivedBytes(c->Fd, received);
    std::lock_guard lock(FLock);
    AnswerGone(c);
    c->State = TCoreHttpConnection::TState::Waiting;
    c->WindowStart = TClock::now();
    c->ReceivedBefore = received;
    c->FirstByte = false;
    c->Closable = true;
    c->FormBeforeLogin = false;
    // The waiting connections stay in the order in which they began to wait.
    FConnections.splice(FConnections.end(), FConnections, c->Self);
  }

  // Runs fn at that time on the watchdog's thread, for the connection (cancelled, and at once,
  // when that is closed to make room); false, and fn not taken, once the server is stopping.
  bool Later(TClock::time_point at, TLater fn, TCoreHttpConnection* owner) {
    {
      std::lock_guard lock(FLock);
      if (FNoLater) return false;
      const auto entry = FLater.emplace(at, TLaterEntry{std::move(fn), owner, false});
      if (owner != nullptr) FLaterOf[owner] = entry;
    }
    FWake.notify_all();
    return true;
  }
  // Waits, at most that long, until the answers that workers made have been sent (or their
  // connections closed): a server that stops lets its last answers go out first.
  void AwaitAnswers(TClock::duration most) {
    std::unique_lock lock(FLock);
    FAnswersSent.wait_for(lock, most, [this] { return FAnswering == 0; });
  }
  // Runs everything that waits, cancelled, and takes nothing more.
  void CancelLater() {
    std::multimap<TClock::time_point, TLaterEntry> pending;
    {
      std::lock_guard lock(FLock);
      FNoLater = true;
      pending.swap(FLater);
      FLaterOf.clear();
    }
    for (auto& [at, entry] : pending) entry.Fn(true);
  }

 private:
  // With the lock held: the connection's queued answer is sent, or will never be.
  void AnswerGone(TCoreHttpConnection* c) {
    if (!c->Answering) return;
    c->Answering = false;
    if (--FAnswering == 0) FAnswersSent.notify_all();
  }

  TClock::duration Credit(uint64_t bytes) const {
    return std::chrono::duration_cast<TClock::duration>(std::chrono::milliseconds(bytes * 1000 / FRate));
  }

  void Enter(TCoreHttpConnection* c, TCoreHttpConnection::TState state, uint64_t bytes) {
    std::lock_guard lock(FLock);
    c->State = state;
    c->WindowStart = TClock::now();
    c->Deadline = c->WindowStart + FBase + Credit(bytes);
  }

  // Closes the closable connection that began its request (or its wait for one) first, but
  // not keep; false when there is none. With the lock held. A slowed login that it waited for
  // is cancelled at once, so that the library lets the connection go.
  bool Evict(const TCoreHttpConnection* keep) {
    for (TCoreHttpConnection& c : FConnections) {
      if (&c == keep || c.ShutDown || !c.Closable) continue;
      Abort(c);
      if (const auto later = FLaterOf.find(&c); later != FLaterOf.end()) {
        TLaterEntry cancelled{std::move(later->second->second.Fn), nullptr, true};
        FLater.erase(later->second);
        FLaterOf.erase(later);
        FLater.emplace(TClock::time_point::min(), std::move(cancelled));
        FWake.notify_all();
      }
      return true;
    }
    return false;
  }

  // At once and without a trace: the peer may be gone for good.
  void Abort(TCoreHttpConnection& c) {
    const linger abort{1, 0};
    setsockopt(c.Fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ShutDown(c);
  }

  // The polling thread sees the end of the stream and closes the connection.
  void ShutDown(TCoreHttpConnection& c) {
    shutdown(c.Fd, SHUT_RDWR);
    c.ShutDown = true;
    --FCount;
  }

  bool Expired(TCoreHttpConnection& c, TClock::time_point now) const {
    switch (c.State) {
      case TCoreHttpConnection::TState::InJob:
        return false;
      case TCoreHttpConnection::TState::Waiting: {
        // The headers have their deadline from the request's first byte; until that comes,
        // the library's idle time-out holds (and this, should the byte go unseen).
        uint64_t received = 0;
        if (!c.FirstByte && ReceivedBytes(c.Fd, received) && received > c.ReceivedBefore) {
          c.FirstByte = true;
          c.FirstByteAt = now;
        }
        return c.FirstByte ? now - c.FirstByteAt > FHeader : now - c.WindowStart > FIdle + FHeader;
      }
      case TCoreHttpConnection::TState::Request:
        return now > c.Deadline;
    }
    return false;
  }

  void Run() {
    std::unique_lock lock(FLock);
    TClock::time_point nextPeriodic = TClock::now() + PeriodicTick;
    while (!FStop) {
      TClock::time_point wake = TClock::now() + (FLingering.empty() ? FTick : std::min<TClock::duration>(FTick, LingerTick));
      if (!FLater.empty()) wake = std::min(wake, FLater.begin()->first);
      FWake.wait_until(lock, wake);
      const TClock::time_point now = TClock::now();
      for (TCoreHttpConnection& c : FConnections) {
        if (c.ShutDown || !Expired(c, now)) continue;
        ShutDown(c);
      }
      std::erase_if(FLingering, [now](const TLingering& l) {
        if (now < l.Until && !Drained(l.Fd)) return false;
        close(l.Fd);
        return true;
      });
      std::vector<TLaterEntry> due;
      while (!FLater.empty() && FLater.begin()->first <= now) {
        TLaterEntry& entry = FLater.begin()->second;
        if (entry.Owner != nullptr) FLaterOf.erase(entry.Owner);
        due.push_back(std::move(entry));
        FLater.erase(FLater.begin());
      }
      const bool periodic = now >= nextPeriodic;
      if (periodic) nextPeriodic = now + PeriodicTick;
      if (due.empty() && !periodic) continue;
      lock.unlock();
      for (TLaterEntry& entry : due) entry.Fn(entry.Cancelled);
      if (periodic && FPeriodic) FPeriodic();
      lock.lock();
    }
  }

  // Drops what the peer has sent; true once it has closed its side (or the socket failed).
  static bool Drained(int fd) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) continue;
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
  }

  struct TLingering {
    int Fd;
    TClock::time_point Until;
  };
  struct TLaterEntry {
    TLater Fn;
    TCoreHttpConnection* Owner;  // none once it has gone
    bool Cancelled;
  };
  static constexpr auto LingerTime = std::chrono::seconds(2);
  static constexpr auto LingerTick = std::chrono::milliseconds(20);
  static constexpr auto PeriodicTick = std::chrono::seconds(1);

  const TClock::duration FHeader, FIdle, FBase;
  const uint64_t FRate;
  const uint32_t FMax;
  const TClock::duration FTick;
  const std::function<void()> FPeriodic;
  std::mutex FLock;
  std::condition_variable FWake;
  std::condition_variable FAnswersSent;
  uint32_t FAnswering = 0;  // connections whose worker's answer is not yet sent
  bool FStop = false;
  bool FNoLater = false;
  // Connections in the order in which they were made or last began to wait for a request.
  std::list<TCoreHttpConnection> FConnections;
  uint32_t FCount = 0;  // of them, those not shut down
  std::vector<TLingering> FLingering;
  std::multimap<TClock::time_point, TLaterEntry> FLater;
  // The entry of FLater that each connection waits for.
  std::unordered_map<const TCoreHttpConnection*, std::multimap<TClock::time_point, TLaterEntry>::iterator> FLaterOf;
  std::thread FThread;
};

// The workers: threads for logins and handlers, made as requests need them and ended after a
// while without work. Shared jobs (the handlers of requests under the bound) run at most so
// many at once; the others wait in the queue, without a thread, while other jobs pass them.

class TCoreHttpServer::TWorkers {
 public:
  // Runs a job; cancelled when the server stopped before a worker took it.
  using TJob = std::function<void(bool cancelled)>;

  TWorkers(size_t maxThreads, size_t maxShared)
      : FMax(std::max<size_t>(maxThreads, 1)), FMaxShared(std::max<size_t>(maxShared, 1)) {}
  ~TWorkers() { Stop(); }
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // Queues the job, calling queued first under the pool's lock (so that the job cannot start
  // before it); false, with neither called, once Stop has begun.
  template <class F>
  bool Post(TJob job, F&& queued, bool shared = false) {
    std::lock_guard lock(FLock);
    if (FStopping) return false;
    JoinRetired();
    queued();
    FJobs.push_back({std::move(job), shared});
    if (Runnable() > FIdle && FThreads.size() < FMax) {
      const auto self = FThreads.emplace(FThreads.end());
      *self = std::thread([this, self] { Run(self); });
    } else {
      FWake.notify_one();
    }
    return true;
  }

  // Takes no more jobs; the queued ones run cancelled, the running ones end; then joins.
  void Stop() {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(FLock);
      FStopping = true;
      threads.splice(threads.end(), FThreads);
      threads.splice(threads.end(), FRetired);
    }
    FWake.notify_all();
    for (std::thread& t : threads) t.join();
  }

 private:
  using TThreads = std::list<std::thread>;
  struct TEntry {
    TJob Job;
    bool Shared;
  };
  static constexpr auto IdleLife = std::chrono::seconds(30);

  // The jobs that a worker could take now.
  size_t Runnable() const {
    size_t shared = 0, other = 0;
    for (const TEntry& e : FJobs) (e.Shared ? shared : other)++;
    if (FStopping) return shared + other;
    return other + std::min(shared, FMaxShared > FSharedRunning ? FMaxShared - FSharedRunning : 0);
  }

  bool Take(TEntry& out) {
    for (auto it = FJobs.begin(); it != FJobs.end(); ++it) {
      if (it->Shared && !FStopping && FSharedRunning >= FMaxShared) continue;
      out = std::move(*it);
      FJobs.erase(it);
      return true;
    }
    return false;
  }

  void Run(TThreads::iterator self) {
    std::unique_lock lock(FLock);
    for (;;) {
      TEntry entry;
      if (Take(entry)) {
        const bool cancelled = FStopping;
        if (entry.Shared) ++FSharedRunning;
        lock.unlock();
        entry.Job(cancelled);
        entry.Job = nullptr;
        lock.lock();
        if (entry.Shared) --FSharedRunning;
        continue;
      }
      if (FStopping) return;
      ++FIdle;
      const bool woken = FWake.wait_for(lock, IdleLife, [this] { return Runnable() > 0 || FStopping; });
      --FIdle;
      if (!woken) {
        // Joined by the next Post or by Stop.
        FRetired.splice(FRetired.end(), FThreads, self);
        return;
      }
    }
  }

  void JoinRetired() {
    for (std::thread& t : FRetired) t.join();
    FRetired.clear();
  }

  const size_t FMax, FMaxShared;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TEntry> FJobs;
  TThreads FThreads;
  TThreads FRetired;
  size_t FIdle = 0;
  size_t FSharedRunning = 0;
  bool FStopping = false;
};

// The connection side

namespace {

std::string RequestHeader(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? value : "";
}

std::string RemoteAddress(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return std::string();
  char text[INET6_ADDRSTRLEN] = "";
  if (info->client_addr->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(info->client_addr)->sin_addr, text, sizeof text);
  } else if (info->client_addr->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(info->client_addr)->sin6_addr, text, sizeof text);
  }
  return text;
}

struct TAnswerBody {
  std::string Own;
  std::shared_ptr<const std::string> Shared;
};

void FreeAnswerBody(void* body) { delete static_cast<TAnswerBody*>(body); }

}  // namespace

// The library's callbacks, all on its polling thread. A request's login and its handler go to
// a worker, the connection suspended meanwhile; the worker resumes it with the outcome.
struct TCoreHttpGlue {
  using TStage = TCoreHttpExchange::TStage;

  static TCoreHttpConnection* ConnectionOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<TCoreHttpConnection*>(info->socket_context) : nullptr;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** context,
                           enum MHD_ConnectionNotificationCode code) {
    auto* server = static_cast<TCoreHttpServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      try {
        *context = info ? server->FWatchdog->Add(info->connect_fd) : nullptr;
      } catch (...) {
        *context = nullptr;
      }
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED && *context != nullptr) {
      auto* c = static_cast<TCoreHttpConnection*>(*context);
      delete c->Exchange;
      server->FWatchdog->Remove(c);
      *context = nullptr;
    }
  }

  // The request line is in: the exchange begins. The library keeps a record of each argument
  // of the target in the connection's memory, and when they do not fit it neither answers nor
  // closes: a target with more arguments than that safely holds is answered 414 here, before
  // the library reads them, and nothing more is taken from its connection.
  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection) {
    try {
      auto* server = static_cast<TCoreHttpServer*>(cls);
      auto exchange = std::make_unique<TCoreHttpExchange>(*server);
      exchange->Raw.URI = uri ? uri : "";
      TCoreHttpConnection* c = ConnectionOf(connection);
      if (c) {
        delete c->Exchange;
        c->Exchange = exchange.get();
      }
      if (TooManyArguments(exchange->Raw.URI)) {
        exchange->TargetRefused = true;
        if (c) server->FWatchdog->RefuseTarget(c);
      }
      return exchange.release();
    } catch (...) {
      return nullptr;
    }
  }

  static bool TooManyArguments(std::string_view target) {
    constexpr size_t MaxArguments = 128;
    const size_t query = target.find('?');
    return query != std::string_view::npos &&
           size_t(std::count(target.begin() + query, target.end(), '&')) >= MaxArguments;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context, enum MHD_RequestTerminationCode) {
    auto* exchange = static_cast<TCoreHttpExchange*>(*context);
    *context = nullptr;
    TCoreHttpConnection* c = ConnectionOf(connection);
    if (c && c->Exchange == exchange) c->Exchange = nullptr;
    delete exchange;
    if (c) static_cast<TCoreHttpServer*>(cls)->FWatchdog->RequestDone(c);
  }

  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char*, const char* method, const char*,
                             const char* data, size_t* size, void** context) {
    auto* server = static_cast<TCoreHttpServer*>(cls);
    auto* exchange = static_cast<TCoreHttpExchange*>(*context);
    if (exchange == nullptr || exchange->TargetRefused) return MHD_NO;
    try {
      return Access(*server, connection, *exchange, method, data, size);
    } catch (...) {
      return MHD_NO;
    }
  }

  static MHD_Result Access(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpExchange& exchange,
                           const char* method, const char* data, size_t* size) {
    TCoreHttpConnection* c = ConnectionOf(connection);
    switch (exchange.Stage) {
      case TStage::Headers: {
        // The headers are in; the body (if any) stays unread until the login has passed.
        exchange.Connection = c;
        if (c) server.FWatchdog->HeadersDone(c);
        if (c) exchange.Request.FClientSocket = c->Fd;
        TCoreHttpRawRequest& raw = exchange.Raw;
        raw.Method = method ? method : "";
        raw.RemoteIP = RemoteAddress(connection);
        raw.ContentType = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
        raw.ContentEncoding = RequestHeader(connection, MHD_HTTP_HEADER_CONTENT_ENCODING);
        raw.AcceptEncoding = RequestHeader(connection, MHD_HTTP_HEADER_ACCEPT_ENCODING);
        raw.Authorization = RequestHeader(connection, MHD_HTTP_HEADER_AUTHORIZATION);
        TCoreHttpServer::TNext next;
        try {
          ReadFraming(connection, exchange);
          next = server.Begin(exchange);
        } catch (const ECoreHttpException& e) {
          return AnswerUnread(server, connection, exchange, c, ErrorAnswer(e.Code(), e.Message()));
        }
        if (next == TCoreHttpServer::TNext::Login) {
          exchange.Stage = TStage::LoggingIn;
          return Dispatch(server, connection, exchange, c);
        }
        // Without a login to pass, the request is as good as logged in.
        if (server.FLoginMethods.Empty()) server.LoggedIn(exchange);
        if (c && exchange.LoginFromForm) server.FWatchdog->FormBeforeLogin(c);
        if (exchange.SkipBody) {
          exchange.Stage = TStage::Handling;
          return Dispatch(server, connection, exchange, c);
        }
        exchange.Stage = TStage::Body;
        return MHD_YES;
      }
      case TStage::LoggingIn:
        // Back from the login.
        RestartIdleTime(server, connection);
        if (exchange.Answered) return AnswerUnread(server, connection, exchange, c, std::move(exchange.Answer));
        if (exchange.SkipBody && *size == 0) {
          exchange.Stage = TStage::Handling;
          return Dispatch(server, connection, exchange, c);
        }
        exchange.Stage = TStage::Body;
        if (*size == 0) return MHD_YES;
        [[fallthrough]];
      case TStage::Body:
        if (*size > 0) {
          if (c) server.FWatchdog->Transferred(c, *size);
          // A body that runs past its cap without a length declared: the library cannot
          // answer in the middle of a body, so the connection closes.
          if (server.AcceptBody(exchange, data, *size) == TCoreHttpServer::TBodyStep::Cut) return MHD_NO;
          *size = 0;
          return MHD_YES;
        }
        if (exchange.Refusal != 0) return Answer(server, connection, ErrorAnswer(exchange.Refusal, ""));
        exchange.Stage = TStage::Handling;
        return Dispatch(server, connection, exchange, c);
      case TStage::Handling:
        RestartIdleTime(server, connection);
        if (exchange.SkipBody) return AnswerUnread(server, connection, exchange, c, std::move(exchange.Answer));
        return Answer(server, connection, std::move(exchange.Answer));
    }
    return MHD_NO;
  }

  // How the body is framed. Raises 400 for a request whose framing is doubtful (a length
  // beside chunks, lengths that differ) and 501 for a transfer coding other than chunked, so
  // that what is read is what the checks counted; the connection closes after the answer.
  static void ReadFraming(MHD_Connection* connection, TCoreHttpExchange& exchange) {
    struct TFields {
      std::vector<std::string> Lengths, Codings;
    } fields;
    MHD_get_connection_values(
        connection, MHD_HEADER_KIND,
        [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
          auto* f = static_cast<TFields*>(cls);
          if (key == nullptr) return MHD_YES;
          if (SameText(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) f->Lengths.emplace_back(value ? value : "");
          if (SameText(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) f->Codings.emplace_back(value ? value : "");
          return MHD_YES;
        },
        &fields);
    if (!fields.Codings.empty()) {
      if (!fields.Lengths.empty()) RaiseHttpError(400, "Bad Request");
      if (fields.Codings.size() != 1 || !SameText(Trim(fields.Codings[0]), "chunked"))
        RaiseHttpError(501, "Not Implemented");
      // Blanks around it are allowed, but the library reads chunks only for the bare word: it
      // would read such a body as one that ends with the connection.
      if (!SameText(fields.Codings[0], "chunked")) RaiseHttpError(400, "Bad Request");
      exchange.Chunked = true;
      return;
    }
    for (const std::string& text : fields.Lengths) {
      uint64_t length = 0;
      if (!TryStrToUInt64(text, length) || (exchange.HasLength && length != exchange.Length))
        RaiseHttpError(400, "Bad Request");
      exchange.HasLength = true;
      exchange.Length = length;
    }
  }

  // An answer before the body: the connection closes after it, gently.
  static MHD_Result AnswerUnread(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpExchange& exchange,
                                 TCoreHttpConnection* c, TCoreHttpRawResponse answer) {
    if (c && (exchange.Chunked || exchange.Length > 0)) server.FWatchdog->MarkLinger(c);
    return Answer(server, connection, std::move(answer));
  }

  // The time on a worker does not count as idle.
  static void RestartIdleTime(TCoreHttpServer& server, MHD_Connection* connection) {
    MHD_set_connection_option(connection, MHD_CONNECTION_OPTION_TIMEOUT,
                              static_cast<unsigned>(server.FRunLimits.IdleTimeout));
  }

  // Hands the request's next step to a worker: a login to the login thread, a handler to the
  // workers (a shared request's in its turn). A login of an address that is slowed down waits
  // for its time first, its connection suspended. Once the server stops, answers 503 at once.
  static MHD_Result Dispatch(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpExchange& exchange,
                             TCoreHttpConnection* c) {
    const bool login = exchange.Stage == TStage::LoggingIn || exchange.LoginFromForm;
    if (!login) exchange.Request.ArrivedAt = TClock::now();
    TClock::time_point at;
    switch (login ? server.FFailures->Admit(exchange.Raw.RemoteIP, TClock::now(), at)
                  : TCoreHttpServer::TLoginFailures::TAdmit::Now) {
      case TCoreHttpServer::TLoginFailures::TAdmit::Now:
        break;
      case TCoreHttpServer::TLoginFailures::TAdmit::Refused:
        return AnswerUnread(server, connection, exchange, c, ErrorAnswer(503, ""));
      case TCoreHttpServer::TLoginFailures::TAdmit::Later: {
        if (c) server.FWatchdog->EnterJob(c);
        MHD_suspend_connection(connection);
        TCoreHttpExchange* const request = &exchange;
        const bool waits = server.FWatchdog->Later(at, [&server, connection, request, c](bool cancelled) {
          if (cancelled || !Post(server, connection, *request, c, false)) Work(server, connection, *request, c, true);
        }, c);
        if (!waits) Work(server, connection, exchange, c, true);
        return MHD_YES;
      }
    }
    if (c) server.FWatchdog->EnterJob(c);
    if (Post(server, connection, exchange, c, true)) return MHD_YES;
    if (c) server.FWatchdog->LeaveJob(c, 0, false);
    return AnswerUnread(server, connection, exchange, c, ErrorAnswer(503, ""));
  }

  // Queues the request's job (suspending the connection first when asked); false once the
  // server stops.
  static bool Post(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpExchange& exchange,
                   TCoreHttpConnection* c, bool suspend) {
    TCoreHttpExchange* const request = &exchange;
    auto job = [&server, connection, request, c](bool cancelled) { Work(server, connection, *request, c, cancelled); };
    auto queued = [connection, suspend] {
      if (suspend) MHD_suspend_connection(connection);
    };
    if (exchange.Stage == TStage::LoggingIn) return server.FLogins->Post(job, queued);
    return server.FWorkers->Post(job, queued, exchange.Caps.Shared);
  }

  // On a worker: the login or the handler, then the connection goes back to the polling
  // thread (which may free the exchange at once).
  static void Work(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpExchange& exchange,
                   TCoreHttpConnection* c, bool cancelled) noexcept {
    if (cancelled || (c && server.FWatchdog->Closed(c))) {
      // Stopped, or its connection was closed to make room while the job waited: the answer
      // goes nowhere, the library lets the connection go.
      exchange.Answer = ErrorAnswer(503, "");
      exchange.Answered = true;
    } else if (exchange.Stage == TStage::LoggingIn) {
      TCoreHttpRawResponse refused = Guarded([&] {
        server.Login(exchange);
        return TCoreHttpRawResponse();
      });
      if (refused.Status != 200) {
        exchange.Answer = std::move(refused);
        exchange.Answered = true;
      }
    } else if (exchange.Caps.Shared && c && PeerGone(c->Fd)) {
      // Its client went while the request waited its turn: its handler is not run for no one,
      // so that requests left behind by clients that closed hold up no others.
      exchange.Answer = ErrorAnswer(503, "");
      exchange.Answered = true;
    } else {
      exchange.Answer = Guarded([&] { return server.Finish(exchange); });
      exchange.Answered = true;
      exchange.KeepAnswerOnly();
    }
    if (c) {
      const TCoreHttpRawResponse& answer = exchange.Answer;
      const uint64_t bytes = answer.SharedBody ? answer.SharedBody->size() : answer.Body.size();
      server.FWatchdog->LeaveJob(c, exchange.Answered ? bytes : 0, exchange.Answered);
    }
    MHD_resume_connection(connection);
  }

  static MHD_Result Answer(TCoreHttpServer& server, MHD_Connection* connection, TCoreHttpRawResponse answer) {
    // The library sends from the answer's own bytes, which it lets go once they are sent.
    auto* body = new TAnswerBody{std::move(answer.Body), std::move(answer.SharedBody)};
    const std::string& bytes = body->Shared ? *body->Shared : body->Own;
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        bytes.size(), const_cast<char*>(bytes.data()), FreeAnswerBody, body);
    if (response == nullptr) {
      delete body;
      return MHD_NO;
    }
    auto header = [response](const char* name, const std::string& value) {
      if (!value.empty()) MHD_add_response_header(response, name, HeaderValue(value).c_str());
    };
    header(MHD_HTTP_HEADER_CONTENT_TYPE, answer.ContentType);
    header(MHD_HTTP_HEADER_CONTENT_ENCODING, answer.ContentEncoding);
    header(MHD_HTTP_HEADER_LOCATION, answer.Location);
    if (!answer.Realm.empty()) header(MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Basic realm=" + QuotedString(answer.Realm));
    if (!server.FRunKeepAlive) header(MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned>(answer.Status), response);
    MHD_destroy_response(response);
    return result;
  }
};

void TCoreHttpServer::LoggedIn(TCoreHttpExchange& exchange) noexcept {
  if (exchange.Connection != nullptr && FWatchdog) FWatchdog->Protect(exchange.Connection);
}

// Life cycle

namespace {

// A server holds a descriptor per connection: the soft limit on open files is raised to the
// hard one, once (nothing here waits with select, which needs low numbers).
void AllowDescriptors() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  });
}

// The open-file limit is shared by the servers of the process. Each claims at its Start what
// its connections may take: at most half of what is left after the descriptors open then, a
// reserve for the rest of the process (the database, the log, the driver's socket, mail) and
// the claims of the other servers, so that servers started later find room too.
std::mutex FilesLock;
uint64_t FilesClaimed = 0;
constexpr uint64_t FilesReserved = 64;
constexpr uint32_t FewestConnections = 16;

uint64_t FilesFor(uint32_t connections) {
  return uint64_t(connections) + LibrarySlackFor(connections) + LingeringFor(connections) + 8;
}

uint64_t OpenDescriptors() {
  uint64_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++count;
  return count;
}

// Shrinks the connection limits to the server's share of the open-file limit and claims what
// they take (claimed); the open-file limit when they had to shrink, else 0.
uint64_t ClaimFiles(TCoreHttpLimits& limits, uint64_t& claimed) {
  AllowDescriptors();
  uint32_t connections = std::max<uint32_t>(limits.MaxConnections, 1);
  uint64_t shrunk = 0;
  rlimit limit{};
  std::lock_guard lock(FilesLock);
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const uint64_t used = OpenDescriptors() + FilesReserved + FilesClaimed;
    const uint64_t share = limit.rlim_cur > used ? (limit.rlim_cur - used) / 2 : 0;
    if (FilesFor(connections) > share) {
      connections = static_cast<uint32_t>(
          std::clamp<uint64_t>(share > 8 ? (share - 8) * 16 / 21 : 0, FewestConnections, connections));
      while (connections > FewestConnections && FilesFor(connections) > share) --connections;
      limits.MaxConnections = connections;
      limits.MaxConnectionsPerAddress = std::min(limits.MaxConnectionsPerAddress, connections);
      shrunk = limit.rlim_cur;
    }
  }
  claimed = FilesFor(connections);
  FilesClaimed += claimed;
  return shrunk;
}

void ReleaseFiles(uint64_t& claimed) {
  std::lock_guard lock(FilesLock);
  FilesClaimed -= claimed;
  claimed = 0;
}

}  // namespace

TCoreHttpServer::TCoreHttpServer() = default;

TCoreHttpServer::~TCoreHttpServer() { Stop(); }

void TCoreHttpServer::Start() {
  lock_order::CheckMayWait("An HTTP server's start");
  std::lock_guard run(FRunLock);
  uint16_t port;
  TCoreHttpLimits limits;
  {
    std::lock_guard lock(FLock);
    if (FDaemon != nullptr) return;
    port = FPort;
    limits = FLimits;
    FRunKeepAlive = FKeepAlive;
  }
  const uint64_t fileLimit = ClaimFiles(limits, FClaimedFiles);
  {
    std::lock_guard lock(FLock);
    FRunLimits = limits;
  }
  // The claim goes back unless the server runs.
  std::unique_ptr<uint64_t, std::function<void(uint64_t*)>> claim(&FClaimedFiles, [](uint64_t* c) { ReleaseFiles(*c); });
  TFileHandle socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.Get() < 0) RaiseLastOSError();
  const int on = 1;
  setsockopt(socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port);
  if (bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    throw EOSError(error, Format("Could not bind socket to port %d: %s", port, SysErrorMessage(error)));
  }
  // The kernel's queue of connections not yet accepted is several times the limit (as far as
  // the system allows): attackers whose connections are closed for others make them again at
  // once, so as many as they hold beyond the limit are on their way at any time, and a full
  // queue drops a new client's handshake, which it repeats only after a second. What waits
  // there is taken at once, the server making room for it.
  const uint32_t limit = std::max<uint32_t>(FRunLimits.MaxConnections, 1);
  if (listen(socket.Get(), static_cast<int>(std::clamp<uint32_t>(limit * 4, 1024, 65535))) != 0) RaiseLastOSError();
  socklen_t length = sizeof address;
  if (getsockname(socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) RaiseLastOSError();

  FFailures = std::make_unique<TLoginFailures>(FRunLimits);
  FWatchdog = std::make_unique<TWatchdog>(FRunLimits, [this] {
    ReportFailedLogins(false);
    if (FTrimDue.exchange(false)) malloc_trim(0);
  });
  FWorkers = std::make_unique<TWorkers>(FRunLimits.MaxWorkers, FRunLimits.MaxSharedHandlers);
  FLogins = std::make_unique<TWorkers>(1, 1);
  // One polling thread for every connection; logins and handlers on the workers. The library
  // accepts past the limit, so that the watchdog makes room (or closes the new connection) for
  // every connection that arrives; beyond that it holds those closed for room that it has not
  // let go yet.
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &TCoreHttpGlue::OnAccess, this,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(socket.Get()),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(limit + LibrarySlackFor(limit)),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<unsigned>(FRunLimits.MaxConnectionsPerAddress),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(FRunLimits.IdleTimeout),
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(32 * 1024),
      MHD_OPTION_URI_LOG_CALLBACK, &TCoreHttpGlue::OnRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &TCoreHttpGlue::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &TCoreHttpGlue::OnConnection, this,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    FLogins.reset();
    FWorkers.reset();
    FWatchdog.reset();
    throw EOSError(0, Format("Could not start the HTTP server on port %d", port));
  }
  socket.Release();  // the daemon owns it now
  claim.release();
  {
    std::lock_guard lock(FLock);
    FDaemon = daemon;
    FBoundPort = ntohs(address.sin_port);
  }
  if (fileLimit != 0) {
    try {
      LimitsFitted(limits, fileLimit);
    } catch (...) {
      // A log that cannot take the line loses it; the server runs.
    }
  }
}

void TCoreHttpServer::Stop() {
  if (IsActive()) lock_order::CheckMayWait("An HTTP server's stop");
  std::lock_guard run(FRunLock);
  MHD_Daemon* daemon;
  {
    std::lock_guard lock(FLock);
    daemon = FDaemon;
  }
  if (daemon == nullptr) return;
  // Stop accepting first; then let the running logins and handlers end (without the field
  // lock, which a handler may want) and answer those still queued, so that no connection is
  // suspended when the library closes them all, and give their answers a moment to go out.
  // The listening socket is closed only once the library's thread, which may still be using
  // it, is gone.
  const MHD_socket listener = MHD_quiesce_daemon(daemon);
  FWatchdog->CancelLater();
  FLogins->Stop();
  FWorkers->Stop();
  FWatchdog->AwaitAnswers(StopGrace);
  MHD_stop_daemon(daemon);
  if (listener != MHD_INVALID_SOCKET) close(listener);
  FLogins.reset();
  FWorkers.reset();
  FWatchdog.reset();
  ReportFailedLogins(true);
  ReleaseFiles(FClaimedFiles);
  std::lock_guard lock(FLock);
  FDaemon = nullptr;
  FBoundPort = 0;
}

bool TCoreHttpServer::IsActive() const {
  std::lock_guard lock(FLock);
  return FDaemon != nullptr;
}

void TCoreHttpServer::SetPort(uint16_t port) {
  std::lock_guard lock(FLock);
  FPort = port;
}

uint16_t TCoreHttpServer::GetPort() const {
  std::lock_guard lock(FLock);
  return FPort;
}

std::vector<uint16_t> TCoreHttpServer::GetBoundPorts() const {
  std::lock_guard lock(FLock);
  if (FDaemon == nullptr) return {};
  return {FBoundPort};
}

void TCoreHttpServer::SetKeepAlive(bool value) {
  std::lock_guard lock(FLock);
  FKeepAlive = value;
  if (FDaemon == nullptr) FRunKeepAlive = value;
}

void TCoreHttpServer::SetLimits(const TCoreHttpLimits& limits) {
  std::lock_guard lock(FLock);
  FLimits = limits;
  if (FDaemon == nullptr) FRunLimits = limits;
}

TCoreHttpLimits TCoreHttpServer::Limits() const {
  std::lock_guard lock(FLock);
  return FLimits;
}

TCoreHttpLimits TCoreHttpServer::RunLimits() const {
  std::lock_guard lock(FLock);
  return FRunLimits;
}
