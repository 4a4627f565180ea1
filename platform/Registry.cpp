/*
 * Keeps a registry in a text file of [key] headers and name=data lines. TRegistryText splits the
 * text into sections of items; each item holds its line as read and, when understood, the parsed
 * value, so comments and unknown data survive a rewrite. A key may have several sections and a
 * name several lines: the last one counts, and a write folds them into one. TRegistry::Load parses
 * the file afresh, while Edit locks, reads, lets the callback change the text and renames a
 * finished copy over the file. Load therefore needs no lock to see a whole file.
 */
#include "Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "FileHandle.h"
#include "Paths.h"
#include "StrConv.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A key name: parts joined by '\', none empty, no control characters.
bool ValidKey(std::string_view key) {
  if (key.empty() || key.front() == '\\' || key.back() == '\\') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // key[i + 1] exists, because a key ending in a backslash was refused above.
    if (c == '\\' && key[i + 1] == '\\') return false;
  }
  return true;
}

// The section's key is the key itself (true) or lies below it (*below set).
bool KeyMatches(std::string_view section, std::string_view key, bool* below) {
  if (SameText(section, key)) return true;
  // The backslash must follow directly: A\B\C lies below A\B, but A\BC does not. *below is only
  // ever set, so callers start it at false.
  if (below != nullptr && section.size() > key.size() && section[key.size()] == '\\' &&
      SameText(section.substr(0, key.size()), key)) {
    *below = true;
  }
  return false;
}

// The text in double quotes, with quotes, backslashes and line breaks escaped.
std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    // Escaped line breaks keep the value on one line, which the line-by-line parser depends on.
    // ParseQuoted undoes exactly these four escapes.
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// Reads a quoted text starting at s[pos] == '"'; pos ends after the closing quote.
bool ParseQuoted(std::string_view s, size_t& pos, std::string& out) {
  // On failure pos is unchanged, but out may hold the part read so far.
  out.clear();
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c == '\\') {
      if (++i == s.size()) return false;
      switch (s[i]) {
        case '\\': c = '\\'; break;
        case '"': c = '"'; break;
        case 'r': c = '\r'; break;
        case 'n': c = '\n'; break;
        default: return false;
      }
    }
    out += c;
  }
  return false;
}

bool ParseHex32(std::string_view s, uint32_t& value) {
  // Eight digits fill 32 bits, so the shift below loses nothing. "1f" gives 1 * 16 + 15 = 31.
  if (s.empty() || s.size() > 8) return false;
  value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return true;
}

void CheckNoNul(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) {
    throw ERegistryException("Registry names and texts cannot hold a NUL character");
  }
}

std::string ErrorText(int error) { return std::error_code(error, std::generic_category()).message(); }

// The whole file; a missing file reads as empty. 0 or the error number.
int ReadWholeFile(const std::string& path, std::string& text) {
  text.clear();
  TFileHandle file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.Get() < 0) return errno == ENOENT ? 0 : errno;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read(file.Get(), buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
    } else if (errno != EINTR) {
      // The return value is taken before file is destroyed, so closing it cannot change the
      // number. text may hold a part of the file by then.
      return errno;
    }
  }
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a/b" gives "a", "/b" gives "/", and a bare "b" gives the current folder.
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// One line of a section. Lookups consider only items with IsValue set; the others are carried
// along for Text(). Text counts only when Type is rdString and Integer only when it is rdInteger,
// since a failed parse may leave remnants in them.
struct TRegistryText::TItem {
  bool IsValue = false;
  std::string Line;  // the line as it stands in the file
  std::string Name;
  TRegDataType Type = TRegDataType::rdUnknown;
  std::string Text;
  uint32_t Integer = 0;
};

// A header and the lines up to the next one. Sections with the same key stay separate, in file
// order.
struct TRegistryText::TSection {
  bool HasHeader = false;  // false only for the lines before the first section
  std::string Key;
  std::vector<TItem> Items;
};

namespace {

// A value line ("Name"=data or @=data) inside a section; false when the name cannot be read.
template <class TItem>
bool ParseValue(std::string_view line, TItem& item) {
  // The line must not be empty, since its first character is read at once; the constructor checks
  // that.
  size_t pos = 0;
  if (line.front() == '@') {
    item.Name.clear();
    pos = 1;
  } else if (!ParseQuoted(line, pos, item.Name)) {
    return false;
  }
  std::string_view rest = TrimBlanks(line.substr(pos));
  if (rest.empty() || rest.front() != '=') return false;
  item.IsValue = true;
  const std::string_view data = TrimBlanks(rest.substr(1));
  size_t end = 0;
  // Anything but blanks after the closing quote disqualifies the text, so "a" x is not a string.
  if (!data.empty() && data.front() == '"' && ParseQuoted(data, end, item.Text) &&
      TrimBlanks(data.substr(end)).empty()) {
    item.Type = TRegDataType::rdString;
  } else if (data.size() > 6 && SameText(data.substr(0, 6), "dword:") &&
             ParseHex32(data.substr(6), item.Integer)) {
    item.Type = TRegDataType::rdInteger;
  } else {
    // Still a value: its name is known, so it shadows earlier lines of that name, and reading it
    // reports the wrong type.
    item.Type = TRegDataType::rdUnknown;
  }
  return true;
}

}  // namespace

TRegistryText::TRegistryText(std::string_view Text) {
  // The section without a header takes the lines before the first key. DeleteKey spares it, so
  // FSections.back() always has something to return after parsing.
  FSections.emplace_back();
  while (Text.starts_with("\xEF\xBB\xBF")) Text.remove_prefix(3);
  while (!Text.empty()) {
    const size_t eol = Text.find('\n');
    std::string_view line = Text.substr(0, eol);
    // The last line may lack a line break; then the rest of the text is consumed.
    Text.remove_prefix(eol == std::string_view::npos ? Text.size() : eol + 1);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = TrimBlanks(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      TSection section;
      section.HasHeader = true;
      section.Key = trimmed.substr(1, trimmed.size() - 2);
      FSections.push_back(std::move(section));
      continue;
    }
    TItem item;
    item.Line = line;
    if (FSections.back().HasHeader && !trimmed.empty() &&
        (trimmed.front() == '"' || trimmed.front() == '@') && !ParseValue(trimmed, item)) {
      // ParseValue may have stored a name before it failed; only the raw line is kept.
      item = TItem{};
      item.Line = line;
    }
    FSections.back().Items.push_back(std::move(item));
  }
}

// Defaulted here, where TSection is complete, because destroying or moving the sections needs its
// definition.
TRegistryText::~TRegistryText() = default;
TRegistryText::TRegistryText(TRegistryText&&) noexcept = default;
TRegistryText& TRegistryText::operator=(TRegistryText&&) noexcept = default;

// Each line ends in a single '\n', so CRLF line ends become LF and a missing final line break is
// added.
std::string TRegistryText::Text() const {
  std::string out;
  for (const auto& section : FSections) {
    if (section.HasHeader) {
      out += '[';
      out += section.Key;
      out += "]\n";
    }
    for (const auto& item : section.Items) {
      out += item.Line;
      out += '\n';
    }
  }
  return out;
}

const TRegistryText::TItem* TRegistryText::Find(std::string_view key, std::string_view name,
                                                TRegStatus& status) const {
  status = TRegStatus::rsNoKey;
  if (!ValidKey(key)) return nullptr;
  bool keyFound = false;
  const TItem* found = nullptr;
  for (const auto& section : FSections) {
    // A section below the key sets keyFound too: [A\B] alone makes A exist, though without values.
    if (!section.HasHeader || !KeyMatches(section.Key, key, &keyFound)) continue;
    keyFound = true;
    for (const auto& item : section.Items) {
      // The search goes on after a match, so the last occurrence wins. The pointer is good only
      // until the sections change.
      if (item.IsValue && SameText(item.Name, name)) found = &item;
    }
  }
  status = found != nullptr ? TRegStatus::rsOK
                            : keyFound ? TRegStatus::rsNoValue : TRegStatus::rsNoKey;
  return found;
}

bool TRegistryText::KeyExists(std::string_view Key) const {
  TRegStatus status;
  // The empty name looks for the default value, but its absence gives rsNoValue, which still
  // proves the key.
  Find(Key, {}, status);
  return status != TRegStatus::rsNoKey;
}

template <class T, class M>
TRegValue<T> TRegistryText::Read(std::string_view key, std::string_view name, TRegDataType type,
                                 M TItem::*field) const {
  TRegValue<T> result;
  const TItem* item = Find(key, name, result.Status);
  if (item == nullptr) return result;
  // On a type mismatch Value keeps its default, so callers need Status to tell it from a stored
  // one.
  if (item->Type != type) {
    result.Status = TRegStatus::rsWrongType;
  } else {
    result.Value = item->*field;
  }
  return result;
}

TRegValue<uint32_t> TRegistryText::ReadInteger(std::string_view Key, std::string_view Name) const {
  return Read<uint32_t>(Key, Name, TRegDataType::rdInteger, &TItem::Integer);
}

TRegValue<std::string> TRegistryText::ReadString(std::string_view Key,
                                                 std::string_view Name) const {
  return Read<std::string>(Key, Name, TRegDataType::rdString, &TItem::Text);
}

void TRegistryText::Write(std::string_view key, std::string_view name, TItem item) {
  if (!ValidKey(key)) {
    throw ERegistryException("Invalid registry key name " + Quoted(key));
  }
  CheckNoNul(name);
  item.IsValue = true;
  item.Name = name;
  // item.Line arrives with the data alone. Name Port and data dword:00000050 become
  // "Port"=dword:00000050; an empty name is written as @.
  item.Line = (name.empty() ? std::string("@") : Quoted(name)) + "=" + item.Line;

  // The value goes where the name stood in the key's last section, else to the end of that
  // section; occurrences elsewhere, shadowed by it, go.
  size_t lastSection = FSections.size(), place = 0;
  for (size_t s = 0; s < FSections.size(); ++s) {
    auto& section = FSections[s];
    if (!section.HasHeader || !KeyMatches(section.Key, key, nullptr)) continue;
    lastSection = s;
    bool stood = false;
    // Going backwards, an erase does not shift the items still to be visited. With the name at 1
    // and 4, place ends as 1, where it stood first.
    for (size_t i = section.Items.size(); i-- > 0;) {
      if (section.Items[i].IsValue && SameText(section.Items[i].Name, name)) {
        section.Items.erase(section.Items.begin() + static_cast<ptrdiff_t>(i));
        place = i;
        stood = true;
      }
    }
    if (!stood) {
      // Before the section's closing blank lines.
      place = section.Items.size();
      // With two values and two blank lines, place goes from 4 to 2, and the new value joins the
      // others.
      while (place > 0 && !section.Items[place - 1].IsValue &&
             TrimBlanks(section.Items[place - 1].Line).empty()) {
        --place;
      }
    }
  }
  // lastSection still equals the section count when no section has this key.
  if (lastSection < FSections.size()) {
    auto& items = FSections[lastSection].Items;
    items.insert(items.begin() + static_cast<ptrdiff_t>(place), std::move(item));
    return;
  }
  // A new section is set off by one blank line, unless the text is empty or already ends in one.
  auto& last = FSections.back();
  if ((last.HasHeader || !last.Items.empty()) &&
      (last.Items.empty() || !TrimBlanks(last.Items.back().Line).empty())) {
    last.Items.push_back(TItem{});
  }
  TSection section;
  section.HasHeader = true;
  section.Key = key;
  section.Items.push_back(std::move(item));
  FSections.push_back(std::move(section));
}

void TRegistryText::WriteInteger(std::string_view Key, std::string_view Name, uint32_t Value) {
  TItem item;
  item.Type = TRegDataType::rdInteger;
  item.Integer = Value;
  char data[16];
  // Eight digits with leading zeros: 80 gives dword:00000050. That takes 14 characters and the
  // terminator, within the 16 bytes.
  std::snprintf(data, sizeof data, "dword:%08x", Value);
  item.Line = data;
  Write(Key, Name, std::move(item));
}

void TRegistryText::WriteString(std::string_view Key, std::string_view Name,
                                std::string_view Value) {
  CheckNoNul(Value);
  TItem item;
  item.Type = TRegDataType::rdString;
  item.Text = Value;
  item.Line = Quoted(Value);
  Write(Key, Name, std::move(item));
}

bool TRegistryText::DeleteValue(std::string_view Key, std::string_view Name) {
  if (!ValidKey(Key)) return false;
  bool deleted = false;
  for (auto& section : FSections) {
    if (!section.HasHeader || !KeyMatches(section.Key, Key, nullptr)) continue;
    // Duplicates must go from each section of the key, or an earlier one would come back into
    // force. The section itself stays, so the key still exists.
    std::erase_if(section.Items, [&](const TItem& item) {
      const bool match = item.IsValue && SameText(item.Name, Name);
      deleted = deleted || match;
      return match;
    });
  }
  return deleted;
}

bool TRegistryText::DeleteKey(std::string_view Key) {
  if (!ValidKey(Key)) return false;
  const size_t before = FSections.size();
  std::erase_if(FSections, [&](const TSection& section) {
    // Reset for each section, since KeyMatches never clears it. Deleting A also removes A\B, but
    // not AB.
    bool below = false;
    return section.HasHeader && (KeyMatches(section.Key, Key, &below) || below);
  });
  return FSections.size() != before;
}

std::string RegistryFileName() { return MachinePath("etc/orvanta/registry.reg"); }

TRegistryText TRegistry::Load() const {
  std::string text;
  // A file that cannot be read loads as an empty registry, just like a missing one. Edit raises
  // instead, so that it does not replace a file whose contents it never saw.
  if (ReadWholeFile(FFileName, text) != 0) return TRegistryText();
  return TRegistryText(text);
}

bool TRegistry::Edit(const std::function<bool(TRegistryText&)>& edit) {
  const std::string folder = FolderOf(FFileName);
  // Always throws, so the code after a call can rely on the step having succeeded.
  auto fail = [this](const char* what, int error) {
    throw ERegistryException(
        Format("Cannot %s the registry file %s: %s", what, FFileName, ErrorText(error)));
  };
  if (!ForceDirectories(folder)) fail("create the folder of", errno);

  // Writers take turns, in this process and across processes.
  TFileHandle lock(open((FFileName + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.Get() < 0) fail("lock", errno);
  // The lock sits on a separate file because the rename below puts a new file in the registry's
  // place, and a lock on the old one would no longer keep others out. Each call opens the lock
  // file itself, so threads of one process exclude each other too.
  while (flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) fail("lock", errno);
  }

  std::string text;
  // Read only under the lock, so the edit builds on the previous writer's result.
  if (const int error = ReadWholeFile(FFileName, text); error != 0) fail("read", error);
  TRegistryText registry(text);
  // When the callback returns false, nothing is written, even if it changed the text.
  if (!edit(registry)) return false;
  text = registry.Text();

  struct stat st {};
  // mkostemp creates the file with mode 0600, so the present file's permissions, or 0644 for a new
  // one, are applied before the swap.
  const mode_t mode = stat(FFileName.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // replaces the old file in one step.
  std::string temp = FFileName + ".XXXXXX";
  TFileHandle file(mkostemp(temp.data(), O_CLOEXEC));
  if (file.Get() < 0) fail("write", errno);
  int error = 0;
  for (size_t done = 0; done < text.size() && error == 0;) {
    const ssize_t n = write(file.Get(), text.data() + done, text.size() - done);
    if (n >= 0) {
      // write may take only a part; the loop goes on from there.
      done += static_cast<size_t>(n);
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && fchmod(file.Get(), mode) != 0) error = errno;
  // The data must reach the disk before the rename, or a crash could leave the registry's name on
  // an incomplete file. After the first error the remaining steps are skipped and that error is
  // kept.
  if (error == 0 && fsync(file.Get()) != 0) error = errno;
  if (error == 0 && close(file.Release()) != 0) error = errno;
  if (error == 0 && rename(temp.c_str(), FFileName.c_str()) != 0) error = errno;
  if (error != 0) {
    // fail throws, so the temporary file has to go first.
    unlink(temp.c_str());
    fail("write", error);
  }
  // The rename itself must reach the disk.
  TFileHandle dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.Get() >= 0) fsync(dir.Get());
  return true;
}

