/*
 * Checks how objects that publish a table of properties are written to XML, read back and copied
 * from one another. Small test classes publish their fields and accessors through
 * PublishProperties, and TAllKinds gathers one of each kind. Most tests take the same path: Fill
 * sets distinctive values, Save writes the object inside an item element, Load reads that text
 * into a second object, and saving again must give the same text. Others alter the text before
 * loading it, to pin which input is reset, ignored or refused, and what the object holds after an
 * error.
 */
#include "Common.Remoting.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Common.Types.h"
#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

namespace {

// The shape of a bridge item: two adapter IDs after the managed item's ID and name.
class TTestBridge : public TManagedItem {
  LM_REMOTABLE(TTestBridge, TManagedItem)

 public:
  uint32_t SrcAdapterID = 0;
  uint32_t DstAdapterID = 0;

 private:
  // The order of the Add calls is the order of the elements in the XML, after those of the base
  // class. Reordering them changes the written form, though not what can be read.
  static void PublishProperties(TPropertyBuilder<TTestBridge>& b) {
    b.Add("SrcAdapterID", &TTestBridge::SrcAdapterID).Add("DstAdapterID", &TTestBridge::DstAdapterID);
  }
};

// The last enumerator is declared below so that reading can refuse ordinals past it, for the
// enumeration and for sets of it. A new colour at the end must be named there too.
enum class TColour : uint8_t { cRed, cGreen, cBlue };
LM_ENUM_LAST(TColour, cBlue)

class TPoint : public TRemotable {
  // Derives from TRemotable directly, so it has no ID or name and its XML holds just x and
  // visible.
  LM_REMOTABLE(TPoint, TRemotable)

 public:
  int32_t X = 0;
  bool Visible = false;

 private:
  static void PublishProperties(TPropertyBuilder<TPoint>& b) { b.Add("X", &TPoint::X).Add("Visible", &TPoint::Visible); }
};

// Declares no table of its own, the case of a class with nothing to publish.
class TEmpty : public TRemotable {};

// A list that streams itself: one child per value.
class TNumberList : public IXMLSaveLoad {
 public:
  std::vector<int32_t> Values;

  void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
    // The guard returns the writer to the node it stood on when the scope ends, also on an
    // exception. It has to exist before OpenNode moves the writer.
    TXMLNodeGuard guard(writer);
    writer.OpenNode(name);
    for (int32_t v : Values) {
      // One guard per round closes each n before the next opens; otherwise the elements would nest
      // inside one another.
      TXMLNodeGuard item(writer);
      writer.OpenNode("n");
      writer.WriteInteger("v", v);
    }
  }
  // Copies the vector by value, so the two lists share no storage.
  void AssignItems(const TNumberList& source) { Values = source.Values; }
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    // Loading replaces the values. As they are cleared before the node is opened, a missing node
    // leaves the list empty when the error is raised.
    Values.clear();
    TXMLNodeGuard guard(reader);
    reader.OpenNode(name);
    for (int i = 0, n = reader.GetNodeCount(); i < n; ++i) {
      // Returns the reader to the list's node after each child, since the next index counts from
      // there.
      TXMLNodeGuard item(reader);
      reader.OpenNodeByIndex(i);
      Values.push_back(reader.ReadInteger("v"));
    }
  }
};

// One property of every kind, reached by every kind of accessor.
class TAllKinds : public TManagedItem {
  LM_REMOTABLE(TAllKinds, TManagedItem)

 public:
  // The nested object is created with its owner, so reading and Assign have an object to fill.
  TAllKinds() : Owned(std::make_unique<TPoint>()) {}

  bool Flag = false;
  uint32_t Card = 0;
  int32_t Int = 0;
  uint8_t Byte = 0;
  uint16_t Word = 0;
  TColour Colour = TColour::cRed;
  TSet<TColour> Colours;
  TDate Day;
  TDateTime Stamp;
  double Ratio = 0;
  std::string Text;
  uint64_t Big = 0;
  int64_t Signed = 0;
  TBytes Bytes;
  TStringList Lines;
  TPoint Nested;
  std::unique_ptr<TPoint> Owned;
  TNumberList Numbers;
  TIOValuePair Rate;

  std::string Hours[3];
  // Indexes start at 1, as published below: Mon is index 1 and lives in Hours[0]. The third slot
  // has no property and is not streamed.
  std::string GetHours(int index) const { return Hours[index - 1]; }
  void SetHours(int index, std::string value) { Hours[index - 1] = std::move(value); }

  int32_t Doubled() const { return FHalf * 2; }
  // Only the half is stored, so 14 is kept as 7 and comes back as 14, while an odd 15 would come
  // back as 14. Tests should use even numbers.
  void SetDoubled(int32_t value) { FHalf = value / 2; }

 private:
  // Fields, indexed accessors and getter and setter pairs share one table. Rate stands before Mon,
  // Tue and Doubled, which matters when reading stops at a refused rate.
  static void PublishProperties(TPropertyBuilder<TAllKinds>& b) {
    b.Add("Flag", &TAllKinds::Flag)
        .Add("Card", &TAllKinds::Card)
        .Add("Int", &TAllKinds::Int)
        .Add("Byte", &TAllKinds::Byte)
        .Add("Word", &TAllKinds::Word)
        .Add("Colour", &TAllKinds::Colour)
        .Add("Colours", &TAllKinds::Colours)
        .Add("Day", &TAllKinds::Day)
        .Add("Stamp", &TAllKinds::Stamp)
        .Add("Ratio", &TAllKinds::Ratio)
        .Add("Text", &TAllKinds::Text)
        .Add("Big", &TAllKinds::Big)
        .Add("Signed", &TAllKinds::Signed)
        .Add("Bytes", &TAllKinds::Bytes)
        .Add("Lines", &TAllKinds::Lines)
        .Add("Nested", &TAllKinds::Nested)
        .Add("Owned", &TAllKinds::Owned)
        .Add("Numbers", &TAllKinds::Numbers)
        .Add("Rate", &TAllKinds::Rate)
        .Add("Mon", 1, &TAllKinds::GetHours, &TAllKinds::SetHours)
        .Add("Tue", 2, &TAllKinds::GetHours, &TAllKinds::SetHours)
        .Add("Doubled", &TAllKinds::Doubled, &TAllKinds::SetDoubled);
  }

  int32_t FHalf = 0;
};

// Writes the object inside an element named item and returns the document.
std::string Save(const TRemotable& object) {
  std::stringstream out;
  TXMLWriter writer(out);
  writer.PushNode();
  writer.OpenNode("item");
  object.SaveToXML(writer);
  writer.PopNode();
  // Both calls come before the text is taken from the stream, so that the document is complete.
  writer.Flush();
  writer.Finish();
  return out.str();
}

// Reads the object from the element item of the document.
void Load(TRemotable& object, const std::string& xml) {
  std::stringstream in(xml);
  TXMLReader reader(in);
  // Parses the document; nodes can be opened only after this.
  reader.Load();
  reader.PushNode();
  reader.OpenNode("item");
  // An error leaves from here to the caller, and the object keeps what was read up to that point.
  object.LoadFromXML(reader);
  reader.PopNode();
  reader.Finish();
}

// Gives every published property of TAllKinds a value other than its default, so a property that
// is skipped shows up. Several sit near the limits of their type: Card is above INT32_MAX, and Big
// and Signed are the extremes of 64 bits. A new property needs a value here too.
void Fill(TAllKinds& a) {
  a.SetID(9);
  // A lone LF, which is written as CR LF and so does not read back as the same text.
  a.SetName("all\nkinds");
  a.Flag = true;
  a.Card = 4000000000u;
  a.Int = -42;
  a.Byte = 200;
  a.Word = 65000;
  a.Colour = TColour::cBlue;
  a.Colours = {TColour::cRed, TColour::cBlue};
  a.Day = EncodeDate(2024, 2, 29);
  a.Stamp = EncodeDateTime(2024, 5, 1, 9, 5, 0, 0);
  a.Ratio = 0.125;
  a.Text = "<tag> & \"quotes\"";
  a.Big = UINT64_MAX;
  a.Signed = INT64_MIN;
  a.Bytes = {1, 2, 3, 255};
  a.Lines.SetText("first\r\nsecond line\r\n");
  a.Nested.X = 5;
  a.Nested.Visible = true;
  a.Owned->X = -6;
  a.Numbers.Values = {1, 2};
  a.Rate.SetAsString("512:128");
  a.Hours[0] = "111";
  a.Hours[1] = "010";
  a.SetDoubled(14);
}

}  // namespace

TEST(TRemotable, BridgeGoldenForm) {
  TTestBridge bridge;
  bridge.SetID(3);
  bridge.SetName("LAN");
  bridge.SrcAdapterID = 12;
  bridge.DstAdapterID = 34;
  const std::string xml = Save(bridge);
  EXPECT_EQ(xml,
            "<root><item><id>3</id><name>LAN</name><srcadapterid>12</srcadapterid>"
            "<dstadapterid>34</dstadapterid></item></root>");

  TTestBridge copy;
  Load(copy, xml);
  EXPECT_EQ(copy.ID(), 3u);
  EXPECT_EQ(copy.Name(), "LAN");
  EXPECT_EQ(copy.SrcAdapterID, 12u);
  EXPECT_EQ(copy.DstAdapterID, 34u);

  // An element without name empties the name; element order does not matter.
  Load(copy, "<root><item><dstadapterid>1</dstadapterid><id>4</id><srcadapterid>2</srcadapterid><id>99</id>"
             "<extra>x</extra></item></root>");
  // Properties look up their elements by name, so unknown ones such as extra are passed over, and
  // of two id elements the first one counts.
  EXPECT_EQ(copy.ID(), 4u);
  EXPECT_EQ(copy.Name(), "");
  EXPECT_EQ(copy.SrcAdapterID, 2u);
  EXPECT_EQ(copy.DstAdapterID, 1u);
}

TEST(TRemotable, PropertyTableOrderAndKinds) {
  const TPropertyTable& table = TAllKinds::ClassProperties();
  // Two inherited properties, ID and Name, and 22 of the class itself.
  ASSERT_EQ(table.Count(), 24u);
  std::string names;
  for (const auto& p : table) names += p->ElementName() + " ";
  EXPECT_EQ(names,
            "id name flag card int byte word colour colours day stamp ratio text big signed bytes lines nested "
            "owned numbers rate mon tue doubled ");
  using K = TPropertyKind;
  // The kind follows from the C++ type: byte, word, enumeration and set all share pkOrdinal with
  // int, while a 32-bit unsigned number has its own kind.
  const K kinds[] = {K::pkCardinal, K::pkString, K::pkBoolean, K::pkCardinal, K::pkOrdinal, K::pkOrdinal,
                     K::pkOrdinal,  K::pkOrdinal, K::pkOrdinal, K::pkDate,     K::pkDateTime, K::pkFloat,
                     K::pkString,   K::pkUInt64, K::pkInt64,   K::pkBytes,    K::pkStringList, K::pkObject,
                     K::pkObject,   K::pkXMLSaveLoad, K::pkObject, K::pkString, K::pkString, K::pkOrdinal};
  for (size_t i = 0; i < table.Count(); ++i) EXPECT_EQ(table[i].Kind(), kinds[i]) << table[i].Name();
  // The first name belongs to another class and is not found here, so the results differ only if
  // Ratio is found.
  EXPECT_NE(table.Find("SrcAdapterID"), table.Find("Ratio"));
  // Find takes the published name with its exact case, not the lower-case element name.
  EXPECT_EQ(table.Find("ratio"), nullptr);
  // The derived table points to the base class's own property objects instead of holding copies,
  // so their addresses are equal.
  EXPECT_EQ(&TTestBridge::ClassProperties()[0], &TManagedItem::ClassProperties()[0]);
}

TEST(TRemotable, EveryKindRoundTrips) {
  TAllKinds source;
  Fill(source);
  const std::string xml = Save(source);
  EXPECT_NE(xml.find("<name>all\r\nkinds</name>"), std::string::npos);
  // A set is written as a bit mask by ordinal: cRed is bit 0 and cBlue bit 2, so 1 + 4 = 5.
  EXPECT_NE(xml.find("<colour>2</colour><colours>5</colours><day>2024-02-29</day>"
                     "<stamp>2024-05-01T09:05:00</stamp><ratio>0.125</ratio>"),
            std::string::npos);
  EXPECT_NE(xml.find("<nested><x>5</x><visible>1</visible></nested><owned><x>-6</x><visible>0</visible></owned>"
                     "<numbers><n><v>1</v></n><n><v>2</v></n></numbers><rate><asstring>512:128</asstring></rate>"
                     "<mon>111</mon><tue>010</tue><doubled>14</doubled>"),
            std::string::npos);
  // The lines travel as Base64 of their whole text, which keeps the line breaks as they are.
  EXPECT_NE(xml.find("<lines>" + EncodeBase64(std::string_view("first\r\nsecond line\r\n")) + "</lines>"),
            std::string::npos);

  TAllKinds read;
  Load(read, xml);
  // Saving again also shows that a CR LF already in the name is not widened a second time.
  EXPECT_EQ(Save(read), xml);
  EXPECT_EQ(read.Name(), "all\r\nkinds");
  EXPECT_EQ(read.Card, 4000000000u);
  EXPECT_EQ(read.Colours, source.Colours);
  EXPECT_EQ(read.Day, source.Day);
  EXPECT_EQ(read.Big, UINT64_MAX);
  EXPECT_EQ(read.Signed, INT64_MIN);
  EXPECT_EQ(read.Bytes, source.Bytes);
  EXPECT_EQ(read.Lines, source.Lines);
  EXPECT_EQ(read.Owned->X, -6);
  EXPECT_EQ(read.Numbers.Values, source.Numbers.Values);
  EXPECT_EQ(read.Hours[1], "010");
  EXPECT_EQ(read.Doubled(), 14);
}

TEST(TRemotable, EmptyValuesRoundTrip) {
  TAllKinds empty;
  const std::string xml = Save(empty);
  EXPECT_NE(xml.find("<bytes/><lines/>"), std::string::npos);
  TAllKinds read;
  // Filled first, so that the empty values checked below must come from the document and not from
  // a new object.
  Fill(read);
  read.Rate.SetIn(0);
  read.Rate.SetOut(0);
  // The rate's empty pair writes 0, which its setter refuses.
  EXPECT_EQ(MessageOf<ESoftException>([&] { Load(read, xml); }), "Value(s) must be greater than zero");
  // Everything before the rate was read.
  EXPECT_EQ(read.Name(), "");
  EXPECT_TRUE(read.Bytes.empty());
  EXPECT_EQ(read.Lines.Count(), 0u);
  EXPECT_TRUE(read.Numbers.Values.empty());
  EXPECT_EQ(read.Owned->X, 0);
}

TEST(TRemotable, MissingElements) {
  TAllKinds a;
  Fill(a);
  std::string xml = Save(a);
  // A missing scalar is reset; a missing nested object or list fails with its element name.
  auto without = [&](const std::string& name) {
    // Cuts from the start tag to the end of the closing tag, whose length is the name plus 3 for
    // its brackets and slash: 7 for text. The element must have content, because the short form
    // with a slash would not be found.
    std::string s = xml;
    size_t b = s.find("<" + name + ">"), e = s.find("</" + name + ">");
    return s.erase(b, e + name.size() + 3 - b);
  };
  TAllKinds b;
  Fill(b);
  Load(b, without("text"));
  EXPECT_EQ(b.Text, "");
  Load(b, without("lines"));
  EXPECT_EQ(b.Lines.Count(), 0u);
  EXPECT_EQ(MessageOf<EStreamError>([&] { Load(b, without("nested")); }), "Node \"nested\" is not found");
  EXPECT_EQ(MessageOf<EStreamError>([&] { Load(b, without("numbers")); }), "Node \"numbers\" is not found");
  // Element names are lower case: ID is not id.
  TTestBridge bridge;
  // A value to lose: the property finds no element of its name and is reset to 0.
  bridge.SetID(5);
  Load(bridge, "<root><item><ID>7</ID></item></root>");
  EXPECT_EQ(bridge.ID(), 0u);
}

TEST(TRemotable, ConversionErrorKeepsWhatWasRead) {
  TTestBridge bridge;
  EXPECT_EQ(MessageOf<EConvertError>([&] {
              Load(bridge, "<root><item><id>8</id><name>n</name><srcadapterid>x1</srcadapterid></item></root>");
            }),
            "'x1' is not a valid integer value");
  // Values are stored one by one in table order and not rolled back, so the two before the bad
  // number stay.
  EXPECT_EQ(bridge.ID(), 8u);
  EXPECT_EQ(bridge.Name(), "n");
}

// A number that its property's type cannot hold as given is refused and not stored: it is
// neither cut to the type's width nor taken as an ordinal that the enumeration lacks.
TEST(TRemotable, NumbersOutsideTheirTypeAreRefused) {
  // The accepted numbers are the last that fit: for colours 7 has the bits of all three colours,
  // while 8 would need a fourth.
  struct TCase {
    std::string Element, Text, Error;  // Error empty: accepted
  } cases[] = {
      {"colour", "2", ""},           {"colour", "3", "3 is out of range"},
      {"colour", "-1", "-1 is out of range"},  {"colour", "300", "300 is out of range"},
      {"colours", "7", ""},          {"colours", "8", "8 is out of range"},
      {"colours", "-1", "-1 is out of range"}, {"byte", "255", ""},
      {"byte", "256", "256 is out of range"},  {"byte", "-1", "-1 is out of range"},
      {"word", "65535", ""},         {"word", "70000", "70000 is out of range"},
      {"card", "4294967295", ""},    {"card", "0xFFFFFFFF", ""},
      {"card", "-1", "-1 is out of range"},    {"card", "4294967296", "4294967296 is out of range"},
      {"int", "-2147483648", ""},    {"int", "2147483648", "'2147483648' is not a valid integer value"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Element + " " + c.Text);
    TAllKinds a;
    Fill(a);
    const std::string before = Save(a);
    // The element must be present with content, or replacing its text would test nothing.
    ASSERT_NE(before.find("<" + c.Element + ">"), std::string::npos);
    const std::string xml = WithContent(before, c.Element, c.Text);
    if (c.Error.empty()) {
      EXPECT_NO_THROW(Load(a, xml));
      continue;
    }
    // The common base class is caught because two errors occur: a number that was parsed but is
    // too large for its type, and, for int, a text already refused as a 32-bit integer.
    EXPECT_EQ(MessageOf<Exception>([&] { Load(a, xml); }), c.Error);
    // Every other value is the one it had, and the refused property keeps its own.
    EXPECT_EQ(Save(a), before);
  }
}

TEST(TRemotable, ClassWithoutPropertiesWritesNothing) {
  TEmpty empty;
  EXPECT_EQ(Save(empty), "<root><item/></root>");
  EXPECT_NO_THROW(Load(empty, "<root><item><x>1</x></item></root>"));
}

TEST(TRemotable, AssignCopiesEveryKindByValue) {
  TAllKinds source;
  Fill(source);
  TAllKinds dest;
  // Existing entries must be replaced; appending would leave 7 in front of the copied numbers.
  dest.Numbers.Values = {7};
  dest.Lines.Add("replaced");
  dest.Assign(source);
  EXPECT_EQ(Save(dest), Save(source));
  EXPECT_EQ(dest.ID(), 9u);
  EXPECT_EQ(dest.Text, source.Text);
  EXPECT_EQ(dest.Bytes, source.Bytes);
  EXPECT_EQ(dest.Stamp, source.Stamp);
  EXPECT_EQ(dest.Nested.X, 5);
  EXPECT_EQ(dest.Owned->X, -6);
  EXPECT_EQ(dest.Rate.GetAsString(), "512:128");
  EXPECT_EQ(dest.Hours[0], "111");
  EXPECT_EQ(dest.Doubled(), 14);
  // Assign fills the object that dest already owns and does not pass the pointer on, so each side
  // keeps its own.
  EXPECT_NE(dest.Owned.get(), source.Owned.get());
  EXPECT_EQ(dest.Numbers.Values, source.Numbers.Values);
  EXPECT_EQ(dest.Lines, source.Lines);
  // The copy's nested objects, lists and lines are its own.
  dest.Nested.X = 100;
  dest.Owned->X = 100;
  dest.Numbers.Values.push_back(3);
  dest.Lines.Add("more");
  EXPECT_EQ(source.Nested.X, 5);
  EXPECT_EQ(source.Owned->X, -6);
  EXPECT_EQ(source.Numbers.Values, (std::vector<int32_t>{1, 2}));
  EXPECT_EQ(source.Lines.Count(), 2u);
  // Onto itself nothing changes.
  dest.Assign(dest);
  EXPECT_EQ(dest.Nested.X, 100);
}

TEST(TRemotable, AssignRefusesAnUnrelatedClass) {
  TTestBridge bridge;
  bridge.SetID(3);
  TAllKinds other;
  other.SetID(1);
  // Both classes derive from TManagedItem, but neither derives from the other. The check comes
  // before any copying, so the IDs stay as they were.
  EXPECT_THROW(other.Assign(bridge), EInvalidCast);
  EXPECT_THROW(bridge.Assign(other), EInvalidCast);
  EXPECT_EQ(other.ID(), 1u);
  EXPECT_EQ(bridge.ID(), 3u);
  // A derived object takes the properties of its base class's object.
  TManagedItem base;
  base.SetID(6);
  base.SetName("base");
  bridge.Assign(base);
  EXPECT_EQ(bridge.ID(), 6u);
  EXPECT_EQ(bridge.Name(), "base");
  // The other direction is refused although the bridge has an ID and a name: the source may be of
  // the same class or of a base class, not of a derived one.
  EXPECT_THROW(base.Assign(bridge), EInvalidCast);
}

TEST(TRemotable, InterfacesAreQueriedByCast) {
  TTestBridge bridge;
  TRemotable& object = bridge;
  // The pointer form of the cast gives null for an interface that the class does not implement,
  // where a cast to a reference would throw.
  EXPECT_EQ(dynamic_cast<IHashable*>(&object), nullptr);
}
