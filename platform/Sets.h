// A set of the values of a small enumeration, one bit each, stored in Storage.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

// Each enumerator's numeric value is its bit position, so the value 3 becomes the mask 8. The
// default uint8_t storage holds values 0 to 7; an enumeration with larger values needs a wider
// Storage, because the cast in Bit drops higher bits and Contains would then answer false even
// after Include.
template <class E, class Storage = uint8_t>
class TSet {
  static_assert(std::is_enum_v<E>);

 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> values) {
    for (E v : values) Include(v);
  }
  static constexpr TSet FromBits(Storage bits) {
    TSet s;
    s.FBits = bits;
    return s;
  }

  constexpr bool Contains(E v) const { return (FBits & Bit(v)) != 0; }
  constexpr void Include(E v) { FBits = static_cast<Storage>(FBits | Bit(v)); }
  constexpr void Exclude(E v) { FBits = static_cast<Storage>(FBits & ~Bit(v)); }
  constexpr bool Empty() const { return FBits == 0; }
  constexpr Storage Bits() const { return FBits; }
  constexpr void Clear() { FBits = 0; }

  friend constexpr bool operator==(TSet a, TSet b) = default;

 private:
  static constexpr Storage Bit(E v) { return static_cast<Storage>(Storage(1) << static_cast<unsigned>(v)); }
  Storage FBits = 0;
};
