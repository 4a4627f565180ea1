// Page servers: HTTP servers that answer a GET with a stored web file or with a page rendered
// from a Mustache template and JSON data.
//
// A page server outlives the engine whose objects its pages show: it answers 503 while the
// engine is not attached, and the engine's stop waits for the requests that use it before its
// objects go (AttachEngine, DetachEngine).
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "Core.Http.Server.h"
#include "Core.JSON.h"
#include "StringList.h"

// The template of one page: its lines, filled by the page's filler, and the data they are
// rendered against.
class TWebTemplate : public TStringList {
 public:
  TWebTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse& Response);

  // The page's data: an object, empty at first.
  TJSONValue Data = TJSONValue::object();

  const TCoreHttpRequest& Request() const { return FRequest; }
  TCoreHttpResponse& Response() { return FResponse; }

  // Writes the page into the response. With the request parameter "output" equal to "json"
  // (any case) the body is the JSON text of Data; otherwise the lines, each followed by CR LF,
  // rendered as a Mustache template against Data: double braces HTML-escaped, triple braces
  // not, partials empty. Raises ESoftException when the template cannot be parsed.
  void Render();

 private:
  const TCoreHttpRequest& FRequest;
  TCoreHttpResponse& FResponse;
};

// Renders a Mustache template against JSON data as TWebTemplate does; raises ESoftException
// with the renderer's message when the template is broken.
std::string RenderMustache(const std::string& Template, const TJSONValue& Data);

// The subclass must call Stop in its own destructor (TCoreHttpServer).
class TCorePageServer : public TCoreHttpServer {
 public:
  // Requests reach the engine's objects from now on. Called once the engine's objects exist.
  void AttachEngine();
  // From now on requests answer 503; returns once the requests that use the engine have
  // left. Called before the engine's objects go, never from a request of this server.
  void DetachEngine();
  bool EngineAttached();

 protected:
  // A request's use of the engine, for its scope: raises ECoreHttpException 503 while the
  // engine is detached. DoGet holds one; a subclass whose AuthorizeGet reaches the engine's
  // objects holds one there too.
  class TEngineUse {
   public:
    explicit TEngineUse(TCorePageServer& Server);
    ~TEngineUse();
    TEngineUse(const TEngineUse&) = delete;
    TEngineUse& operator=(const TEngineUse&) = delete;

   private:
    TCorePageServer& FServer;
  };

  // A stored web file whose name with "/" before it equals the document (any case); else, for
  // a document of this server's pages, the page; else 404.
  void DoGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;
  // Writes the first web file, in list order, that the document names, with the content type
  // of its name; false when there is none.
  bool ServeWebFile(const TCoreHttpRequest& Request, TCoreHttpResponse& Response);
  // Whether the request's document is a page of this server.
  virtual bool IsPage(const TCoreHttpRequest& Request) = 0;
  // Puts the page's lines and data into the template.
  virtual void FillPage(TCoreHttpRequest& Request, TCoreHttpResponse& Response, TWebTemplate& Template) = 0;

 private:
  std::mutex FEngineLock;
  std::condition_variable FEngineIdle;
  bool FEngineAttached = false;
  int FEngineUsers = 0;
};
