#include "store/schema.h"
#include "store/store.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace ledora::store {
namespace {

TEST(Schema, NewFileReachesVersionThree) {
    test::TempDir dir;
    auto db = open_connection(dir / "db.sqlite3", 5000);
    ASSERT_TRUE(db);
    ASSERT_TRUE(apply_schema(*db));
    EXPECT_EQ(*query_user_version(*db), 3);
}

}  // namespace
}  // namespace ledora::store
