// The administration console's side of the command channel, for tests: each call is an HTTP
// POST (libcurl) of an XML envelope written as a console writes it (payload, "command", and a
// "status" with value 0 and an empty message), with the login as HTTP Basic credentials or as
// the parameters "user" and "pass", accepting a gzip answer; the answer is read back with the
// envelope reader.
//
//   TAdminClient admin(port, "admin", "secret");
//   TAdminAnswer a = admin.Call(TXMLCommand::XmlGetSettings);
//   a.Check();                         // throws unless HTTP 200 and status True
//   TAdminClient::ReadItem(a, settings);
//   admin.Run(TXMLCommand::XmlSetSettings, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, settings); });
//
// One client is one kept-alive connection; use one client per thread.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Common.Remoting.h"
#include "Common.Streaming.h"
#include "Common.Types.h"

// One answer: the HTTP outcome and, for a 200, the envelope.
struct TAdminAnswer {
  long HttpStatus = 0;         // 0 when the transfer failed
  std::string TransferError;   // curl's text when it failed
  std::string Body;            // the answer's bytes, unpacked when it came gzip-compressed
  std::map<std::string, std::string> Headers;  // names in lower case

  // The envelope of a 200 answer; Loaded is false (and LoadError says why) when it is none.
  bool Loaded = false;
  std::string LoadError;
  TXMLCommand Command = TXMLCommand::XmlInvalidCommand;
  bool Status = false;
  std::string Message;

  bool Ok() const { return HttpStatus == 200 && Loaded && Status; }
  std::string Header(const std::string& name) const {
    auto it = Headers.find(name);
    return it == Headers.end() ? std::string() : it->second;
  }
  // What went wrong, in one line; empty when Ok.
  std::string Describe() const {
    if (HttpStatus == 0) return "transfer failed: " + TransferError;
    if (HttpStatus != 200) return "HTTP " + std::to_string(HttpStatus) + ": " + Body;
    if (!Loaded) return "no envelope: " + LoadError;
    if (!Status) return "status False: " + Message;
    return std::string();
  }
  // Throws std::runtime_error unless Ok.
  const TAdminAnswer& Check() const {
    if (!Ok()) throw std::runtime_error(std::string(XMLCommandName(Command)) + ": " + Describe());
    return *this;
  }
  // The loaded envelope, at its root, for reading the payload.
  TCMDReader& Reader() {
    if (!Loaded) throw std::runtime_error("the answer holds no envelope: " + Describe());
    FReader->SelectRoot();
    return *FReader;
  }

  std::shared_ptr<std::stringstream> FStream;
  std::shared_ptr<TCMDReader> FReader;
};

class TAdminClient {
 public:
  enum class TLogin { Basic, Params, None };

  explicit TAdminClient(uint16_t port, std::string user = "admin", std::string password = "",
                        TLogin login = TLogin::Basic, std::string host = "127.0.0.1")
      : FUrl("http://" + host + ":" + std::to_string(port) + "/"),
        FUser(std::move(user)),
        FPassword(std::move(password)),
        FLogin(login),
        FCurl(curl_easy_init()) {
    if (FCurl == nullptr) throw std::runtime_error("curl_easy_init failed");
  }
  ~TAdminClient() { curl_easy_cleanup(FCurl); }
  TAdminClient(const TAdminClient&) = delete;
  TAdminClient& operator=(const TAdminClient&) = delete;

  void Login(std::string user, std::string password, TLogin login = TLogin::Basic) {
    FUser = std::move(user);
    FPassword = std::move(password);
    FLogin = login;
  }
  // Request bodies sent gzip-compressed (Content-Encoding: gzip).
  void SetGzipRequests(bool value) { FGzipRequests = value; }
  // Whether the client offers to take gzip answers (it does by default, as the console does).
  void SetAcceptGzip(bool value) { FAcceptGzip = value; }

  // The request envelope of a command, with the payload that payload writes at the root.
  static std::string Envelope(TXMLCommand command, const std::function<void(TXMLWriter&)>& payload = {}) {
    std::ostringstream out;
    TCMDWriter writer(out);
    if (payload) payload(writer);
    writer.SetCommand(command);
    writer.SetStatus(false);
    writer.Flush();
    return out.str();
  }

  // Sends one command and reads the answer.
  TAdminAnswer Call(TXMLCommand command, const std::function<void(TXMLWriter&)>& payload = {}) {
    return Post(Envelope(command, payload));
  }
  // Call, throwing std::runtime_error unless the answer is a success.
  TAdminAnswer Run(TXMLCommand command, const std::function<void(TXMLWriter&)>& payload = {}) {
    TAdminAnswer answer = Call(command, payload);
    answer.Check();
    return answer;
  }

  // Sends body as it stands (with the client's login and encodings) and reads the answer.
  TAdminAnswer Post(const std::string& body, const std::vector<std::string>& headers = {}) {
    TAdminAnswer answer;
    std::string sent = body;
    if (FGzipRequests) {
      std::stringstream in(body), packed;
      CompressStream(in, packed);
      sent = packed.str();
    }
    CURL* c = FCurl;
    curl_easy_reset(c);
    std::string url = FUrl;
    if (FLogin == TLogin::Params) url += "?user=" + Escape(FUser) + "&pass=" + Escape(FPassword);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    if (FAcceptGzip) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    if (FGzipRequests) list = curl_slist_append(list, "Content-Encoding: gzip");
    // No "Expect: 100-continue" round trip for large bodies.
    list = curl_slist_append(list, "Expect:");
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (FLogin == TLogin::Basic) {
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(c, CURLOPT_USERNAME, FUser.c_str());
      curl_easy_setopt(c, CURLOPT_PASSWORD, FPassword.c_str());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TAdminClient::OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.Body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TAdminClient::OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.Headers);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
      answer.TransferError = curl_easy_strerror(rc);
      return answer;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.HttpStatus);
    if (answer.HttpStatus == 200) LoadEnvelope(answer);
    return answer;
  }

  // Writes obj as the element "item" at the writer's current element.
  static void WriteItem(TXMLWriter& writer, const TRemotable& obj) {
    TXMLNodeGuard node(writer);
    writer.OpenNode("item");
    obj.SaveToXML(writer);
  }
  // Reads the answer's "item" into obj.
  static void ReadItem(TAdminAnswer& answer, TRemotable& obj) {
    TCMDReader& reader = answer.Reader();
    TXMLNodeGuard node(reader);
    reader.OpenNode("item");
    obj.LoadFromXML(reader);
  }
  // Reads the answer's "items" into list.
  static void ReadItems(TAdminAnswer& answer, IXMLSaveLoad& list) { list.LoadFromXML(answer.Reader(), "items"); }

 private:
  static void LoadEnvelope(TAdminAnswer& answer) {
    answer.FStream = std::make_shared<std::stringstream>(answer.Body);
    answer.FReader = std::make_shared<TCMDReader>(*answer.FStream);
    try {
      answer.FReader->Load();
      answer.Loaded = true;
      answer.Command = answer.FReader->Command();
      answer.Status = answer.FReader->Status();
      answer.Message = answer.FReader->Message();
    } catch (const std::exception& e) {
      answer.LoadError = e.what();
    }
  }
  std::string Escape(const std::string& text) {
    char* escaped = curl_easy_escape(FCurl, text.data(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
  }
  static size_t OnData(char* data, size_t size, size_t n, void* body) {
    static_cast<std::string*>(body)->append(data, size * n);
    return size * n;
  }
  static size_t OnHeader(char* data, size_t size, size_t n, void* headers) {
    std::string line(data, size * n);
    const size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(headers))[name] = value;
    }
    return size * n;
  }

  std::string FUrl;
  std::string FUser;
  std::string FPassword;
  TLogin FLogin;
  bool FGzipRequests = false;
  bool FAcceptGzip = true;
  CURL* FCurl;
};
