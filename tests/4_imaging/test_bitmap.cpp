// Bitmap drawing, resizing, BMP files and encodings, update streams, and
// malformed outside input.
#include <zulta/Bitmap.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "proc_stats.h"

using namespace tevaku;

namespace {

// Reads the pixel at (x, y) as one raw 32-bit word through getPos; on a little-endian host the
// first channel lands in the low byte and alpha in the high byte, so eraseBitmap(1, 2, 3, 4) reads
// back as 0x04030201.
uint32_t Word(const Bitmap& b, uint32_t x, uint32_t y) {
    uint32_t v;
    memcpy(&v, b.data + b.getPos(x, y), 4);
    return v;
}

// Writes a repeatable pattern in which red follows x, green follows y and blue is x XOR y, all
// with alpha 0; the seed shifts red and green, so x = 3 with seed 1 gives red 22.
void Fill(Bitmap& b, uint32_t seed) {
    for (uint32_t y = 0; y < b.height; y++)
        for (uint32_t x = 0; x < b.width; x++)
            b.setPixel(x, y, (x * 7 + seed) & 0xFF, (y * 5 + seed) & 0xFF, (x ^ y) & 0xFF, 0);
}

// Copies an update's payload into whole 32-bit words so streams can be compared word by word; size
// / 4 truncates, so a trailing partial word is dropped.
std::vector<uint32_t> Words(const BitmapUpdate* u) {
    std::vector<uint32_t> w(u->size / 4);
    memcpy(w.data(), u->data, w.size() * 4);
    return w;
}

// Packs a control code into the top byte and a count into the low 24 bits; n is not masked, so a
// count above 0xFFFFFF would spill into the code byte.
uint32_t C(uint32_t code, uint32_t n) { return (code << 24) | n; }

// A temp file removed when the guard goes.
struct TempFile {
    std::string path;
    // The tag and the process id keep files from different tests and parallel runs apart.
    explicit TempFile(const char* tag)
        : path(std::string("/tmp/zulta_bmp_") + tag + "_" + std::to_string(getpid()) + ".bmp") {}
    // unlink's result is ignored, so a guard whose file was never written is harmless.
    ~TempFile() { unlink(path.c_str()); }
};

}  // namespace

TEST(Bitmap, StorageAndMessageRoundTrip) {
    Bitmap b(5, 3);
    Fill(b, 1);
    // Serialises to a message and rebuilds from it; the byte compare below checks every channel,
    // alpha included.
    DataMessage* msg = b.toMessage();
    ASSERT_NE(msg, nullptr);
    Bitmap back(msg);
    delete msg;
    ASSERT_EQ(back.size, b.size);
    EXPECT_EQ(memcmp(back.data, b.data, b.size), 0);
    // An empty bitmap yields no message at all.
    EXPECT_EQ(Bitmap().toMessage(), nullptr);

    // A message whose data does not cover the dimensions gives no pixels.
    DataMessage bad;
    // Four bytes of data cannot cover 100 × 100 pixels, which need 40000 bytes at four bytes each.
    bad.setData("BitmapData", "abcd", 4);
    bad.setInt("Width", 100);
    bad.setInt("Height", 100);
    Bitmap short_(&bad);
    EXPECT_EQ(short_.data, nullptr);
    EXPECT_FALSE(short_.setPixel(1, 1, 1, 1, 1, 1));
    EXPECT_FALSE(short_.eraseBitmap());

    // Dimensions whose byte count does not fit are refused.
    Bitmap huge(70000, 70000);
    EXPECT_EQ(huge.data, nullptr);
    EXPECT_EQ(huge.size, 0u);

    // takeDataFromBitmap moves the buffer rather than copying it: the donor ends with no data and
    // zero width.
    Bitmap donor(2, 2), taker;
    EXPECT_TRUE(taker.takeDataFromBitmap(&donor));
    EXPECT_EQ(taker.width, 2u);
    EXPECT_EQ(donor.data, nullptr);
    EXPECT_EQ(donor.width, 0u);
}

TEST(Bitmap, PixelsFillsAndRegion) {
    Bitmap b(64, 48);
    b.eraseBitmap(10, 20, 30, 40);
    // x = 74 lies past the 64-pixel width, and the next call passes a byte count as x, which is
    // far outside.
    EXPECT_FALSE(b.setPixel(74, 0, 0, 0, 0, 0));
    EXPECT_FALSE(b.setPixel((uint32_t)b.size - 2, 0, 0, 0, 0));
    // Offset 65 in a 64-wide bitmap is 1 × 64 + 1, so it maps to (1, 1).
    EXPECT_EQ(b.getXY(65).x, 1u);
    EXPECT_EQ(b.getXY(65).y, 1u);
    // Fractional positions scale by the 4 bytes per pixel: x = 1.5 gives byte offset 6.
    EXPECT_EQ(b.getDPos(1.5, 0), 6.0);
    // x = 64 is one past the last column, so no pixel pointer is returned.
    EXPECT_EQ(b.getPixel(64, 0).value, nullptr);

    // Clears the change tracking so the following fills alone decide the update region.
    b.resetBitmapUpdates();
    EXPECT_FALSE(b.hasBitmapBeenUpdated());
    EXPECT_TRUE(b.fillBox(10, 10, 5, 5, Color(1, 2, 3)));
    EXPECT_EQ(b.updateRegion.getLowerRight().x, 15);
    // A second box at 30 stretches the region's lower right from 15 to 35; tracking boxes does not
    // count as a total change until setBitmapUpdated.
    b.fillBox(30, 30, 5, 5, Color(1, 2, 3));
    EXPECT_EQ(b.updateRegion.getLowerRight().x, 35);
    EXPECT_EQ(b.updateRegion.getLeftX(), 0);
    EXPECT_FALSE(b.hasBitmapBeenTotallyChanged());
    b.setBitmapUpdated();
    EXPECT_TRUE(b.hasBitmapBeenTotallyChanged());

    // Clipped at the right edge; a zero width or an origin outside is refused.
    EXPECT_TRUE(b.fillBox(60, 0, 10, 1, Color(9, 9, 9)));
    // A box from x = 60 with width 10 is clipped to columns 60..63, so the last column still takes
    // the colour.
    EXPECT_EQ(b.getPixelColor(63, 0).r, 9);
    // Zero width, an origin at x = 64 and a negative Box origin are all refused rather than
    // clipped.
    EXPECT_FALSE(b.fillBox(0, 0, 0, 5, Color(9, 9, 9)));
    EXPECT_FALSE(b.fillBox(64, 0, 5, 5, Color(9, 9, 9)));
    EXPECT_FALSE(b.fillBox(Box(-3, 0, 5, 5), Color(9, 9, 9)));
    // Fills write alpha 0; replaceColor keeps alpha.
    EXPECT_EQ((Word(b, 63, 0) >> 24), 0u);
    // The whole bitmap was erased to (10, 20, 30) with alpha 40, and (5, 40) lies outside both
    // boxes, so after the swap the word is 0x28 (alpha 40) over 07 07 07.
    EXPECT_TRUE(b.replaceColor(Color(10, 20, 30), Color(7, 7, 7)));
    EXPECT_EQ(Word(b, 5, 40), 0x28070707u);
}

TEST(Bitmap, CopiesMirrorAndBlits) {
    Bitmap b(32, 24);
    Fill(b, 3);
    // A copy of the 8 × 8 box at (10, 10) puts source pixel (12, 12) at its own (2, 2).
    Bitmap* c = b.getCopy(Box(10, 10, 8, 8));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 8u);
    EXPECT_EQ(Word(*c, 2, 2), Word(b, 12, 12));
    delete c;
    // A fractional left edge of 10.5 spans parts of columns 10..18, so the copy grows to 9
    // columns.
    c = b.getCopy(Box(10.5, 10, 8, 8));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 9u);
    delete c;
    // Reaching past the source leaves the rest of the copy untouched (zero).
    c = b.getCopy(Box(30, 0, 4, 1));
    ASSERT_NE(c, nullptr);
    // Starting at x = 30 in a 32-wide source, copy columns 0 and 1 take source columns 30 and 31,
    // while columns 2 and 3 have no source and stay zero.
    EXPECT_EQ(Word(*c, 1, 0), Word(b, 31, 0));
    EXPECT_EQ(Word(*c, 3, 0), 0u);
    delete c;
    // A negative origin is refused outright rather than clipped.
    EXPECT_EQ(b.getCopy(Box(-1, 0, 4, 4)), nullptr);

    // Snapshots the pixels so the double mirror can be checked against them.
    std::vector<char> before(b.data, b.data + b.size);
    // Mirroring both axes moves the old bottom-right pixel (31, 23), at byte index (23 × 32 + 31)
    // × 4, to (0, 0); the expected word is built from its three colour bytes, since Fill leaves
    // alpha 0.
    EXPECT_TRUE(b.mirror(true, true));
    EXPECT_EQ(Word(b, 0, 0), 0u + (uint32_t)before[(23 * 32 + 31) * 4 + 0] % 256 +
                                 ((uint32_t)(uint8_t)before[(23 * 32 + 31) * 4 + 1] << 8) +
                                 ((uint32_t)(uint8_t)before[(23 * 32 + 31) * 4 + 2] << 16));
    // Mirroring both axes a second time restores every byte.
    EXPECT_TRUE(b.mirror(true, true));
    EXPECT_EQ(memcmp(b.data, before.data(), b.size), 0);

    Bitmap dst(10, 10);
    // Zeroes the destination so any later word can only come from a blit.
    dst.eraseBitmap(0, 0, 0, 0);
    // Drawing a bitmap onto itself and drawing a null source are both refused.
    EXPECT_FALSE(dst.drawBitmap(&dst, 0, 0));
    EXPECT_FALSE(dst.drawBitmap(nullptr, 0, 0));
    // A 32 × 24 source drawn at (8, 8) into a 10 × 10 target keeps only 2 × 2 pixels, so (9, 9)
    // shows source (1, 1).
    EXPECT_TRUE(dst.drawBitmap(&b, 8, 8));  // clipped to 2 × 2
    EXPECT_EQ(Word(dst, 9, 9), Word(b, 1, 1));
    // Source x 40 lies past the 32-pixel source and destination x 10 past the 10-pixel target;
    // both are refused.
    EXPECT_FALSE(dst.drawBitmap(&b, 40, 0, 0, 0, 5, 5));  // source origin outside
    EXPECT_FALSE(dst.drawBitmap(&b, 0, 0, 10, 0, 5, 5));  // destination origin outside
}

TEST(Bitmap, LinesAndCircles) {
    Bitmap b(40, 40);
    // The checks below expect untouched pixels to read 255 after this default erase.
    b.eraseBitmap();
    // A horizontal line of width 3 at y = 10 darkens rows 10..13 at x = 15, while rows 9 and 15
    // stay white.
    b.drawLine(Line(PointFloat(5, 10), PointFloat(30, 10), 3), Color(0, 0, 0));
    for (uint32_t y = 10; y <= 13; y++) EXPECT_EQ(b.getPixelColor(15, y).r, 0) << y;
    EXPECT_EQ(b.getPixelColor(15, 9).r, 255);
    EXPECT_EQ(b.getPixelColor(15, 15).r, 255);

    // Both diagonals of the same width cover the same number of pixels.
    auto dark = [](const Bitmap& bm) {
        // Counts pixels whose red channel is below 128 as drawn.
        int n = 0;
        for (uint32_t y = 0; y < bm.height; y++)
            for (uint32_t x = 0; x < bm.width; x++) n += bm.getPixelColor(x, y).r < 128;
        return n;
    };
    Bitmap d1(20, 20), d2(20, 20);
    d1.eraseBitmap();
    d2.eraseBitmap();
    // The two lines are mirror images of each other, so equal counts show that drawing does not
    // favour one slope.
    d1.drawLine(Line(PointFloat(0, 0), PointFloat(10, 5), 3), Color(0, 0, 0));
    d2.drawLine(Line(PointFloat(0, 5), PointFloat(10, 0), 3), Color(0, 0, 0));
    EXPECT_EQ(dark(d1), dark(d2));

    // Lines far outside, huge widths and circles at the edges stay inside memory.
    b.drawLine(Line(PointFloat(-1e12, -5), PointFloat(1e12, 20), 1e9), Color(1, 1, 1));
    // None of these calls has its pixels checked: a NaN endpoint, circles on corners, a radius far
    // larger than the bitmap and a centre near the top of the uint32 range need only stay inside
    // the buffer.
    b.drawLine(Line(PointFloat(NAN, 0), PointFloat(3, 3), 2), Color(1, 1, 1));
    b.drawCircle(0, 0, 10, Color(0, 0, 0), 1, 1, true);
    b.drawCircle(39, 39, 100, Color(0, 0, 0), 1, 5, false);
    b.drawCircle(0xFFFFFFF0u, 5, 20, Color(0, 0, 0), 1, 1, false);

    Bitmap circ(40, 40);
    circ.eraseBitmap();
    // Width 3 gives half = round(1.5) = 2, so rings of radius 8 through 11 are drawn; the test
    // samples radius 8 and radius 11 and expects the centre to stay white.
    circ.drawCircle(20, 20, 10, Color(0, 0, 0), 1, 3, false);
    EXPECT_LT(circ.getPixelColor(28, 20).r, 255);  // radius 8
    EXPECT_LT(circ.getPixelColor(31, 20).r, 255);  // radius 11
    EXPECT_EQ(circ.getPixelColor(20, 20).r, 255);
    Bitmap filled(40, 40);
    filled.eraseBitmap();
    // A filled circle of radius 10 darkens the centre and (24, 23), which lies 5 pixels from it.
    filled.drawCircle(20, 20, 10, Color(0, 0, 0), 1, 1, true);
    EXPECT_EQ(filled.getPixelColor(20, 20).r, 0);
    EXPECT_EQ(filled.getPixelColor(24, 23).r, 0);
}

namespace {

// The circle as a plain walk over every octant step, each pixel put through
// putQuadPixel: the pixels drawCircle must give, in the same blending order.
void WalkedCircle(Bitmap& b, uint32_t xc, uint32_t yc, uint32_t radius, const Color& color,
                  double weight, double lineWidth, bool filled) {
    // A thick ring is drawn as concentric one-pixel rings, and filled circles skip this branch
    // whatever their width.
    if ((int64_t)lineWidth >= 2 && !filled) {
        int64_t half = (int64_t)Bitmap::round(lineWidth / 2);
        // With half = round(width / 2) the radii run from radius − half to radius + half − 1;
        // width 3 gives half 2 and four rings, r − 2 through r + 1.
        for (int64_t n = -half; n <= half - 1; n++) {
            int64_t r = (int64_t)radius + n;
            // Rings whose radius would fall below 0 or above the uint32 range are skipped rather
            // than wrapped.
            if (r >= 0 && r <= 0xFFFFFFFFll)
                WalkedCircle(b, xc, yc, (uint32_t)r, color, weight, 1.0, false);
        }
        return;
    }
    // Arc pixels are blended at 0.93 of their weight at most; filled interiors use full weight.
    const double edge = 0.93;
    // For a filled circle the axis spokes from the centre out to radius − 1 are painted first.
    if (filled)
        for (uint32_t i = 0; i < radius; i++) b.putQuadPixel(xc, yc, i, 0, color, 1.0);
    b.putQuadPixel(xc, yc, radius, 0, color, edge);
    // Walks one octant starting from (radius, 0): y rises by one per step until it meets x, and
    // putQuadPixel mirrors each point into the other quadrants.
    uint32_t x = radius, y = 0;
    double T = 0, r2 = (double)radius * radius;
    while (y < x) {
        y += 1;
        // s is the exact x on the circle for this y, and D = ceil(s) − s is how far s falls short
        // of the next whole column.
        double s = std::sqrt(std::max(0.0, r2 - (double)y * y));
        double D = std::ceil(s) - s;
        // D jumps back down each time s drops past an whole number, which is when x steps inward.
        // For radius 10, y = 1..4 give D ≈ 0.05, 0.20, 0.46 and 0.84, then y = 5 gives s ≈ 8.66
        // and D ≈ 0.34 < T, so x becomes 9.
        if (T > D) x -= 1;
        b.putQuadPixel(xc, yc, x, y, color, (1 - D) * edge);
        if (!filled) {
            // Unfilled rings also paint the inner neighbour at the same weight, which closes gaps
            // between steps.
            if (x > 0) b.putQuadPixel(xc, yc, x - 1, y, color, (1 - D) * edge);
        } else {
            // Filled circles paint the span from the axis up to x − 1 at full weight.
            for (uint32_t i = 0; i < x; i++) b.putQuadPixel(xc, yc, i, y, color, 1.0);
        }
        // Keeps this step's D so the next step can detect s passing a whole number.
        T = D;
    }
}

struct CircleCase {
    uint32_t w, h, xc, yc, radius;
    double lineWidth;
    bool filled;
};

// Prints with %g so widths such as 7.5 or 1e300 stay short in failure messages.
std::string Short(double v) {
    char text[32];
    snprintf(text, sizeof(text), "%g", v);
    return text;
}

// Builds a one-line description of a case for assertion messages.
std::string Describe(const CircleCase& c) {
    return std::to_string(c.w) + "x" + std::to_string(c.h) + " centre " + std::to_string(c.xc) +
           "," + std::to_string(c.yc) + " radius " + std::to_string(c.radius) + " width " +
           Short(c.lineWidth) + (c.filled ? " filled" : "");
}

}  // namespace

// Circles of every kind of ordinary input give exactly the pixels of the
// plain walk over every step: centres inside, on and far outside the edges,
// radii from 0 to far beyond the bitmap, thick and filled circles, and large
// circles whose arc or octant end passes through the bitmap.
TEST(Bitmap, CirclesDrawTheWalkedPixels) {
    // Fixed cases cover zero and tiny radii, centres on corners and far outside, radii in the
    // millions, thick rings, and bitmaps of one pixel or one row wide.
    std::vector<CircleCase> cases = {
        {64, 48, 32, 24, 0, 1, false},         {64, 48, 32, 24, 1, 1, false},
        {64, 48, 32, 24, 2, 1, true},          {64, 48, 32, 24, 10, 1, false},
        {64, 48, 32, 24, 10, 3, false},        {64, 48, 32, 24, 20, 1, true},
        {64, 48, 32, 24, 40, 7.5, false},      {64, 48, 32, 24, 100, 1, true},
        {64, 48, 0, 0, 30, 1, false},          {64, 48, 63, 47, 30, 1, true},
        {64, 48, 100, 24, 60, 1, false},       {64, 48, 100, 24, 60, 1, true},
        {64, 48, 32, 300, 280, 1, false},      {64, 48, 32, 300, 280, 1, true},
        {64, 48, 300, 300, 400, 1, false},     {64, 48, 300, 300, 400, 1, true},
        {64, 48, 300, 300, 400, 9, false},     {64, 48, 0xFFFFFFF0u, 5, 20, 1, false},
        {64, 48, 32, 24, 1000, 1, false},      {64, 48, 32, 24, 150, 30, false},
        {64, 48, 1000, 1000, 1414, 1, false},  {64, 48, 1000, 1000, 1414, 1, true},
        {64, 48, 1000000, 1000000, 1414200, 1, false},
        {64, 48, 1000000, 1000000, 1414214, 1, false},
        {64, 48, 20, 1000000, 999990, 1, false},
        {64, 48, 1000000, 20, 999990, 4, false},
        {1, 1, 0, 0, 0, 1, true},              {1, 1, 5, 5, 7, 1, false},
        {7, 5, 3, 2, 3, 1, true},              {200, 3, 100, 1, 90, 1, false},
        {3, 200, 1, 100, 90, 2, false},        {3, 200, 1, 100, 90, 1, true},
    };
    // And a seeded spread of ordinary circles.
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    // A xorshift64 step from a fixed seed, reduced modulo n, so the random cases are the same on
    // every run.
    auto next = [&](uint32_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return (uint32_t)(seed % n);
    };
    for (int i = 0; i < 200; i++) {
        CircleCase c;
        c.w = 1 + next(80);
        c.h = 1 + next(60);
        // About a third of centres and a quarter of radii are drawn from ranges well past the
        // bitmap, so edge clipping is exercised.
        c.xc = next(3) == 0 ? next(300) : next(c.w);
        c.yc = next(3) == 0 ? next(300) : next(c.h);
        c.radius = next(4) == 0 ? next(400) : next(60);
        // Half the cases use width 1, and the rest use 0..11 plus a fraction in hundredths.
        c.lineWidth = next(2) ? 1 : next(12) + next(100) / 100.0;
        c.filled = next(3) == 0;
        cases.push_back(c);
    }
    for (const CircleCase& c : cases) {
        Bitmap want(c.w, c.h), got(c.w, c.h);
        // Both bitmaps start from the same pattern, so the partial-weight blends are compared
        // against real background pixels rather than zero.
        Fill(want, c.radius);
        Fill(got, c.radius);
        WalkedCircle(want, c.xc, c.yc, c.radius, Color(200, 10, 90), 1, c.lineWidth, c.filled);
        EXPECT_TRUE(got.drawCircle(c.xc, c.yc, c.radius, Color(200, 10, 90), 1, c.lineWidth,
                                   c.filled));
        // ASSERT stops at the first differing case and reports its description.
        ASSERT_EQ(memcmp(want.data, got.data, want.size), 0) << Describe(c);
    }
}

// The work of a circle follows the bitmap, not the radius or the line
// width: each case takes a moment of CPU time (the plain walk takes minutes
// or never ends), and a width that is not a finite number draws nothing.
TEST(Bitmap, CircleWorkFollowsTheBitmap) {
    struct Case {
        uint32_t xc, yc, radius;
        double lineWidth;
        bool filled;
        // drawn is false only for widths that are not finite, where nothing may change.
        bool drawn;  // whether drawCircle reports drawing
    } cases[] = {
        {32, 24, 100000, 1, true, true},
        {32, 24, 0xFFFFFFFFu, 1, true, true},
        {0, 0, 0xFFFFFFFFu, 1, false, true},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 1, true, true},
        {3000000000u, 3000000000u, 4242640687u, 1, false, true},  // octant end near the origin
        {3000000000u, 3000000000u, 4242640687u, 1, true, true},
        {20, 3000000000u, 2999999990u, 1, true, true},
        {32, 24, 50, 1e6, false, true},
        {32, 24, 4000000000u, 1e6, false, true},
        {32, 24, 50, 1e300, false, true},
        {3000000000u, 3000000000u, 4242640687u, 1e6, false, true},
        {32, 24, 50, INFINITY, false, false},
        {32, 24, 50, -INFINITY, false, false},
        {32, 24, 50, NAN, false, false},
        {32, 24, 50, INFINITY, true, false},
    };
    for (const Case& c : cases) {
        std::string what = Describe({64, 48, c.xc, c.yc, c.radius, c.lineWidth, c.filled});
        // Each case runs under RunCpuBounded with a bound of 2, and it passes only if the run
        // finished and returned 0.
        BoundedRun run = RunCpuBounded(
            [&] {
                Bitmap b(64, 48), before(64, 48);
                Fill(b, 3);
                Fill(before, 3);
                bool drawn = b.drawCircle(c.xc, c.yc, c.radius, Color(0, 0, 0), 1, c.lineWidth,
                                          c.filled);
                // Code 1 means the reported drawing flag was wrong, and code 2 means a call that
                // drew nothing still changed pixels.
                if (drawn != c.drawn)
                    return 1;
                if (!drawn && memcmp(b.data, before.data, b.size) != 0)
                    return 2;
                return 0;
            },
            2);
        EXPECT_TRUE(run.finished && run.code == 0) << what << ": " << run.describe();
    }
    // A filled circle much larger than the bitmap covers all of it.
    Bitmap b(64, 48);
    Fill(b, 1);
    // A filled circle of radius 100000 must cover every pixel; alpha is masked off, leaving 09 08
    // 07 for blue, green and red.
    b.drawCircle(32, 24, 100000, Color(7, 8, 9), 1, 1, true);
    for (uint32_t y = 0; y < 48; y++)
        for (uint32_t x = 0; x < 64; x++) ASSERT_EQ(Word(b, x, y) & 0xFFFFFF, 0x090807u) << x << "," << y;
}

TEST(Bitmap, BmpFileRoundTripAndLayout) {
    Bitmap b(3, 2);
    Fill(b, 9);
    b.setPixel(0, 1, 11, 22, 33, 200);
    uint32_t len = 0;
    char* file = b.toBitmapFileFormat(len);
    ASSERT_NE(file, nullptr);
    // Each 3-pixel row is 9 bytes padded to 12, so two rows plus the 54-byte header give 78 bytes.
    EXPECT_EQ(len, 78u);
    BITMAPFILEHEADER_ZV fh;
    memcpy(&fh, file, 14);
    uint16_t type = fh.bfType;
    uint32_t offBits = fh.bfOffBits, fileSize = fh.bfSize;
    // 0x4D42 is the "BM" signature read as a little-endian word, and the pixel data starts right
    // after the 54 header bytes.
    EXPECT_EQ(type, 0x4D42);
    EXPECT_EQ(offBits, 54u);
    EXPECT_EQ(fileSize, 78u);
    // Rows are stored bottom-up in blue, green, red order, so the first data bytes come from (0,
    // 1), which was set to 11, 22, 33.
    EXPECT_EQ((uint8_t)file[54], 33);  // bottom-left blue, green, red
    EXPECT_EQ((uint8_t)file[55], 22);
    EXPECT_EQ((uint8_t)file[56], 11);
    delete[] file;

    TempFile tf("roundtrip");
    // Saving and reloading loses alpha, so the reloaded words are compared against the source
    // masked to 24 bits.
    ASSERT_TRUE(b.saveToFile(tf.path.c_str()));
    Bitmap r(tf.path.c_str());
    ASSERT_EQ(r.width, 3u);
    ASSERT_EQ(r.height, 2u);
    for (uint32_t y = 0; y < 2; y++)
        for (uint32_t x = 0; x < 3; x++) EXPECT_EQ(Word(r, x, y), Word(b, x, y) & 0xFFFFFF);

    for (uint32_t w = 1; w <= 4; w++) {
        Bitmap p(w, 1);
        char* f = p.toBitmapFileFormat(len);
        // Rows pad to a multiple of 4 bytes: w = 1 gives 3 + 1 padding bytes (58 in total) and w =
        // 4 gives 12 + 0 (66).
        EXPECT_EQ(len, 54 + 3 * w + (4 - 3 * w % 4) % 4);
        delete[] f;
    }
    // A bitmap with no data is not written.
    EXPECT_FALSE(Bitmap().saveToFile(tf.path.c_str()));
}

TEST(Bitmap, MalformedBmpIsRefused) {
    Bitmap good(4, 3);
    Fill(good, 2);
    uint32_t len = 0;
    char* file = good.toBitmapFileFormat(len);
    std::string base(file, len);
    delete[] file;
    // Returns a copy of the good file with n bytes overwritten at the given offset; offsets 18,
    // 22, 28 and 30 are the width, height, bit count and compression fields of the standard BMP
    // info header.
    auto patch = [&](size_t off, const void* v, size_t n) {
        std::string s = base;
        memcpy(&s[off], v, n);
        return s;
    };
    int32_t neg = -3, big = 0x7FFFFFFF, zero = 0;
    uint16_t bits32 = 32;
    uint32_t rle = 1;
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header only", base.substr(0, 54)},
        {"truncated rows", base.substr(0, len - 1)},
        {"32 bits", patch(28, &bits32, 2)},
        {"compressed", patch(30, &rle, 4)},
        {"negative height", patch(22, &neg, 4)},
        {"zero width", patch(18, &zero, 4)},
        {"huge width", patch(18, &big, 4)},
        {"huge height", patch(22, &big, 4)},
    };
    for (const Case& c : cases) {
        // Each bad input must fail and leave the earlier 2 × 2 bitmap and its pixel 0x04030201
        // unchanged.
        Bitmap keep(2, 2);
        keep.eraseBitmap(1, 2, 3, 4);
        EXPECT_FALSE(keep.readFromMemory(c.bytes.data(), (uint32_t)c.bytes.size())) << c.name;
        EXPECT_EQ(keep.width, 2u) << c.name;
        EXPECT_EQ(Word(keep, 1, 1), 0x04030201u) << c.name;
    }
    Bitmap fresh;
    // The unpatched bytes load, which shows the refusals come from the patches alone.
    EXPECT_TRUE(fresh.readFromMemory(base.data(), len));
    EXPECT_EQ(Word(fresh, 3, 2), Word(good, 3, 2) & 0xFFFFFF);
    EXPECT_FALSE(fresh.readFromFile("/nonexistent/zulta.bmp"));
}

TEST(Bitmap, PixelEncodings) {
    // 16-bit samples scale between their minimum and maximum.
    uint16_t depth[3] = {100, 200, 300};
    uint32_t len = 0;
    // 16-bit samples 100, 200 and 300 are scaled from their minimum to their maximum: 200 gives
    // 100 / 200 × 255 = 127.5, which is stored as 127; rgba output uses 4 bytes per pixel, hence
    // indices 0, 4 and 8.
    char* rgba = Bitmap::DataToEncodingFormat((char*)depth, 6, 3, 1, "16UC1", 6, "rgba", len);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ((uint8_t)rgba[0], 0);
    EXPECT_EQ((uint8_t)rgba[4], 127);
    EXPECT_EQ((uint8_t)rgba[8], 255);
    delete[] rgba;
    // Descending samples scale the same way.
    uint16_t desc[3] = {300, 200, 100};
    // Grey output uses one byte per pixel, so index 2 is the third sample, 100, which is the
    // minimum and maps to 0.
    rgba = Bitmap::DataToEncodingFormat((char*)desc, 6, 3, 1, "16UC1", 6, "grey", len);
    ASSERT_NE(rgba, nullptr);
    EXPECT_EQ((uint8_t)rgba[0], 255);
    EXPECT_EQ((uint8_t)rgba[2], 0);
    delete[] rgba;
    uint16_t flat[2] = {7, 7};
    // When all samples are equal there is no range to scale, and the output is 0.
    rgba = Bitmap::DataToEncodingFormat((char*)flat, 4, 2, 1, "16UC1", 4, "rgb8", len);
    EXPECT_EQ((uint8_t)rgba[0], 0);
    delete[] rgba;

    char marked[2] = {(char)0x85, 0x10};
    rgba = Bitmap::DataToEncodingFormat(marked, 2, 2, 1, "8PC1", 2, "rgba", len);
    EXPECT_EQ((uint8_t)rgba[0], 50);
    EXPECT_EQ((uint8_t)rgba[1], 0);
    EXPECT_EQ((uint8_t)rgba[5], 255);
    delete[] rgba;
    char* bmp = Bitmap::DataToBitmapFileFormat(marked, 2, 2, 1, "8PC1", 0, len);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ((uint8_t)bmp[54], 50);
    EXPECT_EQ((uint8_t)bmp[56], 0);
    delete[] bmp;

    char bgr[3] = {1, 2, 3};
    // bgr8 converted to rgba swaps the channel order and adds a zero alpha, while converting bgr8
    // to bgr8 copies the bytes unchanged.
    rgba = Bitmap::DataToEncodingFormat(bgr, 3, 1, 1, "bgr8", 3, "rgba", len);
    EXPECT_EQ(std::string(rgba, 4), std::string("\x03\x02\x01\x00", 4));
    delete[] rgba;
    rgba = Bitmap::DataToEncodingFormat(bgr, 3, 1, 1, "bgr8", 3, "bgr8", len);
    EXPECT_EQ(std::string(rgba, 3), std::string("\x01\x02\x03", 3));
    delete[] rgba;

    std::vector<char> rgb(30, 5);
    // Ten rgb8 pixels make one 30-byte row; a row stride of 20 is shorter than the row and is
    // refused, and so is the unknown target "yuv".
    bmp = Bitmap::DataToBitmapFileFormat(rgb.data(), 30, 10, 1, 30, len);
    EXPECT_NE(bmp, nullptr);
    delete[] bmp;
    EXPECT_EQ(Bitmap::DataToBitmapFileFormat(rgb.data(), 30, 10, 1, 20, len), nullptr);
    EXPECT_EQ(Bitmap::DataToEncodingFormat(rgb.data(), 30, 10, 1, "rgb8", 30, "yuv", len), nullptr);

    // Buffers shorter than their rows are refused instead of read past.
    EXPECT_EQ(Bitmap::DataToEncodingFormat(rgb.data(), 29, 10, 1, "rgb8", 30, "rgba", len), nullptr);
    // Two rows at stride 30 need 60 bytes but only 30 are given, and a stride of 10 cannot hold a
    // 30-byte row; the three-row constructor likewise leaves no data.
    EXPECT_EQ(Bitmap::DataToBitmapFileFormat(rgb.data(), 30, 10, 2, "rgb8", 30, len), nullptr);
    EXPECT_EQ(Bitmap::DataToEncodingFormat(rgb.data(), 30, 10, 2, "rgb8", 10, "rgba", len), nullptr);
    Bitmap fromShort(rgb.data(), 30, 10, 3, "rgb8", 30);
    EXPECT_EQ(fromShort.data, nullptr);

    // Without an explicit stride the 10 × 1 buffer converts, and every channel reads 5 with alpha
    // 0.
    Bitmap conv(rgb.data(), 30, 10, 1, "rgb8");
    ASSERT_NE(conv.data, nullptr);
    EXPECT_EQ(Word(conv, 9, 0), 0x00050505u);
}

TEST(Bitmap, RunLengthStreams) {
    const uint32_t A = 0x11223344, B = 0x55667788;
    struct Case {
        std::vector<uint32_t> px;
        std::vector<uint32_t> words;
    } cases[] = {
        {{A, B, B, B}, {C(DATACTRL, 1), A, C(RLECTRL, 3), B}},
        {{A, A, A}, {C(RLECTRL, 3), A}},
        {{A, B}, {C(DATACTRL, 2), A, B}},
        {{A, A, A, A, A, A, A}, {C(RLECTRL, 7), A}},
        {{A, B, A, B, B, B, A}, {C(DATACTRL, 3), A, B, A, C(RLECTRL, 3), B, C(DATACTRL, 1), A}},
    };
    for (const Case& c : cases) {
        Bitmap b((char*)c.px.data(), (uint32_t)c.px.size(), 1, false);
        BitmapUpdate* u = b.runLengthEncode();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->type, BitmapUpdate::RUNLENGTH);
        EXPECT_EQ(Words(u), c.words);
        // Each stream is decoded again and must give back the exact pixels.
        Bitmap back(u);
        ASSERT_NE(back.data, nullptr);
        EXPECT_EQ(memcmp(back.data, b.data, b.size), 0);
        delete u;
    }

    Bitmap big(97, 61);
    Fill(big, 5);
    big.fillBox(10, 10, 40, 30, Color(1, 2, 3));
    BitmapUpdate* u = big.getCompressedUpdate(false);
    Bitmap other(3, 3);
    // Applying a compressed update to a 3 × 3 bitmap resizes it to the update's 97 × 61 before
    // writing.
    EXPECT_TRUE(other.updateBitmap(u, false));  // resized to the update first
    EXPECT_EQ(other.width, 97u);
    EXPECT_EQ(memcmp(other.data, big.data, big.size), 0);
    delete u;
}

TEST(Bitmap, GroupsSplitAtTheCountLimit) {
    // 0xFFFFFF is the largest count the 24-bit field holds, so LIMIT + 2 equal pixels need one run
    // of LIMIT and one of 2.
    const uint32_t A = 0x11223344, LIMIT = 0xFFFFFF, n = LIMIT + 2;
    std::vector<uint32_t> px(n, A);
    Bitmap same((char*)px.data(), n, 1, false);
    BitmapUpdate* u = same.runLengthEncode();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(Words(u), (std::vector<uint32_t>{C(RLECTRL, LIMIT), A, C(RLECTRL, 2), A}));
    Bitmap back(u);
    ASSERT_NE(back.data, nullptr);
    EXPECT_EQ(memcmp(back.data, same.data, same.size), 0);
    delete u;

    Bitmap changed((char*)px.data(), n, 1, false);
    changed.setPixel(n - 1, 0, 1, 2, 3, 4);
    // Only the last pixel differs, so LIMIT + 1 unchanged pixels become skips of LIMIT and 1,
    // followed by a one-word literal holding 1, 2, 3, 4 as 0x04030201.
    u = changed - same;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, BitmapUpdate::DIFRUNLENGTH);
    EXPECT_EQ(Words(u), (std::vector<uint32_t>{C(DIFCTRL, LIMIT), C(DIFCTRL, 1), C(DATACTRL, 1),
                                               0x04030201}));
    EXPECT_TRUE(same.updateBitmap(u, false));
    EXPECT_EQ(memcmp(same.data, changed.data, same.size), 0);
    delete u;
}

TEST(Bitmap, Lossy16BitStream) {
    uint32_t px[3] = {0x00FFFFFF, 0x00080408, 0x00070307};
    Bitmap b((char*)px, 3, 1, false);
    BitmapUpdate* u = b.runLengthDestructiveEncode();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, BitmapUpdate::RL16);
    std::vector<uint32_t> w = Words(u);
    // Three pixels fit in three words, and the odd last pixel fills only the high half of the last
    // word.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[2] & 0xFFFF, 0u);  // odd last pixel in the high half
    Bitmap back(u);
    ASSERT_EQ(back.width, 3u);
    // The round trip keeps the white pixel and (8, 4, 8) but returns (7, 3, 7) as 0, so low-order
    // bits are lost.
    EXPECT_EQ(Word(back, 0, 0), 0x00FFFFFFu);
    EXPECT_EQ(Word(back, 1, 0), 0x00080408u);
    EXPECT_EQ(Word(back, 2, 0), 0u);
    delete u;
}

TEST(Bitmap, DifferenceStreams) {
    Bitmap a(50, 40), b(50, 40);
    Fill(a, 1);
    Fill(b, 1);
    // Equal bitmaps give no update, and bitmaps of different sizes give none either.
    EXPECT_EQ(a - b, nullptr);
    Bitmap small(10, 10);
    EXPECT_EQ(a - small, nullptr);

    a.setPixel(25, 20, 1, 2, 3, 4);
    BitmapUpdate* u = a - b;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, BitmapUpdate::DIFRUNLENGTH);
    // The changed pixel sits at 20 × 50 + 25 = 1025, so the stream skips 1025, writes one literal,
    // then skips 2000 − 1025 − 1 = 974.
    uint32_t at = 20 * 50 + 25;
    std::vector<uint32_t> expect = {C(DIFCTRL, at), C(DATACTRL, 1), 0x04030201,
                                    C(DIFCTRL, 50 * 40 - at - 1)};
    EXPECT_EQ(Words(u), expect);
    Bitmap applied(50, 40);
    memcpy(applied.data, b.data, b.size);
    EXPECT_TRUE(applied.updateBitmap(u, false));
    EXPECT_EQ(memcmp(applied.data, a.data, a.size), 0);
    delete u;

    // Every second pixel changed: the difference gives way to plain run-length.
    for (uint32_t i = 0; i < 50 * 40; i += 2) a.setPixel(i % 50, i / 50, 9, 9, 9, 9);
    // With every second pixel changed, the encoder returns a plain run-length stream instead of a
    // difference stream.
    u = a - b;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->type, BitmapUpdate::RUNLENGTH);
    delete u;

    // File readers: full, run-length and both difference forms decode to the file's image.
    TempFile tf("diff");
    Bitmap img(13, 7), old(13, 7);
    Fill(img, 4);
    img.fillBox(0, 0, 13, 2, Color(5, 5, 5));
    Fill(old, 4);
    ASSERT_TRUE(img.saveToFile(tf.path.c_str()));
    // The image read back from the file, with alpha lost, is the reference for every reader below.
    Bitmap expectImg(tf.path.c_str());
    BitmapUpdate full(tf.path.c_str(), false), rl(tf.path.c_str(), true);
    BitmapUpdate d1, d2;
    EXPECT_EQ(full.type, BitmapUpdate::FULL);
    EXPECT_EQ(rl.type, BitmapUpdate::RUNLENGTH);
    ASSERT_TRUE(d1.readFromFileDiff(tf.path.c_str(), &old));
    ASSERT_TRUE(d2.readFromFileRLEDiff(tf.path.c_str(), &old));
    Bitmap tiny(5, 5);
    // A base bitmap of a different size or a null base is refused, and d1 still keeps its earlier
    // DIF result afterwards.
    EXPECT_FALSE(d1.readFromFileDiff(tf.path.c_str(), &tiny));
    EXPECT_FALSE(d1.readFromFileDiff(tf.path.c_str(), nullptr));
    EXPECT_EQ(d1.type, BitmapUpdate::DIF);
    for (BitmapUpdate* u2 : {&d1, &d2}) {
        Bitmap t(13, 7);
        // Each difference update is applied to a copy of the old image it was taken against.
        memcpy(t.data, old.data, old.size);
        EXPECT_TRUE(t.updateBitmap(u2, false));
        EXPECT_EQ(memcmp(t.data, expectImg.data, t.size), 0);
    }
    Bitmap fromRl(&rl);
    EXPECT_EQ(memcmp(fromRl.data, expectImg.data, fromRl.size), 0);
    // toBitmap hands over the update's buffer, leaving full.data null, and a FULL update then
    // refuses to take another update.
    Bitmap* fromFull = full.toBitmap();
    EXPECT_EQ(memcmp(fromFull->data, expectImg.data, fromFull->size), 0);
    EXPECT_EQ(full.data, nullptr);
    delete fromFull;
    EXPECT_FALSE(full.update(&rl));
}

TEST(Bitmap, MalformedUpdateStreams) {
    struct Case {
        const char* name;
        BitmapUpdate::Type type;
        uint32_t w, h;
        std::vector<uint32_t> words;
        bool ok;
    } cases[] = {
        {"run past the end", BitmapUpdate::RUNLENGTH, 4, 4, {C(RLECTRL, 0xFFFFFF), 7}, true},
        {"literal count past the stream", BitmapUpdate::RUNLENGTH, 4, 4, {C(DATACTRL, 1000), 1, 2}, true},
        {"run without value", BitmapUpdate::RUNLENGTH, 4, 4, {C(RLECTRL, 3)}, true},
        {"skip past the end", BitmapUpdate::DIF, 2, 2, {C(DIFCTRL, 0xFFFFFF), C(DATACTRL, 2), 1, 2}, true},
        {"unknown code", BitmapUpdate::DIF, 2, 2, {C(9, 1), C(RLECTRL, 2), 5}, true},
        {"pairs past the end", BitmapUpdate::RL16, 3, 1, {C(DATACTRL, 5), 1, 2, 3, 4, 5}, true},
        {"huge dimensions", BitmapUpdate::RUNLENGTH, 0x10000, 0x10000, {C(RLECTRL, 1), 1}, false},
        {"full of wrong size", BitmapUpdate::FULL, 4, 4, {1, 2, 3}, false},
    };
    for (const Case& c : cases) {
        BitmapUpdate u(c.w, c.h);
        u.type = c.type;
        // Two extra zero bytes make a partial last word that the decoder must ignore; new char[]()
        // zero-fills them.
        u.size = (uint32_t)c.words.size() * 4 + 2;  // a trailing partial word is ignored
        u.data = new char[u.size]();
        memcpy(u.data, c.words.data(), c.words.size() * 4);
        Bitmap b(2, 2);
        // Cases marked ok are malformed yet accepted: they must stay within the buffer, and the
        // bitmap is still resized to the stream's width.
        EXPECT_EQ(b.updateBitmap(&u, false), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(b.width, c.w) << c.name;
        }
    }
    // A null update is refused, and a width of 0x80000000 leaves the bitmap built from it without
    // data.
    EXPECT_FALSE(Bitmap().updateBitmap(nullptr, true));
    BitmapUpdate neg(0x80000000u, 4);
    neg.type = BitmapUpdate::RUNLENGTH;
    EXPECT_EQ(Bitmap(&neg).data, nullptr);
}

TEST(Bitmap, ResizeFactorSearch) {
    Bitmap b(64, 48);
    struct Case {
        double factor;
        int up, down, s66;
    } cases[] = {{0.5, 0, 2, 0}, {1.5, 0, 1, 1},  {2.0 / 3, 0, 1, -1}, {2, 1, 1, 0},
                 {3, 1, 1, 1},   {0.75, 0, 2, 1}, {0.9, 0, 1, 0},      {1.25, 1, 1, -1},
                 {0.1, 0, 4, -1}};
    for (const Case& c : cases) {
        int u = -9, d = -9, s = -9;
        // The table gives each factor's up, down and s66 steps, the last taking −1, 0 or 1; 1.25
        // becomes up 1 and s66 −1.
        EXPECT_NE(b.getBestResizeFactors(c.factor, u, d, s), 0) << c.factor;
        EXPECT_EQ(u, c.up) << c.factor;
        EXPECT_EQ(d, c.down) << c.factor;
        EXPECT_EQ(s, c.s66) << c.factor;
    }
    int u = 7, d = 7, s = 7;
    // Factors that cannot be reached, such as 1e9 or NaN, return 0 and leave the outputs untouched
    // (still 7), and getBestResizeFactor returns such a factor unchanged.
    EXPECT_EQ(b.getBestResizeFactors(1e9, u, d, s), 0);
    EXPECT_EQ(b.getBestResizeFactors(NAN, u, d, s), 0);
    EXPECT_EQ(u, 7);
    EXPECT_EQ(b.getBestResizeFactor(1e9), 1e9);
    // Resizing to the current width of 64 is reported as impossible, while halving to 32 is
    // possible.
    EXPECT_FALSE(b.canBeResizedTo(64, 0));
    EXPECT_TRUE(b.canBeResizedTo(32, 0));
}

TEST(Bitmap, ResizedCopies) {
    Bitmap b(64, 48);
    Fill(b, 7);
    struct Case {
        double scale;
        uint32_t w, h;
    } cases[] = {{0.5, 32, 24}, {1.5, 96, 72}, {2.0 / 3, 43, 32}, {3, 192, 144},
                 {1.25, 86, 64}, {0.1, 11, 8}};
    for (const Case& c : cases) {
        // The sizes follow the factor search and the kernel sizes: 1.25 gives 64 × 2 = 128 and
        // then (128 × 2 + 2) / 3 = 86 columns, and 0.1 gives 64 / 4 = 16 and then 11.
        Bitmap* r = b.getResizedCopy(c.scale);
        ASSERT_NE(r, nullptr) << c.scale;
        EXPECT_EQ(r->width, c.w) << c.scale;
        EXPECT_EQ(r->height, c.h) << c.scale;
        EXPECT_EQ(r->size, c.w * c.h * 4) << c.scale;
        delete r;
    }
    // 0.9 and 1.0 resolve to no size change, and zero or negative scales are refused, so all four
    // give no copy.
    for (double s : {0.9, 1.0, 0.0, -2.0}) EXPECT_EQ(b.getResizedCopy(s), nullptr) << s;
    EXPECT_EQ(b.getResizedCopy(32, 24, false), nullptr);

    Bitmap* half = b.getResizedCopy(0.5);
    for (int c = 0; c < 3; c++) {
        int sum = 0;
        for (uint32_t y = 4; y < 6; y++)
            for (uint32_t x = 6; x < 8; x++) sum += (Word(b, x, y) >> (8 * c)) & 0xFF;
        // Halving averages each 2 × 2 block as (sum + 1) / 4 per channel, so pixel (3, 2) comes
        // from source columns 6..7 and rows 4..5.
        EXPECT_EQ((int)((Word(*half, 3, 2) >> (8 * c)) & 0xFF), (sum + 1) / 4);
    }
    delete half;
    Bitmap* three = b.getResizedCopy(3.0);
    // Tripling repeats each source pixel over a 3 × 3 block, so (3, 3) and (5, 5) both come from
    // source (1, 1).
    EXPECT_EQ(Word(*three, 3, 3), Word(*three, 5, 5));
    EXPECT_EQ(Word(*three, 3, 3), Word(b, 1, 1) & 0xFFFFFF);
    delete three;

    // Resizing to width 32 also halves the height to 24, keeping the aspect ratio.
    EXPECT_TRUE(b.resizeTo(32, 1, true));
    EXPECT_EQ(b.width, 32u);
    EXPECT_EQ(b.height, 24u);

    Bitmap target(16, 12);
    // Copying into a 16 × 12 target with resizing leaves the target at its own width.
    EXPECT_TRUE(target.copyDataFromBitmap(&b, true));
    EXPECT_EQ(target.width, 16u);
}

TEST(Bitmap, ResizeKernelsEdges) {
    std::vector<uint32_t> src(100);
    for (uint32_t i = 0; i < 100; i++) src[i] = i;
    uint32_t cols = 10, rows = 10;
    // Shrinking 10 × 10 by 3 gives ceil(10 / 3) = 4 columns and 4 rows; the bottom-right block
    // covers a single pixel and keeps 99.
    char* out = ImageResizeDown((char*)src.data(), cols, rows, 3);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(cols, 4u);
    EXPECT_EQ(rows, 4u);
    uint32_t v;
    memcpy(&v, out + 15 * 4, 4);
    EXPECT_EQ(v, 99u);  // the 1 × 1 corner block keeps its value
    memcpy(&v, out + 3 * 4, 4);
    // The top-right block covers only column 9 over rows 0..2, so it holds (9 + 19 + 29 + 1) / 3 =
    // 19.
    EXPECT_EQ(v, (9u + 19 + 29 + 1) / 3);
    delete[] out;

    cols = rows = 4;
    // The two-thirds-up kernel takes 4 × 4 to 6 × 6, and output (2, 2) equals source (1, 1).
    out = ImageResizeUp66((char*)src.data(), cols, rows);
    EXPECT_EQ(cols, 6u);
    EXPECT_EQ(rows, 6u);
    memcpy(&v, out + (2 * 6 + 2) * 4, 4);
    EXPECT_EQ(v, src[1 * 4 + 1]);
    delete[] out;

    // Odd and tiny sources stay inside their buffers.
    for (uint32_t n : {1u, 2u, 3u, 5u, 7u}) {
        cols = n;
        rows = n + 1;
        out = ImageResizeUp66((char*)src.data(), cols, rows);
        // Odd and tiny sizes give (3n + 1) / 2 columns going up and (2n + 2) / 3 going down; n = 5
        // gives 8 and 4.
        EXPECT_EQ(cols, (n * 3 + 1) / 2);
        delete[] out;
        cols = n;
        rows = n + 1;
        out = ImageResizeDown66((char*)src.data(), cols, rows);
        EXPECT_EQ(cols, (n * 2 + 2) / 3);
        delete[] out;
    }
    cols = rows = 4;
    // A shrink factor of 0 and a growth factor of 0x40000 are refused with no buffer.
    EXPECT_EQ(ImageResizeDown((char*)src.data(), cols, rows, 0), nullptr);
    EXPECT_EQ(ImageResizeUp((char*)src.data(), cols, rows, 0x40000), nullptr);
}

// Runs the checks that Bitmap carries inside itself.
TEST(Bitmap, EmbeddedSelfTestPasses) { EXPECT_TRUE(Bitmap::UnitTest()); }
