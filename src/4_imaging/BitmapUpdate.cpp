// Update streams: run-length, lossy 16-bit run-length and difference
// encodings of a bitmap, and applying them back.
#include <zulta/Bitmap.h>

#include <zulta/Utils.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace tevaku {

// readEncoded encodes only when this returns true, and then reads pixel rows from byte 54 of the
// same buffer.
bool ParseBMPHeader(const char* dat, uint32_t len, uint32_t& w, uint32_t& h);

namespace {

// Counts occupy the low 24 bits of a control word and the code the high 8, so one group covers at
// most 0xFFFFFF items.
const uint32_t MAXCOUNT = 0xFFFFFF;

bool PixelBytesFit(uint64_t w, uint64_t h, uint32_t& bytes) {
    uint64_t n = w * h * 4;
    if (w > 0xFFFFFFFFull || h > 0xFFFFFFFFull || n > 0xFFFFFFFFull)
        return false;
    bytes = (uint32_t)n;
    return true;
}

// Example: code 2 with count 5 gives 0x02000005; the mask drops any count bits above 24.
inline uint32_t Ctrl(uint32_t code, uint32_t count) { return (code << 24) | (count & MAXCOUNT); }

// One pass of the shared encoder state machine over a sequence of words.
// pixel(i) gives word i; with a difference source, older(i) gives the older
// image's word. Returns the stream length in words, or 0 when it passed
// limit words (limit 0: no limit).
class StreamEncoder {
public:
    StreamEncoder(uint32_t* out, bool runs, bool diff) : o(out), rle(runs), dif(diff) {}

    // Each group starts with a control word. LIT (DATACTRL) is followed by n literal words and RUN
    // (RLECTRL) by the one repeated word. SKIP (DIFCTRL) has no words, n counting pixels equal to
    // the older image.
    enum State { LIT, RUN, SKIP };

    // Returns false when the stream passed the limit.
    template <typename PixelFn, typename OlderFn>
    bool encode(uint64_t count, PixelFn pixel, OlderFn older, uint64_t limit) {
        for (uint64_t i = 0; i < count; i++) {
            uint32_t p = pixel(i);
            // A pixel counts as unchanged only when difference encoding is on.
            step(p, dif && p == older(i));
            // The limit is checked after every pixel, and a stream over the limit is left without
            // its final control word.
            if (limit && pos > limit)
                return false;
        }
        close();
        return true;
    }

    uint64_t length() const { return pos; }
    // True only when the whole stream is a single skip group in word 0, meaning every pixel
    // matched the older image.
    bool allSkipped() const { return state == SKIP && ctrl == 0; }

private:
    void step(uint32_t p, bool same) {
        switch (state) {
            case LIT:
                // A full literal group is closed, and the next one starts empty in a freshly
                // reserved control word.
                if (n == MAXCOUNT) {
                    closeGroup(DATACTRL);
                    n = 0;
                }
                if (same) {
                    // A pending literal group is closed first; when it is empty, its reserved
                    // control word is reused for the skip group.
                    if (n > 0)
                        closeGroup(DATACTRL);
                    state = SKIP;
                    n = 1;
                } else if (rle && n >= 2 && o[pos - 1] == p && o[pos - 2] == p) {
                    if (n == 2) {
                        // The group holds only the two equal words: the second copy is dropped and
                        // the group's own control word becomes the run's.
                        pos = ctrl + 2;
                    } else {
                        o[ctrl] = Ctrl(DATACTRL, n - 2);
                        ctrl = pos - 2;
                    }
                    state = RUN;
                    n = 3;
                } else {
                    o[pos++] = p;
                    n++;
                }
                break;
            case RUN:
                // A run's value is the word right after its control word. The older image is not
                // consulted here, so a different word always opens a literal group.
                if (p != o[ctrl + 1]) {
                    startWith(RLECTRL, p);
                    state = LIT;
                } else if (n < MAXCOUNT) {
                    n++;
                } else {
                    // A run at the count limit is closed, and a new run starts with this same
                    // word.
                    startWith(RLECTRL, p);
                }
                break;
            case SKIP:
                if (!same) {
                    startWith(DIFCTRL, p);
                    state = LIT;
                } else if (n < MAXCOUNT) {
                    n++;
                } else {
                    // A full skip group is closed, and a new one opens counting this pixel.
                    closeGroup(DIFCTRL);
                    n = 1;
                }
                break;
        }
    }

    // Writes the control word of the current group and reserves the next one.
    void closeGroup(uint32_t code) {
        o[ctrl] = Ctrl(code, n);
        ctrl = pos++;
    }

    // Closes the current group and starts the next one with word p.
    void startWith(uint32_t code, uint32_t p) {
        closeGroup(code);
        o[pos++] = p;
        n = 1;
    }

    void close() {
        uint32_t code = state == LIT ? DATACTRL : (state == RUN ? RLECTRL : DIFCTRL);
        // Writes the pending control word; an empty input leaves one DATACTRL word with count 0.
        o[ctrl] = Ctrl(code, n);
    }

    uint32_t* o;
    bool rle;
    bool dif;
    State state = LIT;
    // ctrl indexes the open group's control word. pos is the next free word and starts at 1,
    // because word 0 is reserved for the first control word. n counts the open group's items.
    uint64_t ctrl = 0;
    uint64_t pos = 1;
    uint32_t n = 0;
};

// Worst-case words of a stream over count pixels: words per pixel as given
// plus room for the control words of groups split at the count limit.
bool StreamBuffer(uint64_t count, uint64_t wordsNum, uint64_t wordsDen, std::vector<uint32_t>& buf) {
    // Example for a difference stream of 100 pixels: 100 × 3 / 2 + 25 + 2 × (0 + 1) = 177 words.
    uint64_t words = count * wordsNum / wordsDen + 25 + 2 * (count / MAXCOUNT + 1);
    // The buffer must stay within the 32-bit byte sizes the callers store.
    if (words * 4 > 0xFFFFFFFFull)
        return false;
    buf.assign(words, 0);
    return true;
}

char* StreamCopy(const std::vector<uint32_t>& buf, uint64_t words, uint32_t& dstlen) {
    // The word count comes from a buffer whose byte size passed the 32-bit check, so the cast
    // keeps the value.
    dstlen = (uint32_t)(words * 4);
    char* out = new char[dstlen ? dstlen : 1];
    memcpy(out, buf.data(), dstlen);
    return out;
}

inline uint32_t Pack565(uint32_t px) {
    uint32_t r = px & 0xFF, g = (px >> 8) & 0xFF, b = (px >> 16) & 0xFF;
    // Red fills bits 11–15, green 5–10 and blue 0–4, keeping the top 5, 6 and 5 bits of each
    // channel.
    return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
}

inline uint32_t Unpack565(uint32_t v) {
    uint32_t r5 = (v >> 11) & 0x1F, g6 = (v >> 5) & 0x3F, b5 = v & 0x1F;
    // Each field is widened by copying its high bits into the freed low bits, so full scale maps
    // back to 255: r5 = 31 gives 248 + 7 = 255, and 0 stays 0.
    uint32_t r = r5 * 8 + r5 / 4, g = g6 * 4 + g6 / 16, b = b5 * 8 + b5 / 4;
    return r | (g << 8) | (b << 16);
}

inline uint32_t LoadWord(const char* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// A BMP file's pixel (taken top image row first) as an RGBA word.
struct FilePixels {
    const uint8_t* rows;
    uint32_t w, h, depth;
    uint64_t step;
    // File rows are bottom-up in B, G, R byte order. Pixel i reads file row h − 1 − i / w and
    // becomes a word with red lowest and alpha 0.
    uint32_t operator()(uint64_t i) const {
        uint64_t y = i / w, x = i % w;
        const uint8_t* p = rows + (h - 1 - y) * step + x * depth;
        return (uint32_t)p[2] | ((uint32_t)p[1] << 8) | ((uint32_t)p[0] << 16);
    }
};

char* EncodeFile(const char* orig, const char* src, uint32_t w, uint32_t h, uint32_t depth,
                 bool runs, bool diff, uint32_t& dstlen) {
    dstlen = 0;
    if (!src || !w || !h || depth < 3 || (diff && !orig))
        return nullptr;
    uint64_t count = (uint64_t)w * h;
    std::vector<uint32_t> buf;
    // Difference streams get room for 3/2 words per pixel, plain streams one.
    if (!StreamBuffer(count, diff ? 3 : 1, diff ? 2 : 1, buf))
        return nullptr;
    FilePixels fp{(const uint8_t*)src, w, h, depth,
                  (uint64_t)w * depth + (4 - ((uint64_t)w * depth) % 4) % 4};
    StreamEncoder enc(buf.data(), runs, diff);
    // The older image is read as packed 4-byte words and compared with the converted file pixels,
    // whose alpha is 0; no limit is set.
    enc.encode(count, fp, [orig](uint64_t i) { return LoadWord(orig + i * 4); }, 0);
    return StreamCopy(buf, enc.length(), dstlen);
}

}  // namespace

// ---------------------------------------------------------------- BitmapUpdate

BitmapUpdate::BitmapUpdate() : type(NONE), width(0), height(0), size(0), data(nullptr) {}

BitmapUpdate::BitmapUpdate(uint32_t w, uint32_t h)
    : type(NONE), width(w), height(h), size(0), data(nullptr) {}

BitmapUpdate::BitmapUpdate(const char* filename, bool compress)
    : type(NONE), width(0), height(0), size(0), data(nullptr) {
    // compress selects the run-length encoding; otherwise the pixels are stored in full.
    if (compress)
        readFromFileRLE(filename);
    else
        readFromFile(filename);
}

BitmapUpdate::~BitmapUpdate() { reset(); }

bool BitmapUpdate::init(uint32_t w, uint32_t h) {
    width = w;
    height = h;
    return true;
}

// Frees the encoded data; called by the destructor and before every replacement of the contents.
bool BitmapUpdate::reset() {
    width = height = 0;
    type = NONE;
    delete[] data;
    data = nullptr;
    size = 0;
    return true;
}

bool BitmapUpdate::setFullUpdate(Bitmap* bitmap) {
    if (!bitmap || !bitmap->data)
        return false;
    reset();
    type = FULL;
    width = bitmap->width;
    height = bitmap->height;
    size = bitmap->size;
    // At least one byte is allocated, so a zero-size bitmap still gets a buffer.
    data = new char[size ? size : 1];
    memcpy(data, bitmap->data, size);
    return true;
}

Bitmap* BitmapUpdate::toBitmap() { return new Bitmap(this); }

// Accepts no update and always returns false.
bool BitmapUpdate::update(BitmapUpdate*) { return false; }

bool BitmapUpdate::readFromFile(const char* filename) { return readEncoded(filename, FULL, nullptr); }
bool BitmapUpdate::readFromFileRLE(const char* filename) {
    return readEncoded(filename, RUNLENGTH, nullptr);
}
bool BitmapUpdate::readFromFileDiff(const char* filename, Bitmap* oldBitmap) {
    return readEncoded(filename, DIF, oldBitmap);
}
bool BitmapUpdate::readFromFileRLEDiff(const char* filename, Bitmap* oldBitmap) {
    return readEncoded(filename, DIFRUNLENGTH, oldBitmap);
}

// Reads the file and encodes its pixel rows as type t. The update's contents are replaced only on
// success; any failure leaves the previous type, size and data as they were.
bool BitmapUpdate::readEncoded(const char* filename, Type t, Bitmap* oldBitmap) {
    if (!filename || !*filename)
        return false;
    uint32_t len = 0;
    char* file = utils::ReadAFile(filename, len, true);
    if (!file)
        return false;
    uint32_t w = 0, h = 0;
    char* out = nullptr;
    uint32_t outlen = 0;
    if (ParseBMPHeader(file, len, w, h)) {
        // Pixel rows start right after a 54-byte header and are read at 3 bytes per pixel.
        const char* rows = file + 54;
        bool needOld = t == DIF || t == DIFRUNLENGTH;
        // Difference types need an older image holding at least w × h pixels of 4 bytes.
        if (needOld && (!oldBitmap || !oldBitmap->data ||
                        (uint64_t)oldBitmap->size < (uint64_t)w * h * 4)) {
            // no older image to compare with
        } else if (t == FULL) {
            outlen = w * h * 4;
            out = new char[outlen];
            Bitmap::convertBitmapFileData(rows, w, h, 3, out, outlen);
        } else if (t == RUNLENGTH) {
            out = Bitmap::convertBitmapFileDataRunLength(rows, w, h, 3, outlen);
        } else if (t == DIF) {
            out = Bitmap::differenceBitmapFileData(oldBitmap->data, (char*)rows, w, h, 3, outlen);
        } else {
            out = Bitmap::differenceBitmapFileDataRunLength(oldBitmap->data, (char*)rows, w, h, 3,
                                                            outlen);
        }
    }
    // The file buffer is freed whether or not encoding succeeded.
    delete[] file;
    if (!out)
        return false;
    reset();
    type = t;
    width = w;
    height = h;
    size = outlen;
    data = out;
    return true;
}

// ---------------------------------------------------------------- Bitmap encoders

char* Bitmap::convertBitmapFileDataRunLength(const char* src, uint32_t w, uint32_t h,
                                             uint32_t depth, uint32_t& dstlen) {
    return EncodeFile(nullptr, src, w, h, depth, true, false, dstlen);
}

char* Bitmap::differenceBitmapFileData(char* orig, char* src, uint32_t w, uint32_t h,
                                       uint32_t depth, uint32_t& dstlen) {
    return EncodeFile(orig, src, w, h, depth, false, true, dstlen);
}

char* Bitmap::differenceBitmapFileDataRunLength(char* orig, char* src, uint32_t w, uint32_t h,
                                                uint32_t depth, uint32_t& dstlen) {
    return EncodeFile(orig, src, w, h, depth, true, true, dstlen);
}

// Plain run-length encoding of the pixel words; with difference off, the encoder never calls the
// older-image function.
BitmapUpdate* Bitmap::runLengthEncode() const {
    if (!width || !height || !hasPixels())
        return nullptr;
    uint64_t count = (uint64_t)width * height;
    std::vector<uint32_t> buf;
    if (!StreamBuffer(count, 1, 1, buf))
        return nullptr;
    StreamEncoder enc(buf.data(), true, false);
    const char* px = data;
    enc.encode(count, [px](uint64_t i) { return LoadWord(px + i * 4); },
               [](uint64_t) { return 0u; }, 0);
    BitmapUpdate* u = new BitmapUpdate(width, height);
    u->type = BitmapUpdate::RUNLENGTH;
    u->data = StreamCopy(buf, enc.length(), u->size);
    return u;
}

// Packs two pixels into each word as 16-bit 5-6-5 values, the earlier pixel in the high half, then
// run-length encodes the words. Decoding widens the values back, but the dropped low bits are
// gone.
BitmapUpdate* Bitmap::runLengthDestructiveEncode() const {
    if (!width || !height || !hasPixels())
        return nullptr;
    uint64_t count = (uint64_t)width * height;
    uint64_t pairs = (count + 1) / 2;
    std::vector<uint32_t> buf;
    if (!StreamBuffer(pairs, 1, 1, buf))
        return nullptr;
    StreamEncoder enc(buf.data(), true, false);
    const char* px = data;
    enc.encode(pairs,
               [px, count](uint64_t i) {
                   uint32_t hi = Pack565(LoadWord(px + i * 8));
                   // An odd pixel count leaves the last word's low half 0: 5 pixels give 3 words.
                   uint32_t lo = (2 * i + 1 < count) ? Pack565(LoadWord(px + i * 8 + 4)) : 0;
                   return (hi << 16) | lo;
               },
               [](uint64_t) { return 0u; }, 0);
    BitmapUpdate* u = new BitmapUpdate(width, height);
    u->type = BitmapUpdate::RL16;
    u->data = StreamCopy(buf, enc.length(), u->size);
    return u;
}

BitmapUpdate* Bitmap::getCompressedUpdate(bool destructive) const {
    return destructive ? runLengthDestructiveEncode() : runLengthEncode();
}

// Encodes the change from older to this image with skips and runs. A plain run-length update of
// this image is returned instead when the stream would exceed 90% of the pixel count in words. The
// result is nullptr when nothing changed.
BitmapUpdate* Bitmap::operator-(const Bitmap& older) const {
    if (width != older.width || height != older.height || !hasPixels() || !older.hasPixels())
        return nullptr;
    uint64_t count = (uint64_t)width * height;
    std::vector<uint32_t> buf;
    if (!StreamBuffer(count, 1, 1, buf))
        return nullptr;
    // Example: 100 pixels allow at most 90 words before falling back.
    uint64_t limit = (uint64_t)((double)count * 0.9);
    StreamEncoder enc(buf.data(), true, true);
    const char* px = data;
    const char* old = older.data;
    // A limit of 0 means none to the encoder; a tiny image with any change
    // passes the limit at once.
    bool within = enc.encode(count, [px](uint64_t i) { return LoadWord(px + i * 4); },
                             [old](uint64_t i) { return LoadWord(old + i * 4); },
                             limit ? limit : 1);
    if (!within)
        return getCompressedUpdate(false);
    // Every pixel matched the older image, so there is nothing to send.
    if (enc.allSkipped())
        return nullptr;
    BitmapUpdate* u = new BitmapUpdate(width, height);
    u->type = BitmapUpdate::DIFRUNLENGTH;
    u->data = StreamCopy(buf, enc.length(), u->size);
    return u;
}

// ---------------------------------------------------------------- applying

bool Bitmap::updateBitmap(BitmapUpdate* update, bool takeData) {
    if (!update)
        return false;
    uint32_t need = 0;
    // A full update must carry exactly width × height × 4 bytes.
    if (update->type == BitmapUpdate::FULL) {
        if (!update->data || !PixelBytesFit(update->width, update->height, need) ||
            update->size != need)
            return false;
        // takeData moves the buffer into this bitmap and clears the update's data and sizes, so
        // the update no longer holds it.
        if (takeData) {
            delete[] data;
            data = update->data;
            width = update->width;
            height = update->height;
            size = update->size;
            update->data = nullptr;
            update->width = update->height = update->size = 0;
        } else {
            // Otherwise the pixels are copied, after reinitialising this bitmap when its size
            // differs.
            if (width != update->width || height != update->height || size != need || !data) {
                if (!init(update->width, update->height))
                    return false;
            }
            memcpy(data, update->data, need);
        }
        setBitmapUpdated();
        return true;
    }
    // Encoded updates are replayed onto the current pixels. A size mismatch reinitialises the
    // bitmap first. Pixels the stream skips, or never reaches, keep their current values.
    if (!PixelBytesFit(update->width, update->height, need) || !need)
        return false;
    if (width != update->width || height != update->height || !hasPixels()) {
        if (!init(update->width, update->height))
            return false;
    }
    BitmapUpdate::Type t = update->type;
    // RL16 words carry two pixels each. Skips are honoured only for difference types, and runs for
    // every type except DIF.
    bool rl16 = t == BitmapUpdate::RL16;
    bool skips = t == BitmapUpdate::DIF || t == BitmapUpdate::DIFRUNLENGTH;
    bool runs = t != BitmapUpdate::DIF;
    uint64_t pixels = (uint64_t)width * height;
    uint32_t* dst = (uint32_t*)data;
    uint64_t nwords = update->data ? update->size / 4 : 0;
    const char* in = update->data;
    uint64_t rd = 0, counted = 0, d = 0;
    // Writes one decoded word at output index d, dropping pixels past the end, and advances d by
    // the pixels the word covers.
    auto put = [&](uint32_t word) {
        if (rl16) {
            if (d < pixels) dst[d] = Unpack565(word >> 16);
            if (d + 1 < pixels) dst[d + 1] = Unpack565(word & 0xFFFF);
            d += 2;
        } else {
            if (d < pixels) dst[d] = word;
            d += 1;
        }
    };
    while (counted < nwords && rd < nwords) {
        uint32_t w = LoadWord(in + rd * 4);
        uint32_t code = w >> 24, count = w & MAXCOUNT;
        rd++;
        counted++;
        if (code == DATACTRL) {
            uint64_t n = count;
            // A literal count longer than the words left is cut to what remains.
            if (n > nwords - rd) n = nwords - rd;
            for (uint64_t k = 0; k < n; k++) put(LoadWord(in + (rd + k) * 4));
            rd += n;
            counted += n;
        } else if (code == RLECTRL && runs) {
            if (rd >= nwords) break;
            uint32_t v = LoadWord(in + rd * 4);
            rd++;
            counted++;
            uint64_t per = rl16 ? 2 : 1;
            // Run words that still fit: for RL16 with 5 pixels and d = 2, (3 + 1) / 2 = 2. The
            // rest of the count only advances d.
            uint64_t room = d < pixels ? (pixels - d + per - 1) / per : 0;
            uint64_t n = count < room ? count : room;
            for (uint64_t k = 0; k < n; k++) put(v);
            d += (count - n) * per;
        } else if (code == DIFCTRL && skips) {
            // A skip leaves count pixels untouched.
            d += count;
        } else {
            printf("Wrong CTRL: %d ", (int)code);
            counted++;
        }
    }
    // The bitmap is marked updated even when the stream ended early.
    setBitmapUpdated();
    return true;
}

}  // namespace tevaku
