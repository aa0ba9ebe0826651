// Conversions of the library's records into the host's records.
#include "sdk/event/pb_convert.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/event/proto_texts.h"

namespace wevra {
namespace {

// Fills library records, runs them through the convert overloads and inspects the host's protobuf
// records that come out. The first tests check single rules by naming fields. The helpers ending
// in WithTexts then put one text into the strings of a record and build on each other, a
// conversation containing a message and participants, for instance. textCases wraps them behind
// one signature, so the two tests that follow can treat each kind of record alike through
// protobuf's base class and compare it with a reference record instead of naming its fields.
TEST(PbConvertTest, ConversationShortIdIsDecimalTextAndSubRecordsAreAlwaysAttached) {
  struct Case {
    int64_t shortId;
    std::string text;
  };
  // 0 becomes "0" and not an empty text, the minus sign is kept, and the largest value keeps all
  // 19 digits, which a detour through a double would lose.
  for (const Case& c : {Case{42, "42"}, Case{0, "0"}, Case{-7, "-7"}, Case{INT64_MAX, "9223372036854775807"}}) {
    auto conv = std::make_shared<Conversation>();
    conv->id = "g:1";
    conv->shortId = c.shortId;
    ImBiz::Conversation out;
    ASSERT_TRUE(convert(conv, &out));
    EXPECT_EQ(out.shortid(), c.text);
    EXPECT_TRUE(out.has_userinfo());
    EXPECT_TRUE(out.has_firstpage());
    EXPECT_TRUE(out.has_coreinfo());
    EXPECT_TRUE(out.has_settinginfo());
    EXPECT_TRUE(out.has_propertyinfo());
    // The runtime info and the three messages stay unset on a fresh conversation, so the host can
    // tell a missing record from an empty one. The five records above are attached even though
    // nothing in them was filled.
    EXPECT_FALSE(out.has_runtimeinfo());
    EXPECT_FALSE(out.has_lastmessage());
    EXPECT_FALSE(out.has_hintmessage());
    EXPECT_FALSE(out.has_propertymessage());
  }
}

TEST(PbConvertTest, ConversationCarriesItsPartsAndMessages) {
  auto conv = std::make_shared<Conversation>();
  conv->id = "g:2";
  conv->type = 2;
  conv->inboxType = 0;
  conv->badgeCount = 3;
  conv->unreadCount = 2;
  conv->sortOrder = 123;
  conv->coreInfo.name = "team";
  conv->coreInfo.ext["k"] = "v";
  conv->settingInfo.stickOnTop = 1;
  conv->settingInfo.ext["a:cell_sort_time"] = "5";
  conv->settingInfo.extVersion["a:cell_sort_time"] = 9;
  Participant a;
  a.userId = 1;
  Participant b;
  b.userId = 2;
  conv->firstPage.participants = {a, b};
  conv->firstPage.hasMore = true;
  conv->firstPage.cursor = 77;
  // Left at its defaults on purpose: the presence checks below tell a written 0 or empty text from
  // a field that was never set.
  conv->bots.push_back(RobotInfo{});  // user id 0, empty sec uid
  conv->setPropertyInfo(PropertyInfo("c-1", ":)", "9", 100, true));
  conv->lastMessage = std::make_shared<MessageObj>();
  conv->lastMessage->setClientId("c-last");

  ImBiz::Conversation out;
  ASSERT_TRUE(convert(conv, &out));
  EXPECT_EQ(out.badgecount(), 3);
  EXPECT_EQ(out.unreadcount(), 2);
  EXPECT_EQ(out.sortorder(), 123);
  EXPECT_EQ(out.coreinfo().name(), "team");
  EXPECT_EQ(out.coreinfo().ext().at("k"), "v");
  EXPECT_EQ(out.settinginfo().stickontop(), 1);
  EXPECT_EQ(out.settinginfo().ext().at("a:cell_sort_time"), "5");
  ASSERT_EQ(out.firstpage().participants_size(), 2);
  EXPECT_EQ(out.firstpage().participants(1).userid(), 2);
  EXPECT_TRUE(out.firstpage().hasmore());
  EXPECT_EQ(out.firstpage().cursor(), 77);
  ASSERT_EQ(out.bots_size(), 1);
  // Reading the values would not be enough here, since an unset field also reads as 0 or as an
  // empty text.
  EXPECT_TRUE(out.bots(0).has_user_id());
  EXPECT_TRUE(out.bots(0).has_sec_uid());
  EXPECT_EQ(out.propertyinfo().clientid(), "c-1");
  EXPECT_EQ(out.propertyinfo().createdat(), 100);
  EXPECT_TRUE(out.propertyinfo().markread());
  EXPECT_EQ(out.lastmessage().clientid(), "c-last");
  // lastMessage was set and the hint message was not, so each message is attached on its own
  // account.
  EXPECT_FALSE(out.has_hintmessage());
}

TEST(PbConvertTest, MessageCarriesRefInfoAlwaysAndPropertiesPerKey) {
  auto msg = std::make_shared<MessageObj>();
  msg->serverId = 5;
  msg->type = 7;
  msg->conversationId = "g:1";
  msg->setClientId("c-1");
  msg->ext["e"] = "1";
  msg->localExt["l"] = "2";
  msg->atUsers = {3, 4};
  msg->indexInConversationV2 = 8;
  MessageProperty first;
  first.key = "like";
  first.value = "dropped";
  first.userId = "10";
  first.createTime = 11;
  first.status = 1;
  // A copy that differs only in the user id, so the two entries can be told apart by that field
  // alone.
  MessageProperty second = first;
  second.userId = "12";
  msg->property["like"] = {first, second};

  ImBiz::Message out;
  ASSERT_TRUE(convert(msg, &out));
  EXPECT_EQ(out.serverid(), 5);
  EXPECT_EQ(out.clientid(), "c-1");
  // Present although the test never touched the reference info; the id inside then reads as 0.
  EXPECT_TRUE(out.has_refinfo());
  EXPECT_EQ(out.refinfo().refmessageid(), 0);
  EXPECT_EQ(out.ext().at("e"), "1");
  EXPECT_EQ(out.local_ext().at("l"), "2");
  ASSERT_EQ(out.atusers_size(), 2);
  EXPECT_EQ(out.atusers(1), 4);
  EXPECT_EQ(out.indexinconversationv2(), 8);
  // The map has one entry per key, and both users' properties sit in the list under "like", in
  // their original order.
  ASSERT_EQ(out.property_size(), 1);
  const auto& likes = out.property().at("like");
  ASSERT_EQ(likes.messageproperty_size(), 2);
  EXPECT_EQ(likes.messageproperty(0).userid(), "10");
  EXPECT_EQ(likes.messageproperty(1).userid(), "12");
  EXPECT_EQ(likes.messageproperty(0).createtime(), 11);
}

TEST(PbConvertTest, NullRecordsWriteNothing) {
  ImBiz::Conversation conv;
  // Filled beforehand to show that a null source leaves the target as it was instead of clearing
  // it.
  conv.set_id("kept");
  EXPECT_FALSE(convert(std::shared_ptr<Conversation>(), &conv));
  EXPECT_EQ(conv.id(), "kept");
  // A bare nullptr has no record type, so the cast is what selects the overload for conversations.
  EXPECT_FALSE(convert(std::make_shared<Conversation>(), static_cast<ImBiz::Conversation*>(nullptr)));
  ImBiz::Message message;
  EXPECT_FALSE(convert(std::shared_ptr<MessageObj>(), &message));
  EXPECT_EQ(message.ByteSizeLong(), 0u);
  ImBiz::Contact contact;
  EXPECT_FALSE(convert(std::shared_ptr<Contact>(), &contact));
  ImBiz::SearchMsgMeta hit;
  // The result of this overload is not looked at, so the target's size of 0 has to show that no
  // field was set.
  convert(std::shared_ptr<SearchMsgMeta>(), &hit);
  EXPECT_EQ(hit.ByteSizeLong(), 0u);
}

TEST(PbConvertTest, ContactAndAvatars) {
  auto contact = std::make_shared<Contact>();
  contact->uid = "9";
  contact->customID = "nine";
  // Given a value so that the empty text expected below proves the field is skipped and not merely
  // empty at the source.
  contact->avatarStrUrls = "never sent";
  contact->im_role_ids = {1, 2};
  contact->avatar_small.uri = "u";
  contact->avatar_small.url_list = {"a", "b"};
  ImBiz::Contact out;
  ASSERT_TRUE(convert(contact, &out));
  EXPECT_EQ(out.uid(), "9");
  EXPECT_EQ(out.customid(), "nine");
  EXPECT_EQ(out.avatarstrurls(), "");
  EXPECT_EQ(out.im_role_ids_size(), 2);
  EXPECT_EQ(out.avatar_small().url_list_size(), 2);
  // Only the small avatar was filled, yet the other one is attached too.
  EXPECT_TRUE(out.has_avatar_thumb());

  // Host to model: the host's urls go behind the ones already listed.
  AvatarUrl model;
  model.url_list = {"old"};
  ImBiz::AvatarUrl host;
  host.set_uri("new-uri");
  host.add_url_list("x");
  host.add_url_list("y");
  // This direction takes the target first, unlike the contact conversion above. The uri is
  // replaced while the list grows from one url to three, so converting twice into the same model
  // would list the host's urls twice.
  convert(model, host);
  EXPECT_EQ(model.uri, "new-uri");
  EXPECT_EQ(model.url_list, (std::vector<std::string>{"old", "x", "y"}));
}

TEST(PbConvertTest, SearchHitsAttachTheContactOnlyWhenFoundByContact) {
  auto contactHit = std::make_shared<SearchContactMeta>();
  contactHit->contact = std::make_shared<Contact>();
  contactHit->contact->uid = "5";
  contactHit->nickNameHighlight = "<b>n</b>";
  struct Case {
    bool byContact;
    bool attached;
  };
  for (const Case& c : {Case{true, true}, Case{false, false}}) {
    auto hit = std::make_shared<SearchConvMeta>();
    hit->conversationId = "g:1";
    hit->byContactSearch = c.byContact;
    // Both cases hold the same contact hit, so the flag alone decides whether it is attached.
    hit->contact = contactHit;
    ImBiz::SearchConvMeta out;
    convert(hit, &out);
    EXPECT_EQ(out.has_contact(), c.attached);
    if (c.attached) {
      EXPECT_EQ(out.contact().contact().uid(), "5");
      EXPECT_EQ(out.contact().nicknamehighlight(), "<b>n</b>");
    }
  }
  // A contact hit without a contact still carries an empty one.
  ImBiz::SearchContactMeta empty;
  convert(std::make_shared<SearchContactMeta>(), &empty);
  EXPECT_TRUE(empty.has_contact());
}

// Records of each kind whose every text the conversion reads is `text`, the rest at their defaults.
std::shared_ptr<Contact> contactWithTexts(const std::string& text) {
  auto c = std::make_shared<Contact>();
  for (std::string* field :
       {&c->uid, &c->nickname, &c->signature, &c->customID, &c->customVerifyInfo, &c->weiboVerifyInfo, &c->shortID,
        &c->secUserID, &c->contactName, &c->enterpriseVerifyInfo, &c->liveSPName, &c->liveSPAvatar, &c->avatarStrUrls,
        &c->roleTagStr, &c->remarkName, &c->avatar_small.uri, &c->avatar_thumb.uri}) {
    *field = text;
  }
  // One entry is enough to carry the text through a repeated field. The list of avatar_thumb stays
  // empty, so that case is covered as well.
  c->avatar_small.url_list = {text};
  return c;
}

Participant participantWithTexts(const std::string& text) {
  Participant p;
  p.userId = 3;
  p.alias = text;
  p.secUid = text;
  return p;
}

// The property goes under the fixed key "like" and not under `text`, so its entry exists under the
// same key whichever text is being tried.
std::shared_ptr<MessageObj> messageWithTexts(const std::string& text) {
  auto m = std::make_shared<MessageObj>();
  m->conversationId = text;
  m->sender = text;
  m->secSender = text;
  m->content = text;
  m->setClientId(text);
  m->referenceInfo.hint = text;
  MessageProperty property;
  property.messageId = text;
  property.conversationId = text;
  property.userId = text;
  property.secUid = text;
  m->property["like"] = {property};
  return m;
}

// Includes a participant in two places, a bot, the property info and a last message, so the
// comparisons of whole records below also reach texts several levels down.
std::shared_ptr<Conversation> conversationWithTexts(const std::string& text) {
  auto conv = std::make_shared<Conversation>();
  conv->id = text;
  conv->ticket = text;
  conv->userInfo = participantWithTexts(text);
  conv->firstPage.participants = {participantWithTexts(text)};
  for (std::string* field : {&conv->coreInfo.secOwner, &conv->coreInfo.name, &conv->coreInfo.desc, &conv->coreInfo.icon,
                             &conv->coreInfo.notice}) {
    *field = text;
  }
  RobotInfo bot;
  bot.sec_uid = text;
  conv->bots = {bot};
  conv->setPropertyInfo(PropertyInfo(text, text, text, 100, true));
  conv->lastMessage = messageWithTexts(text);
  return conv;
}

std::shared_ptr<SearchContactMeta> contactHitWithTexts(const std::string& text) {
  auto hit = std::make_shared<SearchContactMeta>();
  hit->contact = contactWithTexts(text);
  hit->nickNameHighlight = text;
  hit->customIdHighlight = text;
  hit->remarkNameHighlight = text;
  return hit;
}

// `prototype` refers to protobuf's default instance, which lives as long as the program, and its
// New() makes an empty record of that type. convertInto casts its target down without a check, so
// both members of a case must name the same record type.
struct TextCase {
  const char* name;
  const google::protobuf::Message& prototype;
  std::function<void(const std::string& text, google::protobuf::Message* out)> convertInto;
};

const std::vector<TextCase>& textCases() {
  // Built on the first call and kept, so the reference returned stays valid for both tests that
  // loop over it.
  static const std::vector<TextCase> cases = {
      {"contact", ImBiz::Contact::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         // ASSERT_TRUE needs a function returning void, and on failure it leaves only this lambda;
         // the calling test goes on.
         ASSERT_TRUE(convert(contactWithTexts(text), static_cast<ImBiz::Contact*>(out)));
       }},
      {"participant", ImBiz::Participant::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         // The participant overload takes its target first, the reverse of most of the other
         // conversions here.
         convert(static_cast<ImBiz::Participant*>(out), participantWithTexts(text));
       }},
      {"message", ImBiz::Message::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         ASSERT_TRUE(convert(messageWithTexts(text), static_cast<ImBiz::Message*>(out)));
       }},
      {"conversation", ImBiz::Conversation::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         ASSERT_TRUE(convert(conversationWithTexts(text), static_cast<ImBiz::Conversation*>(out)));
       }},
      {"contact hit", ImBiz::SearchContactMeta::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         convert(contactHitWithTexts(text), static_cast<ImBiz::SearchContactMeta*>(out));
       }},
      {"message hit", ImBiz::SearchMsgMeta::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         auto hit = std::make_shared<SearchMsgMeta>();
         for (std::string* field :
              {&hit->clientId, &hit->conversationId, &hit->sender, &hit->content, &hit->coreInfo, &hit->highlight}) {
           *field = text;
         }
         convert(hit, static_cast<ImBiz::SearchMsgMeta*>(out));
       }},
      {"conversation hit", ImBiz::SearchConvMeta::default_instance(),
       [](const std::string& text, google::protobuf::Message* out) {
         auto hit = std::make_shared<SearchConvMeta>();
         hit->conversationId = text;
         hit->coreInfo = text;
         hit->highlight = text;
         // Without this flag the contact hit would not be attached, and its texts would drop out
         // of the test unnoticed.
         hit->byContactSearch = true;
         hit->contact = contactHitWithTexts(text);
         convert(hit, static_cast<ImBiz::SearchConvMeta*>(out));
       }},
  };
  return cases;
}

// An empty text is left unset instead of set to "", which spares an allocation per text: the host gets the
// same bytes as from a conversion that sets every text, whether the texts are empty or not; a text with
// presence (the bot's secure id) is still written when empty.
TEST(PbConvertTest, EmptyTextsLeftUnsetGiveTheBytesOfEveryTextSet) {
  for (const TextCase& c : textCases()) {
    // An empty text, a plain one and a byte that is not valid UTF-8. Seven kinds of record with
    // three texts each give 21 comparisons.
    for (const std::string text : {"", "t", "\xff"}) {
      SCOPED_TRACE(std::string(c.name) + ", texts \"" + text + "\"");
      std::unique_ptr<google::protobuf::Message> converted(c.prototype.New());
      c.convertInto(text, converted.get());
      // The reference is a copy of the converted record in which the empty texts are then set
      // explicitly. The two can therefore differ only in how empty texts are held, which must not
      // show in the bytes.
      std::unique_ptr<google::protobuf::Message> everySet(converted->New());
      everySet->CopyFrom(*converted);
      test::setEmptyTextsExplicitly(*everySet);
      // Protobuf promises no fixed order for map entries in ordinary serialization, so the bytes
      // are taken in deterministic form.
      EXPECT_EQ(test::deterministicBytes(*converted), test::deterministicBytes(*everySet));
    }
  }
}

// A conversion replaces the texts the target held, empty ones included, as setting each of them did.
TEST(PbConvertTest, AConversionIntoAUsedRecordReplacesItsTexts) {
  using google::protobuf::FieldDescriptor;
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<google::protobuf::Message> used(c.prototype.New());
    c.convertInto("old", used.get());
    // This second conversion is the one under test: a conversion that simply skipped empty texts
    // would leave "old" behind.
    c.convertInto("", used.get());
    // The reference has seen only the empty conversion, so it shows what the used record should
    // read as.
    std::unique_ptr<google::protobuf::Message> fresh(c.prototype.New());
    c.convertInto("", fresh.get());
    const google::protobuf::Descriptor* descriptor = used->GetDescriptor();
    const google::protobuf::Reflection* reflection = used->GetReflection();
    for (int i = 0; i < descriptor->field_count(); ++i) {
      const FieldDescriptor* field = descriptor->field(i);
      // Only single texts of the record itself are compared. Repeated fields and nested records
      // are passed over, so this loop says nothing about whether they are replaced or added to.
      if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING && !field->is_repeated()) {
        // GetString returns the default for an unset field, so a cleared text and one set to ""
        // count as equal.
        EXPECT_EQ(reflection->GetString(*used, field), reflection->GetString(*fresh, field)) << field->name();
      }
    }
  }
}

TEST(PbConvertTest, AnswerRecords) {
  // The generator returns a raw pointer that the caller owns; the unique_ptr frees it even when a
  // check fails.
  std::unique_ptr<ImBiz::OnCreateConversationResp> created(generateOnCreateConversationResp("g:1", "err", "detail"));
  EXPECT_EQ(created->convid(), "g:1");
  EXPECT_EQ(created->errmsg(), "err");
  EXPECT_EQ(created->detail(), "detail");
  std::unique_ptr<ImBiz::OnChangeConversationResp> changed(generateOnChangeConversationResp("g:2"));
  EXPECT_EQ(changed->convid(), "g:2");
  // With only the conversation id passed, the error text stays empty.
  EXPECT_EQ(changed->errmsg(), "");
}

}  // namespace
}  // namespace wevra
