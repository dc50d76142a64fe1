/*
 * Holds the termios that stage_line_settings gives to exact values: flag words, both speeds and
 * the whole c_cc array.
 */
#include "line.h"

#include <gtest/gtest.h>

TEST(StageLineSettings, IsRaw8N1At9600WithTenSecondReads) {
  const termios settings = pelta::stage_line_settings();
  EXPECT_EQ(settings.c_cflag, 0x8BDu);  // B9600 | CS8 | CREAD | CLOCAL
  EXPECT_EQ(settings.c_iflag, 0u);
  EXPECT_EQ(settings.c_oflag, 0u);
  EXPECT_EQ(settings.c_lflag, 0u);
  EXPECT_EQ(settings.c_line, 0);
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B9600));
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B9600));
  for (int index = 0; index < NCCS; ++index) {
    // VTIME counts tenths of a second, so 100 is ten seconds; with VMIN at 0 a read then ends even
    // with nothing received.
    const int expected = index == VTIME ? 100 : 0;
    EXPECT_EQ(settings.c_cc[index], expected) << "c_cc[" << index << "]";
  }
}
