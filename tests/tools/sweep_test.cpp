// wavhop sweep as a user runs it: its points lie below the air's ceiling and at the design's sum
// (the driver's parts a frame in sequence, from the sender's counted port accesses; the parts
// overlap the air by a few tens of microseconds, so a point may pass it by a little), and its
// picture is an SVG a real renderer draws at the size gnuplot was asked for.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "render.h"
#include "wavhop_command.h"

namespace {

TEST(SweepTest, PointsLieBelowTheAirAndAtTheDesignAndThePictureRenders) {
  std::string output;
  for (const char* tool : {"gnuplot", "rsvg-convert"}) {
    if (!RendererAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  auto dir = std::filesystem::temp_directory_path() / ("wavhop-sweep-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string svg = (dir / "sweep.svg").string();
  Outcome run = Wavhop("sweep --sizes 60,512,1514 --frames 40 --plot " + svg);
  ASSERT_EQ(run.status, 0) << run.output;
  std::ifstream csv(dir / "sweep.csv");
  std::string line;
  std::getline(csv, line);
  EXPECT_EQ(line,
            "bytes,ad_hoc_mbit,ad_hoc_air_ceiling_mbit,ad_hoc_design_ceiling_mbit,infrastructure_mbit,"
            "infrastructure_air_ceiling_mbit,infrastructure_design_ceiling_mbit,ad_hoc_port_accesses_per_frame,"
            "infrastructure_port_accesses_per_frame");
  int rows = 0;
  while (std::getline(csv, line)) {
    std::stringstream in(line);
    double v[9];
    char comma;
    in >> v[0];
    for (int i = 1; i < 9; i++) in >> comma >> v[i];
    ASSERT_TRUE(in) << line;
    for (int mode = 0; mode < 2; mode++) {
      double goodput = v[1 + 3 * mode], air = v[2 + 3 * mode], design = v[3 + 3 * mode];
      EXPECT_GT(goodput, 0) << line;
      EXPECT_LT(goodput, air) << line;
      EXPECT_LT(goodput, design * 1.01) << line;
      EXPECT_GT(goodput, design * 0.75) << line;  // 40 frames: two 30 ms pauses weigh on small frames
      // The frame's words at least, and the records, registers and markers beside them.
      EXPECT_GT(v[7 + mode], v[0] / 2 + 100) << line;
    }
    rows++;
  }
  EXPECT_EQ(rows, 3);
  std::ifstream in(svg);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("<svg"), std::string::npos);
  std::string png = (dir / "sweep.png").string();
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(RenderSvg(svg, png, &width, &height, &output)) << output;
  EXPECT_EQ(width, 900u);
  EXPECT_EQ(height, 640u);  // room for the legend below the plot
  std::filesystem::remove_all(dir);
}

}  // namespace
