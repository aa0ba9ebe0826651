// The contact search's three highlights (nickname, custom id, remark name) when the keyword hits several
// of them, many times each, or hits none of a name.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sdk/contact/contact_dao.h"
#include "sdk/contact/contact_db.h"
#include "sdk/contact/contact_fts.h"

namespace wevra::test {
namespace {

class ContactHighlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-contact-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    db_ = std::make_unique<ContactDB>(nullptr);
    ASSERT_TRUE(db_->init(dir_, "42"));
    dao_ = std::make_unique<ContactDAO>(nullptr, db_->getDB());
    fts_ = std::make_unique<ContactFTS>(nullptr, db_->getDB());
  }
  void TearDown() override {
    // The DAO and the search both work on the handle that db_ gave them, so they go before it
    // does.
    fts_.reset();
    dao_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  std::unique_ptr<ContactDB> db_;
  std::unique_ptr<ContactDAO> dao_;
  std::unique_ptr<ContactFTS> fts_;
};

TEST_F(ContactHighlightTest, EachNameKeepsItsOwnFirstMarkedPart) {
  std::string manyHits;
  // Makes 8000 characters with 2000 hits in a single name, of which only the first may come back.
  for (int i = 0; i < 2000; ++i) manyHits += "red ";
  struct Case {
    const char* name;
    std::string nickname;
    std::string customId;
    std::string remark;
    const char* keyword;
    const char* nicknameHighlight;
    const char* customIdHighlight;
    const char* remarkHighlight;
  };
  // A custom id is highlighted as a whole, so "red" gives "red99", while a name gives just the
  // matched part. The keyword is split at spaces: "红 fox" marks both words in the first name, and
  // only the first marked part, "红", is returned. In the last case the nickname has no hit but
  // already contains [% and %], and the text between them is returned.
  const std::vector<Case> cases = {
      {"every name", "red fox red", "red99", "the red one", "red", "red", "red99", "red"},
      {"many hits in two names", manyHits, "blue", manyHits + "end", "red", "red", "", "red"},
      {"two keywords in different names", "小红 fox", "fox7", "老朋友", "红 fox", "红", "fox7", ""},
      {"adjacent CJK hits form one part", "红红火火", "", "红色", "红", "红红", "", "红"},
      {"a name without hit keeps its own marks", "[%boss%]", "", "red", "red", "boss", "", "red"},
  };
  int uid = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto contact = std::make_shared<Contact>();
    contact->uid = std::to_string(++uid);
    contact->nickname = c.nickname;
    contact->customID = c.customId;
    contact->remarkName = c.remark;
    contact->followStatus = 2;
    ASSERT_TRUE(dao_->saveContacts({contact}));
    const auto hits = fts_->searchContacts(c.keyword, 10);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0]->nickNameHighlight, c.nicknameHighlight);
    EXPECT_EQ(hits[0]->customIdHighlight, c.customIdHighlight);
    EXPECT_EQ(hits[0]->remarkNameHighlight, c.remarkHighlight);
    // Leaves the store empty for the next case, whose search expects exactly one hit. Several
    // cases share the keyword "red" and would otherwise find each other's contacts.
    ASSERT_TRUE(dao_->deleteContact(contact->uid));
  }
}

}  // namespace
}  // namespace wevra::test
