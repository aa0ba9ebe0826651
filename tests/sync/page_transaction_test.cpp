// A pulled page is written in one transaction per store: the page's saves commit together, and a page
// that failed leaves nothing behind, so the cursor that covers it is not stored and the page comes again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

// Gives -1 when the query can't be prepared or yields no row, so a failed read can't pass for the
// empty table that a rollback leaves. The finalize runs on either path; on a null statement it
// does nothing.
int64_t countRows(sqlite3* db) {
  int64_t count = -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM t", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    count = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return count;
}

// Turns the zero that means success into true, so a unit can chain inserts with && and hand the
// result back as its own outcome. The error text is dropped.
bool insert(sqlite3* db, int value) {
  std::string err;
  return db_utils::execute_sql(db, "INSERT INTO t(v) VALUES(" + std::to_string(value) + ")", err) == 0;
}

TEST(StoreBatchTest, UnitsInsideABatchCommitTogetherOrNotAtAll) {
  struct Case {
    const char* name;
    bool failSecondUnit;
    bool failBatchBody;
    bool committed;
    int64_t rows;
  };
  // The last column is what the batch leaves of the values 1, 2 and 3. One failed unit takes the
  // other unit's two rows with it, hence 0 and not 2.
  const Case cases[] = {
      {"every unit succeeds", false, false, true, 3},
      {"one unit fails", true, false, false, 0},
      {"the page itself fails", false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db, "CREATE TABLE t(v INTEGER)", err), 0);
    bool committed = false;
    {
      // The inner scope destroys the batch before the checks below, which expect none active on
      // this connection.
      StoreBatch batch(db, "test", nullptr);
      EXPECT_EQ(StoreBatch::active(db), &batch);
      // True here means only that the unit's own work succeeded: in the two failing cases these
      // rows are gone after the batch ends.
      EXPECT_TRUE(runTransaction(db, "unit", nullptr, [&] { return insert(db, 1) && insert(db, 2); }));
      // The insert comes first in the condition, so the failing case fails with row 3 already
      // written and that write has to be undone too.
      EXPECT_EQ(runTransaction(db, "unit", nullptr, [&] { return insert(db, 3) && !c.failSecondUnit; }),
                !c.failSecondUnit);
      // Both units have succeeded by now, so only this mark can make the commit report false.
      if (c.failBatchBody) batch.markFailed();
      committed = batch.commit();
    }
    EXPECT_EQ(committed, c.committed);
    EXPECT_EQ(StoreBatch::active(db), nullptr);
    EXPECT_EQ(countRows(db), c.rows);
    // Outside a batch each transaction stands alone again.
    EXPECT_TRUE(runTransaction(db, "unit", nullptr, [&] { return insert(db, 4); }));
    // Only row 4 is added: 3 becomes 4 after a committed batch, 0 becomes 1 after one rolled back.
    EXPECT_EQ(countRows(db), c.rows + 1);
    sqlite3_close(db);
  }
}

TEST(StoreBatchTest, ABatchLeftWithoutCommitRollsBack) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  std::string err;
  ASSERT_EQ(db_utils::execute_sql(db, "CREATE TABLE t(v INTEGER)", err), 0);
  {
    StoreBatch batch(db, "test", nullptr);
    // The unit reports success, yet its row goes when the scope ends, since nothing called
    // commit().
    EXPECT_TRUE(runTransaction(db, "unit", nullptr, [&] { return insert(db, 1); }));
  }
  EXPECT_EQ(countRows(db), 0);
  sqlite3_close(db);
}

class PageTransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template must be a writable string; the same
    // string then holds the directory's name.
    std::string tmpl = (fs::temp_directory_path() / "wevra-page-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid("5005");
    record.set_localpath(base_);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ASSERT_TRUE(ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->init());
    op_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    op_->init(*ctx_->getOption());
    ASSERT_TRUE(op_->isInitSuccess());
  }
  // The directory goes last, after the context is released and the fixture's references are
  // dropped.
  void TearDown() override {
    ctx_->release();
    op_.reset();
    ctx_.reset();
    fs::remove_all(base_);
  }
  // Every identifier follows from seq, so messages of one conversation never collide: seq 2 in
  // conv-a gets server id 9002, index 20000, v2 index 2 and client id "conv-a-2".
  static std::shared_ptr<MessageObj> message(const std::string& convId, int seq) {
    im_proto::MessageBody body;
    body.set_conversation_id(convId);
    body.set_conversation_type(1);
    body.set_conversation_short_id(11);
    body.set_message_type(7);
    body.set_sender(6006);
    body.set_server_message_id(9000 + seq);
    body.set_index_in_conversation(10000LL * seq);
    body.set_index_in_conversation_v2(seq);
    body.set_order_in_conversation(10000LL * seq);
    body.set_content("{\"text\":\"hi\"}");
    (*body.mutable_ext())["s:client_message_id"] = convId + "-" + std::to_string(seq);
    return std::make_shared<MessageObj>(0, body, MessageSource::kMixedPull, "log", false);
  }

  std::string base_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> op_;
};

TEST_F(PageTransactionTest, APageThatFailsLeavesNoneOfItsMessagesInTheStore) {
  // The saves' results are ignored; returning false is what fails the page.
  const bool kept = op_->writeInOneTransaction("page", [&] {
    for (int seq = 1; seq <= 3; ++seq) op_->saveMessage(message("conv-a", seq), false);
    return false;
  });
  EXPECT_FALSE(kept);
  EXPECT_EQ(op_->getLocalMsgCounts("conv-a"), 0);

  // Another conversation is used, so the count of 3 can come only from this page, which also shows
  // that a failed page doesn't block the next.
  EXPECT_TRUE(op_->writeInOneTransaction("page", [&] {
    for (int seq = 1; seq <= 3; ++seq) op_->saveMessage(message("conv-b", seq), false);
    return true;
  }));
  EXPECT_EQ(op_->getLocalMsgCounts("conv-b"), 3);
}

TEST(PageTransactionWithoutStores, DoesNothingAndReportsFailure) {
  ImBiz::ImOption record;
  record.set_userid("5005");
  auto ctx = std::make_shared<CoreCtx>(ImOption(record));
  auto op = ctx->resolve<OperateManager>(ServiceIdentity::kOperateManager);
  bool ran = false;
  // The assignment also yields true, so a body that ran would report success as well as set the
  // flag.
  EXPECT_FALSE(op->writeInOneTransaction("page", [&] { return ran = true; }));
  EXPECT_FALSE(ran);
  ctx->release();
}

}  // namespace
}  // namespace wevra
