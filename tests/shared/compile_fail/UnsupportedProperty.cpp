// Must not compile: a property whose type the object model cannot stream.
#include <vector>

#include "Common.Remoting.h"

class TBadItem : public TRemotable {
  LM_REMOTABLE(TBadItem, TRemotable)

 public:
  std::vector<int> Values;

 private:
  static void PublishProperties(TPropertyBuilder<TBadItem>& b) { b.Add("Values", &TBadItem::Values); }
};

const TPropertyTable& Table() { return TBadItem::ClassProperties(); }
