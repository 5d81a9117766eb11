// The SQLite wrappers: what one prepare accepts.

#include <gtest/gtest.h>

#include <string>

#include "core/foundation/sqlite.hpp"
#include "support/support.hpp"

namespace lumitra {
namespace {

TEST(SqliteStatement, OnePrepareTakesExactlyOneStatement) {
  test::TempDir tmp;
  SqliteConnection db(tmp / "t.db");
  db.exec("CREATE TABLE t (x INTEGER)");
  struct Case {
    const char* sql;
    bool accepted;
  };
  const Case cases[] = {
      {"INSERT INTO t VALUES (1)", true},
      {"INSERT INTO t VALUES (2);", true},
      {"INSERT INTO t VALUES (3) ; \n\t\r;", true},
      // A second statement would silently never run; it is refused, and the first with it.
      {"INSERT INTO t VALUES (4); DELETE FROM t", false},
      {"INSERT INTO t VALUES (5);DROP TABLE t;", false},
      {"", false},
      {" ; ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    if (c.accepted) {
      EXPECT_NO_THROW(db.prepare(c.sql).run());
    } else {
      EXPECT_THROW(db.prepare(c.sql), SqliteError);
    }
  }
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("SELECT COUNT(*) FROM t")), 3);
  EXPECT_EQ(std::get<std::int64_t>(db.query_value("SELECT SUM(x) FROM t")), 6);
}

}  // namespace
}  // namespace lumitra
