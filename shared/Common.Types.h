// Item bases and shared value types: identified and managed items, the keyed-item interface,
// the in/out value pair behind every rate and volume, identifier lists, comma text, the
// program's version text, the English pluraliser, gzip streams, sums of 64-bit samples and
// HashBuffer, the system's own 32-bit hash.
#pragma once

#include <cstdint>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Error.h"
#include "Common.Remoting.h"

// An object that a keyed list holds under its hash.
class IHashable {
 public:
  virtual uint32_t GetHash() const = 0;

 protected:
  ~IHashable() = default;
};

// A remotable with an ID: 0 until its table has stored it.
class TIdentifiedItem : public TRemotable {
  LM_REMOTABLE(TIdentifiedItem, TRemotable)

 public:
  uint32_t ID() const { return FID; }
  void SetID(uint32_t value) { FID = value; }

 private:
  static void PublishProperties(TPropertyBuilder<TIdentifiedItem>& b) { b.Add("ID", &TIdentifiedItem::FID); }

  uint32_t FID = 0;
};

// Base of every configuration item.
class TManagedItem : public TIdentifiedItem {
  LM_REMOTABLE(TManagedItem, TIdentifiedItem)

 public:
  const std::string& Name() const { return FName; }
  void SetName(std::string value) { FName = std::move(value); }

 private:
  static void PublishProperties(TPropertyBuilder<TManagedItem>& b) { b.Add("Name", &TManagedItem::FName); }

  std::string FName;
};

// Two 32-bit values, received (In) and sent (Out); as text one number when both are equal,
// else "In:Out".
class TIOValuePair : public TRemotable {
  LM_REMOTABLE(TIOValuePair, TRemotable)

 public:
  int32_t In() const { return FIn; }
  int32_t Out() const { return FOut; }
  void SetIn(int32_t value) { FIn = value; }
  void SetOut(int32_t value) { FOut = value; }

  virtual std::string GetAsString() const;
  // Raises the conversion error for a part that is no integer, and ESoftException
  // "Value(s) must be greater than zero" for a value <= 0 (the values are stored first).
  virtual void SetAsString(const std::string& text);

  // Raises EInvalidCast when other is no value pair.
  bool Equals(const TRemotable& other) const;
  bool IsSplit() const { return FIn != FOut; }
  bool IsEmpty() const { return FIn == 0 && FOut == 0; }

 protected:
  int32_t FIn = 0;
  int32_t FOut = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TIOValuePair>& b) {
    b.Add("AsString", &TIOValuePair::GetAsString, &TIOValuePair::SetAsString);
  }
};

// A pair of volumes in MiB.
class TVolumeThreshold : public TIOValuePair {
 public:
  int64_t GetInBytes() const { return int64_t(FIn) * 1048576; }
  int64_t GetOutBytes() const { return int64_t(FOut) * 1048576; }
};

// A list of 32-bit IDs that sorts itself on the first lookup after a change.
class TIdentifierList {
 public:
  void Add(uint32_t id) {
    FItems.push_back(id);
    FSorted = false;
  }
  // Removes the first occurrence, if any.
  void Remove(uint32_t id);
  void Clear() {
    FItems.clear();
    FSorted = false;
  }
  size_t Count() const { return FItems.size(); }
  uint32_t operator[](size_t index) const { return FItems.at(index); }
  auto begin() const { return FItems.begin(); }
  auto end() const { return FItems.end(); }

  void EnsureSorted();
  // Sorts the list if needed, then searches it; the index or -1.
  int IndexOf(uint32_t id);
  bool Contains(uint32_t id) { return IndexOf(id) >= 0; }
  bool Sorted() const { return FSorted; }

 private:
  std::vector<uint32_t> FItems;
  bool FSorted = false;
};

// An ID written as text: every 32-bit ID reads back, and so does the signed form of the same
// bits (-2147483648..4294967295); anything else raises the conversion error "'%s' is not a
// valid integer value" rather than being cut.
uint32_t StrToID(std::string_view text);

// A list of IDs with the text form "3,7,12".
class TRemotableIdentifierList : public TRemotable {
  LM_REMOTABLE(TRemotableIdentifierList, TRemotable)

 public:
  std::string GetAsString() const;
  // Raises the conversion error at the first element that is no integer; the IDs before it stay.
  void SetAsString(const std::string& text);

  void Add(uint32_t id) { FList.Add(id); }
  void Remove(uint32_t id) { FList.Remove(id); }
  bool Contains(uint32_t id) { return FList.Contains(id); }
  size_t Count() const { return FList.Count(); }
  auto begin() const { return FList.begin(); }
  auto end() const { return FList.end(); }
  TIdentifierList& List() { return FList; }

 private:
  static void PublishProperties(TPropertyBuilder<TRemotableIdentifierList>& b) {
    b.Add("AsString", &TRemotableIdentifierList::GetAsString, &TRemotableIdentifierList::SetAsString);
  }

  TIdentifierList FList;
};

// Comma text.
class TDelimiter {
 public:
  TDelimiter() = delete;
  static std::string ArrayToCommaText(const std::vector<std::string>& items);
  static std::string CardinalsToCommaText(std::span<const uint32_t> values);
  static std::string CommaToListText(std::string_view text);
  static std::vector<std::string> CommaTextToArray(std::string_view text);
};

// "major.minor.release", with " build n" when the build number is not 0.
std::string VersionText(int major, int minor, int release, int build);
// The running program's version text: 3.3.0.
std::string GetProgramVersionText();

std::string Pluralize(const std::string& word);
std::string FormatCount(const std::string& word, int64_t n);

// Sum modulo 2^64, and that sum divided by the count as unsigned numbers (0 when empty).
int64_t SumValues(std::span<const int64_t> values);
int64_t AverageValues(std::span<const int64_t> values);

LM_DECLARE_EXCEPTION(EZCompressionError, Exception);
LM_DECLARE_EXCEPTION(EZDecompressionError, Exception);

// Compresses the whole source (from its beginning) into dest as one gzip stream, level 9;
// dest is then positioned at 0.
void CompressStream(std::istream& source, std::iostream& dest);
// Decompresses the gzip stream in source (from its beginning) into dest, then positions dest
// at 0. Data that is not gzip, a stream that ends before its end marker, and output beyond
// maxSize bytes raise EZDecompressionError; dest then holds what was unpacked before.
void DecompressStream(std::istream& source, std::iostream& dest, uint64_t maxSize);

uint32_t HashBuffer(const void* data, int32_t length);
