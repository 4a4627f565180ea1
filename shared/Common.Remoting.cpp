/*
 * Saves, loads and copies a remotable object by walking the property table of its actual class,
 * which the virtual Properties supplies. AssignTo goes by the source's table, so properties that
 * only a derived dest has keep their values.
 */
#include "Common.Remoting.h"

namespace {

std::string LowerCaseASCII(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// FElementName is built from FName because the parameter has been moved from by then; FName must
// stay declared first.
TPropertyInfo::TPropertyInfo(std::string name, TPropertyKind kind)
    : FName(std::move(name)), FElementName(LowerCaseASCII(FName)), FKind(kind) {}

void RaiseOutOfRange(int64_t value) { RaiseSoftErrorFmt("%d is out of range", value); }

const TPropertyInfo* TPropertyTable::Find(std::string_view name) const {
  for (const auto& item : FItems)
    if (item->Name() == name) return item.get();
  return nullptr;
}

const TPropertyTable& TRemotable::ClassProperties() {
  static const TPropertyTable table;
  return table;
}

void TRemotable::SaveToXML(TXMLWriter& writer) const {
  const TPropertyTable& table = Properties();
  if (table.Count() == 0) return;
  TXMLNodeGuard guard(writer);
  for (const auto& property : table) property->Save(*this, writer);
}

void TRemotable::LoadFromXML(TXMLReader& reader) {
  const TPropertyTable& table = Properties();
  if (table.Count() == 0) return;
  TXMLNodeGuard guard(reader);
  // A property that raises ends the walk: those before it already hold their new values.
  for (const auto& property : table) property->Load(*this, reader);
}

void TRemotable::AssignTo(TRemotable& dest) const {
  const TPropertyTable& table = Properties();
  // Copy casts dest with static_cast, so the class has to be checked before the walk.
  if (!table.Accepts(dest)) throw EInvalidCast("Invalid class typecast");
  // Copying onto itself would run setters that clear what they are about to copy.
  if (&dest == this) return;
  for (const auto& property : table) property->Copy(*this, dest);
}
