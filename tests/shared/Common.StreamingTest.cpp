/*
 * Drives the XML layer from both ends: writers fill a string stream whose exact text is compared,
 * and readers load literal documents or that same text and hand back typed values. Command
 * envelopes come first, then document structure (load failures, encoding, line breaks, node
 * stack), then the conversion of single values. A reader must be loaded before anything is read,
 * and a writer must be flushed before its stream is inspected. Errors are compared by full message
 * in many places, so a change of wording breaks these tests as surely as a change of behaviour.
 */
#include "Common.Streaming.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "SharedTestUtils.h"

namespace {

// A reader loaded from the text, positioned at root.
struct TLoaded {
  // Members are constructed in declaration order and Reader is built on Stream, so Stream has to
  // stay first. Load runs in the constructor, so a text that fails to load throws before the
  // object exists.
  std::stringstream Stream;
  TXMLReader Reader;
  explicit TLoaded(const std::string& xml) : Stream(xml), Reader(Stream) { Reader.Load(); }
};

// The body is inserted without escaping, so callers can pass markup and must escape literal text
// themselves.
std::string Request(const std::string& body) { return "<root>" + body + "</root>"; }

}  // namespace

// Status is set before the command here and both after the payload, yet the output has payload,
// command, status: the setters only store values, and the order is fixed when the envelope is
// written. A message that was never set still yields an empty message element.
TEST(XMLEnvelope, AnswerListsPayloadBeforeCommandAndStatus) {
  std::stringstream out;
  TCMDWriter writer(out);
  writer.PushNode();
  writer.OpenNode("items");
  writer.PushNode();
  writer.OpenNode("item");
  writer.WriteCardinal("id", 1);
  writer.PopNode();
  writer.PopNode();
  writer.SetStatus(true);
  writer.SetCommand(TXMLCommand::XmlGetGroups);
  writer.Flush();
  writer.Finish();
  EXPECT_EQ(out.str(),
            "<root><items><item><id>1</id></item></items><command>XmlGetGroups</command>"
            "<status><value>1</value><message/></status></root>");
}

TEST(XMLEnvelope, FailedAnswer) {
  std::stringstream out;
  TCMDWriter writer(out);
  writer.SetCommand(TXMLCommand::XmlDelRule);
  writer.SetStatus(false);
  writer.SetMessage("Object for this action was not found");
  writer.Flush();
  EXPECT_EQ(out.str(),
            "<root><command>XmlDelRule</command><status><value>0</value>"
            "<message>Object for this action was not found</message></status></root>");
}

TEST(XMLEnvelope, ReadsCommandByExactName) {
  struct {
    const char* name;
    TXMLCommand command;
  } cases[] = {{"XmlGetRules", TXMLCommand::XmlGetRules},
               {"xmlgetrules", TXMLCommand::XmlInvalidCommand},
               {"XmlGetStreams", TXMLCommand::XmlGetStreams},
               {"XmlGetQuotaBoosts", TXMLCommand::XmlGetQuotaBoosts},
               {"XmlDelWebFile", TXMLCommand::XmlDelWebFile},
               {"", TXMLCommand::XmlInvalidCommand},
               {"48", TXMLCommand::XmlInvalidCommand}};
  for (const auto& c : cases) {
    // The empty status element is needed because Load throws without one, which would hide the
    // command result.
    std::stringstream in(Request(std::string("<command>") + c.name + "</command><status/>"));
    TCMDReader reader(in);
    reader.Load();
    EXPECT_EQ(reader.Command(), c.command) << c.name;
  }
  // The bound is inclusive. Each named command must survive the trip to its name and back, which
  // catches a name table that has slipped against the enum.
  for (int i = 0; i <= XMLCommandHigh; ++i) {
    auto command = static_cast<TXMLCommand>(i);
    // These two values have no name, so they cannot make the round trip. The "48" case above shows
    // the other side: a number in the command element is not taken as an enum value.
    if (i == 48 || i == 49) {
      EXPECT_EQ(XMLCommandName(command), "");
    } else {
      EXPECT_EQ(XMLCommandByName(XMLCommandName(command)), command);
    }
  }
  EXPECT_EQ(XMLCommandName(static_cast<TXMLCommand>(200)), "");
}

TEST(XMLEnvelope, StatusElement) {
  // A missing status element is an error raised by Load itself, while an empty one is accepted and
  // reads as false with an empty message.
  std::stringstream missing(Request("<command>XmlGetRules</command>"));
  TCMDReader r1(missing);
  EXPECT_EQ(MessageOf<EStreamError>([&] { r1.Load(); }), "Node \"status\" is not found");

  // Status stands before the command here, so the reader cannot depend on the order of the two.
  std::stringstream empty(Request("<status/><command>XmlGetRules</command><id>7</id>"));
  TCMDReader r2(empty);
  r2.Load();
  EXPECT_EQ(r2.Command(), TXMLCommand::XmlGetRules);
  EXPECT_FALSE(r2.Status());
  EXPECT_EQ(r2.Message(), "");
  EXPECT_EQ(r2.ReadCardinal("id"), 7u);  // the handler starts at root

  std::stringstream full(Request("<command>XmlAddRule</command><status><value>1</value><message>m</message></status>"));
  TCMDReader r3(full);
  r3.Load();
  EXPECT_TRUE(r3.Status());
  EXPECT_EQ(r3.Message(), "m");
}

TEST(XMLDocument, LoadFailures) {
  // Folds the outcome into one string, so a case checks exception class and message together.
  // Anything not derived from Exception escapes and fails the test.
  auto loadError = [](const std::string& xml) {
    std::stringstream in(xml);
    TCMDReader reader(in);
    try {
      reader.Load();
    } catch (const Exception& e) {
      return std::string(e.ClassName()) + ": " + e.Message();
    }
    return std::string("(loaded)");
  };
  // Only a stream of zero bytes counts as empty. Three spaces are content without a root element
  // and get the other message.
  EXPECT_EQ(loadError(""), "EStreamError: XML stream is empty");
  EXPECT_EQ(loadError("<request><status/></request>"), "EStreamError: Invalid root node");
  EXPECT_EQ(loadError("<Root><status/></Root>"), "EStreamError: Invalid root node");
  EXPECT_EQ(loadError("   "), "EStreamError: Invalid root node");
  // The text is 14 bytes long, 6 for the root tag and 8 for the status tag, so offset 13 is its
  // last byte.
  EXPECT_EQ(loadError("<root><status>"), "EXmlParseError: XML parse error: Start-end tags mismatch at offset 13");
  EXPECT_EQ(loadError("\x01\x02garbage"), "EStreamError: Invalid root node");
  // Reading stops after the document element.
  EXPECT_EQ(loadError("<root><status/></root><"), "(loaded)");
  EXPECT_EQ(loadError("<root><status/></root><x>"), "(loaded)");
  EXPECT_EQ(loadError("<root><status/></root>junk"), "(loaded)");
}

// The parser is never handed bytes beyond the input: a body that an encoding other than
// UTF-8 would make longer once converted (the 30-byte body read as UTF-16 gave offset 42, and
// the parser then read 12 bytes past the buffer) fails within its own bytes.
TEST(XMLDocument, ParseErrorsLieWithinTheInput) {
  // The first two bodies contain NUL bytes, so their lengths are given: built from the bare
  // literal, the first would end after "<". A length must be recounted whenever its literal
  // changes.
  const std::string cases[] = {
      std::string("<\0\x0crequest><status/></request>", 30),
      std::string("\xff\xfe<\0r\0o\0o\0t\0>\0<\0a\0>\0", 20),
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root>\xe9\xe9\xe9\xe9\xe9\xe9\xe9\xe9</root><",
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><root><a>\xe9\xe9\xe9\xe9\xe9\xe9</b></root>",
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(testing::PrintToString(body));
    std::stringstream in(body);
    TCMDReader reader(in);
    try {
      // Loading, a stream error and a parse error are all acceptable here. The test fails on a
      // parse error whose offset is absent or lies beyond the body.
      reader.Load();
    } catch (const EXmlParseError& e) {
      std::smatch m;
      // The match results point into the searched string, so the message is kept in a named
      // variable while they are read.
      std::string message = e.Message();
      ASSERT_TRUE(std::regex_search(message, m, std::regex("at offset (\\d+)$"))) << message;
      EXPECT_LE(std::stoul(m[1]), body.size()) << message;
    } catch (const EStreamError&) {
    }
  }
  // Documents are UTF-8, with or without a byte-order mark.
  TLoaded bom("\xef\xbb\xbf<root><a>\xc3\xa9</a></root>");
  EXPECT_EQ(bom.Reader.ReadString("a"), "\xc3\xa9");
}

// What XML 1.0 cannot carry (control characters, bytes that are not UTF-8, U+FFFE and U+FFFF)
// is written as "?", so that a conforming parser reads every document.
TEST(XMLDocument, WrittenDocumentsAreWellFormedXML10) {
  // An assertion rather than an expectation: without the tool the later check would fail for a
  // reason unrelated to the document.
  ASSERT_EQ(std::system("command -v xmllint >/dev/null"), 0) << "xmllint is missing: run tools/install-deps.sh";
  struct {
    std::string text, read;
  } cases[] = {
      {std::string("a\0b", 3), "a?b"},
      {"\x01\x08\x0b\x0c\x1f", "?????"},
      {"tab\there", "tab\there"},
      {"\x7f\xc2\x80\xc2\x9f", "\x7f\xc2\x80\xc2\x9f"},  // allowed, if discouraged
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd"},
      {"\xef\xbf\xbe|\xef\xbf\xbf", "?|?"},                       // U+FFFE, U+FFFF
      {"\xc0\xaf|\xe0\x80\xaf", "??|???"},                        // overlong forms
      {"\xed\xa0\x80|\xf4\x90\x80\x80", "???|????"},            // surrogate, beyond U+10FFFF
      {"x\xe2\x82", "x??"},                                          // cut short
      {"\x80\xbf\xfe\xff\xf8\x88\x80\x80\x80", "?????????"},  // never valid
      {"latin1 \xe9t\xe9", "latin1 ?t?"},
  };
  std::stringstream out;
  TCMDWriter writer(out);
  std::string all;
  // The counter is an int because a char could never reach 256 and the loop would not end.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  writer.WriteString("all", all);
  for (size_t i = 0; i < std::size(cases); ++i) writer.WriteString("v" + std::to_string(i), cases[i].text);
  // The message takes its own route into the document, through the envelope, so it gets the same
  // hostile bytes as the payload.
  writer.SetMessage(all);
  writer.Flush();

  // The process ID keeps test processes that run at the same time from overwriting each other's
  // file.
  const std::string path = (std::filesystem::temp_directory_path() / ("lm_xml_" + std::to_string(getpid()))).string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before xmllint opens it.
  std::ofstream(path, std::ios::binary) << out.str();
  EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0) << out.str();
  std::filesystem::remove(path);

  TLoaded in(out.str());
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(in.Reader.ReadString("v" + std::to_string(i)), cases[i].read) << i;
  std::string expected;
  // CR and LF are not neighbours in the sequence, so each grows into its own CRLF. Tab and 0x20 to
  // 0x7F stay. Every byte from 0x80 up becomes "?", because in ascending order no lead byte is
  // followed by a continuation byte.
  for (int c = 0; c < 256; ++c)
    expected += c == '\r' || c == '\n' ? "\r\n" : (c < 0x20 && c != '\t') || c >= 0x80 ? "?" : std::string(1, char(c));
  EXPECT_EQ(in.Reader.ReadString("all"), expected);
}

TEST(XMLDocument, ReadsFromTheStreamStart) {
  std::stringstream in("<root><a>1</a></root>");
  // Position 5 is the ">" of the root tag. Reading from there would find no root element, so Load
  // has to go back to the start.
  in.seekg(5);
  TXMLReader reader(in);
  reader.Load();
  EXPECT_EQ(reader.ReadInteger("a"), 1);
}

// LF, CR and CRLF all end up as one CRLF, and an existing CRLF is not doubled. That makes the
// conversion stable when text is written, read and written again.
TEST(XMLDocument, LineBreaksBecomeCRLF) {
  std::stringstream out;
  TXMLWriter writer(out);
  writer.WriteString("lf", "a\nb");
  writer.WriteString("cr", "a\rb");
  writer.WriteString("crlf", "a\r\nb\n");
  writer.WriteString("esc", "<&>\"'");
  writer.Flush();
  EXPECT_EQ(out.str(), "<root><lf>a\r\nb</lf><cr>a\r\nb</cr><crlf>a\r\nb\r\n</crlf><esc>&lt;&amp;&gt;\"'</esc></root>");
  TLoaded in(out.str());
  EXPECT_EQ(in.Reader.ReadString("lf"), "a\r\nb");
  EXPECT_EQ(in.Reader.ReadString("cr"), "a\r\nb");
  EXPECT_EQ(in.Reader.ReadString("crlf"), "a\r\nb\r\n");
  EXPECT_EQ(in.Reader.ReadString("esc"), "<&>\"'");
  // The reader normalises too, even for a carriage return given as a character reference, and
  // joins a CDATA section with the text around it.
  TLoaded raw("<root><a>x\ny</a><b>x&#13;y</b><c>one<![CDATA[<two>]]>three</c></root>");
  EXPECT_EQ(raw.Reader.ReadString("a"), "x\r\ny");
  EXPECT_EQ(raw.Reader.ReadString("b"), "x\r\ny");
  EXPECT_EQ(raw.Reader.ReadString("c"), "one<two>three");
}

TEST(XMLDocument, WhitespaceOnlyTextIsDropped) {
  TLoaded in("<root>\n  <list>\n    <x>1</x>\n    <y>2</y>\n  </list>\n  <blank>   </blank>\n</root>");
  EXPECT_EQ(in.Reader.ReadString("blank"), "");
  in.Reader.PushNode();
  in.Reader.OpenNode("list");
  // The indentation between the elements is not counted. If it were kept as text nodes, positions
  // would no longer match the elements.
  ASSERT_EQ(in.Reader.GetNodeCount(), 2);
  std::string seen;
  for (int i = 0; i < 2; ++i) {
    in.Reader.PushNode();
    in.Reader.OpenNodeByIndex(i);
    // Each opened node holds only text, so the lookup finds no child and the integer falls back to
    // 0.
    seen += std::to_string(in.Reader.ReadInteger("nothing")) + ",";
    in.Reader.PopNode();
  }
  EXPECT_EQ(seen, "0,0,");
  // The pops in the loop have restored the list as current node, so index 2 is one past its end.
  // The failed calls leave the stack alone, and the single pop below is enough for Finish.
  EXPECT_EQ(MessageOf<EStreamError>([&] { in.Reader.OpenNodeByIndex(2); }), "Node \"2\" is not found");
  EXPECT_EQ(MessageOf<EStreamError>([&] { in.Reader.OpenNodeByIndex(-1); }), "Node \"-1\" is not found");
  in.Reader.PopNode();
  in.Reader.Finish();
}

TEST(XMLDocument, OpenNodeByIndexTakesChildrenByPosition) {
  TLoaded in("<root><l><a>1</a><b>2</b><a>3</a></l></root>");
  in.Reader.OpenNode("l");
  // The order goes forward, back and across a gap, so access by position cannot rely on being
  // called in sequence.
  for (int i : {0, 1, 2, 1, 0, 2}) {
    in.Reader.PushNode();
    in.Reader.OpenNodeByIndex(i);
    in.Reader.PopNode();
  }
  in.Reader.PushNode();
  in.Reader.OpenNodeByIndex(2);
  in.Reader.PopNode();
  // The list was opened without a push, so there is nothing to pop. SelectRoot is the way back.
  in.Reader.SelectRoot();
  in.Reader.OpenNode("l");
  in.Reader.OpenNodeByIndex(1);
  EXPECT_EQ(in.Reader.ReadString("missing"), "");
}

TEST(XMLDocument, NodeStackMustBeBalanced) {
  std::stringstream out;
  TXMLWriter writer(out);
  writer.PushNode();
  // The failed Finish does not spoil the writer: after the missing pop it succeeds. One pop too
  // many throws as well.
  EXPECT_EQ(MessageOf<EStreamError>([&] { writer.Finish(); }), "Non-empty XML stack");
  writer.PopNode();
  EXPECT_NO_THROW(writer.Finish());
  EXPECT_THROW(writer.PopNode(), EStreamError);
}

// Words match in any letter case. An absent element reads as false, but one that is present and
// empty is an error.
TEST(XMLValues, Booleans) {
  TLoaded in(Request("<a>TRUE</a><b>False</b><c>1</c><d>0</d><e>yes</e><f></f><g>tRuE</g>"));
  EXPECT_TRUE(in.Reader.ReadBoolean("a"));
  EXPECT_FALSE(in.Reader.ReadBoolean("b"));
  EXPECT_TRUE(in.Reader.ReadBoolean("c"));
  EXPECT_FALSE(in.Reader.ReadBoolean("d"));
  EXPECT_TRUE(in.Reader.ReadBoolean("g"));
  EXPECT_FALSE(in.Reader.ReadBoolean("absent"));
  EXPECT_EQ(MessageOf<EConvertError>([&] { in.Reader.ReadBoolean("e"); }), "\"yes\" is not a valid ISO boolean.");
  EXPECT_EQ(MessageOf<EConvertError>([&] { in.Reader.ReadBoolean("f"); }), "\"\" is not a valid ISO boolean.");
}

TEST(XMLValues, Integers) {
  TLoaded in(Request("<big>4294967296</big><neg>-1</neg><hex>$FF</hex><hx>0x10</hx><bad>12a</bad>"
                     "<i64>-9223372036854775808</i64><u64>18446744073709551615</u64><wide>2147483648</wide>"));
  // ReadCardinal keeps the low 32 bits: 4294967296 is 2^32 and becomes 0, and -1 becomes
  // 4294967295. The other readers are strict: ReadInteger refuses 2147483648, one above its
  // maximum, and ReadUInt64 refuses -1.
  EXPECT_EQ(in.Reader.ReadCardinal("big"), 0u);
  EXPECT_EQ(in.Reader.ReadCardinal("neg"), 4294967295u);
  EXPECT_EQ(in.Reader.ReadInteger("neg"), -1);
  EXPECT_EQ(in.Reader.ReadInteger("hex"), 255);
  EXPECT_EQ(in.Reader.ReadInteger("hx"), 16);
  EXPECT_EQ(in.Reader.ReadInteger("absent"), 0);
  EXPECT_EQ(in.Reader.ReadInt64("i64"), INT64_MIN);
  EXPECT_EQ(in.Reader.ReadUInt64("u64"), UINT64_MAX);
  EXPECT_EQ(MessageOf<EConvertError>([&] { in.Reader.ReadInteger("bad"); }), "'12a' is not a valid integer value");
  EXPECT_EQ(MessageOf<EConvertError>([&] { in.Reader.ReadInteger("wide"); }),
            "'2147483648' is not a valid integer value");
  EXPECT_THROW(in.Reader.ReadUInt64("neg"), EConvertError);
}

TEST(XMLValues, Dates) {
  EXPECT_EQ(ISODateToStr(EncodeDate(2024, 5, 1)), "2024-05-01");
  // The 700 milliseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(ISODateTimeToStr(EncodeDateTime(2024, 5, 1, 9, 5, 0, 700)), "2024-05-01T09:05:00");
  EXPECT_EQ(ISODateTimeToStr(TDateTime()), "1899-12-30T00:00:00");
  // Any character may separate the parts, or none, and a zone suffix does not shift the date.
  // Field widths are fixed, though, which is why "2024-5-1" is refused below.
  struct {
    const char* text;
    TDate expected;
  } dates[] = {{"2024-05-01", EncodeDate(2024, 5, 1)},
               {"2024/05/01", EncodeDate(2024, 5, 1)},
               {"20240501", EncodeDate(2024, 5, 1)},
               {"2024-05-01Z", EncodeDate(2024, 5, 1)},
               {"2024-05-01+02:00", EncodeDate(2024, 5, 1)},
               {"2000-02-29", EncodeDate(2000, 2, 29)},
               {"2024x05y01", EncodeDate(2024, 5, 1)},
               {"20240501+0200", EncodeDate(2024, 5, 1)}};
  for (const auto& c : dates) EXPECT_EQ(ISOStrToDate(c.text), c.expected) << c.text;
  for (const char* bad : {"2024-13-01", "2023-02-29", "2024-5-1", "", "2024-05-01T00:00", "24-05-01", "202405011"})
    EXPECT_EQ(MessageOf<EConvertError>([&] { ISOStrToDate(bad); }), Format("\"%s\" is not a valid ISO date.", bad));

  // Seconds are optional, a fraction is a decimal part of a second (.25 is 250 ms), and a date
  // alone means midnight.
  struct {
    const char* text;
    TDateTime expected;
  } times[] = {{"2024-05-01T09:05:00", EncodeDateTime(2024, 5, 1, 9, 5, 0, 0)},
               {"2024-05-01 09:05", EncodeDateTime(2024, 5, 1, 9, 5, 0, 0)},
               {"2024-05-01T09:05:07.25", EncodeDateTime(2024, 5, 1, 9, 5, 7, 250)},
               {"20240501T090507", EncodeDateTime(2024, 5, 1, 9, 5, 7, 0)},
               {"2024-05-01", EncodeDateTime(2024, 5, 1, 0, 0, 0, 0)}};
  for (const auto& c : times) EXPECT_DOUBLE_EQ(ISOStrToDateTime(c.text).Value, c.expected.Value) << c.text;
  for (const char* bad : {"2024-05-01T25:00:00", "2024-05-01T09:60", "2024-05-01X09:05", "2024-05-01T09:05:00+",
                          "2024-05-01T9:05", "now"})
    EXPECT_EQ(MessageOf<EConvertError>([&] { ISOStrToDateTime(bad); }),
              Format("\"%s\" is not a valid ISO datetime.", bad));
}

TEST(XMLValues, ZonedDateTimeBecomesLocal) {
  // 2024-05-01 12:00 UTC is this Unix time; the local form follows the machine's zone.
  const int64_t unix = 1714564800;
  // The expected value goes through the local zone as well, so the test holds on a machine in any
  // zone.
  TDateTime expected = UnixToLocalDateTime(unix);
  EXPECT_DOUBLE_EQ(ISOStrToDateTime("2024-05-01T12:00:00Z").Value, expected.Value);
  // 14:00 at two hours ahead of UTC is 12:00 UTC, and 07:30 at four and a half hours behind is
  // 12:00 UTC too.
  EXPECT_DOUBLE_EQ(ISOStrToDateTime("2024-05-01T14:00:00+02:00").Value, expected.Value);
  EXPECT_DOUBLE_EQ(ISOStrToDateTime("2024-05-01T07:30:00-0430").Value, expected.Value);
}

TEST(XMLValues, DatesRoundTripThroughDocument) {
  std::stringstream out;
  TXMLWriter writer(out);
  writer.WriteDate("d", EncodeDate(1999, 12, 31));
  writer.WriteDateTime("t", EncodeDateTime(2030, 1, 2, 23, 59, 58, 0));
  writer.Flush();
  EXPECT_EQ(out.str(), "<root><d>1999-12-31</d><t>2030-01-02T23:59:58</t></root>");
  TLoaded in(out.str());
  EXPECT_EQ(in.Reader.ReadDate("d"), EncodeDate(1999, 12, 31));
  EXPECT_DOUBLE_EQ(in.Reader.ReadDateTime("t").Value, EncodeDateTime(2030, 1, 2, 23, 59, 58, 0).Value);
  EXPECT_EQ(in.Reader.ReadDate("absent"), TDate());
}

TEST(XMLValues, Floats) {
  // At most 15 significant digits are written. Exponent form starts at 1E15, so 999999999999999 is
  // still written out, and at the small end 0.0001 is plain while 0.00001 becomes 1E-5.
  struct {
    double value;
    const char* text;
  } cases[] = {{0, "0"},         {0.5, "0.5"},       {-2.5, "-2.5"},       {100, "100"},
               {1e20, "1E20"},   {1e15, "1E15"},     {999999999999999.0, "999999999999999"},
               {0.0001, "0.0001"}, {0.00001, "1E-5"}, {1.0 / 3, "0.333333333333333"},
               {123456789012345678.0, "1.23456789012346E17"}, {-1.5e-7, "-1.5E-7"}};
  for (const auto& c : cases) EXPECT_EQ(ISOFloatToStr(c.value), c.text) << c.value;
  EXPECT_DOUBLE_EQ(ISOStrToFloat("1.5e3"), 1500);
  EXPECT_DOUBLE_EQ(ISOStrToFloat("-0.25"), -0.25);
  EXPECT_DOUBLE_EQ(ISOStrToFloat("+7"), 7);
  EXPECT_DOUBLE_EQ(ISOStrToFloat("1E-5"), 1e-5);
  // The comma is refused as decimal separator, and 1e999 is refused because it exceeds the range
  // of a double.
  for (const char* bad : {"1,5", "", ".", "abc", "1e", "1.5.2", "--1", "INF", "1e999"})
    EXPECT_EQ(MessageOf<EConvertError>([&] { ISOStrToFloat(bad); }), Format("\"%s\" is not a valid ISO float.", bad));
}

TEST(XMLValues, BytesAsBase64Lines) {
  TBytes bytes(100);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  std::stringstream out;
  TXMLWriter writer(out);
  writer.WriteBytes("b", bytes);
  writer.WriteBytes("empty", {});
  writer.Flush();
  std::string text = EncodeBase64(bytes);
  // 100 bytes encode to 136 characters, so the text has to wrap once, after 76. The break is
  // already CRLF, so the writer leaves it as it is.
  ASSERT_EQ(text.find("\r\n"), 76u);
  EXPECT_EQ(out.str(), "<root><b>" + text + "</b><empty/></root>");
  TLoaded in(out.str());
  EXPECT_EQ(in.Reader.ReadBytes("b"), bytes);
  EXPECT_TRUE(in.Reader.ReadBytes("empty").empty());
}
