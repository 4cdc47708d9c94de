// Resizing and update-stream encoding and applying on a 640 × 480 image.
#include <zulta/Bitmap.h>

#include <benchmark/benchmark.h>

using namespace tevaku;

namespace {

void Paint(Bitmap& b, uint32_t seed) {
    // Paints a background, then 40 boxes of 40 × 30 whose corners step by 37 and 53 modulo 600 and
    // 440 so every box fits in 640 × 480; for example i = 1 with seed 1 puts a box at (38, 54).
    b.eraseBitmap(30, 60, 90, 0);
    for (uint32_t i = 0; i < 40; i++)
        b.fillBox((i * 37 + seed) % 600, (i * 53 + seed) % 440, 40, 30,
                  Color(i * 5, 255 - i * 3, (i * 11) & 0xFF));
}

void BM_ResizeHalf(benchmark::State& state) {
    Bitmap b(640, 480);
    Paint(b, 1);
    for (auto _ : state) {
        // The resized copy is allocated and freed inside the loop, so the timing includes both.
        Bitmap* r = b.getResizedCopy(0.5);
        benchmark::DoNotOptimize(r);
        delete r;
    }
}
BENCHMARK(BM_ResizeHalf);

void BM_ResizeThreeHalves(benchmark::State& state) {
    Bitmap b(640, 480);
    Paint(b, 1);
    for (auto _ : state) {
        Bitmap* r = b.getResizedCopy(1.5);
        benchmark::DoNotOptimize(r);
        delete r;
    }
}
BENCHMARK(BM_ResizeThreeHalves);

void BM_RunLengthEncode(benchmark::State& state) {
    Bitmap b(640, 480);
    Paint(b, 1);
    for (auto _ : state) {
        BitmapUpdate* u = b.runLengthEncode();
        benchmark::DoNotOptimize(u);
        delete u;
    }
}
BENCHMARK(BM_RunLengthEncode);

void BM_DifferenceEncode(benchmark::State& state) {
    Bitmap a(640, 480), b(640, 480);
    Paint(a, 1);
    Paint(b, 1);
    // b matches a except for one 120 × 80 box, so the difference has just that changed area to
    // encode.
    b.fillBox(100, 100, 120, 80, Color(1, 2, 3));
    for (auto _ : state) {
        BitmapUpdate* u = b - a;
        benchmark::DoNotOptimize(u);
        delete u;
    }
}
BENCHMARK(BM_DifferenceEncode);

void BM_ApplyRunLength(benchmark::State& state) {
    Bitmap b(640, 480), t(640, 480);
    Paint(b, 1);
    // The update is encoded once, outside the timed loop; each iteration applies the same update
    // to t.
    BitmapUpdate* u = b.runLengthEncode();
    for (auto _ : state) benchmark::DoNotOptimize(t.updateBitmap(u, false));
    delete u;
}
BENCHMARK(BM_ApplyRunLength);

}  // namespace
