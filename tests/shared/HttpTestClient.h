// An HTTP client for tests (libcurl), and raw sockets for clients that misbehave.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

struct THttpReply {
  long Status = 0;             // 0 when the transfer failed
  std::string Error;           // curl's text when it failed
  std::string Body;            // as received (not unpacked)
  std::map<std::string, std::string> Headers;  // names in lower case
  long NewConnections = 0;

  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
};

struct THttpCall {
  explicit THttpCall(std::string method = "GET", std::string path = "/", std::string body = "")
      : Method(std::move(method)), Path(std::move(path)), Body(std::move(body)) {}
  THttpCall& Header(std::string line) {
    Headers.push_back(std::move(line));
    return *this;
  }
  THttpCall& Basic(std::string userPassword) {
    UserPassword = std::move(userPassword);
    return *this;
  }
  THttpCall& Chunk() {
    Chunked = true;
    return *this;
  }

  std::string Method;
  std::string Path;
  std::string Body;
  std::vector<std::string> Headers;  // "Name: value"
  std::string UserPassword;          // Basic credentials "user:password" when not empty
  bool Chunked = false;
};

// Sends requests on one curl handle, so that kept-alive connections are reused; from the
// loopback address source when one is given (any of 127.0.0.0/8 is this host's).
class THttpClient {
 public:
  explicit THttpClient(uint16_t port, std::string source = "") : FPort(port), FSource(std::move(source)), FCurl(curl_easy_init()) {}
  ~THttpClient() { curl_easy_cleanup(FCurl); }
  THttpClient(const THttpClient&) = delete;
  THttpClient& operator=(const THttpClient&) = delete;

  // How long a request may take in all, in seconds (30 unless set).
  void SetTimeout(long seconds) { FTimeout = seconds; }

  THttpReply Send(const THttpCall& call) {
    THttpReply reply;
    CURL* c = FCurl;
    curl_easy_reset(c);
    const std::string url = "http://127.0.0.1:" + std::to_string(FPort) + call.Path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, FTimeout);
    if (!FSource.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + FSource).c_str());
    FUpload = call.Body;
    FUploaded = 0;
    if (call.Method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (call.Method == "POST" || !call.Body.empty()) {
      if (call.Chunked) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &THttpClient::Read);
        curl_easy_setopt(c, CURLOPT_READDATA, this);
      } else {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, FUpload.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(FUpload.size()));
      }
    }
    if (call.Method != "GET" && call.Method != "POST" && call.Method != "HEAD")
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.Method.c_str());
    if (call.Method == "GET" && !call.Body.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "GET");
    curl_slist* headers = nullptr;
    for (const std::string& h : call.Headers) headers = curl_slist_append(headers, h.c_str());
    if (call.Chunked) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (!call.UserPassword.empty()) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERPWD, call.UserPassword.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &THttpClient::Write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &THttpClient::Header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.Headers);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
      reply.Error = curl_easy_strerror(rc);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &reply.NewConnections);
    return reply;
  }

 private:
  static size_t Write(char* data, size_t size, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, size * n);
    return size * n;
  }
  static size_t Read(char* buffer, size_t size, size_t n, void* self) {
    auto* me = static_cast<THttpClient*>(self);
    const size_t count = std::min(size * n, me->FUpload.size() - me->FUploaded);
    me->FUpload.copy(buffer, count, me->FUploaded);
    me->FUploaded += count;
    return count;
  }
  static size_t Header(char* data, size_t size, size_t n, void* headers) {
    std::string line(data, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(headers))[name] = value;
    }
    return size * n;
  }

  uint16_t FPort;
  std::string FSource;
  CURL* FCurl;
  std::string FUpload;
  size_t FUploaded = 0;
  long FTimeout = 30;
};

// A TCP connection to the loopback port, from the loopback address source when one is given;
// -1 when it could not connect.
inline int ConnectLoopback(uint16_t port, const char* source = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the peer sends until it closes the connection, or until ms milliseconds have passed;
// closed tells which came first.
inline std::string ReadUntilClosed(int fd, int ms, bool* closed = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      return text;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  if (closed) *closed = false;
  return text;
}

// Whether the peer has closed the connection within ms milliseconds (what it sends on the way
// is read and dropped).
inline bool ClosedByPeer(int fd, int ms) {
  bool closed = false;
  ReadUntilClosed(fd, ms, &closed);
  return closed;
}

// A gzip stream of size zero bytes, made a mebibyte at a time: a small body that unpacks to a
// large one.
inline std::string GzipOfZeros(size_t size) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<char> buffer(1 << 16);
  for (size_t done = 0;;) {
    const size_t n = std::min(zeros.size(), size - done);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    done += n;
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer.data());
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = deflate(&z, flush);
      out.append(buffer.data(), buffer.size() - z.avail_out);
    } while (z.avail_out == 0);
    if (flush == Z_FINISH) {
      if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
      break;
    }
  }
  deflateEnd(&z);
  return out;
}
