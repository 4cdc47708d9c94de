// Fuzzes the BMP reader, the pixel-encoding converter and applying update
// streams with outside bytes, and draws a circle whose centre, radius and
// line width come from the input (the work must follow the bitmap).
#include <zulta/Bitmap.h>

#include <cstdint>
#include <cstring>

using namespace tevaku;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4)
        return 0;
    const char* bytes = (const char*)data;
    uint32_t len = (uint32_t)size;

    // As a BMP file.
    Bitmap bmp;
    if (bmp.readFromMemory(bytes, len)) {
        uint32_t out = 0;
        delete[] bmp.toBitmapFileFormat(out);
    }

    // As an update stream; the first bytes choose type and a small size.
    uint8_t sel = data[0];
    BitmapUpdate u(1 + data[1] % 64, 1 + data[2] % 64);
    u.type = (BitmapUpdate::Type)(sel % 6);
    u.size = len - 3;
    u.data = new char[u.size ? u.size : 1];
    memcpy(u.data, bytes + 3, u.size);
    Bitmap target(1 + data[3] % 16, 1 + (sel >> 4));
    target.updateBitmap(&u, (sel & 8) != 0);
    BitmapUpdate* again = target.runLengthEncode();
    delete again;

    // As foreign pixels.
    static const char* encodings[] = {"rgba", "rgb8", "bgr8", "16UC1", "32FC1", "8PC1", "8PC1R", "raw"};
    uint32_t w = 1 + data[1] % 32, h = 1 + data[2] % 32, step = data[3];
    uint32_t outlen = 0;
    delete[] Bitmap::DataToEncodingFormat(bytes, len, w, h, encodings[sel % 8], step, "rgba", outlen);
    delete[] Bitmap::DataToBitmapFileFormat(bytes, len, w, h, encodings[(sel >> 3) % 8], step, outlen);

    // A circle: bytes 4-15 centre and radius, 16-23 the line width.
    if (size >= 24) {
        uint32_t xc, yc, radius;
        double lineWidth;
        memcpy(&xc, bytes + 4, 4);
        memcpy(&yc, bytes + 8, 4);
        memcpy(&radius, bytes + 12, 4);
        memcpy(&lineWidth, bytes + 16, 8);
        target.drawCircle(xc, yc, radius, Color(data[1], data[2], data[3]), 1, lineWidth,
                          (sel & 1) != 0);
    }
    return 0;
}
