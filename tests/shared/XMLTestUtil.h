// XML helpers of the object-model tests: an object or list written into a document, and a
// reader over document text.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include "Common.Remoting.h"
#include "Core.Types.h"

// The document text of a list (or any IXMLSaveLoad) written as element name.
inline std::string ListXML(const IXMLSaveLoad& list, const std::string& name) {
  std::ostringstream out;
  TXMLWriter writer(out);
  list.SaveToXML(writer, name);
  writer.Finish();
  writer.Flush();
  return out.str();
}

// The document text of a remotable written as one element named item.
inline std::string ItemXML(const TRemotable& item) { return managed_detail::Snapshot(item); }

// That element item alone, without the document element around it.
inline std::string ItemElement(const TRemotable& item) {
  const std::string xml = ItemXML(item);
  return xml.substr(6, xml.size() - 13);
}

// The text with the content of its first element name (or of its empty form) replaced by
// content; unchanged when there is no such element.
inline std::string WithContent(std::string xml, const std::string& name, const std::string& content) {
  const std::string open = "<" + name + ">", close = "</" + name + ">", empty = "<" + name + "/>";
  const size_t from = xml.find(open), emptyAt = xml.find(empty);
  if (emptyAt != std::string::npos && (from == std::string::npos || emptyAt < from))
    return xml.replace(emptyAt, empty.size(), open + content + close);
  if (from == std::string::npos) return xml;
  const size_t to = xml.find(close, from);
  return to == std::string::npos ? xml : xml.replace(from + open.size(), to - from - open.size(), content);
}

// A loaded reader over document text; the stream lives as long as the reader.
class TTestReader {
 public:
  explicit TTestReader(std::string text) : FStream(std::move(text)), FReader(FStream) { FReader.Load(); }
  TXMLReader& operator*() { return FReader; }
  TXMLReader* operator->() { return &FReader; }

 private:
  std::istringstream FStream;
  TXMLReader FReader;
};

// Reads the element item of a document back into a new object.
template <class T>
std::unique_ptr<T> ReadBack(const std::string& xml) {
  TTestReader reader(xml);
  reader->OpenNode("item");
  auto item = std::make_unique<T>();
  item->LoadFromXML(*reader);
  return item;
}
