// The cost of reading a server answer, told from its bytes before any parse: never less than what the parse
// keeps, refusing exactly what the parser refuses, and within the bound for answers of ordinary shape.
#include "sdk/net/answer_cost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "frame.pb.h"
#include "im_api.pb.h"

namespace wevra {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::Message;
using Verdict = WireCost::Verdict;

// Hand-made wire bytes, for shapes no serializer writes.
class Wire {
 public:
  // Writes the low seven bits first and sets the top bit on each byte that has another after it:
  // 300 gives 0xAC 0x02. The loop tests at its end, so zero still writes its one byte.
  Wire& varint(uint64_t value) {
    do {
      const auto low = static_cast<char>(value & 0x7f);
      value >>= 7;
      bytes_.push_back(value != 0 ? static_cast<char>(low | 0x80) : low);
    } while (value != 0);
    return *this;
  }
  // Joins the field number and the wire type in one number, widened to 64 bits before the shift so
  // that no high bit is lost. Field 1 with type 2 is 0x0A, field 8 with type 2 is 0x42; field 100
  // needs two bytes. Nothing checks the pair, so that a test can write field zero, type 6 or a
  // stray end-group.
  Wire& tag(uint32_t number, uint32_t wireType) { return varint(uint64_t{number} << 3 | wireType); }
  // The length comes from the content, so the field is well formed by itself. A test that needs a
  // lying length writes tag, varint and raw separately.
  Wire& bytes(uint32_t number, const std::string& content) {
    tag(number, 2).varint(content.size());
    bytes_ += content;
    return *this;
  }
  // Appends with neither tag nor length, which is how cut-off numbers and the bodies of
  // fixed-width fields get in.
  Wire& raw(const std::string& content) {
    bytes_ += content;
    return *this;
  }
  Wire& repeat(const std::string& piece, size_t times) {
    bytes_.reserve(bytes_.size() + piece.size() * times);
    for (size_t i = 0; i < times; ++i) bytes_ += piece;
    return *this;
  }
  // Refers to the builder's own string. On a temporary Wire the result has to be used or copied
  // within the same expression, as every chained call here does.
  const std::string& str() const { return bytes_; }

 private:
  std::string bytes_;
};

// A response whose body holds `inner` as its field `bodyField`.
std::string inBody(uint32_t bodyField, const std::string& inner) {
  // Each level's length is computed from the finished level inside it, so the nesting is built
  // from the inside out. With bodyField 301 and an empty inner the bytes are 32 03 EA 12 00: field
  // 6 of three bytes, holding field 301 of none.
  return Wire().bytes(6, Wire().bytes(bodyField, inner).str()).str();
}

constexpr uint32_t kConversationMessagesBody = 301;  // ResponseBody.messages_in_conversation_body
constexpr uint32_t kUnreadCountBody = 2030;          // ResponseBody.get_unread_count_body
// With this limit cost alone ends no walk, so a verdict speaks only of whether the bytes are well
// formed.
constexpr uint64_t kNoLimit = UINT64_MAX;

// What the parse keeps beyond the record object itself, as the runtime counts it.
int64_t keptBeyondObject(const Descriptor& type, const std::string& wire, bool* parsed) {
  // The prototype is the type's shared default instance and belongs to the factory; only the
  // record made by New() is owned here. Going through the descriptor lets one helper measure
  // Response, MessageInfo and Frame alike.
  const Message* prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(&type);
  std::unique_ptr<Message> record(prototype->New());
  *parsed = record->ParsePartialFromString(wire);
  // An empty record's size is taken off the filled one's, which leaves the memory hanging from the
  // object. Both sizes are made signed first, so a difference below zero stays negative instead of
  // wrapping to a huge number. After a failed parse the figure covers only what was read up to the
  // fault, so callers look at the parsed flag first.
  return static_cast<int64_t>(record->SpaceUsedLong()) - static_cast<int64_t>(prototype->SpaceUsedLong());
}

// The number i goes into the ids, times, texts and map values, so no two messages of a page are
// alike, while their size and shape stay nearly the same.
im_proto::MessageBody ordinaryMessage(int i) {
  im_proto::MessageBody message;
  message.set_conversation_id("0:1:10001:20002");
  message.set_conversation_type(1);
  message.set_server_message_id(7'000'000'000'000'000 + i);
  message.set_index_in_conversation(1'700'000'000'000'000 + i);
  message.set_conversation_short_id(7'100'000'000'000'000);
  message.set_message_type(7);
  message.set_sender(10001);
  message.set_content(R"({"text":"message number )" + std::to_string(i) + R"( of the page, a sentence or two long"})");
  (*message.mutable_ext())["s:client_message_id"] = "5d2c8a8e-0b7c-4f5e-9a51-" + std::to_string(100000 + i);
  (*message.mutable_ext())["s:server_message_id"] = std::to_string(7'000'000'000'000'000 + i);
  message.set_create_time(1'700'000'000'000 + i);
  message.set_version(1'700'000'000'000'000 + i);
  message.set_status(0);
  message.set_order_in_conversation(1'700'000'000'000'000 + i);
  message.set_sec_sender("MS4wLjABAAAA-sender-" + std::to_string(i));
  message.set_index_in_conversation_v2(1'700'000'000'000'000 + i);
  return message;
}

// The page is built through the schema's own setters and serializer, not by hand, so it stands for
// an answer of ordinary shape at whatever length a test asks for.
std::string pageOf(int messages) {
  im_proto::Response response;
  response.set_cmd(im_proto::GET_MESSAGES_BY_CONVERSATION);
  response.set_sequence_id(10001);
  response.set_status_code(0);
  response.set_log_id("20240101000000010203040506");
  auto* page = response.mutable_body()->mutable_messages_in_conversation_body();
  for (int i = 0; i < messages; ++i) *page->add_messages() = ordinaryMessage(i);
  page->set_next_cursor(42);
  page->set_has_more(true);
  return response.SerializePartialAsString();
}

// The estimate covers every shape the parse keeps: records, lists, maps, strings, unknown fields.
TEST(AnswerCostTest, TheEstimateIsNeverBelowWhatTheParseKeeps) {
  // Puts containers inside each other: a map of records, each with a message holding a map of
  // lists of records with strings. An estimate that dropped the cost of one level would fall short
  // forty times over.
  im_proto::Response nested;
  nested.set_error_desc(std::string(5000, 'e'));
  (*nested.mutable_headers())["x-long-header-name-here"] = std::string(300, 'h');
  auto* info = nested.mutable_body()->mutable_get_message_info_by_index_v2_body();
  for (int i = 0; i < 40; ++i) {
    im_proto::MessageInfo& entry = (*info->mutable_infos())[i];
    entry.set_status(im_proto::RECALLED);
    *entry.mutable_body() = ordinaryMessage(i);
    auto& items = (*entry.mutable_body()->mutable_property_list())["like"];
    // The three values are 0, 20 and 40 characters long, so the lists mix an empty string with
    // longer ones.
    for (int j = 0; j < 3; ++j) items.add_items()->set_value(std::string(j * 20, 'v'));
  }
  im_proto::Response unread;
  auto* counts = unread.mutable_body()->mutable_get_unread_count_body();
  // The factor 7919 spreads the 300 map keys apart. The shift runs from 0 to 62 and starts again,
  // so it stays clear of the sign bit, and the list holds numbers of every encoded length from one
  // byte to nine.
  for (int i = 0; i < 300; ++i) {
    (*counts->mutable_conv_unread_count())[i * 7919] = i;
    counts->add_failed_conv_list(int64_t{1} << (i % 63));
  }

  struct Case {
    const char* name;
    const Descriptor* type;
    std::string wire;
  };
  // Hand-made entries cover what a serializer would not write: a map entry with its value before
  // its key, a text sent 500 times where one is kept, and one list fed by 700 single numbers, a
  // packed block of 900 and 300 more, each followed by another field.
  const std::vector<Case> cases = {
      {"nothing", im_proto::Response::descriptor(), ""},
      {"one long text", im_proto::Response::descriptor(), Wire().bytes(4, std::string(100'000, 't')).str()},
      {"a page of ordinary messages", im_proto::Response::descriptor(), pageOf(50)},
      {"records in maps in records", im_proto::Response::descriptor(), nested.SerializePartialAsString()},
      {"a map of numbers and a packed list", im_proto::Response::descriptor(), unread.SerializePartialAsString()},
      {"empty entries of a record list", im_proto::Response::descriptor(),
       inBody(kConversationMessagesBody, Wire().repeat(Wire().bytes(1, "").str(), 3000).str())},
      {"empty entries of a map", im_proto::Response::descriptor(),
       Wire().repeat(Wire().bytes(8, "").str(), 3000).str()},
      {"map entries written value first, with a stray field", im_proto::Response::descriptor(),
       Wire().bytes(8, Wire().bytes(2, "v").bytes(1, "k").tag(9, 0).varint(1).str()).str()},
      {"the same field over and over", im_proto::Response::descriptor(),
       Wire().repeat(Wire().bytes(4, std::string(40, 'd')).str(), 500).str()},
      {"unpacked and packed numbers mixed", im_proto::Response::descriptor(),
       inBody(kUnreadCountBody, Wire()
                                    .repeat(Wire().tag(3, 0).varint(5).str(), 700)
                                    .bytes(3, Wire().repeat(Wire().varint(300).str(), 900).str())
                                    .repeat(Wire().tag(3, 0).varint(1).tag(1, 0).varint(1).str(), 300)
                                    .str())},
      {"enum numbers the schema does not declare", im_proto::MessageInfo::descriptor(),
       Wire().repeat(Wire().tag(1, 0).varint(9999).str(), 800).str()},
      {"unknown fields of every kind", im_proto::Response::descriptor(),
       Wire()
           .repeat(Wire().tag(100, 0).varint(1).tag(101, 1).raw(std::string(8, 'x')).tag(102, 5).raw("abcd").str(), 200)
           .repeat(Wire().bytes(103, std::string(70, 'u')).str(), 100)
           .repeat(Wire().tag(104, 3).tag(1, 0).varint(3).tag(2, 3).tag(2, 4).tag(104, 4).str(), 300)
           .str()},
      {"a known record sent as a group", im_proto::Response::descriptor(),
       Wire().repeat(Wire().tag(6, 3).tag(6, 4).str(), 500).str()},
      {"a frame with headers and a payload", im_proto::Frame::descriptor(),
       Wire()
           .tag(1, 0)
           .varint(1)
           .tag(2, 0)
           .varint(2)
           .tag(3, 0)
           .varint(3)
           .tag(4, 0)
           .varint(4)
           .repeat(Wire().bytes(5, Wire().bytes(1, "key").bytes(2, std::string(20, 'v')).str()).str(), 400)
           .bytes(8, pageOf(3))
           .str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool parsed = false;
    const int64_t kept = keptBeyondObject(*c.type, c.wire, &parsed);
    // Checked before the estimate, because the kept size of a refused parse covers only part of
    // the bytes and would make the comparison too easy to pass.
    ASSERT_TRUE(parsed);
    const WireCost cost = estimateParseCost(*c.type, c.wire, kNoLimit);
    ASSERT_EQ(cost.verdict, Verdict::kFits);
    // Only a lower bound is tested here: an estimate far too high would pass. The next test
    // catches that, since ordinary answers must stay within the limit there.
    EXPECT_GE(static_cast<int64_t>(cost.bytes), kept);
  }
}

// Against the bound: what a parse makes a whole record of per two bytes is refused, answers of ordinary
// shape pass, however large.
TEST(AnswerCostTest, TheBoundRefusesCostlyShapesAndPassesOrdinaryAnswers) {
  // Half a million two-byte entries are about 1 MB on the wire. The same entries 2,000 times over,
  // 4,000 bytes in all, must pass although their cost per byte is equal, so the bound needs a
  // fixed allowance besides its share per byte. The two-byte literals state their length because a
  // string built from a plain literal would end at the zero byte.
  constexpr size_t kMany = 500'000;
  struct Case {
    const char* name;
    std::string wire;
    AnswerRead expected;
  };
  const std::vector<Case> cases = {
      {"empty entries of a record list",
       inBody(kConversationMessagesBody, Wire().repeat(std::string("\x0a\x00", 2), kMany).str()),
       AnswerRead::kTooCostly},
      {"empty entries of a map", Wire().repeat(std::string("\x42\x00", 2), kMany).str(), AnswerRead::kTooCostly},
      {"one-byte numbers in a packed list", inBody(kUnreadCountBody, Wire().bytes(3, std::string(kMany, 1)).str()),
       AnswerRead::kTooCostly},
      {"empty unknown groups", Wire().repeat(Wire().tag(100, 3).tag(100, 4).str(), kMany).str(),
       AnswerRead::kTooCostly},
      {"unknown numbers", Wire().repeat(Wire().tag(100, 0).varint(0).str(), kMany).str(), AnswerRead::kTooCostly},
      {"a few empty entries, within the allowance",
       inBody(kConversationMessagesBody, Wire().repeat(std::string("\x0a\x00", 2), 2000).str()), AnswerRead::kParsed},
      {"a long page of ordinary messages", pageOf(20'000), AnswerRead::kParsed},
      {"one long text", Wire().bytes(4, std::string(40 << 20, 't')).str(), AnswerRead::kParsed},
      {"many mid-sized unknown fields", Wire().repeat(Wire().bytes(100, std::string(200, 'u')).str(), 20'000).str(),
       AnswerRead::kParsed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    im_proto::Response response;
    EXPECT_EQ(readAnswer(c.wire, response, false), c.expected);
    // A fresh response that still serializes to zero bytes took in no field, so the refusal came
    // before the parse and its memory was not spent first.
    if (c.expected == AnswerRead::kTooCostly) {
      EXPECT_EQ(response.ByteSizeLong(), 0u) << "never parsed";
    }
  }
}

// Bytes the parser refuses are refused, having counted what came before them; none of them makes the walk
// read past the bytes it was given.
TEST(AnswerCostTest, MalformedBytesAreRefusedAsTheParserRefusesThem) {
  // A valid field to put before a fault, so that the walk has already counted something when it
  // meets the bad byte.
  const std::string record = Wire().bytes(4, "text").str();
  struct Case {
    const char* name;
    std::string wire;
  };
  // Some faults show only against the enclosing record. The entry that claims 50 bytes passes the
  // end of its parent, and the group opened inside the body has to close there: the valid field
  // that follows lies outside and must not be taken for the group's content.
  const std::vector<Case> cases = {
      {"a cut-off tag", record + "\x80"},
      {"a tag of six bytes", record + std::string("\x80\x80\x80\x80\x80\x01", 6)},
      {"a cut-off number", Wire().tag(1, 0).raw("\xff\xff").str()},
      {"a number of eleven bytes", Wire().tag(1, 0).raw(std::string(10, '\xff') + "\x01").str()},
      {"a text longer than what is left", Wire().tag(4, 2).varint(10).raw("short").str()},
      {"a record longer than its parent", inBody(kConversationMessagesBody, Wire().tag(1, 2).varint(50).str())},
      {"a cut-off fixed number", Wire().tag(100, 1).raw("1234").str()},
      {"a cut-off length", Wire().tag(4, 2).raw("\x80").str()},
      {"tag zero", record + std::string(1, '\0')},
      {"field number zero", record + "\x02\x00"},
      {"wire type 6", Wire().tag(5, 6).varint(1).str()},
      {"wire type 7", Wire().tag(100, 7).varint(1).str()},
      {"an end-group at the top", Wire().tag(1, 4).str()},
      {"an end-group inside a record", inBody(kConversationMessagesBody, Wire().tag(9, 4).str())},
      {"a group never closed", Wire().tag(100, 3).tag(1, 0).varint(1).str()},
      {"a group closed by another number", Wire().tag(100, 3).tag(101, 4).str()},
      {"a group running out of its record", inBody(kConversationMessagesBody, Wire().tag(100, 3).str()) + record},
      {"a packed list with half an element", inBody(kUnreadCountBody, Wire().bytes(3, "\x01\x81").str())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    im_proto::Response response;
    // Ties the list to the real parser: a case it came to accept would fail here, before the walk
    // is blamed for anything.
    ASSERT_FALSE(response.ParsePartialFromString(c.wire)) << "the parser accepts it";
    EXPECT_EQ(estimateParseCost(*im_proto::Response::descriptor(), c.wire, kNoLimit).verdict, Verdict::kMalformed);
    // Copied to a buffer of exactly its size: a read past the end is a sanitizer error.
    const auto exact = std::make_unique<char[]>(c.wire.size());
    // A std::string keeps a zero byte after its last character, so a read one past the end would
    // go unnoticed there. The plain array has no such byte.
    std::copy(c.wire.begin(), c.wire.end(), exact.get());
    EXPECT_EQ(
        estimateParseCost(*im_proto::Response::descriptor(), std::string_view(exact.get(), c.wire.size()), kNoLimit)
            .verdict,
        Verdict::kMalformed);
    // A new record, since the failed parse above may have left fields in the other one.
    im_proto::Response read;
    EXPECT_EQ(readAnswer(c.wire, read, false), AnswerRead::kUnreadable);
  }
}

// Nesting is followed as deep as the parser goes and no further, on a stack of fixed size: a million open
// groups are refused like a handful too many, and nothing recurses.
TEST(AnswerCostTest, NestingEndsWhereTheParserStopsWithoutRecursion) {
  // Opens and closes use the same number, so every depth is well formed and only the nesting can
  // be the reason for a refusal.
  auto groups = [](size_t depth) {
    Wire wire;
    for (size_t i = 0; i < depth; ++i) wire.tag(100, 3);
    for (size_t i = 0; i < depth; ++i) wire.tag(100, 4);
    return wire.str();
  };
  struct Case {
    const char* name;
    std::string wire;
    bool parses;
  };
  // The parser's default nesting limit is 100, so 90 and 120 lie on either side of it. The byte
  // 0x23 is field 4 with wire type 3, a start of group in a single byte, so the last case is a
  // million levels in 1 MB.
  const std::vector<Case> cases = {
      {"90 groups", groups(90), true},
      {"120 groups", groups(120), false},
      {"a million groups", groups(1'000'000), false},
      {"a million opened, none closed", std::string(1'000'000, '\x23'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    im_proto::Response response;
    ASSERT_EQ(response.ParsePartialFromString(c.wire), c.parses);
    const WireCost cost = estimateParseCost(*im_proto::Response::descriptor(), c.wire, kNoLimit);
    // Too deep counts as malformed, not as too costly, because the parser itself refuses such
    // bytes.
    EXPECT_EQ(cost.verdict, c.parses ? Verdict::kFits : Verdict::kMalformed);
  }
}

// Changed bytes of real answers: whatever the parser accepts, the walk accepts too and counts at least what
// the parse keeps; whatever it refuses, the walk either refuses or counts.
TEST(AnswerCostTest, ChangedAnswersNeverFoolTheEstimate) {
  im_proto::Response unread;
  (*unread.mutable_body()->mutable_get_unread_count_body()->mutable_conv_unread_count())[5] = 6;
  unread.mutable_body()->mutable_get_unread_count_body()->add_failed_conv_list(77);
  // The seeds are a page of messages, a map with a number list, and an unknown group holding a
  // text and a fixed eight-byte number, so the edits land in each kind of structure. They take
  // turns, 1,000 rounds apiece.
  const std::vector<std::string> seeds = {
      pageOf(2), unread.SerializePartialAsString(),
      Wire().tag(100, 3).bytes(6, "ab").tag(2, 1).raw("12345678").tag(100, 4).str()};
  // The fixed seed makes every run repeat the same edits, so the round number in the trace is
  // enough to find a failing input again.
  std::mt19937 random(46);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string wire = seeds[round % seeds.size()];
    // One to four edits a round. The check for an empty string matters because erasing can use up
    // all the bytes, and the position below is a remainder by the size.
    for (int edits = 1 + static_cast<int>(random() % 4); edits > 0 && !wire.empty(); --edits) {
      const size_t at = random() % wire.size();
      switch (random() % 3) {
        case 0:
          wire[at] = static_cast<char>(random());
          break;
        case 1:
          // Takes out one to three bytes; erase stops at the end of the string by itself, so a
          // position near the end needs no care.
          wire.erase(at, 1 + random() % 3);
          break;
        default:
          // About half of the inserted bytes are 0x80, which says that the number goes on. It
          // pulls the next byte into a tag or length and shifts the meaning of all that follows.
          wire.insert(at, 1, static_cast<char>(random() % 2 == 0 ? random() : 0x80));
      }
    }
    SCOPED_TRACE(round);
    bool parsed = false;
    const int64_t kept = keptBeyondObject(*im_proto::Response::descriptor(), wire, &parsed);
    const WireCost cost = estimateParseCost(*im_proto::Response::descriptor(), wire, kNoLimit);
    // Refused bytes carry no expectation on the verdict: the walk reads structure, and may count
    // input that the parser turns down for another reason. Running it on them still shows that it
    // comes to an end.
    if (parsed) {
      ++accepted;
      ASSERT_EQ(cost.verdict, Verdict::kFits);
      ASSERT_GE(static_cast<int64_t>(cost.bytes), kept);
    }
  }
  // The checks above run only for accepted input, so without this floor the test could pass having
  // compared nothing.
  EXPECT_GT(accepted, 100) << "too few changed answers still parse to say anything";
}

// The strict decode refuses a record that lacks a required field; the partial one keeps it. Both stop at a
// limit and at a fault of the heap.
TEST(AnswerCostTest, ReadAnswerDecodesStrictlyOrPartiallyAndPassesOnAnExhaustedHeap) {
  // Leaves out fields 1 and 2 of the frame but is otherwise well formed, so the two readings
  // differ only by the last argument of readAnswer.
  const std::string noIds = Wire().tag(3, 0).varint(5).tag(4, 0).varint(6).bytes(8, "payload").str();
  im_proto::Frame strict;
  EXPECT_EQ(readAnswer(noIds, strict, true), AnswerRead::kUnreadable);
  im_proto::Frame partial;
  ASSERT_EQ(readAnswer(noIds, partial, false), AnswerRead::kParsed);
  EXPECT_EQ(partial.service(), 5);
  EXPECT_EQ(partial.payload(), "payload");

  // The fault is a switch that outlives the call, so the destructor turns it off on every way out
  // of the block; left on, it would fail the reads of later tests.
  struct FaultScope {
    FaultScope() { setReadFaultForTesting(true); }
    ~FaultScope() { setReadFaultForTesting(false); }
  };
  {
    FaultScope fault;
    im_proto::Response response;
    // The exception has to reach the caller: an exhausted heap is not reported as an unreadable or
    // too costly answer.
    EXPECT_THROW((void)readAnswer(pageOf(1), response, false), std::bad_alloc);
  }
  im_proto::Response response;
  // The same bytes are read once the switch is off, which shows that the fault and not the page
  // caused the throw, and that it left nothing behind.
  EXPECT_EQ(readAnswer(pageOf(1), response, false), AnswerRead::kParsed);
  EXPECT_EQ(response.body().messages_in_conversation_body().messages_size(), 1);
}

}  // namespace
}  // namespace wevra
