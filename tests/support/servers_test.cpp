#include "support/servers.h"

#include <gtest/gtest.h>

namespace dadosbrutos::testing {
namespace {
TEST(pg_server, StartsAndQueries) {
    auto& pg = pg_server::shared();
    pg.reset_database();
    EXPECT_EQ(pg.scalar("select 1"), "1");
    pg.restart();
    EXPECT_EQ(pg.scalar("select 2"), "2");
}
TEST(mqtt_broker, Starts) {
    auto& b = mqtt_broker::shared();
    b.restart();
    EXPECT_TRUE(b.running());
}
}  // namespace
}  // namespace dadosbrutos::testing
