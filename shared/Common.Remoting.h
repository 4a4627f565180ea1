// Remotable objects: every configuration item, status row and value object that crosses the
// administration channel. A class lists its published properties once, in a table built with
// a typed builder; writing itself as XML, reading itself back and copying itself onto another
// object all walk that table, so adding a property is all it takes for it to travel.
//
//   class TCommonBridgeItem : public TManagedItem {
//     LM_REMOTABLE(TCommonBridgeItem, TManagedItem)
//    public:
//     uint32_t SrcAdapterID = 0;
//    private:
//     static void PublishProperties(TPropertyBuilder<TCommonBridgeItem>& b) {
//       b.Add("SrcAdapterID", &TCommonBridgeItem::SrcAdapterID);
//     }
//   };
//
// A property is a field, a getter/setter pair (const getter; virtual accessors dispatch as
// usual) or an indexed getter/setter pair. Its kind follows from its C++ type: bool; 32-bit
// unsigned; other integers of up to 32 bits, enum classes and TSet (written as the ordinal);
// TDate; TDateTime; double; std::string; 64-bit integers; TBytes (Base64); and, as fields held
// by value or by unique_ptr, objects implementing IXMLSaveLoad, TStringList (Base64 of its
// text) and nested remotables. Any other type does not compile.
//
// An enumeration that is a published property declares its last value beside its type:
//   LM_ENUM_LAST(TRuleDirection, rdOut)
// Reading from XML stores a number only when its type can hold it as given: an ordinal beyond
// its enumeration, set bits of no value of the set's enumeration, a small integer beyond its
// width, a 32-bit unsigned that is negative or beyond 32 bits raise "%d is out of range" and
// the property keeps its value. Values that reach an object otherwise (a database row) are
// not checked: code that uses them as an index or in a switch checks the range first.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Common.Error.h"
#include "Common.Streaming.h"
#include "DateUtils.h"
#include "Sets.h"
#include "StringList.h"
#include "SysUtils.h"

LM_DECLARE_EXCEPTION(EInvalidCast, Exception);

// Declares the last value of an enumeration that published properties hold (see above).
#define LM_ENUM_LAST(Type, Last) \
  [[maybe_unused]] constexpr Type RemotableEnumLast(Type) { return Type::Last; }

// "%d is out of range" with the value, as an ESoftException.
[[noreturn]] void RaiseOutOfRange(int64_t value);

class TRemotable;

// An object that writes and reads itself as one named element: the remotable lists, so that
// a list can be a published property. Such a property's class also has AssignItems(source),
// which makes the list a copy of another of its class, item by item.
class IXMLSaveLoad {
 public:
  virtual void SaveToXML(TXMLWriter& writer, const std::string& name) const = 0;
  virtual void LoadFromXML(TXMLReader& reader, const std::string& name) = 0;

 protected:
  ~IXMLSaveLoad() = default;
};

enum class TPropertyKind : uint8_t {
  pkBoolean, pkCardinal, pkOrdinal, pkDate, pkDateTime, pkFloat, pkString, pkUInt64, pkInt64, pkBytes,
  pkXMLSaveLoad, pkStringList, pkObject
};

// One published property: its name, its element name (the name in lower case) and kind, and
// the three steps of the walks over it.
class TPropertyInfo {
 public:
  virtual ~TPropertyInfo() = default;
  const std::string& Name() const { return FName; }
  const std::string& ElementName() const { return FElementName; }
  TPropertyKind Kind() const { return FKind; }

  virtual void Save(const TRemotable& object, TXMLWriter& writer) const = 0;
  virtual void Load(TRemotable& object, TXMLReader& reader) const = 0;
  virtual void Copy(const TRemotable& source, TRemotable& dest) const = 0;

 protected:
  TPropertyInfo(std::string name, TPropertyKind kind);

 private:
  std::string FName;
  std::string FElementName;
  TPropertyKind FKind;
};

template <class Owner>
class TPropertyBuilder;

// The published properties of one class: those of its base classes first, then its own in
// declaration order.
class TPropertyTable {
 public:
  using TItems = std::vector<std::shared_ptr<const TPropertyInfo>>;

  size_t Count() const { return FItems.size(); }
  const TPropertyInfo& operator[](size_t index) const { return *FItems.at(index); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }
  const TPropertyInfo* Find(std::string_view name) const;
  // True when the object is of the table's class or derives from it.
  bool Accepts(const TRemotable& object) const { return !FAccepts || FAccepts(object); }

  template <class Class, class Base>
  static TPropertyTable Build();

 private:
  template <class Owner>
  friend class TPropertyBuilder;

  TItems FItems;
  bool (*FAccepts)(const TRemotable&) = nullptr;
};

// Declares a remotable class's property table; the class defines
// static void PublishProperties(TPropertyBuilder<Class>&).
#define LM_REMOTABLE(Class, Base)                                               \
 public:                                                                        \
  const TPropertyTable& Properties() const override { return ClassProperties(); } \
  static const TPropertyTable& ClassProperties() {                              \
    static const TPropertyTable table = TPropertyTable::Build<Class, Base>();   \
    return table;                                                               \
  }                                                                             \
                                                                                \
 private:                                                                       \
  friend class ::TPropertyTable;

class TRemotable {
 public:
  TRemotable() = default;
  TRemotable(const TRemotable&) = delete;
  TRemotable& operator=(const TRemotable&) = delete;
  virtual ~TRemotable() = default;

  virtual const TPropertyTable& Properties() const { return ClassProperties(); }
  static const TPropertyTable& ClassProperties();

  // Writes every published property as a child element of the writer's current element.
  void SaveToXML(TXMLWriter& writer) const;
  // Reads every published property from the children of the reader's current element.
  void LoadFromXML(TXMLReader& reader);
  // Copies the published properties onto dest, which must be of this object's class or of a
  // class derived from it (else EInvalidCast, before anything is copied). Nested objects,
  // lists and string lists are copied by value: dest's own objects take copies of the items
  // and lines, so the two objects share nothing.
  virtual void AssignTo(TRemotable& dest) const;
  void Assign(const TRemotable& source) { source.AssignTo(*this); }

  // The display text; empty unless the class gives one.
  virtual std::string ToString() const { return std::string(); }
};

// The value types a scalar property may have, and how each is written and read.
namespace remoting_detail {

template <class T>
struct IsTSet : std::false_type {};
template <class E, class S>
struct IsTSet<TSet<E, S>> : std::true_type {};

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};

template <class>
inline constexpr bool AlwaysFalse = false;

template <class E>
constexpr bool IsScopedEnum() {
  if constexpr (std::is_enum_v<E>) return !std::is_convertible_v<E, std::underlying_type_t<E>>;
  return false;
}

template <class T>
constexpr bool IsOrdinal() {
  if constexpr (std::is_integral_v<T>)
    return !std::is_same_v<T, bool> && sizeof(T) <= 4 && !(std::is_unsigned_v<T> && sizeof(T) == 4);
  else
    return IsScopedEnum<T>() || IsTSet<T>::value;
}

template <class T>
constexpr bool IsObject() {
  return std::is_base_of_v<IXMLSaveLoad, T> || std::is_same_v<T, TStringList> || std::is_base_of_v<TRemotable, T>;
}

template <class T>
constexpr TPropertyKind ScalarKind() {
  if constexpr (std::is_same_v<T, bool>) return TPropertyKind::pkBoolean;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 4) return TPropertyKind::pkCardinal;
  else if constexpr (IsOrdinal<T>()) return TPropertyKind::pkOrdinal;
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T> && sizeof(T) == 8) return TPropertyKind::pkInt64;
  else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && sizeof(T) == 8) return TPropertyKind::pkUInt64;
  else if constexpr (std::is_same_v<T, TDate>) return TPropertyKind::pkDate;
  else if constexpr (std::is_same_v<T, TDateTime>) return TPropertyKind::pkDateTime;
  else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) return TPropertyKind::pkFloat;
  else if constexpr (std::is_same_v<T, std::string>) return TPropertyKind::pkString;
  else if constexpr (std::is_same_v<T, TBytes>) return TPropertyKind::pkBytes;
  else static_assert(AlwaysFalse<T>, "this type cannot be a published property");
}

template <class T>
constexpr TPropertyKind ObjectKind() {
  if constexpr (std::is_base_of_v<IXMLSaveLoad, T>) return TPropertyKind::pkXMLSaveLoad;
  else if constexpr (std::is_same_v<T, TStringList>) return TPropertyKind::pkStringList;
  else if constexpr (std::is_base_of_v<TRemotable, T>) return TPropertyKind::pkObject;
  else static_assert(AlwaysFalse<T>, "this type cannot be a published property");
}

template <class T>
int32_t ToOrdinal(T value) {
  if constexpr (IsTSet<T>::value) return static_cast<int32_t>(value.Bits());
  else if constexpr (std::is_enum_v<T>) return static_cast<int32_t>(static_cast<std::underlying_type_t<T>>(value));
  else return static_cast<int32_t>(value);
}

template <class E>
struct SetElement;
template <class E, class S>
struct SetElement<TSet<E, S>> {
  using Type = E;
};

// The greatest ordinal that a value of T may have: an enumeration's last value, the bits of
// every value of a set's enumeration, an integer's maximum.
template <class T>
constexpr int64_t OrdinalHigh() {
  if constexpr (IsTSet<T>::value) {
    using E = typename SetElement<T>::Type;
    constexpr int64_t values = int64_t(static_cast<std::underlying_type_t<E>>(RemotableEnumLast(E()))) + 1;
    constexpr int64_t storage = int64_t(sizeof(decltype(T().Bits()))) * 8;
    static_assert(values <= storage, "the set's enumeration does not fit its storage");
    return (int64_t(1) << values) - 1;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(RemotableEnumLast(T())));
  } else {
    return static_cast<int64_t>(std::numeric_limits<T>::max());
  }
}

template <class T>
constexpr int64_t OrdinalLow() {
  if constexpr (std::is_integral_v<T>) return static_cast<int64_t>(std::numeric_limits<T>::min());
  else return 0;
}

// A number read for a property of type T, refused unless T holds it as given.
template <class T>
T FromOrdinal(int64_t value) {
  if (value < OrdinalLow<T>() || value > OrdinalHigh<T>()) RaiseOutOfRange(value);
  if constexpr (IsTSet<T>::value) {
    return T::FromBits(static_cast<decltype(T().Bits())>(value));
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<T>(static_cast<std::underlying_type_t<T>>(value));
  } else {
    return static_cast<T>(value);
  }
}

template <class T>
void WriteValue(TXMLWriter& w, const std::string& name, const T& v) {
  constexpr TPropertyKind kind = ScalarKind<T>();
  if constexpr (kind == TPropertyKind::pkBoolean) w.WriteBoolean(name, v);
  else if constexpr (kind == TPropertyKind::pkCardinal) w.WriteCardinal(name, v);
  else if constexpr (kind == TPropertyKind::pkOrdinal) w.WriteInteger(name, ToOrdinal(v));
  else if constexpr (kind == TPropertyKind::pkInt64) w.WriteInt64(name, v);
  else if constexpr (kind == TPropertyKind::pkUInt64) w.WriteUInt64(name, v);
  else if constexpr (kind == TPropertyKind::pkDate) w.WriteDate(name, v);
  else if constexpr (kind == TPropertyKind::pkDateTime) w.WriteDateTime(name, v);
  else if constexpr (kind == TPropertyKind::pkFloat) w.WriteFloat(name, v);
  else if constexpr (kind == TPropertyKind::pkString) w.WriteString(name, v);
  else w.WriteBytes(name, v);
}

template <class T>
T ReadValue(const TXMLReader& r, const std::string& name) {
  constexpr TPropertyKind kind = ScalarKind<T>();
  if constexpr (kind == TPropertyKind::pkBoolean) return r.ReadBoolean(name);
  else if constexpr (kind == TPropertyKind::pkCardinal) return FromOrdinal<T>(r.ReadInt64(name));
  else if constexpr (kind == TPropertyKind::pkOrdinal) return FromOrdinal<T>(r.ReadInteger(name));
  else if constexpr (kind == TPropertyKind::pkInt64) return r.ReadInt64(name);
  else if constexpr (kind == TPropertyKind::pkUInt64) return r.ReadUInt64(name);
  else if constexpr (kind == TPropertyKind::pkDate) return r.ReadDate(name);
  else if constexpr (kind == TPropertyKind::pkDateTime) return r.ReadDateTime(name);
  else if constexpr (kind == TPropertyKind::pkFloat) return static_cast<T>(r.ReadFloat(name));
  else if constexpr (kind == TPropertyKind::pkString) return r.ReadString(name);
  else return r.ReadBytes(name);
}

// A scalar property reached through Access (a field, a getter/setter pair, an indexed pair).
template <class Owner, class V, class Access>
class TScalarProperty final : public TPropertyInfo {
 public:
  TScalarProperty(std::string name, Access access) : TPropertyInfo(std::move(name), ScalarKind<V>()), FAccess(access) {}

  void Save(const TRemotable& object, TXMLWriter& writer) const override {
    WriteValue<V>(writer, ElementName(), FAccess.Get(static_cast<const Owner&>(object)));
  }
  void Load(TRemotable& object, TXMLReader& reader) const override {
    FAccess.Set(static_cast<Owner&>(object), ReadValue<V>(reader, ElementName()));
  }
  void Copy(const TRemotable& source, TRemotable& dest) const override {
    FAccess.Set(static_cast<Owner&>(dest), FAccess.Get(static_cast<const Owner&>(source)));
  }

 private:
  Access FAccess;
};

template <class Owner, class V, class C>
struct TFieldAccess {
  V C::*Field;
  const V& Get(const Owner& o) const { return o.*Field; }
  void Set(Owner& o, V v) const { o.*Field = std::move(v); }
};

template <class Owner, class V, class G, class S>
struct TMethodAccess {
  G Getter;
  S Setter;
  V Get(const Owner& o) const { return (o.*Getter)(); }
  void Set(Owner& o, V v) const { (o.*Setter)(std::move(v)); }
};

template <class Owner, class V, class G, class S>
struct TIndexedAccess {
  G Getter;
  S Setter;
  int Index;
  V Get(const Owner& o) const { return (o.*Getter)(Index); }
  void Set(Owner& o, V v) const { (o.*Setter)(Index, std::move(v)); }
};

// An object-valued property: a field holding the object, or a unique_ptr to it.
template <class Owner, class F, class C>
class TObjectProperty final : public TPropertyInfo {
 public:
  using T = typename std::conditional_t<IsUniquePtr<F>::value, F, std::unique_ptr<F>>::element_type;

  TObjectProperty(std::string name, F C::*field) : TPropertyInfo(std::move(name), ObjectKind<T>()), FField(field) {}

  void Save(const TRemotable& object, TXMLWriter& writer) const override {
    const T& value = Ref(static_cast<const Owner&>(object));
    if constexpr (std::is_base_of_v<IXMLSaveLoad, T>) {
      value.SaveToXML(writer, ElementName());
    } else if constexpr (std::is_same_v<T, TStringList>) {
      writer.WriteString(ElementName(), EncodeBase64(value.Text()));
    } else {
      TXMLNodeGuard guard(writer);
      writer.OpenNode(ElementName());
      value.SaveToXML(writer);
    }
  }
  void Load(TRemotable& object, TXMLReader& reader) const override {
    T& value = Ref(static_cast<Owner&>(object));
    if constexpr (std::is_base_of_v<IXMLSaveLoad, T>) {
      value.LoadFromXML(reader, ElementName());
    } else if constexpr (std::is_same_v<T, TStringList>) {
      value.SetText(DecodeBase64Text(reader.ReadString(ElementName())));
    } else {
      TXMLNodeGuard guard(reader);
      reader.OpenNode(ElementName());
      value.LoadFromXML(reader);
    }
  }
  void Copy(const TRemotable& source, TRemotable& dest) const override {
    const T& from = Ref(static_cast<const Owner&>(source));
    T& to = Ref(static_cast<Owner&>(dest));
    if constexpr (std::is_base_of_v<IXMLSaveLoad, T>) {
      static_assert(requires { to.AssignItems(from); }, "a list property needs AssignItems to be copied");
      to.AssignItems(from);
    } else if constexpr (std::is_same_v<T, TStringList>) {
      to = from;
    } else {
      to.Assign(from);
    }
  }

 private:
  const T& Ref(const Owner& o) const {
    if constexpr (IsUniquePtr<F>::value) return *(o.*FField);
    else return o.*FField;
  }
  T& Ref(Owner& o) const {
    if constexpr (IsUniquePtr<F>::value) return *(o.*FField);
    else return o.*FField;
  }

  F C::*FField;
};

}  // namespace remoting_detail

// Adds a class's own properties to its table, in the order of the calls.
template <class Owner>
class TPropertyBuilder {
 public:
  explicit TPropertyBuilder(TPropertyTable& table) : FTable(table) {}

  // A field: a scalar, or an object held by value or by unique_ptr.
  template <class C, class F>
  TPropertyBuilder& Add(std::string name, F C::*field) {
    static_assert(std::is_base_of_v<C, Owner>);
    using namespace remoting_detail;
    if constexpr (IsUniquePtr<F>::value || IsObject<F>()) {
      Append(std::make_shared<TObjectProperty<Owner, F, C>>(std::move(name), field));
    } else {
      using A = TFieldAccess<Owner, F, C>;
      Append(std::make_shared<TScalarProperty<Owner, F, A>>(std::move(name), A{field}));
    }
    return *this;
  }

  // A scalar read through a const getter and written through a setter.
  template <class C, class R, class S>
  TPropertyBuilder& Add(std::string name, R (C::*getter)() const, S setter) {
    static_assert(std::is_base_of_v<C, Owner>);
    using V = std::decay_t<R>;
    static_assert(std::is_invocable_v<S, Owner&, V>, "setter must take the getter's type");
    using A = remoting_detail::TMethodAccess<Owner, V, decltype(getter), S>;
    Append(std::make_shared<remoting_detail::TScalarProperty<Owner, V, A>>(std::move(name), A{getter, setter}));
    return *this;
  }

  // One property of an indexed pair: getter(index) and setter(index, value).
  template <class C, class R, class S>
  TPropertyBuilder& Add(std::string name, int index, R (C::*getter)(int) const, S setter) {
    static_assert(std::is_base_of_v<C, Owner>);
    using V = std::decay_t<R>;
    static_assert(std::is_invocable_v<S, Owner&, int, V>, "setter must take the index and the getter's type");
    using A = remoting_detail::TIndexedAccess<Owner, V, decltype(getter), S>;
    Append(std::make_shared<remoting_detail::TScalarProperty<Owner, V, A>>(std::move(name), A{getter, setter, index}));
    return *this;
  }

 private:
  void Append(std::shared_ptr<const TPropertyInfo> info) { FTable.FItems.push_back(std::move(info)); }

  TPropertyTable& FTable;
};

template <class Class, class Base>
TPropertyTable TPropertyTable::Build() {
  static_assert(std::is_base_of_v<Base, Class> && std::is_base_of_v<TRemotable, Base>);
  TPropertyTable table;
  table.FItems = Base::ClassProperties().FItems;
  table.FAccepts = [](const TRemotable& object) { return dynamic_cast<const Class*>(&object) != nullptr; };
  TPropertyBuilder<Class> builder(table);
  Class::PublishProperties(builder);
  return table;
}
