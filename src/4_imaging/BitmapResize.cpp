// Bitmap resizing: a scale factor approximated by integer enlargement, an
// optional 3/2 or 2/3 step and integer reduction, and the four kernels.
#include <zulta/Bitmap.h>

#include <cmath>
#include <cstring>

namespace tevaku {

namespace {

// cols × rows pixels as a byte count that fits the 32-bit size field.
bool OutputBytes(uint64_t cols, uint64_t rows, uint64_t& bytes) {
    bytes = cols * rows * 4;
    // Both dimensions must fit uint32 and the byte count must fit the 32-bit size. Dividing back
    // by 4 and by rows catches a product that wrapped past 64 bits. Zero rows skip the division,
    // so 0 × n is accepted with 0 bytes.
    return cols <= 0xFFFFFFFFull && rows <= 0xFFFFFFFFull && bytes <= 0xFFFFFFFFull &&
           (rows == 0 || bytes / 4 / rows == cols);
}

// Reads pixel index as a 4-byte word through memcpy, so the buffer needs no particular alignment.
inline uint32_t Load(const char* src, uint64_t index) {
    uint32_t v;
    memcpy(&v, src + index * 4, 4);
    return v;
}

inline void Store(char* dst, uint64_t index, uint32_t v) { memcpy(dst + index * 4, &v, 4); }

// Clears the top byte, which the kernels treat as alpha; the low three bytes are the colour
// channels.
inline uint32_t NoAlpha(uint32_t v) { return v & 0x00FFFFFF; }

// Per channel the integer part of (sum + 1) / n; alpha 0.
uint32_t Average(const uint32_t* px, int n) {
    uint32_t out = 0;
    for (int c = 0; c < 3; c++) {
        double sum = 0;
        for (int i = 0; i < n; i++) sum += (px[i] >> (8 * c)) & 0xFF;
        // Example with n = 2: channel values 10 and 11 give (21 + 1) / 2 = 11, while 10 and 10
        // give 21 / 2 truncated to 10.
        uint32_t v = (uint32_t)((sum + 1) / n);
        out |= (v > 255 ? 255 : v) << (8 * c);
    }
    return out;
}

// Makes a new image of nc × nr pixels, has kernel(out) write its
// pixels and then takes nc × nr as the dimensions; nullptr when that size
// does not fit.
template <typename Kernel>
char* Resized(uint32_t& cols, uint32_t& rows, uint64_t nc, uint64_t nr, Kernel kernel) {
    uint64_t bytes;
    if (!OutputBytes(nc, nr, bytes))
        return nullptr;
    // At least one byte is allocated, so an empty size still yields a buffer the caller can
    // delete[].
    char* out = new char[bytes ? bytes : 1];
    kernel(out);
    // The dimensions are written only after the kernel has run, because the kernels read the old
    // cols and rows through their captured references to index the source.
    cols = (uint32_t)nc;
    rows = (uint32_t)nr;
    return out;
}

}  // namespace

char* ImageResizeUp(char* src, uint32_t& cols, uint32_t& rows, uint32_t factor) {
    if (!src || !factor)
        return nullptr;
    uint64_t nc = (uint64_t)cols * factor, nr = (uint64_t)rows * factor;
    return Resized(cols, rows, nc, nr, [&](char* out) {
        // Factor 1 copies the buffer as is, alpha included, whereas every other factor clears
        // alpha.
        if (factor == 1) {
            memcpy(out, src, nc * nr * 4);
            return;
        }
        for (uint64_t y = 0; y < nr; y++) {
            // Nearest-neighbour replication: with factor 2 and 3 source columns, output x = 5
            // reads source column 5 / 2 = 2.
            uint64_t sy = y / factor;
            for (uint64_t x = 0; x < nc; x++)
                Store(out, y * nc + x, NoAlpha(Load(src, sy * cols + x / factor)));
        }
    });
}

char* ImageResizeDown(char* src, uint32_t& cols, uint32_t& rows, uint32_t factor) {
    if (!src || !factor)
        return nullptr;
    // Rounded-up division, so a partial edge block still yields a pixel: 5 columns at factor 2
    // give 3.
    uint64_t nc = ((uint64_t)cols + factor - 1) / factor;
    uint64_t nr = ((uint64_t)rows + factor - 1) / factor;
    return Resized(cols, rows, nc, nr, [&](char* out) {
        if (factor == 1) {
            memcpy(out, src, nc * nr * 4);
            return;
        }
        for (uint64_t oy = 0; oy < nr; oy++) {
            // The last block is clipped to the source: for 5 columns and factor 2, ox = 2 covers
            // only column 4.
            uint64_t y0 = oy * factor, y1 = std::min<uint64_t>(y0 + factor, rows);
            for (uint64_t ox = 0; ox < nc; ox++) {
                uint64_t x0 = ox * factor, x1 = std::min<uint64_t>(x0 + factor, cols);
                double sum[3] = {0, 0, 0};
                for (uint64_t y = y0; y < y1; y++)
                    for (uint64_t x = x0; x < x1; x++) {
                        uint32_t v = Load(src, y * cols + x);
                        for (int c = 0; c < 3; c++) sum[c] += (v >> (8 * c)) & 0xFF;
                    }
                double n = (double)((y1 - y0) * (x1 - x0));
                // A block of one pixel keeps its value; larger blocks round half up.
                double add = n > 1 ? 1 : 0;
                uint32_t px = 0;
                for (int c = 0; c < 3; c++) {
                    // Example: a 2 × 2 block with channel values 1, 2, 2, 2 sums to 7 and gives (7
                    // + 1) / 4 = 2; alpha of the result is 0.
                    uint32_t v = (uint32_t)((sum[c] + add) / n);
                    px |= (v > 255 ? 255 : v) << (8 * c);
                }
                Store(out, oy * nc + ox, px);
            }
        }
    });
}

char* ImageResizeUp66(char* src, uint32_t& cols, uint32_t& rows) {
    if (!src || !cols || !rows)
        return nullptr;
    // Rounded-up 3/2 of each side: 3 columns give (9 + 1) / 2 = 5, and 2 rows give 3.
    uint64_t nc = ((uint64_t)cols * 3 + 1) / 2, nr = ((uint64_t)rows * 3 + 1) / 2;
    return Resized(cols, rows, nc, nr, [&](char* out) {
        // Output position k of a block of three takes source 2b for k = 0 and
        // 2b + 1 for k = 1, 2; past the last source column (row) the last is used.
        auto source = [](uint64_t o, uint32_t n) {
            // With 3 source columns, outputs 0 to 4 map to columns 0, 1, 1, 2 and 3, and the 3 is
            // clamped to 2.
            uint64_t s = (o / 3) * 2 + (o % 3 ? 1 : 0);
            return s < n ? s : (uint64_t)n - 1;
        };
        for (uint64_t y = 0; y < nr; y++) {
            uint64_t sy = source(y, rows);
            for (uint64_t x = 0; x < nc; x++)
                Store(out, y * nc + x, NoAlpha(Load(src, sy * cols + source(x, cols))));
        }
    });
}

char* ImageResizeDown66(char* src, uint32_t& cols, uint32_t& rows) {
    if (!src || !cols || !rows)
        return nullptr;
    // Rounded-up 2/3 of each side: 4 columns give (8 + 2) / 3 = 3, and 5 rows give 4.
    uint64_t nc = ((uint64_t)cols * 2 + 2) / 3, nr = ((uint64_t)rows * 2 + 2) / 3;
    return Resized(cols, rows, nc, nr, [&](char* out) {
        // Clamps a column to the last one, so a trailing block of fewer than three columns repeats
        // its last column in the averages.
        auto col = [&](uint64_t c) { return c < cols ? c : (uint64_t)cols - 1; };
        for (uint64_t oy = 0; oy < nr; oy++) {
            // Every three source rows make two output rows. The first output row copies row P. The
            // second averages rows S and V. Columns are paired the same way, with bx and then bx +
            // 1 and bx + 2.
            uint64_t by = (oy / 2) * 3;
            uint64_t P = by, S = by + 1, V = by + 2;
            // In a trailing block shorter than three rows, the averaged rows fall back to P: with
            // 5 rows, output rows 2 and 3 both come from source row 3.
            if (V >= rows)
                S = V = P;
            bool lower = oy % 2;
            for (uint64_t ox = 0; ox < nc; ox++) {
                uint64_t bx = (ox / 2) * 3;
                bool right = ox % 2;
                uint32_t px;
                if (!lower && !right) {
                    // Upper-left of each 2 × 2 output cell: one source pixel copied with alpha
                    // cleared.
                    px = NoAlpha(Load(src, P * cols + bx));
                } else if (!lower) {
                    uint32_t v[2] = {Load(src, P * cols + col(bx + 1)), Load(src, P * cols + col(bx + 2))};
                    px = Average(v, 2);
                } else if (!right) {
                    uint32_t v[2] = {Load(src, S * cols + bx), Load(src, V * cols + bx)};
                    px = Average(v, 2);
                } else {
                    uint32_t v[4] = {Load(src, S * cols + col(bx + 1)), Load(src, S * cols + col(bx + 2)),
                                     Load(src, V * cols + col(bx + 1)), Load(src, V * cols + col(bx + 2))};
                    // The lower-right output averages the 2 × 2 source square below and to the
                    // right of the block's first row and column.
                    px = Average(v, 4);
                }
                Store(out, oy * nc + ox, px);
            }
        }
    });
}

double Bitmap::getBestResizeFactors(double factor, int& scaleUp, int& scaleDown,
                                    int& scale66) const {
    // No candidate of the search can come below the penalty 9999 beyond this.
    if (!std::isfinite(factor) || std::fabs(factor) > 15001)
        return 0;
    int N = (int)std::fabs(factor) + 5;
    double best = 9999, bestFactor = 0;
    int ba = 0, bb = 0, bc = 0;
    for (int a = 1; a < N; a++) {
        // Every later candidate costs at least a - 1.
        if (a - 1 >= best)
            break;
        for (int b = 1; b < N; b++) {
            // The cost grows with b as well, so once a + b − 2 reaches the best cost, no larger b
            // can win.
            if (a + b - 2 >= best)
                break;
            for (int c = -1; c <= 1; c++) {
                double cand = ((double)a / b) * std::pow(1.5, c);
                double pen = N * std::fabs(cand - factor) * N;
                if (c > 0) pen += 0.5 * c;
                if (c < 0) pen += -c;
                pen += a + b - 2;
                if (pen < best) {
                    best = pen;
                    bestFactor = cand;
                    ba = a;
                    bb = b;
                    bc = c;
                }
            }
        }
    }
    // No candidate beat the initial 9999, so the outputs stay untouched and 0 signals failure.
    if (best >= 9999)
        return 0;
    // The enlargement factor is a, later passed to ImageResizeUp as scaleUp + 1; scaleDown is b
    // itself.
    scaleUp = ba - 1;
    scaleDown = bb;
    scale66 = bc;
    return bestFactor;
}

double Bitmap::getBestResizeFactor(double factor) const {
    int u, d, s;
    double f = getBestResizeFactors(factor, u, d, s);
    // A failed search hands back the requested factor unchanged.
    return f == 0 ? factor : f;
}

bool Bitmap::canBeResizedTo(uint32_t w, uint32_t h) const {
    if (!width || !height)
        return false;
    double ratio;
    // A non-zero w decides the ratio and h is not looked at; only with w zero does h decide.
    if (w) {
        if (w == width) return false;
        ratio = (double)w / width;
    } else {
        if (h == height) return false;
        ratio = (double)h / height;
    }
    double f = getBestResizeFactor(ratio);
    // Example: width 100 with ratio 0.5 plans exactly 0.5, giving 50. The answer is false when
    // either side would floor to zero or stay as it is.
    double nw = std::floor(width * f), nh = std::floor(height * f);
    return nw > 0 && nh > 0 && nw != width && nh != height;
}

Bitmap* Bitmap::getResizedCopy(double scale) const {
    if (!(scale > 0) || !width || !height || !hasPixels())
        return nullptr;
    int up = 0, down = 0, s66 = 0;
    double f = getBestResizeFactors(scale, up, down, s66);
    if (f <= 0)
        return nullptr;
    double ew = width * f, eh = height * f;
    // Rounded up: 100 × 0.333… = 33.3 gives 34. These values only serve to refuse results below
    // one pixel.
    double nw = std::floor(ew) + (ew != std::floor(ew) ? 1 : 0);
    double nh = std::floor(eh) + (eh != std::floor(eh) ? 1 : 0);
    if (nw < 1 || nh < 1)
        return nullptr;
    uint32_t cols = width, rows = height;
    char* out = nullptr;
    char* cur = data;
    // Frees each intermediate buffer as the next step replaces it, but never the bitmap's own
    // data; returns false when the step failed.
    auto stepTo = [&](char* next) {
        if (cur != data) delete[] cur;
        cur = next;
        return next != nullptr;
    };
    bool ok = true;
    // The plan of factor 1 (a = b = 1, c = 0) has no step, so no copy is made.
    if (up == 0 && down <= 1 && s66 == 0) {
        ok = false;
    } else {
        // Steps run in a fixed order: enlarge, then the 3/2 or 2/3 step, then reduce. Each step
        // reads the previous result and updates cols and rows.
        if (up > 0) ok = stepTo(ImageResizeUp(cur, cols, rows, (uint32_t)up + 1));
        if (ok && s66 == 1) ok = stepTo(ImageResizeUp66(cur, cols, rows));
        if (ok && s66 == -1) ok = stepTo(ImageResizeDown66(cur, cols, rows));
        if (ok && down > 1) ok = stepTo(ImageResizeDown(cur, cols, rows, (uint32_t)down));
    }
    if (!ok || cur == data) {
        if (cur != data) delete[] cur;
        return nullptr;
    }
    out = cur;
    Bitmap* b = new Bitmap(out, cols, rows, true);
    // If the new Bitmap holds no data, both the buffer and the object are freed and nullptr is
    // returned.
    if (!b->data) {
        delete[] out;
        delete b;
        return nullptr;
    }
    return b;
}

Bitmap* Bitmap::getResizedCopy(uint32_t w, uint32_t h, bool proportional) const {
    if (!w || !h || !width || !height || !proportional)
        return nullptr;
    // Only proportional resizing is done: h is only checked for zero, and the scale comes from the
    // width alone.
    return getResizedCopy((double)w / width);
}

bool Bitmap::resizeTo(uint32_t w, uint32_t h, bool proportional) {
    Bitmap* copy = getResizedCopy(w, h, proportional);
    if (!copy)
        return false;
    // The copy's pixels move into this bitmap before the emptied copy is deleted.
    takeDataFromBitmap(copy);
    delete copy;
    return true;
}

// The result depends only on the three step factors and this bitmap's size. All-zero factors
// return a plain copy. A plan whose steps all skip, such as scaleDown 1 alone, returns nullptr.
char* Bitmap::createResizedData(uint32_t, uint32_t, int scaleUp, int scaleDown,
                                int scale66) const {
    if (!hasPixels())
        return nullptr;
    uint32_t cols = width, rows = height;
    if (scaleUp == 0 && scaleDown == 0 && scale66 == 0)
        return ImageResizeUp(data, cols, rows, 1);
    char* cur = data;
    bool ok = true;
    auto stepTo = [&](char* next) {
        if (cur != data) delete[] cur;
        cur = next;
        return next != nullptr;
    };
    if (scaleUp > 0) ok = stepTo(ImageResizeUp(cur, cols, rows, (uint32_t)scaleUp + 1));
    if (ok && scale66 == 1) ok = stepTo(ImageResizeUp66(cur, cols, rows));
    if (ok && scale66 == -1) ok = stepTo(ImageResizeDown66(cur, cols, rows));
    // A scaleDown of 0 or 1 does no reduction.
    if (ok && scaleDown > 1) ok = stepTo(ImageResizeDown(cur, cols, rows, (uint32_t)scaleDown));
    if (!ok || cur == data) {
        if (cur != data) delete[] cur;
        return nullptr;
    }
    return cur;
}

}  // namespace tevaku
