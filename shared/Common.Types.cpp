/*
 * Turns small values into text and back, sums samples, packs and unpacks gzip streams and hashes
 * byte buffers. The text of an ID list goes through the comma text functions in both directions,
 * and StrToID checks the range of each element on the way in. Both gzip functions pump fixed
 * buffers between two streams, rewinding the source before the work and the destination after it.
 * Apart from the objects and streams passed in, nothing here keeps state between calls.
 */
#include "Common.Types.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "StrConv.h"

// TIOValuePair

std::string TIOValuePair::GetAsString() const {
  if (FIn == FOut) return std::to_string(FIn);
  return std::to_string(FIn) + ":" + std::to_string(FOut);
}

void TIOValuePair::SetAsString(const std::string& text) {
  size_t colon = text.find(':');
  if (colon == std::string::npos) {
    FIn = FOut = StrToInt(text);
  } else {
    FIn = StrToInt(std::string_view(text).substr(0, colon));
    FOut = StrToInt(std::string_view(text).substr(colon + 1));
  }
  if (FIn <= 0 || FOut <= 0) RaiseSoftError("Value(s) must be greater than zero");
}

bool TIOValuePair::Equals(const TRemotable& other) const {
  // The cast accepts derived types as well, so a TVolumeThreshold equals a plain pair with the
  // same two numbers.
  auto* pair = dynamic_cast<const TIOValuePair*>(&other);
  if (!pair) throw EInvalidCast("Invalid class typecast");
  return FIn == pair->FIn && FOut == pair->FOut;
}

// TIdentifierList

void TIdentifierList::Remove(uint32_t id) {
  auto it = std::find(FItems.begin(), FItems.end(), id);
  if (it == FItems.end()) return;
  FItems.erase(it);
  FSorted = false;
}

void TIdentifierList::EnsureSorted() {
  if (FSorted) return;
  std::sort(FItems.begin(), FItems.end());
  FSorted = true;
}

// The index refers to the sorted order. As the lookup may move the items, an index taken earlier
// can then point to another ID. With duplicates the first one is found: {7, 3, 7} becomes {3, 7,
// 7}, and 7 gives 1.
int TIdentifierList::IndexOf(uint32_t id) {
  EnsureSorted();
  auto it = std::lower_bound(FItems.begin(), FItems.end(), id);
  return it != FItems.end() && *it == id ? static_cast<int>(it - FItems.begin()) : -1;
}

// TRemotableIdentifierList

std::string TRemotableIdentifierList::GetAsString() const {
  std::vector<uint32_t> ids(FList.begin(), FList.end());
  return TDelimiter::CardinalsToCommaText(ids);
}

uint32_t StrToID(std::string_view text) {
  // Parsing in 64 bits leaves room to tell both accepted forms from values out of range: "-1" and
  // "4294967295" both give 4294967295, while "4294967296" is refused.
  int64_t id = 0;
  if (!TryStrToInt64(text, id) || id < INT32_MIN || id > int64_t(UINT32_MAX))
    throw EConvertError(Format("'%s' is not a valid integer value", text));
  return static_cast<uint32_t>(id);
}

void TRemotableIdentifierList::SetAsString(const std::string& text) {
  FList.Clear();
  for (const std::string& element : TDelimiter::CommaTextToArray(text)) FList.Add(StrToID(element));
}

// TDelimiter

std::string TDelimiter::ArrayToCommaText(const std::vector<std::string>& items) {
  // A lone blank item needs the quotes, because empty text reads back as no items at all. Two
  // blank items give ",", which CommaTextToArray reads as two.
  if (items.size() == 1 && Trim(items[0]).empty()) return "\"\"";
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    std::string item = Trim(items[i]);
    if (item.find_first_of(",\"") == std::string::npos) {
      out += item;
      continue;
    }
    out.push_back('"');
    for (char c : item) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

std::string TDelimiter::CardinalsToCommaText(std::span<const uint32_t> values) {
  std::vector<std::string> items;
  items.reserve(values.size());
  for (uint32_t v : values) items.push_back(std::to_string(v));
  return ArrayToCommaText(items);
}

std::string TDelimiter::CommaToListText(std::string_view text) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == ',') out.push_back(' ');
  }
  return out;
}

std::vector<std::string> TDelimiter::CommaTextToArray(std::string_view text) {
  std::vector<std::string> items;
  size_t p = 0, n = text.size();
  while (p < n) {
    std::string item;
    // A quote opens a quoted element only as its first character; elsewhere it is ordinary text.
    // Without a closing quote the element runs to the end of the text.
    if (text[p] == '"') {
      // Up to the closing quote; a doubled quote stands for one.
      for (++p; p < n; ++p) {
        if (text[p] != '"') {
          item.push_back(text[p]);
        } else if (p + 1 < n && text[p + 1] == '"') {
          item.push_back('"');
          ++p;
        } else {
          ++p;
          break;
        }
      }
    } else {
      size_t start = p;
      while (p < n && text[p] != ',') ++p;
      item.assign(text.substr(start, p - start));
    }
    items.push_back(Trim(item));
    if (p < n && text[p] == ',') {
      // A comma at the very end stands for one more, empty element, which the loop would not
      // reach: "a," gives "a" and "".
      if (p + 1 == n) items.emplace_back();
      ++p;
    }
  }
  return items;
}

// Version and words

std::string VersionText(int major, int minor, int release, int build) {
  std::string text = Format("%d.%d.%d", major, minor, release);
  if (build != 0) text = Format("%s build %d", text, build);
  return text;
}

std::string GetProgramVersionText() { return VersionText(3, 3, 0, 0); }

std::string Pluralize(const std::string& word) {
  auto endsWith = [&](std::string_view tail) {
    return word.size() >= tail.size() && word.compare(word.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (endsWith("s") || endsWith("x") || endsWith("z") || endsWith("ch") || endsWith("sh")) return word + "es";
  // A y after a consonant changes, so entry gives entries but day gives days.
  if (word.size() >= 2 && word.back() == 'y' &&
      std::string_view("bcdfghjklmnpqrstvwxz").find(word[word.size() - 2]) != std::string_view::npos)
    return word.substr(0, word.size() - 1) + "ies";
  return word + "s";
}

std::string FormatCount(const std::string& word, int64_t n) {
  if (n == 1) return "1 " + word;
  return std::to_string(n) + " " + Pluralize(word);
}

int64_t SumValues(std::span<const int64_t> values) {
  // Unsigned addition wraps where signed overflow would be undefined. Negative samples still add
  // up: -1 and 3 give 2 modulo 2^64.
  uint64_t sum = 0;
  for (int64_t v : values) sum += static_cast<uint64_t>(v);
  return static_cast<int64_t>(sum);
}

int64_t AverageValues(std::span<const int64_t> values) {
  if (values.empty()) return 0;
  return static_cast<int64_t>(static_cast<uint64_t>(SumValues(values)) / values.size());
}

// gzip

namespace {

// The buffers of one pass: small enough that packing a small answer costs little more than
// zlib's own state (with 1 MiB buffers a 4 KiB answer took 1.6 ms, with these 0.2 ms).
constexpr size_t ChunkSize = 65536;
// The largest window, 15 bits, plus 16, which makes zlib write and expect a gzip header and
// trailer.
constexpr int GzipWindowBits = 31;

void Rewind(std::istream& s) {
  // A stream read past its end has its fail bit set, and seekg does not move such a stream, so the
  // state is cleared first. The second clear drops a failed seek; reading then starts wherever the
  // stream stands.
  s.clear();
  s.seekg(0);
  s.clear();
}

void RewindDest(std::iostream& s) {
  s.clear();
  s.seekg(0);
  s.seekp(0);
}

void WriteOut(std::ostream& dest, const unsigned char* data, size_t size) {
  dest.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!dest) throw EStreamError("Stream write error");
}

}  // namespace

void CompressStream(std::istream& source, std::iostream& dest) {
  Rewind(source);
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, GzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw EZCompressionError(z.msg ? z.msg : "deflateInit2 failed");
  // Declared after the successful init, so the zlib state is released on every way out, exceptions
  // included.
  struct TEnd {
    z_stream& z;
    ~TEnd() { deflateEnd(&z); }
  } end{z};
  std::vector<unsigned char> in(ChunkSize), out(ChunkSize);
  int flush = Z_NO_FLUSH;
  do {
    source.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(source.gcount());
    // A short or empty read is taken as the last one, and Z_FINISH makes zlib write what it still
    // holds and the trailer. A source of exactly 65536 bytes needs a second, empty read to get
    // here.
    if (source.eof() || z.avail_in < in.size()) flush = Z_FINISH;
    // A full output buffer may mean that more is pending. Stopping then would let the next read
    // overwrite input that deflate has not taken yet.
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw EZCompressionError(z.msg ? z.msg : "deflate failed");
      WriteOut(dest, out.data(), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  RewindDest(dest);
}

void DecompressStream(std::istream& source, std::iostream& dest, uint64_t maxSize) {
  Rewind(source);
  z_stream z{};
  if (inflateInit2(&z, GzipWindowBits) != Z_OK) throw EZDecompressionError(z.msg ? z.msg : "inflateInit2 failed");
  struct TEnd {
    z_stream& z;
    ~TEnd() { inflateEnd(&z); }
  } end{z};
  std::vector<unsigned char> in(ChunkSize), out(ChunkSize);
  uint64_t total = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    source.read(reinterpret_cast<char*>(in.data()), static_cast<std::streamsize>(in.size()));
    z.next_in = in.data();
    z.avail_in = static_cast<uInt>(source.gcount());
    // Only the end marker ends the loop normally, so running dry before it, as an empty source
    // does at once, is an error.
    if (z.avail_in == 0) throw EZDecompressionError("Compressed data ends before the end of its stream");
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR)
        throw EZDecompressionError(z.msg ? z.msg : zError(rc));
      size_t produced = out.size() - z.avail_out;
      // Since total never exceeds maxSize, this subtraction cannot wrap, whereas total + produced
      // could. With a limit of 100000 and two full buffers, 34464 bytes of the second are still
      // written before the error.
      if (produced > maxSize - total) {
        WriteOut(dest, out.data(), static_cast<size_t>(maxSize - total));
        throw EZDecompressionError(Format("Decompressed data exceeds the limit of %u bytes", maxSize));
      }
      total += produced;
      WriteOut(dest, out.data(), produced);
    } while (rc != Z_STREAM_END && (z.avail_out == 0 || z.avail_in > 0));
  }
  RewindDest(dest);
}

// HashBuffer

namespace {

constexpr uint32_t P1 = 0x9E3779B1, P2 = 0x85EBCA77, P3 = 0xC2B2AE3D, P4 = 0x27D4EB2F, P5 = 0x165667B1;
constexpr uint32_t K1 = 0xB678D27F, K2 = 0xFC4A3B47;

inline uint32_t Word(const uint8_t* p) {
  // Built from single bytes, the value depends neither on the machine's byte order nor on
  // alignment: 01 02 03 04 gives 0x04030201.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

uint32_t HashBuffer(const void* data, int32_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t n = static_cast<uint32_t>(length);
  if (length < 16) {
    uint32_t h = P5, c = P1;
    int32_t i = 0;
    // The strict comparison leaves one to four bytes of a non-empty buffer to the byte loop: 8
    // bytes are one word and four single bytes. With length 0 neither loop reads data.
    for (; i + 4 < length; i += 4) {
      h = h + Word(p + i) + c;
      ++c;
      h = std::rotr(h, 15) * K1 + h * P1;
    }
    for (; i < length; ++i) {
      h = (h + p[i] + c) * P1;
      ++c;
    }
    h += n;
    h = (h ^ (h >> 15)) * P2;
    h = (h ^ (h >> 13)) * P3;
    return h ^ (h >> 16);
  }
  uint32_t A = P1, B = n + K2;
  uint32_t C = B * P3, D = C * P4;
  // Strict again, as the last 16 bytes are left to the tail. A buffer of 16 bytes skips the loop;
  // one of 20 mixes bytes 0 to 15 here and bytes 4 to 19 below, so some count twice.
  for (int32_t i = 0; i + 16 < length; i += 16) {
    A = std::rotl(A, 13) + Word(p + i);
    B = std::rotl(B, 11) + Word(p + i + 4);
    C = std::rotr(C, 15) + Word(p + i + 8);
    D = std::rotr(D, 13) + Word(p + i + 12);
  }
  const uint8_t* tail = p + length - 16;
  uint32_t t0 = Word(tail), t1 = Word(tail + 4), t2 = Word(tail + 8), t3 = Word(tail + 12);
  uint32_t X0 = (t0 + (std::rotr(A, 15) + A) * P1) * P2;
  uint32_t X1 = (t1 + (std::rotr(B, 13) + B) * P1) * P2;
  uint32_t X2 = (std::rotl(C, 13) + C) * K2 + t2 * P2;
  uint32_t X3 = (std::rotl(D, 11) + D) * K2 + t3 * P2;
  uint32_t S = std::rotl((std::rotl(X3, 13) + X3) * P3, 9) + (std::rotl(X0, 11) + X0) * P3 +
               std::rotl((std::rotr(X2, 13) + X2) * P3, 6) + std::rotl((std::rotr(X1, 15) + X1) * P3, 3);
  uint32_t T = (S ^ (S >> 11)) + (n + P4) * P1;
  T = (T ^ (T >> 15)) * P2;
  return T ^ (T >> 13);
}
