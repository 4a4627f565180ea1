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
// One client is one kept-alive connection (tests/shared/HttpTestClient.h); use one client per
// thread.
#pragma once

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
#include "HttpTestClient.h"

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

  // From the loopback address source when one is given (see THttpClient).
  explicit TAdminClient(uint16_t port, std::string user = "admin", std::string password = "",
                        TLogin login = TLogin::Basic, std::string source = "")
      : FHttp(port, std::move(source)), FUser(std::move(user)), FPassword(std::move(password)), FLogin(login) {}

  void Login(std::string user, std::string password, TLogin login = TLogin::Basic) {
    FUser = std::move(user);
    FPassword = std::move(password);
    FLogin = login;
  }
  // How long a command may take in all, in seconds (30 unless set).
  void SetTimeout(long seconds) { FHttp.SetTimeout(seconds); }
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
    std::string sent = body;
    if (FGzipRequests) {
      std::stringstream in(body), packed;
      CompressStream(in, packed);
      sent = packed.str();
    }
    std::string path = "/";
    if (FLogin == TLogin::Params) path += "?user=" + Escape(FUser) + "&pass=" + Escape(FPassword);
    THttpCall call("POST", path, std::move(sent));
    call.Header("Content-Type: text/xml; charset=utf-8");
    if (FGzipRequests) call.Header("Content-Encoding: gzip");
    if (FAcceptGzip) call.Header("Accept-Encoding: gzip");
    // No "Expect: 100-continue" round trip for large bodies.
    call.Header("Expect:");
    for (const std::string& h : headers) call.Header(h);
    if (FLogin == TLogin::Basic) call.Basic(FUser + ":" + FPassword);

    const THttpReply reply = FHttp.Send(call);
    TAdminAnswer answer;
    answer.HttpStatus = reply.Status;
    answer.TransferError = reply.Error;
    answer.Headers = reply.Headers;
    answer.Body = reply.Body;
    if (!reply.Error.empty()) {
      answer.HttpStatus = 0;
      return answer;
    }
    if (answer.Header("content-encoding") == "gzip") {
      std::stringstream in(reply.Body), out;
      DecompressStream(in, out, uint64_t(1) << 32);
      answer.Body = out.str();
    }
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
  static std::string Escape(const std::string& text) {
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = escaped ? escaped : "";
    curl_free(escaped);
    return out;
  }

  THttpClient FHttp;
  std::string FUser;
  std::string FPassword;
  TLogin FLogin;
  bool FGzipRequests = false;
  bool FAcceptGzip = true;
};
