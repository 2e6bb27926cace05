/*
 * Checks PcmDBFS against a table of levels, to within 0.001 dB.
 */
#include "media/level.h"

#include <gtest/gtest.h>

#include "media/constants.h"

namespace holvane::media {
namespace {

TEST(PcmDBFS, Levels) {
  struct Case {
    const char* name;
    Frame frame;
    double want;
  };
  // Full scale is negative, as int16_t stops at 32767; half scale is 20 * log10(16384 / 32768) =
  // -6.0206.
  const Case cases[] = {
      {"empty", {}, -120},
      {"zeros", Frame(kFrameSamples, 0), -120},
      {"full-scale square", Frame(kFrameSamples, -32768), 0},
      {"half scale", Frame(kFrameSamples, 16384), -6.0206},
      {"one LSB", Frame(kFrameSamples, 1), -90.309},
  };
  for (const auto& c : cases) EXPECT_NEAR(PcmDBFS(c.frame), c.want, 0.001) << c.name;
}

}  // namespace
}  // namespace holvane::media
