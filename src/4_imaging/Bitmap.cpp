// Bitmap: construction, pixel access, drawing, update region, BMP files and
// pixel encodings.
#include <zulta/Bitmap.h>

#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace tevaku {

namespace {

// w × h × 4 as a 32-bit byte count; false when it does not fit.
bool PixelBytes(uint64_t w, uint64_t h, uint32_t& bytes) {
    // The product is formed in 64 bits; the division test catches wrap-around of w × h × 4 itself,
    // and the last bound rejects counts past 32 bits. Example: 64 × 48 gives 12288, while 65536 ×
    // 16384 gives 2^32 and fails.
    uint64_t n = w * h * 4;
    if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull || (h && n / h / 4 != w) || n > 0xFFFFFFFFull)
        return false;
    bytes = (uint32_t)n;
    return true;
}

// Truncation to an integer that stays defined for any double.
int64_t TruncTo64(double v) {
    // NaN is the only value unequal to itself and maps to 0; the ±4e15 clamp keeps the cast
    // defined for infinities and huge values.
    if (!(v == v)) return 0;
    if (v > 4e15) return (int64_t)4e15;
    if (v < -4e15) return (int64_t)-4e15;
    return (int64_t)v;
}

// Low 8 bits of the integer part; 0 for values that are not finite.
uint8_t LowByte(double v) {
    if (!std::isfinite(v)) return 0;
    // Wraps rather than saturates: 300.7 gives 44, and -1.5 truncates to -1 and gives 255.
    return (uint8_t)(TruncTo64(v) & 0xFF);
}

}  // namespace

// ---------------------------------------------------------------- construction

Bitmap::Bitmap() : width(0), height(0), size(0), data(nullptr) {}

// On failure the object stays empty, with null data and zero dimensions; the error is only
// printed.
Bitmap::Bitmap(const char* filename) : width(0), height(0), size(0), data(nullptr) {
    if (!readFromFile(filename))
        printf("Error initialising Bitmap from file '%s'...\n", filename ? filename : "");
}

Bitmap::Bitmap(uint32_t w, uint32_t h) : width(0), height(0), size(0), data(nullptr) {
    init(w, h);
}

// With takeData the buffer is adopted as is and later freed with delete[], so it must come from
// new[]; a null buffer or oversize dimensions leave the bitmap empty. Without it a zeroed buffer
// is allocated and size bytes are copied from imgData.
Bitmap::Bitmap(char* imgData, uint32_t w, uint32_t h, bool takeData)
    : width(0), height(0), size(0), data(nullptr) {
    uint32_t bytes = 0;
    if (takeData) {
        if (!imgData || !PixelBytes(w, h, bytes))
            return;
        data = imgData;
        width = w;
        height = h;
        size = bytes;
        setBitmapUpdated();
    } else if (init(w, h) && data && imgData) {
        memcpy(data, imgData, size);
    }
}

Bitmap::Bitmap(const char* imgData, uint32_t sz, uint32_t w, uint32_t h, uint32_t linestep)
    : width(0), height(0), size(0), data(nullptr) {
    // Always read as RGBA; a linestep other than w × 4 sends the data through conversion.
    init(imgData, sz, w, h, "RGBA", linestep);
}

Bitmap::Bitmap(const char* imgData, uint32_t sz, uint32_t w, uint32_t h, const char* encoding)
    : width(0), height(0), size(0), data(nullptr) {
    // The row step is taken as sz / h, so sz should hold exactly h rows; h = 0 gives a step of 0
    // instead of dividing by zero.
    init(imgData, sz, w, h, encoding, h ? sz / h : 0);
}

Bitmap::Bitmap(const char* imgData, uint32_t sz, uint32_t w, uint32_t h, const char* encoding,
               uint32_t linestep)
    : width(0), height(0), size(0), data(nullptr) {
    init(imgData, sz, w, h, encoding, linestep);
}

Bitmap::Bitmap(BitmapUpdate* update) : width(0), height(0), size(0), data(nullptr) {
    // Reading the dimensions as signed rejects any above 2^31 - 1 along with zero.
    if (!update || update->width == 0 || update->height == 0 || (int32_t)update->width < 0 ||
        (int32_t)update->height < 0)
        return;
    // A FULL update is handed to updateBitmap with true and no init here; other types start from a
    // black image of the update's size.
    if (update->type == BitmapUpdate::FULL) {
        updateBitmap(update, true);
        return;
    }
    if (!init(update->width, update->height))
        return;
    fillBox(0, 0, width, height, Color(0, 0, 0));
    updateBitmap(update, false);
}

Bitmap::Bitmap(DataMessage* msg) : width(0), height(0), size(0), data(nullptr) {
    if (!msg)
        return;
    // Dimensions outside 1 to 2^32 - 1 are stored as 0, which the check below turns into an empty
    // bitmap.
    int64_t w = msg->getInt("Width");
    int64_t h = msg->getInt("Height");
    width = (w > 0 && w <= 0xFFFFFFFFll) ? (uint32_t)w : 0;
    height = (h > 0 && h <= 0xFFFFFFFFll) ? (uint32_t)h : 0;
    uint32_t len = 0;
    data = msg->getDataCopy("BitmapData", len);
    // size comes from the length reported with the data, and is 0 when there is none.
    size = data ? len : 0;
    uint32_t need = 0;
    // The pixel data must cover every row the dimensions describe.
    if (data && width && height && size && PixelBytes(width, height, need) && size >= need)
        setBitmapUpdated();
    else
        reset();
}

Bitmap::~Bitmap() { reset(); }

// On success the new pixels are zeroed and the whole area is marked changed.
bool Bitmap::init(uint32_t w, uint32_t h) {
    uint32_t bytes = 0;
    // On overflow the pixels are freed and the bitmap left 0 × 0.
    if (!PixelBytes(w, h, bytes)) {
        reset();
        width = height = size = 0;
        return false;
    }
    delete[] data;
    data = nullptr;
    width = w;
    height = h;
    size = bytes;
    // A width of 0 leaves data null even when h is not; h = 0 still allocates one byte. The ()
    // zero-fills, so a new bitmap is black with alpha 0.
    if (w)
        data = new char[bytes ? bytes : 1]();
    setBitmapUpdated();
    return true;
}

bool Bitmap::init(const char* imgData, uint32_t sz, uint32_t w, uint32_t h, const char* encoding,
                  uint32_t linestep) {
    // Fast path for tightly packed RGBA; min(sz, size) leaves the rest zeroed when the source is
    // short and cuts off a long one.
    if (encoding && strcasecmp(encoding, "RGBA") == 0 && (uint64_t)linestep == (uint64_t)w * 4) {
        if (!init(w, h))
            return false;
        if (imgData && data)
            memcpy(data, imgData, std::min(sz, size));
        return true;
    }
    uint32_t len = 0;
    // Everything else is converted to RGBA, which needs a nonzero linestep and a pixel size that
    // is known or can be derived.
    char* conv = DataToEncodingFormat(imgData, sz, w, h, encoding, linestep, "rgba", len);
    if (!conv) {
        reset();
        width = height = size = 0;
        return false;
    }
    // adopt sets size from the dimensions; it is then set to the converted length, w × h × 4.
    adopt(conv, w, h);
    size = len;
    return true;
}

// Takes ownership of a new[] buffer of w × h × 4 bytes, freeing the old one, and marks the whole
// bitmap changed. Callers pass dimensions already known to fit, since size comes straight from
// PixelBytes.
void Bitmap::adopt(char* pixels, uint32_t w, uint32_t h) {
    delete[] data;
    data = pixels;
    width = w;
    height = h;
    PixelBytes(w, h, size);
    setBitmapUpdated();
}

// Frees the pixels but leaves width, height and size as they were; callers that need an empty
// bitmap zero them themselves.
bool Bitmap::reset() {
    delete[] data;
    data = nullptr;
    return true;
}

// size may exceed w × h × 4; every method that indexes by (x, y) relies on this check to stay
// inside the buffer.
bool Bitmap::hasPixels() const {
    uint32_t need = 0;
    return data && width && height && PixelBytes(width, height, need) && size >= need;
}

// Gives nothing for an empty bitmap. The message is heap-allocated and owned by the caller;
// Bitmap(DataMessage*) reads the same three keys back.
DataMessage* Bitmap::toMessage() const {
    if (!data || !width || !height || !size)
        return nullptr;
    DataMessage* msg = new DataMessage();
    msg->setData("BitmapData", data, size);
    msg->setInt("Width", width);
    msg->setInt("Height", height);
    return msg;
}

// Moves the buffer without copying and leaves other with null data and zero dimensions. Passing
// this returns true and changes nothing; null returns false.
bool Bitmap::takeDataFromBitmap(Bitmap* other) {
    if (!other || other == this)
        return other == this;
    delete[] data;
    size = other->size;
    width = other->width;
    height = other->height;
    data = other->data;
    other->data = nullptr;
    other->size = other->width = other->height = 0;
    return true;
}

bool Bitmap::copyDataFromBitmap(Bitmap* other, bool shouldResize) {
    if (!other)
        return false;
    if (other == this)
        return true;
    // Identical geometry: the bytes are copied into the existing buffer.
    if (width == other->width && height == other->height && size == other->size) {
        if (data && other->data)
            memcpy(data, other->data, size);
        return true;
    }
    // The resized copy has this bitmap's current dimensions; its buffer is taken over and the
    // temporary is deleted.
    if (shouldResize && (width != other->width || height != other->height)) {
        Bitmap* resized = other->getResizedCopy(width, height, true);
        if (!resized)
            return false;
        takeDataFromBitmap(resized);
        delete resized;
        return true;
    }
    // Otherwise this bitmap becomes a deep copy with other's dimensions and size.
    delete[] data;
    data = nullptr;
    if (other->data) {
        // At least one byte is allocated so a zero size still gives a non-null buffer.
        data = new char[other->size ? other->size : 1];
        memcpy(data, other->data, other->size);
    }
    size = other->data ? other->size : 0;
    width = other->width;
    height = other->height;
    return true;
}

// ---------------------------------------------------------------- pixel access

bool Bitmap::setPixel(uint32_t x, uint32_t y, uint8_t red, uint8_t green, uint8_t blue,
                      uint8_t alpha) {
    if (!hasPixels() || x >= width || y >= height)
        return false;
    // The offset is computed in 64 bits and hasPixels keeps it inside data. Unlike the byte-offset
    // overload, this one leaves the update region alone.
    uint8_t* p = (uint8_t*)data + ((uint64_t)y * width + x) * 4;
    p[0] = red;
    p[1] = green;
    p[2] = blue;
    p[3] = alpha;
    return true;
}

bool Bitmap::setPixel(uint32_t pos, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    // pos is a byte offset as returned by getPos, not a pixel index; the 64-bit sum stops pos near
    // 2^32 from wrapping past the check.
    if (!data || (uint64_t)pos + 4 > size)
        return false;
    uint8_t* p = (uint8_t*)data + pos;
    p[0] = red;
    p[1] = green;
    p[2] = blue;
    p[3] = alpha;
    // A single write marks the whole bitmap changed.
    setBitmapUpdated();
    return true;
}

bool Bitmap::setPixelXOR(uint32_t x, uint32_t y, uint8_t red, uint8_t green, uint8_t blue,
                         uint8_t alpha) {
    if (!hasPixels() || x >= width || y >= height)
        return false;
    uint8_t* p = (uint8_t*)data + ((uint64_t)y * width + x) * 4;
    p[0] |= red;
    p[1] |= green;
    p[2] |= blue;
    p[3] |= alpha;
    return true;
}

bool Bitmap::setPixelXOR(uint32_t pos, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha) {
    if (!data || (uint64_t)pos + 4 > size)
        return false;
    uint8_t* p = (uint8_t*)data + pos;
    p[0] |= red;
    p[1] |= green;
    p[2] |= blue;
    p[3] |= alpha;
    setBitmapUpdated();
    return true;
}

// Out-of-range coordinates give a Pixel whose value is null.
Pixel Bitmap::getPixel(uint32_t x, uint32_t y) const {
    Pixel p;
    p.x = x;
    p.y = y;
    getPixel(&p);
    return p;
}

bool Bitmap::getPixel(Pixel* pixel) const {
    if (!pixel)
        return false;
    if (!hasPixels() || pixel->x >= width || pixel->y >= height) {
        pixel->value = nullptr;
        return false;
    }
    // value points into the live buffer, so it no longer refers to this bitmap once init, adopt or
    // mirror replace that buffer.
    pixel->value = data + ((uint64_t)pixel->y * width + pixel->x) * 4;
    return true;
}

// Returns a byte offset: (3, 2) in a 64-wide bitmap gives (2 × 64 + 3) × 4 = 524. Out-of-range
// input also gives 0, the same as (0, 0).
uint32_t Bitmap::getPos(uint32_t x, uint32_t y) const {
    if (x >= width || y >= height)
        return 0;
    return (uint32_t)(((uint64_t)y * width + x) * 4);
}

// Same formula in doubles without truncation, so (1.5, 0) gives 6; out of range gives 0.
double Bitmap::getDPos(double x, double y) const {
    if (x < 0 || y < 0 || x >= width || y >= height)
        return 0;
    return (double)width * y * 4 + x * 4;
}

// Takes a pixel index, not the byte offset getPos returns: 131 in a 64-wide bitmap gives (3, 2).
// value is only set when the row lies inside the bitmap.
Pixel Bitmap::getXY(uint32_t pos) const {
    Pixel p;
    if (!width)
        return p;
    p.x = pos % width;
    p.y = pos / width;
    if (hasPixels() && p.y < height)
        p.value = data + ((uint64_t)p.y * width + p.x) * 4;
    return p;
}

// Alpha is dropped; out-of-range reads give a default Color.
Color Bitmap::getPixelColor(uint32_t x, uint32_t y) const {
    Pixel p = getPixel(x, y);
    if (!p.value)
        return Color();
    const uint8_t* v = (const uint8_t*)p.value;
    return Color(v[0], v[1], v[2]);
}

char* Bitmap::getGrayScaleDataCopy(uint32_t& len) const {
    len = 0;
    if (!size || !hasPixels())
        return nullptr;
    // hasPixels bounds w × h × 4 to 32 bits, so w × h cannot overflow here.
    uint32_t n = width * height;
    char* out = new char[n];
    const uint8_t* p = (const uint8_t*)data;
    for (uint32_t i = 0; i < n; i++, p += 4)
        out[i] = (char)((p[0] + p[1] + p[2]) / 3);
    len = n;
    // The caller owns the new[] buffer.
    return out;
}

// src needs at least w × h bytes, one grey byte per pixel; each becomes R = G = B with alpha 0,
// and the update region is not touched.
bool Bitmap::copyGrayScaleData(char* src, uint32_t len) {
    if (!src || !hasPixels() || len < width * height)
        return false;
    uint32_t n = width * height;
    uint8_t* p = (uint8_t*)data;
    for (uint32_t i = 0; i < n; i++, p += 4) {
        p[0] = p[1] = p[2] = (uint8_t)src[i];
        p[3] = 0;
    }
    return true;
}

// ---------------------------------------------------------------- drawing

bool Bitmap::eraseBitmap() { return eraseBitmap(255, 255, 255, 0); }

bool Bitmap::eraseBitmap(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
    if (!hasPixels())
        return false;
    // The first row is filled pixel by pixel, then copied to every other row.
    uint32_t rowBytes = width * 4;
    uint8_t* row = (uint8_t*)data;
    for (uint32_t x = 0; x < width; x++) {
        row[x * 4] = r;
        row[x * 4 + 1] = g;
        row[x * 4 + 2] = b;
        row[x * 4 + 3] = a;
    }
    for (uint32_t y = 1; y < height; y++)
        memcpy(data + (uint64_t)y * rowBytes, row, rowBytes);
    setBitmapUpdated();
    return true;
}

// Alpha is written as 0.
bool Bitmap::eraseBitmap(const Color& color) { return eraseBitmap(color.r, color.g, color.b, 0); }

// Only exact RGB matches change; alpha is neither compared nor written, and the update region is
// left alone.
bool Bitmap::replaceColor(const Color& oldColor, const Color& newColor) {
    if (!hasPixels())
        return false;
    uint8_t* p = (uint8_t*)data;
    for (uint32_t i = 0; i < width * height; i++, p += 4) {
        if (p[0] == oldColor.r && p[1] == oldColor.g && p[2] == oldColor.b) {
            p[0] = newColor.r;
            p[1] = newColor.g;
            p[2] = newColor.b;
        }
    }
    return true;
}

bool Bitmap::fillBox(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const Color& color) {
    if (!hasPixels() || x >= width || y >= height)
        return false;
    // Clipped to the bitmap: x = 60 with w = 10 on a 64-wide bitmap gives w = 4. A box starting
    // outside, or clipped to nothing, returns false.
    if ((uint64_t)x + w > width) w = width - x;
    if ((uint64_t)y + h > height) h = height - y;
    if (!w || !h)
        return false;
    // Same row-then-copy scheme as eraseBitmap, with alpha set to 0.
    uint8_t* first = (uint8_t*)data + ((uint64_t)y * width + x) * 4;
    for (uint32_t i = 0; i < w; i++) {
        first[i * 4] = color.r;
        first[i * 4 + 1] = color.g;
        first[i * 4 + 2] = color.b;
        first[i * 4 + 3] = 0;
    }
    for (uint32_t j = 1; j < h; j++)
        memcpy(first + (uint64_t)j * width * 4, first, (size_t)w * 4);
    // Only the clipped box is added to the update region.
    addBitmapUpdateRegion(Box(x, y, w, h, 0));
    return true;
}

namespace {
// A box coordinate as an unsigned pixel coordinate; false for negative or
// non-finite values.
bool BoxCoord(double v, uint32_t& out) {
    // The negated comparison also rejects NaN; accepted values are truncated, so 3.9 becomes 3.
    if (!(v >= 0) || v >= 4294967296.0)
        return false;
    out = (uint32_t)v;
    return true;
}
}  // namespace

bool Bitmap::fillBox(const Box& box, const Color& color) {
    uint32_t x, y, w, h;
    if (!BoxCoord(box.getLeftX(), x) || !BoxCoord(box.getUpperY(), y) ||
        !BoxCoord(box.getWidth(), w) || !BoxCoord(box.getHeight(), h))
        return false;
    return fillBox(x, y, w, h, color);
}

// Linear blend per channel: weight 0.25 of 200 over 100 gives 50 + 75 = 125. Results outside 0 to
// 255 wrap through LowByte. Alpha and the update region are untouched.
bool Bitmap::putTransPixel(uint32_t x, uint32_t y, const Color& color, double weight) {
    if (!hasPixels() || x >= width || y >= height)
        return false;
    uint8_t* p = (uint8_t*)data + ((uint64_t)y * width + x) * 4;
    p[0] = LowByte(color.r * weight + (1 - weight) * p[0]);
    p[1] = LowByte(color.g * weight + (1 - weight) * p[1]);
    p[2] = LowByte(color.b * weight + (1 - weight) * p[2]);
    return true;
}

namespace {
// Blends at signed coordinates; points left of or above the bitmap are skipped.
inline void Blend(Bitmap* bmp, int64_t x, int64_t y, const Color& c, double w) {
    // Coordinates that do not fit in 32 bits are dropped here; those past the width or height are
    // rejected by putTransPixel.
    if (x < 0 || y < 0 || x > 0xFFFFFFFFll || y > 0xFFFFFFFFll)
        return;
    bmp->putTransPixel((uint32_t)x, (uint32_t)y, c, w);
}
}  // namespace

bool Bitmap::drawLine(const Line& line, const Color& color) {
    // Endpoints are truncated, so the walk moves in whole-pixel steps.
    int64_t x1 = TruncTo64(line.startPoint.x), y1 = TruncTo64(line.startPoint.y);
    int64_t x2 = TruncTo64(line.endPoint.x), y2 = TruncTo64(line.endPoint.y);
    double dx = (double)(x2 - x1), dy = (double)(y2 - y1);
    // A zero delta is replaced by 1e-6 so the division stays finite; a vertical line then gets a
    // huge slope and is walked along y.
    double slope = dy / (dx == 0 ? 1e-6 : dx);
    double inverse = dx / (dy == 0 ? 1e-6 : dy);
    double lw = line.lineWidth;
    // Lines with |slope| < 1 are walked one column at a time, others one row at a time.
    bool horizontal = std::fabs(slope) < 1;
    int64_t extra = 0;
    // extra counts the fully covered pixels across the walk. For a tilted line, a is its angle
    // from the x-axis, and the width is stretched to its span along the cross axis: lw 3 at 45
    // degrees gives 3 / 0.707 = 4.24, truncated to 4.
    if (lw > 1) {
        if (dx == 0 || dy == 0) {
            extra = TruncTo64(lw);
        } else {
            double a = 1.5707963267948966 - std::atan(dx / dy);
            extra = horizontal ? TruncTo64(lw / std::fabs(std::cos(a))) : TruncTo64(lw / std::sin(a));
        }
    }
    // Pixels beyond the bitmap are skipped anyway; keep the loops bounded.
    int64_t limit = (int64_t)width + height + 2;
    if (extra > limit) extra = limit;
    if (extra < 0) extra = 0;
    // extra is worked out before this check, so an empty bitmap returns true having drawn nothing.
    if (!hasPixels())
        return true;
    if (horizontal) {
        // r tracks the line's exact y at the current column, starting from the endpoint with the
        // smaller x.
        int64_t xs = std::min(x1, x2), xe = std::max(x1, x2);
        double r = (double)(x1 <= x2 ? y1 : y2);
        // Columns left of -1 are skipped in one step by advancing r by slope per skipped column:
        // from xs = -10 with slope 0.5, r grows by 4.5 and the walk starts at -1.
        if (xs < -1) {
            r += slope * (double)(-1 - xs);
            xs = -1;
        }
        // Columns past width never touch the bitmap, so the walk stops there.
        if (xe > (int64_t)width) xe = width;
        for (int64_t x = xs; x <= xe; x++, r += slope) {
            int64_t ri = TruncTo64(r);
            // The pixel at floor(r) gets 1 minus the fraction, extra pixels after it are fully
            // painted, and the next one gets the fraction itself (1 - (ri + 1 - r) = r - ri). For
            // r = 7.25 and extra 0: 0.75 at row 7 and 0.25 at row 8.
            Blend(this, x, ri, color, 1 - (r - ri));
            for (int64_t k = 1; k <= extra; k++) Blend(this, x, ri + k, color, 1);
            Blend(this, x, ri + extra + 1, color, 1 - (ri + 1 - r));
        }
    } else {
        // Same as the branch above with x and y swapped; c tracks the line's x per row.
        int64_t ys = std::min(y1, y2), ye = std::max(y1, y2);
        double c = (double)(y1 <= y2 ? x1 : x2);
        if (ys < -1) {
            c += inverse * (double)(-1 - ys);
            ys = -1;
        }
        if (ye > (int64_t)height) ye = height;
        for (int64_t y = ys; y <= ye; y++, c += inverse) {
            int64_t ci = TruncTo64(c);
            Blend(this, ci, y, color, 1 - (c - ci));
            for (int64_t k = 1; k <= extra; k++) Blend(this, ci + k, y, color, 1);
            Blend(this, ci + extra + 1, y, color, 1 - (ci + 1 - c));
        }
    }
    return true;
}

// drawLine adds no update region itself, so after the segments the whole bitmap is marked changed.
bool Bitmap::drawLine(const PolyLine& lines, const Color& color) {
    for (uint32_t i = 0; i < lines.getLineCount(); i++)
        drawLine(lines.lines[i], color);
    setBitmapUpdated();
    return true;
}

bool Bitmap::drawBox(const Box& box, const Color& color) {
    double lw = box.getLineWidth();
    PointFloat ul = box.getUpperLeft(), ur = box.getUpperRight();
    PointFloat lr = box.getLowerRight(), ll = box.getLowerLeft();
    drawLine(Line(ul, ur, lw), color);
    drawLine(Line(ur, lr, lw), color);
    drawLine(Line(lr, ll, lw), color);
    drawLine(Line(ll, ul, lw), color);
    // Only the box itself is added to the update region, though lines wider than one pixel can
    // reach past its lower and right edges.
    addBitmapUpdateRegion(box);
    return true;
}

// Puts the eight mirror images (±y, ±x) and (±x, ±y) around the centre, computed signed so points
// left of or above the bitmap are dropped. The return value reflects only the eighth point.
bool Bitmap::putQuadPixel(uint32_t xc, uint32_t yc, uint32_t x, uint32_t y, const Color& color,
                          double weight) {
    int64_t cx = xc, cy = yc, dx = x, dy = y;
    const int64_t pts[8][2] = {{cx + dy, cy + dx}, {cx - dy, cy + dx}, {cx + dy, cy - dx},
                               {cx - dy, cy - dx}, {cx + dx, cy + dy}, {cx - dx, cy + dy},
                               {cx + dx, cy - dy}, {cx - dx, cy - dy}};
    bool last = false;
    for (int i = 0; i < 8; i++) {
        last = false;
        if (pts[i][0] >= 0 && pts[i][1] >= 0 && pts[i][0] <= 0xFFFFFFFFll &&
            pts[i][1] <= 0xFFFFFFFFll)
            last = putTransPixel((uint32_t)pts[i][0], (uint32_t)pts[i][1], color, weight);
    }
    return last;
}

namespace {

// Closed ranges of offsets, sorted, neither overlapping nor touching.
struct OffsetRange {
    int64_t lo, hi;
};
typedef std::vector<OffsetRange> OffsetRanges;

// Sorts by lower end, drops empty ranges (lo > hi) and joins ranges that overlap or touch: {0, 3}
// and {4, 6} become {0, 6}.
OffsetRanges MergeRanges(OffsetRanges r) {
    std::sort(r.begin(), r.end(),
              [](const OffsetRange& a, const OffsetRange& b) { return a.lo < b.lo; });
    OffsetRanges out;
    for (const OffsetRange& x : r) {
        if (x.lo > x.hi)
            continue;
        if (!out.empty() && x.lo <= out.back().hi + 1)
            out.back().hi = std::max(out.back().hi, x.hi);
        else
            out.push_back(x);
    }
    return out;
}

// Offsets d >= 0 at which centre + d or centre - d lies in [0, n).
OffsetRanges OffsetsInto(uint32_t centre, uint32_t n) {
    // Example: centre 12 with n = 10 gives {0, -3}, dropped as empty, and {3, 12}, since only
    // those offsets put centre - d in 0..9. Centre 3 gives {0, 6} and {0, 3}, merged to {0, 6}.
    int64_t c = centre, last = (int64_t)n - 1;
    if (n == 0)
        return OffsetRanges();
    return MergeRanges({{0, last - c}, {std::max<int64_t>(0, c - last), c}});
}

// A linear scan is enough: each list holds at most two ranges, or four once merged.
bool InRanges(const OffsetRanges& r, int64_t v) {
    for (const OffsetRange& x : r)
        if (v >= x.lo && v <= x.hi)
            return true;
    return false;
}

}  // namespace

// The circle is drawn one octant step at a time, as the pixels of each step
// are mirrored into all eight octants; a step y puts pixels whose offsets
// from the centre are y along one axis and x (or x - 1, or 0 to x - 1 when
// filled) along the other.  Only steps and fill offsets that can land inside
// the bitmap are visited, so the work follows the bitmap's size, not the
// radius; the pixels and the order in which they are blended are those of
// the plain walk over every step.  Steps that touch nothing are jumped over:
// x after step t is ceil(sqrt(r^2 - t^2)) as long as that lies clearly above
// t (the walk lowers x by one exactly when that ceiling drops, which it does
// by less than one per step there), so the walk resumes at t with that x.
bool Bitmap::drawCircle(uint32_t xc, uint32_t yc, uint32_t radius, const Color& color,
                        double weight, double lineWidth, bool filled) {
    // A non-finite width draws nothing and returns false; an empty bitmap returns true.
    if (!std::isfinite(lineWidth))
        return false;
    if (!hasPixels())
        return true;
    // Thick outlines become one-pixel circles of radius + n for n from -half to half - 1: width 4
    // gives half 2 and radii r - 2 to r + 1. round is this class's own, which rounds halves up.
    if (TruncTo64(lineWidth) >= 2 && !filled) {
        int64_t half = TruncTo64(round(lineWidth / 2));
        // A one-pixel circle of radius r puts its pixels between r - 2 and
        // r + 2 from the centre: radii farther from every pixel of the
        // bitmap than that draw nothing.
        double nx = xc >= width ? (double)xc - (width - 1) : 0;
        double ny = yc >= height ? (double)yc - (height - 1) : 0;
        double fx = std::max<double>(xc, (double)(width - 1) - xc);
        double fy = std::max<double>(yc, (double)(height - 1) - yc);
        // nx, ny is the gap from the centre to the bitmap's nearest pixel per axis, 0 when the
        // centre lies inside that span; fx, fy is the distance to the farthest. Centre (70, 10) on
        // a 64 × 48 bitmap gives nx = 7, ny = 0 and nearest 7.
        int64_t nearest = (int64_t)std::floor(std::sqrt(nx * nx + ny * ny));
        int64_t farthest = (int64_t)std::ceil(std::sqrt(fx * fx + fy * fy));
        // The ±3 margin covers the ±2 spread with room for rounding; offsets outside [from, to]
        // are never drawn.
        int64_t from = std::max(-half, nearest - 3 - (int64_t)radius);
        int64_t to = std::min(half - 1, farthest + 3 - (int64_t)radius);
        for (int64_t n = from; n <= to; n++) {
            // Radii that fall below 0 or past 32 bits are skipped one by one.
            int64_t r = (int64_t)radius + n;
            if (r < 0 || r > 0xFFFFFFFFll)
                continue;
            drawCircle(xc, yc, (uint32_t)r, color, weight, 1.0, false);
        }
        return true;
    }
    // Factor applied to outline pixels; fill pixels are put at full weight.
    const double edge = 0.93;
    // ax holds offsets that land on a column, ay those that land on a row; both is their union,
    // every offset that lands along at least one axis.
    const OffsetRanges ax = OffsetsInto(xc, width), ay = OffsetsInto(yc, height);
    const OffsetRanges both = MergeRanges([&] {
        OffsetRanges r(ax);
        r.insert(r.end(), ay.begin(), ay.end());
        return r;
    }());
    // putQuadPixel(xc, yc, i, b) lands in the bitmap only for i in these
    // ranges: b along x with i along y, or i along x with b along y.
    auto fillRow = [&](int64_t b, int64_t count) {
        // An offset b that fits neither axis gives no pixel; if it fits only along x, i must fit
        // along y, and the other way round.
        bool bx = InRanges(ax, b), by = InRanges(ay, b);
        const OffsetRanges& is = bx && by ? both : bx ? ay : ax;
        if (!bx && !by)
            return;
        // i stops before count, so a filled row covers offsets 0 to count - 1.
        for (const OffsetRange& r : is)
            for (int64_t i = r.lo; i <= r.hi && i < count; i++)
                putQuadPixel(xc, yc, (uint32_t)i, (uint32_t)b, color, 1.0);
    };
    // Step 0: the fill along the axes, then the four axis points at full radius.
    if (filled)
        fillRow(0, radius);
    putQuadPixel(xc, yc, radius, 0, color, edge);

    const double r2 = (double)radius * radius;
    // root(y) is the circle's exact x at height y; a radicand made negative by rounding is clamped
    // to 0.
    auto root = [&](int64_t y) { return std::sqrt(std::max(0.0, r2 - (double)y * y)); };
    // Step t can be jumped to when its root lies clearly above t: the margin
    // grows with t so that rounding of the roots of large radii stays far
    // below it.
    auto jumpable = [&](int64_t t) { return root(t) > (double)t + 2 + (double)t / 16384; };
    // x and y walk one octant from (radius, 0) until y reaches x; T holds ceil(root) - root of the
    // previous step, and k indexes the first range of both that later steps can still reach.
    int64_t x = radius, y = 0;
    double T = 0;
    bool canJump = true;
    size_t k = 0;
    while (y < x) {
        // Ranges ending at or before the next step are passed for good, as y only grows.
        while (k < both.size() && both[k].hi < y + 1)
            k++;
        if (k == both.size())
            break;  // no later step reaches the bitmap
        // next is the first step whose offset lands in the bitmap.
        int64_t next = std::max(y + 1, both[k].lo);
        if (canJump && next > y + 1) {
            // The last jumpable step before the next one that draws.
            int64_t lo = y, hi = next - 1;
            // Binary search for the largest jumpable step in [y, next - 1]; it works because
            // jumpable holds up to some step and fails past it, root(t) - t falling as t rises.
            while (lo < hi) {
                int64_t mid = lo + (hi - lo + 1) / 2;
                if (jumpable(mid))
                    lo = mid;
                else
                    hi = mid - 1;
            }
            // x and T are set as the plain walk would have them after step lo, so the next
            // iteration carries on exactly as without the jump.
            if (lo > y) {
                double s = root(lo);
                y = lo;
                x = (int64_t)std::ceil(s);
                T = std::ceil(s) - s;
                continue;
            }
            canJump = false;  // jumpable no more for any later step
        }
        // An ordinary step: x drops by one exactly when the fractional gap shrinks, that is when
        // ceil(root) falls. Radius 10: at y = 4 root is 9.165 (D 0.835); at y = 5 root is 8.660 (D
        // 0.340 < 0.835), so x becomes 9.
        y += 1;
        double s = root(y);
        double D = std::ceil(s) - s;
        if (T > D)
            x -= 1;
        // Steps whose offset misses the bitmap still update x and T but put nothing.
        if (y >= both[k].lo) {
            // The pixel at x and, for outlines, the one at x - 1 both take (1 - D) scaled by edge.
            putQuadPixel(xc, yc, (uint32_t)x, (uint32_t)y, color, (1 - D) * edge);
            if (!filled) {
                if (x > 0)
                    putQuadPixel(xc, yc, (uint32_t)(x - 1), (uint32_t)y, color, (1 - D) * edge);
            } else {
                // Filled circles paint offsets 0 to x - 1 of this row at full weight instead of
                // the inner pixel.
                fillRow(y, x);
            }
        }
        T = D;
    }
    return true;
}

// Builds a new buffer, reading each output pixel (x, y) as one 4-byte unit from its mirrored
// position; both flags together give a half-turn. With neither flag nothing is touched.
bool Bitmap::mirror(bool horizontal, bool vertical) {
    if (!data || !size || !width || !height || !hasPixels())
        return false;
    if (!horizontal && !vertical)
        return true;
    uint32_t* src = (uint32_t*)data;
    char* out = new char[size];
    uint32_t* dst = (uint32_t*)out;
    for (uint32_t y = 0; y < height; y++) {
        uint32_t sy = vertical ? height - 1 - y : y;
        for (uint32_t x = 0; x < width; x++) {
            uint32_t sx = horizontal ? width - 1 - x : x;
            dst[(uint64_t)y * width + x] = src[(uint64_t)sy * width + sx];
        }
    }
    // Bytes past w × h × 4 are carried over unchanged.
    if (size > width * height * 4)
        memcpy(out + width * height * 4, data + width * height * 4, size - width * height * 4);
    // The old buffer is freed, so Pixel values taken earlier no longer point into this bitmap; the
    // update region is not changed.
    delete[] data;
    data = out;
    return true;
}

bool Bitmap::drawBitmap(Bitmap* src, uint32_t srcx, uint32_t srcy, uint32_t dstx, uint32_t dsty,
                        uint32_t w, uint32_t h) {
    // Drawing a bitmap onto itself is refused, as its row copies could overlap.
    if (!src || src == this || !src->hasPixels() || !hasPixels())
        return false;
    // Both origins must lie inside their bitmaps; w and h are then cut to fit the source and the
    // destination: a 10-wide source read from srcx 6 allows w = 4.
    if (srcx >= src->width || srcy >= src->height || dstx >= width || dsty >= height)
        return false;
    if ((uint64_t)srcx + w > src->width) w = src->width - srcx;
    if ((uint64_t)srcy + h > src->height) h = src->height - srcy;
    if ((uint64_t)dstx + w > width) w = width - dstx;
    if ((uint64_t)dsty + h > height) h = height - dsty;
    // Row-by-row copy including alpha, as the two bitmaps have different row lengths.
    for (uint32_t j = 0; j < h; j++)
        memcpy(data + ((uint64_t)(dsty + j) * width + dstx) * 4,
               src->data + ((uint64_t)(srcy + j) * src->width + srcx) * 4, (size_t)w * 4);
    // A copy clipped to nothing still adds a zero-area box.
    addBitmapUpdateRegion(Box(dstx, dsty, w, h, 0));
    return true;
}

bool Bitmap::drawBitmap(Bitmap* src, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return drawBitmap(src, 0, 0, x, y, w, h);
}

// The whole source is copied to (x, y), clipped.
bool Bitmap::drawBitmap(Bitmap* src, uint32_t x, uint32_t y) {
    if (!src)
        return false;
    return drawBitmap(src, x, y, src->width, src->height);
}

bool Bitmap::drawBitmap(Bitmap* src, const Point& p) {
    // Negative positions are refused outright, not clipped.
    if (p.x < 0 || p.y < 0)
        return false;
    return drawBitmap(src, (uint32_t)p.x, (uint32_t)p.y);
}

// The box gives only the destination and the extent; the source is always read from its own
// top-left corner.
bool Bitmap::drawBitmap(Bitmap* src, const Box& box) {
    uint32_t x, y, w, h;
    if (!BoxCoord(box.getLeftX(), x) || !BoxCoord(box.getUpperY(), y) ||
        !BoxCoord(box.getWidth(), w) || !BoxCoord(box.getHeight(), h))
        return false;
    return drawBitmap(src, x, y, w, h);
}

// The new bitmap is owned by the caller; null when the box is invalid.
Bitmap* Bitmap::getCopy(const Box& box) {
    uint32_t x, y, w, h;
    double lx = box.getLeftX(), uy = box.getUpperY(), bw = box.getWidth(), bh = box.getHeight();
    if (!BoxCoord(lx, x) || !BoxCoord(uy, y) || !BoxCoord(bw, w) || !BoxCoord(bh, h))
        return nullptr;
    // Each fractional edge widens the copy by one pixel to take in partial pixels: left 10.5 with
    // width 8.2 gives x = 10, w = 8 and ww = 10.
    uint64_t ww = (uint64_t)w + (lx != std::floor(lx)) + (bw != std::floor(bw));
    uint64_t hh = (uint64_t)h + (uy != std::floor(uy)) + (bh != std::floor(bh));
    uint32_t bytes = 0;
    if (!ww || !hh || !PixelBytes(ww, hh, bytes))
        return nullptr;
    // The copy starts zero-filled, so parts of the box outside this bitmap stay zero after the
    // clipped drawBitmap.
    Bitmap* copy = new Bitmap((uint32_t)ww, (uint32_t)hh);
    copy->drawBitmap(this, x, y, 0, 0, (uint32_t)ww, (uint32_t)hh);
    return copy;
}

// Halves round up: 2.5 gives 3 and -2.5 gives -2.
double Bitmap::round(double d) {
    double f = std::floor(d);
    return (d - f < 0.5) ? f : f + 1;
}

// ---------------------------------------------------------------- update region

bool Bitmap::setBitmapUpdated() {
    // Covering the whole bitmap makes later addBitmapUpdateRegion calls return at once until
    // resetBitmapUpdates.
    updateRegion = Box(0, 0, width, height, 0);
    return true;
}

bool Bitmap::resetBitmapUpdates() {
    updateRegion = Box();
    return true;
}

bool Bitmap::addBitmapUpdateRegion(const Box& box) {
    // Once the region covers the whole bitmap there is nothing left to grow.
    if (hasBitmapBeenTotallyChanged())
        return true;
    // Parts left of or above the origin are cut off the added box.
    Box add = box;
    // Example: left -5 with width 12 becomes left 0 with width 7.
    if (add.getLeftX() < 0) {
        add.size.w += add.upperLeft.x;
        add.upperLeft.x = 0;
    }
    if (add.getUpperY() < 0) {
        add.size.h += add.upperLeft.y;
        add.upperLeft.y = 0;
    }
    // A box lying wholly left of or above the origin ends with negative size and is ignored.
    if (add.size.w < 0 || add.size.h < 0)
        return true;
    updateRegion.growToBoundingBox(add);
    return true;
}

bool Bitmap::hasBitmapBeenUpdated() const { return updateRegion.getArea() > 0; }

bool Bitmap::hasBitmapBeenTotallyChanged() const {
    // The product is taken in doubles so w × h cannot overflow.
    return updateRegion.getArea() >= (double)width * height;
}

// ---------------------------------------------------------------- BMP files

namespace {

// Pads a BMP row to a multiple of 4 bytes: width 5 at 3 bytes is 15 bytes plus 1 pad byte.
uint32_t RowPadding(uint64_t width, uint32_t depth) {
    return (uint32_t)((4 - (width * depth) % 4) % 4);
}

// Checks the headers of a 24-bit uncompressed BMP held in len bytes and gives
// its dimensions; false for anything else or for rows that run past len.
bool ParseBMP(const char* dat, uint32_t len, uint32_t& w, uint32_t& h) {
    // 54 bytes are the 14-byte file header and the 40-byte info header, read from offset 14.
    if (!dat || len < 54)
        return false;
    BITMAPINFOHEADER_ZV info;
    memcpy(&info, dat + 14, sizeof(info));
    // Only uncompressed 24-bit images with positive width and height, rows stored bottom-up, are
    // accepted.
    if (info.biCompression != 0 || info.biBitCount != 24 || info.biWidth <= 0 ||
        info.biHeight <= 0)
        return false;
    // Pixel rows are taken to start at byte 54, right after the headers, and all padded rows must
    // fit in len: width 5, height 2 needs 54 + 2 × 16 = 86 bytes.
    uint64_t row = (uint64_t)info.biWidth * 3 + RowPadding(info.biWidth, 3);
    if (54 + row * (uint64_t)info.biHeight > len)
        return false;
    uint32_t bytes = 0;
    // Also ensures the RGBA copy's w × h × 4 fits in 32 bits.
    if (!PixelBytes((uint32_t)info.biWidth, (uint32_t)info.biHeight, bytes))
        return false;
    w = (uint32_t)info.biWidth;
    h = (uint32_t)info.biHeight;
    return true;
}

}  // namespace

// Public form of the header check, giving only the dimensions.
bool ParseBMPHeader(const char* dat, uint32_t len, uint32_t& w, uint32_t& h) {
    return ParseBMP(dat, len, w, h);
}

bool Bitmap::readFromFile(const char* filename) {
    if (!filename || !*filename)
        return false;
    uint32_t len = 0;
    // A read failure or a non-BMP file leaves the bitmap as it was.
    char* bytes = utils::ReadAFile(filename, len, true);
    if (!bytes)
        return false;
    bool ok = len > 0 && readFromMemory(bytes, len);
    // The file bytes are freed whatever the parse result.
    delete[] bytes;
    return ok;
}

bool Bitmap::readFromMemory(const char* dat, uint32_t len) {
    uint32_t w = 0, h = 0;
    if (!ParseBMP(dat, len, w, h))
        return false;
    // ParseBMP already checked that w × h × 4 fits.
    uint32_t bytes = w * h * 4;
    char* pixels = new char[bytes];
    // Its result is not tested: ParseBMP has already met every condition it checks.
    convertBitmapFileData(dat + 54, w, h, 3, pixels, bytes);
    // adopt frees the old pixels and marks the whole new bitmap changed.
    adopt(pixels, w, h);
    return true;
}

bool Bitmap::convertBitmapFileData(const char* src, uint32_t w, uint32_t h, uint32_t depth,
                                   char* dst, uint32_t dstlen) {
    uint32_t need = 0;
    if (!src || !dst || depth < 3 || !PixelBytes(w, h, need) || dstlen < need)
        return false;
    // Source rows are padded to 4 bytes; only the first 3 bytes of each depth-byte pixel are read.
    uint64_t row = (uint64_t)w * depth + RowPadding(w, depth);
    uint8_t* out = (uint8_t*)dst;
    for (uint32_t y = 0; y < h; y++) {
        // BMP rows are stored bottom-up, so output row y comes from file row h - 1 - y.
        const uint8_t* in = (const uint8_t*)src + (uint64_t)(h - 1 - y) * row;
        for (uint32_t x = 0; x < w; x++, in += depth, out += 4) {
            // Stored B, G, R becomes R, G, B with alpha 0.
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            out[3] = 0;
        }
    }
    return true;
}

// An empty bitmap writes no file and returns false.
bool Bitmap::saveToFile(const char* filename) {
    uint32_t len = 0;
    char* bytes = toBitmapFileFormat(len);
    if (!bytes)
        return false;
    bool ok = utils::WriteAFile(filename, bytes, len, true);
    delete[] bytes;
    return ok;
}

char* Bitmap::toBitmapFileFormat(uint32_t& len) const {
    len = 0;
    if (!hasPixels())
        return nullptr;
    // Only the first w × h × 4 bytes of data are converted.
    return DataToBitmapFileFormat(data, size, width, height, len);
}

char* Bitmap::DataToBitmapFileFormat(const char* d, uint32_t sz, uint32_t w, uint32_t h,
                                     uint32_t& len) {
    // Packed RGBA rows; the cap keeps w × 4 in 32 bits, and setup rejects such wide rows since the
    // step falls short of the width.
    return DataToBitmapFileFormat(d, sz, w, h, "RGBA", (uint32_t)std::min<uint64_t>((uint64_t)w * 4, 0xFFFFFFFFu), len);
}

char* Bitmap::DataToBitmapFileFormat(const char* d, uint32_t sz, uint32_t w, uint32_t h,
                                     uint32_t linestep, uint32_t& len) {
    len = 0;
    if (!w)
        return nullptr;
    // The encoding is picked by bytes per pixel with integer division: w = 100 with linestep 302
    // gives 3, rgb8 with 2 pad bytes a row; 200 gives 2 and no result.
    switch (linestep / w) {
        case 1: return DataToBitmapFileFormat(d, sz, w, h, "grey", linestep, len);
        case 3: return DataToBitmapFileFormat(d, sz, w, h, "rgb8", linestep, len);
        case 4: return DataToBitmapFileFormat(d, sz, w, h, "RGBA", linestep, len);
        default: return nullptr;
    }
}

char* Bitmap::DataToBitmapFileFormat(const char* d, uint32_t sz, uint32_t w, uint32_t h,
                                     const char* encoding, uint32_t& len) {
    // A linestep of 0 means packed rows, as setup is allowed to derive the step here.
    return DataToBitmapFileFormat(d, sz, w, h, encoding, 0, len);
}

namespace {

// E_RAW stands for any unrecognised name; its pixel size comes from the linestep.
enum Enc { E_RGBA, E_RGB8, E_BGR8, E_16UC1, E_32FC1, E_8PC1, E_8PC1R, E_GREY, E_RAW };

// Case-insensitive; null or unknown names fall back to E_RAW.
Enc EncodingOf(const char* name) {
    if (!name) return E_RAW;
    if (!strcasecmp(name, "rgba")) return E_RGBA;
    if (!strcasecmp(name, "rgb8")) return E_RGB8;
    if (!strcasecmp(name, "bgr8")) return E_BGR8;
    if (!strcasecmp(name, "16UC1")) return E_16UC1;
    if (!strcasecmp(name, "32FC1")) return E_32FC1;
    if (!strcasecmp(name, "8PC1")) return E_8PC1;
    if (!strcasecmp(name, "8PC1R")) return E_8PC1R;
    if (!strcasecmp(name, "grey")) return E_GREY;
    return E_RAW;
}

// Bytes per pixel; 0 for E_RAW, which setup derives instead.
uint32_t PixelSizeOf(Enc e) {
    switch (e) {
        case E_RGBA: return 4;
        case E_RGB8:
        case E_BGR8: return 3;
        case E_16UC1: return 2;
        case E_32FC1: return 4;
        case E_8PC1:
        case E_8PC1R:
        case E_GREY: return 1;
        default: return 0;
    }
}

// Multi-byte samples are read in native byte order through memcpy, so unaligned pixels work;
// one-byte encodings are read as signed.
double Sample(Enc e, const uint8_t* p) {
    if (e == E_16UC1) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    if (e == E_32FC1) {
        float v;
        memcpy(&v, p, 4);
        return v;
    }
    return (double)(int8_t)p[0];
}

// A source buffer with its geometry checked against its length.
struct Source {
    const uint8_t* data = nullptr;
    Enc enc = E_RAW;
    uint32_t px = 0;      // bytes per source pixel
    // 64 bits, so row offsets from step cannot wrap.
    uint64_t step = 0;    // bytes per source row
    uint32_t w = 0, h = 0;
    // minimum and maximum are only filled for the scaled encodings; the others keep divisor 255.
    double minimum = 0, maximum = 0, divisor = 255.0;  // scale = 255 / divisor

    bool setup(const char* d, uint32_t sz, uint32_t width, uint32_t height, const char* name,
               uint32_t linestep, bool packedWhenZero) {
        // Empty buffers and zero dimensions are rejected before any geometry is derived.
        if (!d || !sz || !width || !height)
            return false;
        enc = EncodingOf(name);
        px = PixelSizeOf(enc);
        // Raw data takes its pixel size from the row length: linestep 12 over width 4 gives 3
        // bytes; a step shorter than the width fails.
        if (enc == E_RAW) {
            px = linestep / width;
            if (!px)
                return false;
        }
        step = linestep;
        // Only DataToBitmapFileFormat allows this; conversion keeps a zero step and fails the
        // check below.
        if (step == 0 && packedWhenZero)
            step = (uint64_t)width * px;
        // Rows may not overlap, and every row must lie inside the buffer.
        if (step < (uint64_t)width * px)
            return false;
        // The last row needs only its pixel bytes, not a whole step: w = 4, h = 3, px = 3 and step
        // 16 need 2 × 16 + 12 = 44 bytes.
        if ((uint64_t)(height - 1) * step + (uint64_t)width * px > sz)
            return false;
        data = (const uint8_t*)d;
        w = width;
        h = height;
        // Scaled encodings first scan every sample for their range; NaN fails both comparisons and
        // leaves it alone. 16-bit samples from 100 to 612 give divisor 512, mapping 612 to 255 and
        // 100 to 0; a constant image keeps 255 and maps to 0.
        if (enc == E_16UC1 || enc == E_32FC1 || enc == E_8PC1 || enc == E_8PC1R) {
            minimum = 1e9;
            maximum = -1e9;
            for (uint32_t y = 0; y < h; y++) {
                const uint8_t* row = data + y * step;
                for (uint32_t x = 0; x < w; x++) {
                    double v = Sample(enc, row + (uint64_t)x * px);
                    if (v < minimum) minimum = v;
                    if (v > maximum) maximum = v;
                }
            }
            // Kept as numerator and divisor so that the maximum maps to 255 exactly.
            if (enc == E_16UC1 || enc == E_32FC1)
                divisor = minimum < maximum ? (maximum - minimum) : 255.0;
            else
                divisor = (minimum < maximum && maximum > 0) ? maximum : 255.0;
        }
        return true;
    }

    // The colour of a source pixel and its grey byte.
    void color(const uint8_t* p, uint8_t& r, uint8_t& g, uint8_t& b, uint8_t& grey) const {
        switch (enc) {
            case E_16UC1:
            case E_32FC1: {
                double v = Sample(enc, p);
                // Non-finite samples give 0; others are shifted by the minimum, scaled by 255 /
                // divisor and wrapped to a byte by LowByte.
                r = g = b = grey = std::isfinite(v) ? LowByte((v - minimum) * 255.0 / divisor) : 0;
                return;
            }
            case E_8PC1:
            case E_8PC1R:
                // A set top bit marks the pixel with a fixed dark red; other values are scaled
                // into green alone.
                if (p[0] & 0x80) {
                    r = 50;
                    g = b = 0;
                    grey = 50;
                } else {
                    r = b = 0;
                    g = grey = LowByte(p[0] * 255.0 / divisor);
                }
                return;
            case E_BGR8:
                r = p[2];
                g = p[1];
                b = p[0];
                // Grey is the truncated average of the three bytes.
                grey = (uint8_t)((p[0] + p[1] + p[2]) / 3);
                return;
            case E_GREY:
                r = g = b = grey = p[0];
                return;
            // E_RGBA and E_RGB8 land here too, with px 4 or 3, and read their first three bytes as
            // R, G, B.
            default:
                if (px == 1) {
                    r = g = b = grey = p[0];
                } else if (px == 2) {
                    // Two-byte raw pixels: second byte as green, first as blue, no red.
                    r = 0;
                    g = p[1];
                    b = p[0];
                    grey = (uint8_t)((p[0] + p[1]) / 2);
                } else {
                    r = p[0];
                    g = p[1];
                    b = p[2];
                    grey = (uint8_t)((p[0] + p[1] + p[2]) / 3);
                }
        }
    }
};

}  // namespace

char* Bitmap::DataToBitmapFileFormat(const char* d, uint32_t sz, uint32_t w, uint32_t h,
                                     const char* encoding, uint32_t linestep, uint32_t& len) {
    len = 0;
    Source src;
    if (!src.setup(d, sz, w, h, encoding, linestep, true))
        return nullptr;
    // Rows are 24-bit with 4-byte padding; total adds the 54 header bytes and is checked against
    // 32 bits before allocating.
    uint32_t pad = RowPadding(w, 3);
    uint64_t total = 54 + (uint64_t)h * ((uint64_t)w * 3 + pad);
    if (total > 0xFFFFFFFFull)
        return nullptr;
    char* out = new char[total];
    memset(out, 0, 54);
    // File header with signature, total size and the 54-byte pixel offset; info header of 40 bytes
    // with w × h, one plane, 24 bits, uncompressed.
    BITMAPFILEHEADER_ZV fh = {0x4D42, (ZVDWORD)total, 0, 0, 54};
    BITMAPINFOHEADER_ZV ih = {40, (ZVLONG)w, (ZVLONG)h, 1, 24, 0, 0, 2834, 2834, 0, 0};
    memcpy(out, &fh, 14);
    memcpy(out + 14, &ih, 40);
    uint8_t* o = (uint8_t*)out + 54;
    for (uint32_t fr = 0; fr < h; fr++) {
        // Rows are written bottom-up, so file row fr takes source row h - 1 - fr; E_8PC1R rows are
        // taken in order, which flips them relative to the rest.
        uint32_t sy = src.enc == E_8PC1R ? fr : h - 1 - fr;
        const uint8_t* row = src.data + sy * src.step;
        for (uint32_t x = 0; x < w; x++, o += 3) {
            uint8_t r, g, b, grey;
            const uint8_t* sp = row + (uint64_t)x * src.px;
            src.color(sp, r, g, b, grey);
            // Stored as B, G, R.
            o[0] = b;
            o[1] = g;
            o[2] = r;
            // The file form of these two differs from their colour form.
            if ((src.enc == E_8PC1 || src.enc == E_8PC1R) && (sp[0] & 0x80)) {
                // Flagged pixels get blue 50 and red 0 in the file, the reverse of color()'s red
                // 50.
                o[0] = 50;
                o[2] = 0;
            } else if (src.enc == E_RAW && src.px == 2) {
                // Two-byte raw pixels put their first byte in red and their second in green, with
                // blue 0.
                o[0] = 0;
                o[1] = sp[1];
                o[2] = sp[0];
            }
        }
        // Pad bytes are zeroed here, as only the headers were cleared.
        for (uint32_t k = 0; k < pad; k++) *o++ = 0;
    }
    // len covers headers, pixels and padding; the caller owns the buffer.
    len = (uint32_t)total;
    return out;
}

char* Bitmap::DataToEncodingFormat(const char* d, uint32_t sz, uint32_t w, uint32_t h,
                                   const char* srcEncoding, uint32_t linestep,
                                   const char* dstEncoding, uint32_t& len) {
    len = 0;
    if (!dstEncoding)
        return nullptr;
    uint32_t outPx;
    // Only rgba, rgb8, bgr8 and grey can be produced; any other target gives null.
    Enc dst = EncodingOf(dstEncoding);
    if (dst == E_RGBA) outPx = 4;
    else if (dst == E_RGB8 || dst == E_BGR8) outPx = 3;
    else if (dst == E_GREY) outPx = 1;
    else return nullptr;
    Source src;
    // A nonzero linestep is needed: no packed default applies here.
    if (!src.setup(d, sz, w, h, srcEncoding, linestep, false))
        return nullptr;
    uint64_t total = (uint64_t)w * h * outPx;
    if (total > 0xFFFFFFFFull)
        return nullptr;
    // Output rows are packed with no padding; the caller owns the buffer.
    char* out = new char[total ? total : 1];
    uint8_t* o = (uint8_t*)out;
    for (uint32_t y = 0; y < h; y++) {
        // Rows keep source order, except E_8PC1R, which is flipped top to bottom.
        uint32_t sy = src.enc == E_8PC1R ? h - 1 - y : y;
        const uint8_t* row = src.data + sy * src.step;
        for (uint32_t x = 0; x < w; x++) {
            uint8_t r, g, b, grey;
            src.color(row + (uint64_t)x * src.px, r, g, b, grey);
            switch (dst) {
                // RGBA output gets alpha 0.
                case E_RGBA: *o++ = r; *o++ = g; *o++ = b; *o++ = 0; break;
                case E_RGB8: *o++ = r; *o++ = g; *o++ = b; break;
                case E_BGR8: *o++ = b; *o++ = g; *o++ = r; break;
                default: *o++ = grey; break;
            }
        }
    }
    len = (uint32_t)total;
    return out;
}

// ---------------------------------------------------------------- self-test

namespace {

// Only RGB is compared.
bool SameColor(const Color& c, int r, int g, int b) { return c.r == r && c.g == g && c.b == b; }

}  // namespace

bool Bitmap::UnitTest() {
    unittest::progress(0, "construct");
    Bitmap bmp(64, 48);
    if (bmp.width != 64 || bmp.height != 48) {
        unittest::fail("constructed dimensions wrong: got %ux%u expected %ux%u", bmp.width,
                       bmp.height, 64u, 48u);
        return false;
    }
    // 64 × 48 × 4 = 12288 = 0x3000 bytes.
    if (bmp.size != 0x3000) {
        unittest::fail("size wrong: got %u expected %u", bmp.size, 0x3000u);
        return false;
    }

    unittest::progress(15, "erase");
    bmp.eraseBitmap(10, 20, 30, 0);
    Color c0 = bmp.getPixelColor(0, 0), c1 = bmp.getPixelColor(63, 47);
    if (!SameColor(c0, 10, 20, 30) || !SameColor(c1, 10, 20, 30)) {
        unittest::fail("erase wrong: got %u,%u,%u and %u,%u,%u", c0.r, c0.g, c0.b, c1.r, c1.g, c1.b);
        return false;
    }

    unittest::progress(30, "setPixel/getPixelColor");
    bmp.setPixel(5, 7, 200, 100, 50, 0);
    Color c = bmp.getPixelColor(5, 7), n = bmp.getPixelColor(6, 7);
    if (!SameColor(c, 200, 100, 50) || !SameColor(n, 10, 20, 30)) {
        unittest::fail("setPixel wrong: got %u,%u,%u (neighbour %u,%u,%u)", c.r, c.g, c.b, n.r, n.g,
                       n.b);
        return false;
    }
    // x = 74 lies past the 64-pixel width, so this must fail.
    if (bmp.setPixel(74, 0, 1, 1, 1, 0)) {
        unittest::fail("setPixel outside the bitmap succeeded");
        return false;
    }

    unittest::progress(45, "getPos");
    // (2 × 64 + 3) × 4 = 524.
    if (bmp.getPos(3, 2) != 524 || bmp.getPos(0, 0) != 0) {
        unittest::fail("getPos wrong: got %u and %u expected 524 and 0", bmp.getPos(3, 2),
                       bmp.getPos(0, 0));
        return false;
    }

    unittest::progress(55, "fillBox");
    // Covers columns 10 to 29 and rows 10 to 24; the probes check two inside corners and the
    // pixels just outside.
    bmp.fillBox(10, 10, 20, 15, Color(1, 2, 3));
    Color in1 = bmp.getPixelColor(10, 10), in2 = bmp.getPixelColor(29, 24);
    Color out1 = bmp.getPixelColor(9, 10), out2 = bmp.getPixelColor(30, 25);
    if (!SameColor(in1, 1, 2, 3) || !SameColor(in2, 1, 2, 3)) {
        unittest::fail("fillBox missed inside at (10,10)/(29,24): got %u,%u,%u", in2.r, in2.g, in2.b);
        return false;
    }
    if (!SameColor(out1, 10, 20, 30) || !SameColor(out2, 10, 20, 30)) {
        unittest::fail("fillBox leaked outside box at (9,10): got %u,%u,%u", out1.r, out1.g, out1.b);
        return false;
    }

    unittest::progress(65, "replaceColor");
    bmp.fillBox(15, 15, 2, 2, Color(123, 45, 67));
    // Every pixel of the exact RGB match must become 9, 9, 9.
    bmp.replaceColor(Color(123, 45, 67), Color(9, 9, 9));
    Color rc = bmp.getPixelColor(15, 15);
    if (!SameColor(rc, 9, 9, 9)) {
        unittest::fail("replaceColor wrong: got %u,%u,%u expected 9,9,9", rc.r, rc.g, rc.b);
        return false;
    }

    unittest::progress(72, "getCopy");
    bmp.setPixel(12, 12, 77, 88, 99, 0);
    // Pixel (12, 12) lands at (2, 2) of a copy taken from (10, 10).
    Bitmap* copy = bmp.getCopy(Box(10, 10, 8, 8));
    if (!copy || copy->width != 8 || copy->height != 8) {
        unittest::fail("getCopy dimensions wrong: got %ux%u expected 8x8", copy ? copy->width : 0,
                       copy ? copy->height : 0);
        delete copy;
        return false;
    }
    Color cc = copy->getPixelColor(2, 2);
    delete copy;
    if (!SameColor(cc, 77, 88, 99)) {
        unittest::fail("getCopy pixel wrong: got %u,%u,%u expected 77,88,99", cc.r, cc.g, cc.b);
        return false;
    }

    unittest::progress(80, "DataMessage roundtrip");
    bmp.eraseBitmap(40, 41, 42, 0);
    bmp.setPixel(1, 1, 111, 112, 113, 0);
    // The rebuilt bitmap must match in dimensions, size and every byte.
    DataMessage* msg = bmp.toMessage();
    Bitmap back(msg);
    delete msg;
    if (back.width != bmp.width || back.height != bmp.height || back.size != bmp.size) {
        unittest::fail("roundtrip dimensions/size mismatch: %ux%u size %u vs %ux%u size %u",
                       back.width, back.height, back.size, bmp.width, bmp.height, bmp.size);
        return false;
    }
    if (!back.data || memcmp(back.data, bmp.data, bmp.size) != 0) {
        unittest::fail("roundtrip pixels differ");
        return false;
    }

    unittest::progress(88, "throughput");
    Bitmap sweep(64, 48);
    uint64_t ops = 0;
    auto t0 = std::chrono::steady_clock::now();
    // 50 full sweeps; the last has s = 49, so pixel (3, 4) must read 3, 4, 49.
    for (uint32_t s = 0; s < 50; s++)
        for (uint32_t y = 0; y < 48; y++)
            for (uint32_t x = 0; x < 64; x++, ops++) sweep.setPixel(x, y, x, y, s, 0);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    Color sc = sweep.getPixelColor(3, 4);
    if (!SameColor(sc, 3, 4, 49)) {
        unittest::fail("setPixel sweep wrong: got %u,%u,%u expected 3,4,49", sc.r, sc.g, sc.b);
        return false;
    }
    unittest::detail("setPixel sweep: %llu ops in %.0f us", (unsigned long long)ops, us);
    // Pixels per second; a zero elapsed time reports 0 instead of dividing by zero.
    unittest::metric("setpixel_throughput", us > 0 ? ops / (us / 1e6) : 0, "px/s", true);

    unittest::progress(100, "done");
    return true;
}

void Register_Bitmap_Tests() {
    // Registers UnitTest under the name bitmap with its description.
    UnitTestRunner::instance().registerTest(
        "bitmap", Bitmap::UnitTest,
        "Bitmap image: construct, set/get pixels, erase, fillBox, replaceColor, getCopy, "
        "DataMessage roundtrip",
        "util", true);
}

}  // namespace tevaku
