// Its own executable, so that nothing has registered a handle before this
// test runs: the first id a process issues is 1.
#include <gtest/gtest.h>

#include "native/handle_registry.h"

namespace tabulo::native {
namespace {

struct Workbook {};
struct Cursor {};

TEST(FreshProcessHandleTest, FirstIdIsOneAndIdsGrowByOne) {
  EXPECT_EQ(HandleRegistry::Register(std::make_shared<Workbook>()), 1u);
  EXPECT_EQ(HandleRegistry::Register(std::make_shared<Cursor>()), 2u);
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(1));
  EXPECT_EQ(HandleRegistry::Register(std::make_shared<Workbook>()), 3u);  // ids are not reused
}

}  // namespace
}  // namespace tabulo::native
