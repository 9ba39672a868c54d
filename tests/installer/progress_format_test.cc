// The texts of the live progress line: sizes, rate, time left, and fitting into a terminal's width
// with wide and combining characters.
#include "installer/progress_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace korvel::installer {
namespace {

constexpr std::int64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(ProgressFormat, BytesUseTheLargestUnitBelow1024) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1024 * KiB - 1, "1.0 MiB"},  // 1023.999 KiB would round to "1024.0 KiB"
      {300 * MiB, "300.0 MiB"},
      {964 * MiB + 512 * KiB, "964.5 MiB"},
      {5 * GiB / 2, "2.5 GiB"},
      {-5, "-5 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.n), c.text) << c.n;

  EXPECT_EQ(formatBytesOf(12 * MiB, 300 * MiB), "12.0/300.0 MiB");
  EXPECT_EQ(formatBytesOf(512, 1000), "512/1000 B");
  EXPECT_EQ(formatBytesOf(0, 2 * GiB), "0.0/2.0 GiB");
  EXPECT_EQ(formatBytesOf(3 * KiB, 2 * KiB), "3.0/2.0 KiB");  // a file longer than listed
  EXPECT_EQ(formatRate(85.25 * MiB), "85.2 MiB/s");
  EXPECT_EQ(formatRate(0), "0 B/s");
}

TEST(ProgressFormat, DurationsAsClockTimes) {
  struct Case {
    double seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "0:00"},
      {5.6, "0:06"},
      {59.4, "0:59"},
      {754, "12:34"},
      {3723, "1:02:03"},
      {99 * 3600 + 3599, "99:59:59"},
      {100 * 3600, "--:--"},
      {-1, "--:--"},
      {std::numeric_limits<double>::infinity(), "--:--"},
      {std::nan(""), "--:--"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressFormat, DownloadLineShowsFileTotalRateAndTimeLeft) {
  DownloadStatus s;
  s.index = 3;
  s.count = 6;
  s.path = "data/maps/world.map";
  s.fileDone = 1 * MiB + 200 * KiB;
  s.fileSize = 4 * MiB;
  s.allDone = 2 * MiB + 512 * KiB;
  s.allSize = 8 * MiB;
  s.rate = 1.1 * MiB;
  EXPECT_EQ(downloadLine(s, 120),
            "  3/6 data/maps/world.map  1.2/4.0 MiB, all 2.5/8.0 MiB, 1.1 MiB/s, 0:05 left");

  // Before the rate is known; a file listed without a size; sizes unknown altogether.
  s.rate.reset();
  EXPECT_EQ(downloadLine(s, 120), "  3/6 data/maps/world.map  1.2/4.0 MiB, all 2.5/8.0 MiB");
  s.fileSize = 0;
  EXPECT_EQ(downloadLine(s, 120), "  3/6 data/maps/world.map  1.2 MiB, all 2.5/8.0 MiB");
  s.allSize = 0;
  s.rate = 0.0;
  EXPECT_EQ(downloadLine(s, 120), "  3/6 data/maps/world.map  1.2 MiB, all 2.5 MiB, 0 B/s");
}

TEST(ProgressFormat, DownloadLineFitsTheWidthPathFirst) {
  DownloadStatus s;
  s.index = 12;
  s.count = 2004;
  s.path = "data/sprites/\xE4\xB8\x96\xE7\x95\x8C/items.spr";  // two wide characters
  s.fileDone = 0;
  s.fileSize = 400;
  s.allDone = 0;
  s.allSize = 1000;
  const std::string tail = "  0/400 B, all 0/1000 B";
  const std::string full = "  12/2004 " + std::string(s.path) + tail;
  ASSERT_EQ(text::textWidth(full), 60u);

  EXPECT_EQ(downloadLine(s, 61), full);  // the last column stays free
  EXPECT_EQ(downloadLine(s, 60), "  12/2004 .../sprites/\xE4\xB8\x96\xE7\x95\x8C/items.spr" + tail);
  // Room for one column of a wide character: it goes whole, the line is one column short.
  EXPECT_EQ(downloadLine(s, 48), "  12/2004 .../items.spr" + tail);
  // The path keeps ten columns at least, then it goes before any figure does.
  EXPECT_EQ(downloadLine(s, 44), "  12/2004 ...ems.spr" + tail);
  EXPECT_EQ(downloadLine(s, 43), "  12/2004 0/400 B, all 0/1000 B");
  for (int columns = 0; columns < 60; ++columns) {
    const std::size_t avail = columns > 1 ? static_cast<std::size_t>(columns - 1) : 0;
    EXPECT_LE(text::textWidth(downloadLine(s, columns)), avail) << columns;
  }
  // A path with control characters shows them escaped.
  s.path = "a\x1b]0;x\x07.txt";
  EXPECT_EQ(downloadLine(s, 80), "  12/2004 a\\x1b]0;x\\a.txt" + tail);
}

// At every width the count and how far the whole has come stay on the line, with the time left
// or the stall; the name goes first. Only a stall at 20 columns outranks the share.
TEST(ProgressFormat, DownloadLineKeepsItsFiguresAtAnyWidth) {
  const std::string longName = "data/sprites/outfits/" + std::string(120, 'x') + "/big1.bin";
  const std::string wide = "data/\xE4\xB8\x96\xE7\x95\x8C\xE5\x9C\xB0\xE5\x9B\xBE/"
                           "\xE5\x9C\xB0\xE5\x9B\xBE.bin";  // wide characters
  const std::string combining = "data/cafe\xCC\x81/e\xCC\x81te\xCC\x81/sa\xCC\x88ga.bin";
  DownloadStatus s;
  s.index = 4;
  s.count = 8;
  s.fileDone = 400 * KiB;
  s.fileSize = 1900 * KiB;
  s.allDone = 3 * MiB;
  s.allSize = 10 * MiB;
  s.rate = 203.9 * KiB;
  struct Width {
    int columns;
    bool path, allBytes, rate;  // what this width has room for
  };
  const Width widths[] = {
      {20, false, false, false}, {40, false, false, true},
      {80, true, true, true},    {200, true, true, true},
  };
  for (const std::string& name : {longName, wide, combining}) {
    s.path = name;
    for (bool stalled : {false, true}) {
      s.stalledFor.reset();
      if (stalled) s.stalledFor = 12.4;
      const std::string when = stalled ? "stalled 0:12" : "0:35 left";
      for (const Width& w : widths) {
        const std::string line = downloadLine(s, w.columns);
        SCOPED_TRACE(line + " at " + std::to_string(w.columns) + " columns");
        EXPECT_LE(text::textWidth(line), static_cast<std::size_t>(w.columns - 1));
        EXPECT_EQ(line.find("4/8 "), line.find_first_not_of(' '));
        const bool showsShare = line.find("30%") != std::string::npos ||
                                line.find("all 3.0/10.0 MiB") != std::string::npos;
        EXPECT_TRUE(showsShare || (stalled && w.columns == 20));
        EXPECT_NE(line.find(when), std::string::npos);
        EXPECT_EQ(line.find("all 3.0/10.0 MiB") != std::string::npos, w.allBytes);
        EXPECT_EQ(line.find("203.9 KiB/s") != std::string::npos, w.rate);
        EXPECT_EQ(line.find(".bin") != std::string::npos, w.path);
        // A kept end of a name never starts with a mark torn from its letter.
        const std::size_t dots = line.find("...");
        if (dots != std::string::npos) {
          const text::Rune r = text::decode(line, dots + 3);
          EXPECT_NE(text::columnWidth(r.cp), 0);
        }
      }
    }
  }
  s.path = wide;
  EXPECT_EQ(downloadLine(s, 20), "  4/8 stalled 0:12");
  s.stalledFor.reset();
  EXPECT_EQ(downloadLine(s, 20), "4/8 30%, 0:35 left");
  EXPECT_EQ(downloadLine(s, 40), "  4/8 30%, 203.9 KiB/s, 0:35 left");
  EXPECT_EQ(downloadLine(s, 200),
            "  4/8 " + wide + "  0.4/1.9 MiB, all 3.0/10.0 MiB, 203.9 KiB/s, 0:35 left");
  // The whole's size unknown: its bytes stand in for the percentage.
  s.allSize = 0;
  EXPECT_EQ(downloadLine(s, 20), "  4/8 3.0 MiB");
}

TEST(ProgressFormat, CheckingLineAndPercent) {
  EXPECT_EQ(checkingLine(12 * MiB + 300 * KiB, 964 * MiB, 80),
            "checking installed files: 12.3 / 964.0 MiB");
  EXPECT_EQ(checkingLine(2 * MiB, 1 * MiB, 80), "checking installed files: 1.0 / 1.0 MiB");
  EXPECT_EQ(checkingLine(0, 964 * MiB, 40), "checking files: 0.0 / 964.0 MiB");
  EXPECT_EQ(checkingLine(482 * MiB, 964 * MiB, 20), "checking files: 50%");
  EXPECT_EQ(checkingLine(482 * MiB, 964 * MiB, 14), "checking 50%");

  EXPECT_EQ(percentOf(0, 0), 0);
  EXPECT_EQ(percentOf(1, 3), 33);
  EXPECT_EQ(percentOf(5, 4), 100);
  EXPECT_EQ(percentOf(300 * GiB, 964 * GiB), 31);  // no overflow on large sizes
}

TEST(ProgressRate, SmoothedOverTheLastSeconds) {
  RateMeter m(3.0);
  EXPECT_FALSE(m.bytesPerSecond());
  m.add(0.0, 0);
  m.add(0.4, 400);
  EXPECT_FALSE(m.bytesPerSecond()) << "too short a span to tell";
  m.add(1.0, 1000);
  EXPECT_DOUBLE_EQ(*m.bytesPerSecond(), 1000.0);
  // Ten seconds at 1000 B/s, then three at 4000 B/s: the rate follows within the window.
  for (int t = 2; t <= 10; ++t) m.add(t, 1000 * t);
  EXPECT_DOUBLE_EQ(*m.bytesPerSecond(), 1000.0);
  for (int t = 11; t <= 13; ++t) m.add(t, 10000 + 4000 * (t - 10));
  EXPECT_DOUBLE_EQ(*m.bytesPerSecond(), 4000.0);
  // A stall shows as a falling rate, not as the old one.
  m.add(14.5, 22000);
  EXPECT_NEAR(*m.bytesPerSecond(), 8000.0 / 3.5, 1e-9);  // from 11 s (14000 B) to 14.5 s
}

}  // namespace
}  // namespace korvel::installer
