// RGBA bitmaps: drawing, region copies, resizing, 24-bit BMP files, foreign
// pixel encodings and compressed update streams.
//
// Pixels are 4 bytes red, green, blue, alpha, rows top first without padding.
// A bitmap is a plain value owned by one caller at a time; nothing is locked.
#ifndef ZULTA_BITMAP_H
#define ZULTA_BITMAP_H

#include "DataMessage.h"
#include "MathClasses.h"

#include <cstddef>
#include <cstdint>

namespace tevaku {

// Fixed-width aliases give the packed BMP headers the same byte sizes on every platform: a word is
// 2 bytes, a double word 4 bytes, and a long 4 bytes and signed.
typedef uint16_t ZVWORD;
typedef uint32_t ZVDWORD;
typedef int32_t ZVLONG;

#pragma pack(push, 1)
// BMP file header, copied to and from file bytes as one block. The 1-byte packing matters here.
// Without it, bfSize would be aligned to offset 4 and the struct would grow to 16 bytes, so every
// field after bfType would be read from the wrong bytes.
typedef struct tagBITMAPFILEHEADER_ZV {
    // The file signature; in the BMP format these two bytes are the characters 'BM'.
    ZVWORD bfType;
    // Total bytes of the file, headers included.
    ZVDWORD bfSize;
    ZVWORD bfReserved1;
    ZVWORD bfReserved2;
    // Offset from the start of the file to the first pixel byte. For a file with only these two
    // headers and no palette it is 14 + 40 = 54.
    ZVDWORD bfOffBits;
} BITMAPFILEHEADER_ZV;

// BMP info header, which follows the file header at byte 14. Its biSize field records its own
// length, 40.
typedef struct tagBITMAPINFOHEADER_ZV {
    ZVDWORD biSize;
    ZVLONG biWidth;
    // In the BMP format a positive height stores rows bottom first, the reverse of this class's
    // top-first data. A negative height stores them top first.
    ZVLONG biHeight;
    ZVWORD biPlanes;
    // Bits per pixel. Rows in the file are padded to a multiple of 4 bytes: a 24-bit row 3 pixels
    // wide has 9 bytes of color and takes 12.
    ZVWORD biBitCount;
    // Zero in the BMP format means the pixel rows are uncompressed.
    ZVDWORD biCompression;
    ZVDWORD biSizeImage;
    ZVLONG biXPelsPerMeter;
    ZVLONG biYPelsPerMeter;
    ZVDWORD biClrUsed;
    ZVDWORD biClrImportant;
} BITMAPINFOHEADER_ZV;
#pragma pack(pop)

// These asserts stop the build if a compiler lays the headers out differently from the file
// format, since both are copied byte for byte.
static_assert(sizeof(BITMAPFILEHEADER_ZV) == 14, "BMP file header is 14 bytes");
static_assert(offsetof(BITMAPFILEHEADER_ZV, bfSize) == 2, "bfSize offset");
static_assert(offsetof(BITMAPFILEHEADER_ZV, bfReserved1) == 6, "bfReserved1 offset");
static_assert(offsetof(BITMAPFILEHEADER_ZV, bfReserved2) == 8, "bfReserved2 offset");
static_assert(offsetof(BITMAPFILEHEADER_ZV, bfOffBits) == 10, "bfOffBits offset");
static_assert(sizeof(BITMAPINFOHEADER_ZV) == 40, "BMP info header is 40 bytes");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biWidth) == 4, "biWidth offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biHeight) == 8, "biHeight offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biPlanes) == 12, "biPlanes offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biBitCount) == 14, "biBitCount offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biCompression) == 16, "biCompression offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biSizeImage) == 20, "biSizeImage offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biXPelsPerMeter) == 24, "biXPelsPerMeter offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biYPelsPerMeter) == 28, "biYPelsPerMeter offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biClrUsed) == 32, "biClrUsed offset");
static_assert(offsetof(BITMAPINFOHEADER_ZV, biClrImportant) == 36, "biClrImportant offset");

// One pixel of a bitmap's data: four bytes, red first.
struct valRGBA {
    // Fields are in the same order as a pixel's bytes in data, so a valRGBA pointer can overlay
    // one pixel. The size assert below guards against padding.
    uint8_t r;
    uint8_t g;
    uint8_t b;
    uint8_t a;
};
static_assert(sizeof(valRGBA) == 4, "valRGBA size");

// Control codes of an update stream word (code in bits 24-31, count in 0-23).
const uint32_t DATACTRL = 1;
// Example: a run of 5 pixels is the word (2 << 24) | 5 = 0x02000005. The 24-bit count tops out at
// 16,777,215 pixels per word.
const uint32_t RLECTRL = 2;
const uint32_t DIFCTRL = 3;

// Declared ahead so BitmapUpdate can name Bitmap in its methods.
class Bitmap;

// A location in a bitmap with a pointer to pixel bytes. A default-built one is at 0, 0 and points
// at nothing.
class Pixel {
public:
    Pixel() : x(0), y(0), value(nullptr) {}
    uint32_t x;
    uint32_t y;
    char* value;
};

// An encoded frame of a bitmap: type tells how data is encoded, width and height give the picture
// in pixels, and size gives the bytes in data.
class BitmapUpdate {
public:
    // The fixed 32-bit underlying type keeps the type field 4 bytes wide; NONE is the highest
    // value.
    enum Type : uint32_t { FULL = 0, RUNLENGTH = 1, RL16 = 2, DIF = 3, DIFRUNLENGTH = 4, NONE = 5 };

    BitmapUpdate();
    BitmapUpdate(uint32_t w, uint32_t h);
    BitmapUpdate(const char* filename, bool compress);
    virtual ~BitmapUpdate();

    bool init(uint32_t w, uint32_t h);
    bool reset();
    // Changes only the tag and does not re-encode data, so the caller must keep the two in
    // agreement.
    bool setUpdateType(Type t) { type = t; return true; }
    Type getUpdateType() const { return type; }
    bool setFullUpdate(Bitmap* bitmap);
    Bitmap* toBitmap();

    bool readFromFile(const char* filename);
    bool readFromFileRLE(const char* filename);
    bool readFromFileDiff(const char* filename, Bitmap* oldBitmap);
    bool readFromFileRLEDiff(const char* filename, Bitmap* oldBitmap);
    bool update(BitmapUpdate* other);

    Type type;
    uint32_t width;
    uint32_t height;
    uint32_t size;
    char* data;

private:
    // Copying is deleted, so the data pointer can never end up in two objects through a copy.
    BitmapUpdate(const BitmapUpdate&) = delete;
    BitmapUpdate& operator=(const BitmapUpdate&) = delete;
    bool readEncoded(const char* filename, Type t, Bitmap* oldBitmap);
};

// An RGBA picture whose pixels sit in data. Objects are passed by pointer, since copying is
// deleted.
class Bitmap {
public:
    Bitmap();
    Bitmap(const char* filename);
    Bitmap(uint32_t w, uint32_t h);
    Bitmap(char* imgData, uint32_t w, uint32_t h, bool takeData);
    Bitmap(const char* imgData, uint32_t size, uint32_t w, uint32_t h, uint32_t linestep);
    Bitmap(const char* imgData, uint32_t size, uint32_t w, uint32_t h, const char* encoding);
    Bitmap(const char* imgData, uint32_t size, uint32_t w, uint32_t h, const char* encoding,
           uint32_t linestep);
    Bitmap(BitmapUpdate* update);
    Bitmap(DataMessage* msg);
    virtual ~Bitmap();

    // Fails (empty bitmap, false) when w × h × 4 does not fit in 32 bits.
    bool init(uint32_t w, uint32_t h);
    bool init(const char* imgData, uint32_t size, uint32_t width, uint32_t height,
              const char* encoding, uint32_t linestep);
    bool reset();
    DataMessage* toMessage() const;
    bool takeDataFromBitmap(Bitmap* other);
    bool copyDataFromBitmap(Bitmap* other, bool shouldResize);

    // Pixel access
    bool setPixel(uint32_t x, uint32_t y, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    // Works like the x, y form but addresses the pixel by a single position, the kind getPos
    // returns.
    bool setPixel(uint32_t pos, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    bool setPixelXOR(uint32_t x, uint32_t y, uint8_t red, uint8_t green, uint8_t blue,
                     uint8_t alpha);
    bool setPixelXOR(uint32_t pos, uint8_t red, uint8_t green, uint8_t blue, uint8_t alpha);
    Pixel getPixel(uint32_t x, uint32_t y) const;
    bool getPixel(Pixel* pixel) const;
    uint32_t getPos(uint32_t x, uint32_t y) const;
    double getDPos(double x, double y) const;
    Pixel getXY(uint32_t pos) const;
    Color getPixelColor(uint32_t x, uint32_t y) const;
    char* getGrayScaleDataCopy(uint32_t& len) const;
    bool copyGrayScaleData(char* src, uint32_t len);

    // Drawing
    bool eraseBitmap();
    bool eraseBitmap(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
    bool eraseBitmap(const Color& color);
    bool replaceColor(const Color& oldColor, const Color& newColor);
    bool fillBox(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const Color& color);
    bool fillBox(const Box& box, const Color& color);
    bool putTransPixel(uint32_t x, uint32_t y, const Color& color, double weight);
    bool drawLine(const Line& line, const Color& color);
    bool drawLine(const PolyLine& lines, const Color& color);
    bool drawBox(const Box& box, const Color& color);
    bool putQuadPixel(uint32_t xCenter, uint32_t yCenter, uint32_t x, uint32_t y,
                      const Color& color, double weight);
    bool drawCircle(uint32_t xCenter, uint32_t yCenter, uint32_t radius, const Color& color,
                    double weight, double lineWidth, bool filled);
    bool mirror(bool horizontal, bool vertical);
    bool drawBitmap(Bitmap* src, uint32_t srcx, uint32_t srcy, uint32_t dstx, uint32_t dsty,
                    uint32_t w, uint32_t h);
    bool drawBitmap(Bitmap* src, uint32_t x, uint32_t y, uint32_t w, uint32_t h);
    bool drawBitmap(Bitmap* src, uint32_t x, uint32_t y);
    bool drawBitmap(Bitmap* src, const Point& p);
    bool drawBitmap(Bitmap* src, const Box& box);
    // Gives a new Bitmap pointer rather than a value, since Bitmap cannot be copied.
    Bitmap* getCopy(const Box& box);
    static double round(double d);

    // Update region
    bool setBitmapUpdated();
    bool resetBitmapUpdates();
    bool addBitmapUpdateRegion(const Box& box);
    bool hasBitmapBeenUpdated() const;
    bool hasBitmapBeenTotallyChanged() const;

    // BMP files and pixel encodings
    bool readFromFile(const char* filename);
    bool readFromMemory(const char* dat, uint32_t len);
    bool saveToFile(const char* filename);
    // Returns a new buffer and puts its byte count in len. The static DataToBitmapFileFormat forms
    // do the same from a raw buffer, taking its size, dimensions and optionally its encoding and
    // row step.
    char* toBitmapFileFormat(uint32_t& len) const;
    static char* DataToBitmapFileFormat(const char* data, uint32_t size, uint32_t width,
                                        uint32_t height, uint32_t& len);
    static char* DataToBitmapFileFormat(const char* data, uint32_t size, uint32_t width,
                                        uint32_t height, uint32_t linestep, uint32_t& len);
    static char* DataToBitmapFileFormat(const char* data, uint32_t size, uint32_t width,
                                        uint32_t height, const char* encoding, uint32_t& len);
    static char* DataToBitmapFileFormat(const char* data, uint32_t size, uint32_t width,
                                        uint32_t height, const char* encoding, uint32_t linestep,
                                        uint32_t& len);
    static char* DataToEncodingFormat(const char* data, uint32_t size, uint32_t width,
                                      uint32_t height, const char* srcEncoding, uint32_t linestep,
                                      const char* dstEncoding, uint32_t& len);
    // src holds height padded rows of width × depth bytes; dst at least width × height × 4.
    static bool convertBitmapFileData(const char* src, uint32_t width, uint32_t height,
                                      uint32_t depth, char* dst, uint32_t dstlen);

    // Update streams
    BitmapUpdate* runLengthEncode() const;
    BitmapUpdate* runLengthDestructiveEncode() const;
    BitmapUpdate* getCompressedUpdate(bool destructive) const;
    // Gives a new update pointer, not a Bitmap. The right operand is the older bitmap.
    BitmapUpdate* operator-(const Bitmap& older) const;
    bool updateBitmap(BitmapUpdate* update, bool takeData);
    // These static encoders work on raw data of the given depth and report the result's byte count
    // in dstlen.
    static char* convertBitmapFileDataRunLength(const char* src, uint32_t width, uint32_t height,
                                                uint32_t depth, uint32_t& dstlen);
    static char* differenceBitmapFileData(char* orig, char* src, uint32_t width, uint32_t height,
                                          uint32_t depth, uint32_t& dstlen);
    static char* differenceBitmapFileDataRunLength(char* orig, char* src, uint32_t width,
                                                   uint32_t height, uint32_t depth,
                                                   uint32_t& dstlen);

    // Resizing
    double getBestResizeFactors(double factor, int& scaleUp, int& scaleDown, int& scale66) const;
    // The three int references of getBestResizeFactors carry the same names as the scaling
    // parameters of createResizedData below.
    double getBestResizeFactor(double factor) const;
    bool canBeResizedTo(uint32_t w, uint32_t h) const;
    Bitmap* getResizedCopy(double scale) const;
    Bitmap* getResizedCopy(uint32_t w, uint32_t h, bool proportional) const;
    bool resizeTo(uint32_t w, uint32_t h, bool proportional);
    char* createResizedData(uint32_t newWidth, uint32_t newHeight, int scaleUp, int scaleDown,
                            int scale66) const;

    static bool UnitTest();

    // width and height are in pixels; size is the byte count of data. hasPixels requires size to
    // be at least width × height × 4, so 640 × 480 needs 1,228,800 bytes.
    uint32_t width;
    uint32_t height;
    uint32_t size;
    char* data;
    // The area recorded by the update-region methods.
    Box updateRegion;

private:
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;
    // True when data holds at least width × height pixels.
    bool hasPixels() const;
    // Takes pixels together with their dimensions; being private, it is reached only from inside
    // Bitmap.
    void adopt(char* pixels, uint32_t w, uint32_t h);
};

// Resizing kernels on raw RGBA buffers; each returns a new array (array new)
// and updates cols and rows, or null when the result would not fit.
char* ImageResizeUp(char* bytesource, uint32_t& cols, uint32_t& rows, uint32_t factor);
// ImageResizeDown takes an integer factor like ImageResizeUp, while the two 66 forms take none.
// All of them write the new size back through cols and rows.
char* ImageResizeDown(char* bytesource, uint32_t& cols, uint32_t& rows, uint32_t factor);
char* ImageResizeUp66(char* bytesource, uint32_t& cols, uint32_t& rows);
char* ImageResizeDown66(char* bytesource, uint32_t& cols, uint32_t& rows);

// Adds the bitmap self-tests to the self-test runner, as Register_Base64_Tests does for base64.
void Register_Bitmap_Tests();

}  // namespace tevaku

#endif
