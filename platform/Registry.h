// The registry: typed values (text and 32-bit integers) under keys, kept in one text file,
// $LM_ROOT/etc/orvanta/registry.reg, in the form
//   [HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services\LMService\Parameters]
//   "CommandPort"=dword:000021fd
//   "Description"="text with \" and \\ escaped"
// Key and value names compare without case (ASCII). A key exists when it has a section or a
// section lies below it. Where a value appears twice, the later one counts. Lines that are
// not sections or readable values (comments, other value types) are kept as they stand when
// the file is rewritten; a value whose data cannot be read counts as one of unknown type.
// Every change rewrites the file whole and atomically (temporary file, then rename), under a
// lock file so that concurrent writers lose nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "SysUtils.h"

LM_DECLARE_EXCEPTION(ERegistryException, Exception);

enum class TRegDataType { rdUnknown, rdString, rdInteger };

// What a read found: the value, or why not (no such key, no such value in the key, a value
// of another type).
enum class TRegStatus { rsOK, rsNoKey, rsNoValue, rsWrongType };

template <class T>
struct TRegValue {
  TRegStatus Status = TRegStatus::rsNoKey;
  T Value{};
  bool OK() const { return Status == TRegStatus::rsOK; }
};

// The machine's registry file.
std::string RegistryFileName();

// The registry's text in memory.
class TRegistryText {
 public:
  explicit TRegistryText(std::string_view Text = {});
  ~TRegistryText();
  TRegistryText(TRegistryText&&) noexcept;
  TRegistryText& operator=(TRegistryText&&) noexcept;

  std::string Text() const;

  bool KeyExists(std::string_view Key) const;
  TRegValue<uint32_t> ReadInteger(std::string_view Key, std::string_view Name) const;
  TRegValue<std::string> ReadString(std::string_view Key, std::string_view Name) const;

  // Writes replace the value of that name whatever its type, creating the key when needed.
  // Raise ERegistryException for a key name with an empty part or a control character, or a
  // name or text holding a NUL character.
  void WriteInteger(std::string_view Key, std::string_view Name, uint32_t Value);
  void WriteString(std::string_view Key, std::string_view Name, std::string_view Value);
  // False when there was nothing to delete.
  bool DeleteValue(std::string_view Key, std::string_view Name);
  // Deletes the key with its values and every key below it.
  bool DeleteKey(std::string_view Key);

 private:
  struct TItem;
  struct TSection;
  const TItem* Find(std::string_view key, std::string_view name, TRegStatus& status) const;
  template <class T, class M>
  TRegValue<T> Read(std::string_view key, std::string_view name, TRegDataType type,
                    M TItem::*field) const;
  void Write(std::string_view key, std::string_view name, TItem item);
  std::vector<TSection> FSections;
};

// The registry file. Load gives its contents at that moment; a file that is missing or cannot
// be read holds no keys. Edit applies changes to the contents and, when the edit returns
// true, rewrites the file with all of them at once; it raises ERegistryException when the
// file cannot be read or written (or the edit raises), and then leaves the file as it was.
// For example:
//   TRegistry().Load().ReadInteger(Key, "CommandPort")
//   TRegistry().Edit([](TRegistryText& r) { r.WriteInteger(Key, "CommandPort", 8701); return true; })
class TRegistry {
 public:
  TRegistry() : TRegistry(RegistryFileName()) {}
  explicit TRegistry(std::string FileName) : FFileName(std::move(FileName)) {}

  const std::string& FileName() const { return FFileName; }
  TRegistryText Load() const;
  // False when the edit changed nothing (the file is then left untouched).
  bool Edit(const std::function<bool(TRegistryText&)>& edit);

 private:
  std::string FFileName;
};
