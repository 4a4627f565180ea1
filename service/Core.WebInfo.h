// The usage page: a user logs in with the name of a rule and that rule's user password and
// sees, for each stream of the rule that belongs to the asking computer, the current rate, the
// quota state, the traffic totals and the traffic per day; as HTML from the templates held in
// the settings, or as JSON.
//
// The server lives for the whole process and listens while the settings enable it. It reaches
// the engine's rule list only while the engine is attached (AttachEngine, DetachEngine):
// otherwise a login is answered 503 and nothing freed is touched.
#pragma once

#include <string>

#include "Core.WebTemplate.h"

class TCoreRuleStreamItem;

class TCoreHttpWebInfo : public TCorePageServer {
 public:
  // Not listening; GET only, always with a login.
  TCoreHttpWebInfo();
  ~TCoreHttpWebInfo() override;

  // Whether the stream belongs to the computer at the client address: the same IP address
  // for an IP stream; for a MAC stream, the MAC address that the neighbour cache knows for the
  // client (none known: no match).
  static bool StreamMatchesClient(const std::string& clientAddr, const TCoreRuleStreamItem& stream);

 protected:
  // The first rule whose name and user password equal the login's admits it, at level 0.
  bool AuthorizeGet(const std::string& user, const std::string& password, int32_t& userLevel) override;
  // Logged as a warning while the engine runs: the count and the address, never what was
  // tried.
  void LoginsFailed(const std::string& address, uint32_t count) override;
  // The page is the document "/".
  bool IsPage(const TCoreHttpRequest& request) override;
  void FillPage(TCoreHttpRequest& request, TCoreHttpResponse& response, TWebTemplate& page) override;
};

// The one usage-page server, alive for the whole process.
extern TCoreHttpWebInfo CoreHttpWebInfo;
