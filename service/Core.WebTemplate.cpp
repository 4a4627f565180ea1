#include "Core.WebTemplate.h"

#include <kainjow/mustache.hpp>

#include <algorithm>
#include <sstream>
#include <string_view>

#include "Common.Error.h"
#include "Core.WebFiles.h"
#include "LockOrder.h"
#include "StrConv.h"

namespace {

namespace mustache = kainjow::mustache;

// The renderer's data for a JSON value: numbers as their JSON text, null as false (renders
// nothing, opens no section). The renderer's data offers only copying inserts, which copy a
// whole subtree; members and elements are moved into place instead, so that building costs
// the size of the data once.
mustache::data ToMustache(const TJSONValue& value) {
  switch (value.type()) {
    case TJSONValue::value_t::object: {
      mustache::data object(mustache::data::type::object);
      for (const auto& [key, member] : value.items()) {
        object.set(key, mustache::data(false));
        *const_cast<mustache::data*>(object.get(key)) = ToMustache(member);
      }
      return object;
    }
    case TJSONValue::value_t::array: {
      mustache::data list(mustache::data::type::list);
      auto& elements = const_cast<mustache::basic_list<std::string>&>(list.list_value());
      elements.reserve(value.size());
      for (const auto& element : value) elements.push_back(ToMustache(element));
      return list;
    }
    case TJSONValue::value_t::string:
      return mustache::data(value.get_ref<const std::string&>());
    case TJSONValue::value_t::boolean:
      return mustache::data(value.get<bool>());
    case TJSONValue::value_t::null:
    case TJSONValue::value_t::discarded:
      return mustache::data(false);
    default:
      return mustache::data(JSONText(value));
  }
}

// Names resolve as usual; a partial finds nothing, so it renders empty (a data text of the
// same name is never taken as a template).
class TNoPartialsContext : public mustache::context<std::string> {
 public:
  using mustache::context<std::string>::context;
  const mustache::data* get_partial(const std::string&) const override { return nullptr; }
};

// The renderer keeps the text of every section for each section around it, and walks nested
// sections recursively: deep nesting costs memory by the square of the template's length.
constexpr int MaxSectionDepth = 100;

std::string_view Trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The deepest nesting of sections, read with the renderer's own tag rules (delimiter changes
// included). A template the renderer will refuse ends the scan early.
int SectionDepth(std::string_view text) {
  std::string begin = "{{", end = "}}";
  int depth = 0, deepest = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, begin.size(), begin) != 0) {
      ++i;
      continue;
    }
    size_t contents = i + begin.size();
    const bool unescaped = begin == "{{" && end == "}}" && i != text.size() - 2 && contents < text.size() &&
                           text[contents] == '{';
    const std::string_view close = unescaped ? std::string_view("}}}") : std::string_view(end);
    if (unescaped) ++contents;
    const size_t last = text.find(close, contents);
    if (last == std::string_view::npos) break;
    const std::string_view tag = Trimmed(text.substr(contents, last - contents));
    i = last + close.size();
    if (unescaped || tag.empty()) continue;
    if (tag[0] == '=') {
      // "=begin end="; the renderer refuses any other form.
      if (tag.size() < 5 || tag.back() != '=') break;
      const std::string_view pair = Trimmed(tag.substr(1, tag.size() - 2));
      const size_t blank = pair.find(' ');
      if (blank == std::string_view::npos) break;
      begin = std::string(pair.substr(0, blank));
      end = std::string(pair.substr(pair.find_first_not_of(' ', blank + 1)));
      if (begin.empty() || end.empty()) break;
    } else if (tag[0] == '#' || tag[0] == '^') {
      deepest = std::max(deepest, ++depth);
    } else if (tag[0] == '/') {
      if (--depth < 0) break;
    }
  }
  return deepest;
}

}  // namespace

std::string RenderMustache(const std::string& Template, const TJSONValue& Data) {
  if (SectionDepth(Template) > MaxSectionDepth) RaiseSoftError("Template sections are nested too deeply");
  mustache::mustache renderer(Template);
  if (!renderer.is_valid()) RaiseSoftError(renderer.error_message());
  const mustache::data data = ToMustache(Data);
  TNoPartialsContext context(&data);
  std::ostringstream out;
  renderer.render(context, out);
  if (!renderer.is_valid()) RaiseSoftError(renderer.error_message());
  return std::move(out).str();
}

// TWebTemplate

TWebTemplate::TWebTemplate(const TCoreHttpRequest& Request, TCoreHttpResponse& Response)
    : FRequest(Request), FResponse(Response) {}

void TWebTemplate::Render() {
  std::string body;
  if (!SameText(FRequest.GetParam("output"), "json")) {
    FResponse.ContentType = "text/html; charset=utf-8";
    body = RenderMustache(Text(), Data);
  } else {
    FResponse.ContentType = "application/json; charset=utf-8";
    body = JSONText(Data);
  }
  FResponse.Body.write(body.data(), static_cast<std::streamsize>(body.size()));
}

// TCorePageServer

void TCorePageServer::AttachEngine() {
  std::lock_guard<std::mutex> lock(FEngineLock);
  FEngineAttached = true;
}

void TCorePageServer::DetachEngine() {
  lock_order::CheckMayWait("The page server's detach");
  std::unique_lock<std::mutex> lock(FEngineLock);
  FEngineAttached = false;
  FEngineIdle.wait(lock, [this] { return FEngineUsers == 0; });
}

bool TCorePageServer::EngineAttached() {
  std::lock_guard<std::mutex> lock(FEngineLock);
  return FEngineAttached;
}

TCorePageServer::TEngineUse::TEngineUse(TCorePageServer& Server) : FServer(Server) {
  std::lock_guard<std::mutex> lock(Server.FEngineLock);
  if (!Server.FEngineAttached) RaiseHttpError(503, "Service Unavailable");
  ++Server.FEngineUsers;
}

TCorePageServer::TEngineUse::~TEngineUse() {
  std::lock_guard<std::mutex> lock(FServer.FEngineLock);
  if (--FServer.FEngineUsers == 0) FServer.FEngineIdle.notify_all();
}

void TCorePageServer::DoGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  TEngineUse use(*this);
  if (ServeWebFile(Request, Response)) return;
  if (!IsPage(Request)) RaiseHttpError(404, SysErrorMessage(2));
  // A filler's error is the answer; a page it left half-filled is never rendered.
  TWebTemplate page(Request, Response);
  FillPage(Request, Response, page);
  page.Render();
}

bool TCorePageServer::ServeWebFile(const TCoreHttpRequest& Request, TCoreHttpResponse& Response) {
  std::string name;
  std::shared_ptr<const std::string> bytes;
  {
    TLockGuard<TContainerLock> guard(CoreWebFileList);
    const TCoreWebFileItem* found = nullptr;
    for (const TCoreWebFileItem* file : CoreWebFileList) {
      if (Request.Document.size() == file->Name().size() + 1 && Request.Document[0] == '/' &&
          SameText(std::string_view(Request.Document).substr(1), file->Name())) {
        found = file;
        break;
      }
    }
    if (found == nullptr) return false;
    name = found->Name();
    bytes = found->SharedBytes();
  }
  // Answered from the one copy that every answer of the file shares while it is sent.
  Response.ContentType = GetMIMEType(name);
  Response.SharedBody = std::move(bytes);
  return true;
}
