// The result texts of the public header: every code that reaches the filter
// has words of its own, and the damaged-archive range is one text.
#include <gtest/gtest.h>

#include <cstring>

#include "veltoengine.h"

namespace {

TEST(ErrorText, CodesTheFilterMeets) {
  const uint32_t codes[] = {2,     3,     5,     12,    13,    20,    22,    28,    38,    201,
                            291,   42003, 42006, 42011, 42016, 42019, 42040, 42052, 42056, 42057,
                            42058, 42101, 42103, 42120, 42125, 42140};
  for (uint32_t c : codes) {
    const char *t = VlErrorText(c);
    ASSERT_NE(t, nullptr) << c;
    EXPECT_STRNE(t, "unknown result code") << c;
  }
  EXPECT_STREQ(VlErrorText(42120), VlErrorText(42140));
  EXPECT_STRNE(VlErrorText(42119), VlErrorText(42120));
  EXPECT_STREQ(VlErrorText(42141), "unknown result code");
  EXPECT_STREQ(VlErrorText(0xFFFFFFFFu), "unknown result code");
  EXPECT_NE(strstr(VlErrorText(42058), "VELTO4TMPDIR"), nullptr);
  EXPECT_NE(strstr(VlErrorText(42040), "400.vps"), nullptr);
}

}  // namespace
