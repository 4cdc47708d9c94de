// Geometry values, colours and the random path generator.
#include <zulta/MathClasses.h>
#include <zulta/UnitTestFramework.h>

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace tevaku;

TEST(MathClasses, PointConversionsAndTexts) {
    PointFloat pf(2.9, -2.9, 0.5);
    Point p = pf;
    EXPECT_EQ(p.x, 2);
    EXPECT_EQ(p.y, -2);
    EXPECT_EQ(p.z, 0);
    EXPECT_TRUE(Point(2, -2, 0) == pf);
    EXPECT_FALSE(pf == Point(2, -2, 0));
    // Scaling (5,5,5) by 0.5 gives 2.5, which the integer field keeps as 2.
    EXPECT_EQ((Point(5, 5, 5) * 0.5).x, 2);
    EXPECT_EQ(Point(1, 2, 3).print(), "(1,2,3)");
    EXPECT_EQ(Point(1, 2, 3, Size(1, 1, 0)).print(), "(1,2,3 x (w: 1.000, h: 1.000, d: 0.000))");
    // print leaves out z when it is 0 and shows float coordinates with three decimals.
    EXPECT_EQ(PointFloat(1, 2, 0).print(), "(1.000,2.000)");
    EXPECT_EQ(PointFloat(1, 2, 3).print(), "(1.000,2.000,3.000)");
    EXPECT_EQ(Line(PointFloat(0, 0), PointFloat(1, 1), 2).print(),
              "(0.000,0.000)-(1.000,1.000)x(W: 2.000)");
    // Huge coordinates truncate without overflow.
    EXPECT_EQ(((Point)PointFloat(1e20, -1e20, NAN)).x, 2147483647);
}

TEST(MathClasses, PolyLineKeepsCountAndRefusesOutside) {
    PolyLine pl;
    EXPECT_EQ(pl.print(), "PolyLine: (empty)");
    pl.addLine(Line(PointFloat(1, 1), PointFloat(2, 2), 0));
    pl.addLine(Line(PointFloat(3, 3), PointFloat(4, 4), 0));
    // Index 2 is past the end of two lines, so getLine hands back a default line with width 0 and
    // end x 0.
    EXPECT_EQ(pl.getLine(2).getLineWidth(), 0);
    EXPECT_EQ(pl.getLine(2).getEndPoint().x, 0);
    EXPECT_TRUE(pl.removeLine(0));
    EXPECT_EQ(pl.getLineCount(), 2u);
    EXPECT_EQ(pl.getLine(0).getEndPoint().x, 0);
    // Out-of-range replace and remove both report false and leave the count at 2.
    EXPECT_FALSE(pl.replaceLine(2, Line()));
    EXPECT_FALSE(pl.removeLine(7));
    EXPECT_EQ(pl.getLineCount(), 2u);
}

TEST(MathClasses, BoxNormaliseConstrainOverlap) {
    // A negative size is normalised: origin (10,10) with size (-5,-5) becomes left 5, upper 5,
    // width 5.
    Box n(10, 10, -5, -5, 0);
    EXPECT_EQ(n.getLeftX(), 5);
    EXPECT_EQ(n.getUpperY(), 5);
    EXPECT_EQ(n.getWidth(), 5);

    Box c(5, 5, 10, 10);
    // constrainTo moves the box inside the other and keeps its size, so (5,5) with size 10 lands
    // at (10,10) and is still 10 wide.
    c.constrainTo(Box(10, 10, 50, 50));
    EXPECT_EQ(c.getLeftX(), 10);
    EXPECT_EQ(c.getUpperY(), 10);
    EXPECT_EQ(c.getWidth(), 10);

    // Touching edges overlap; a contained box reports the inverse ratio.
    Box touch = Box(0, 0, 10, 10).getOverlapBox(Box(10, 0, 5, 5));
    // Spans 0..10 and 10..15 share only the edge x = 10, so the overlap has width 0 and height 5.
    // Starting at 11 instead leaves a gap of one and gives a zero-size box.
    EXPECT_EQ(touch.getLeftX(), 10);
    EXPECT_EQ(touch.getWidth(), 0);
    EXPECT_EQ(touch.getHeight(), 5);
    EXPECT_TRUE(Box(0, 0, 10, 10).getOverlapBox(Box(11, 0, 5, 5)).hasZeroSize());
    // percentOverlap is measured against the caller's own area. The 2x2 box lies wholly inside,
    // giving 1.0, while the 10x10 box gets 4/100 = 0.04.
    EXPECT_DOUBLE_EQ(Box(2, 2, 2, 2).percentOverlap(Box(0, 0, 10, 10)), 1.0);
    EXPECT_DOUBLE_EQ(Box(0, 0, 10, 10).percentOverlap(Box(2, 2, 2, 2)), 0.04);

    Box g(0, 0, 1, 1);
    // Margins 2 and 1 push the edges past the point: right 10+2 = 12 and upper -5-1 = -6, while
    // lower stays at 1.
    g.growToIncludePoint(Point(10, -5, 0), 2, 1);
    EXPECT_EQ(g.getUpperY(), -6);
    EXPECT_EQ(g.getRightX(), 12);
    EXPECT_EQ(g.getLowerY(), 1);

    Box empty;
    // Growing by another empty box returns false. Growing by (3,4,5,6) returns true, keeps left at
    // 0 and reaches x 3+5 = 8.
    EXPECT_FALSE(empty.growToBoundingBox(Box()));
    EXPECT_TRUE(empty.growToBoundingBox(Box(3, 4, 5, 6)));
    EXPECT_EQ(empty.getLowerRight().x, 8);
    EXPECT_EQ(empty.getLeftX(), 0);

    EXPECT_TRUE(Box(1, 1, 2, 2).equals(Box(1, 1, 2, 2)));
    // A tolerance of 0.1 accepts a shift of 0.05 and rejects one of 0.5.
    EXPECT_TRUE(Box(1, 1, 2, 2).equals(Box(1.05, 1, 2, 2), 0.1));
    EXPECT_FALSE(Box(1, 1, 2, 2).equals(Box(1.5, 1, 2, 2), 0.1));
    EXPECT_EQ(Box(0, 0, 1, 2, 3).print(), "(0.000,0.000)-(1.000,2.000)x(W: 3.000)");
}

TEST(MathClasses, VectorZeroCases) {
    Vector2D z;
    // A zero vector cannot be resized or rotated, so both calls return false. Its unit vector
    // stays zero and its angle to any vector is 0.
    EXPECT_FALSE(z.setLength(3));
    EXPECT_FALSE(z.rotateIt(1));
    EXPECT_EQ(z.getUnitVector(), Vector2D(0, 0));
    EXPECT_EQ(z.getAngle(Vector2D(1, 0)), 0);
    EXPECT_TRUE(Vector3D(1, 2, 3).isParallelWith(Vector3D(2, 4, 6)));
    EXPECT_NEAR(Vector3D(1, 0, 0).getAngle(Vector3D(0, 0, 5)), M_PI / 2, 1e-12);
    // Nearly parallel vectors do not produce NaN from acos rounding.
    EXPECT_FALSE(std::isnan(Vector2D(1e-3, 1).getAngle(Vector2D(2e-3, 2))));
}

TEST(MathClasses, ColorTextsAndTable) {
    struct Case {
        const char* text;
        bool ok;
        int r, g, b;
        uint32_t size;
    } cases[] = {
        {"255,128,0", true, 255, 128, 0, 1}, {"1,2,3,4", true, 1, 2, 3, 4},
        {"300,0,0", true, 44, 0, 0, 1},      {"dark red", true, 139, 0, 0, 1},
        {"darkred", true, 139, 0, 0, 1},     {"DarkRed", true, 0, 0, 0, 1},
        {"nosuchcolour", true, 0, 0, 0, 1},  {"", true, 0, 0, 0, 1},
        {" 7, x,9", true, 7, 0, 9, 1},
    };
    // Each case starts from (9,9,9). 300 wraps to 300-256 = 44, a field " x" gives 0 and a fourth
    // number sets size. A name differing only in case, an unknown name and the empty text all give
    // black and still return true.
    for (const Case& c : cases) {
        Color col(9, 9, 9);
        EXPECT_EQ(col.init(c.text), c.ok) << c.text;
        EXPECT_EQ(col.r, c.r) << c.text;
        EXPECT_EQ(col.g, c.g) << c.text;
        EXPECT_EQ(col.b, c.b) << c.text;
        EXPECT_EQ(col.size, c.size) << c.text;
    }
    Color keep(9, 9, 9);
    // Only two numbers fail, and the colour keeps its old value.
    EXPECT_FALSE(keep.init("1,2"));
    EXPECT_EQ(keep.toRGBString(), "9,9,9");

    EXPECT_EQ(ColorMap.size(), 238u);
    EXPECT_EQ(ColorMap.at("chart reuse"), ColorMap.at("chartreuse"));
    EXPECT_EQ(Color("chart reuse").toRGBString(), "127,255,0");
    EXPECT_EQ(ColorMap.count("rebeccapurple"), 0u);
    EXPECT_EQ(ColorMap.count("slategrey"), 0u);
}

TEST(MathClasses, ColorArithmetic) {
    Color a(200, 100, 0), b(0, 50, 100);
    // Weight 1 keeps the caller, 0 gives the other colour and 2 acts like 1. At 0.5 the channels
    // average: (200+0)/2 = 100 and (100+50)/2 = 75.
    EXPECT_EQ(a.mixOn(b, 1).toRGBString(), "200,100,0");
    EXPECT_EQ(a.mixOn(b, 0).toRGBString(), "0,50,100");
    EXPECT_EQ(a.mixOn(b, 2).toRGBString(), "200,100,0");
    EXPECT_EQ(a.mixOn(b, 0.5).toRGBString(), "100,75,50");
    // The distance is the cube root of the sum of squares, here 3²+4² = 25.
    EXPECT_NEAR(Color(0, 0, 0).distance(Color(3, 4, 0)), std::cbrt(25.0), 1e-9);
    // Each channel of the reverse is 255 minus the original: 255-10 = 245.
    EXPECT_EQ(Color(10, 20, 30).getReverseColor().toRGBString(), "245,235,225");
    EXPECT_EQ(Color(255, 255, 254).getGreyValue(), 254);

    std::vector<Color> six = Color::createColorsMaxDifference(6, false);
    // Six colours give each channel two levels, 127 then 255, one channel after another. Asking
    // for fewer than three still yields three.
    const char* expect[] = {"127,0,0", "255,0,0", "0,127,0", "0,255,0", "0,0,127", "0,0,255"};
    ASSERT_EQ(six.size(), 6u);
    for (int i = 0; i < 6; i++) EXPECT_EQ(six[i].toRGBString(), expect[i]);
    EXPECT_EQ(Color::createColorsMaxDifference(1, false).size(), 3u);
    EXPECT_EQ(Color::createColorsMaxDifference(0, true).size(), 3u);
    EXPECT_EQ(Color::createColorsMaxDifference(30, true).size(), 30u);
}

TEST(MathClasses, RandomPathFollowsDirection) {
    RandomPathGenerator gen;
    gen.setStartPoint(0, 0);
    gen.setDirection(10, 0);
    gen.setVariation(0);
    // The point advances by elapsed time along the direction: 200 ms gives x ≈ 2 and another 100
    // ms adds about 1. With variation 0, y stays 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    PointFloat p1 = gen.generateNextPoint();
    EXPECT_NEAR(p1.x, 2.0, 0.5);
    EXPECT_EQ(p1.y, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PointFloat p2 = gen.generateNextPoint();
    EXPECT_NEAR(p2.x - p1.x, 1.0, 0.5);

    gen.setVariation(1);
    for (int i = 0; i < 50; i++) {
        PointFloat p = gen.generateNextPoint();
        // With variation 1, fifty further points keep |y| at 50 or less.
        EXPECT_LE(std::fabs(p.y), 50.0);
    }
}

TEST(MathClasses, EmbeddedSelfTestPasses) {
    EXPECT_TRUE(MathClasses_UnitTest());
}
