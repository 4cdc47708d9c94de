// Geometry value classes (sizes, points, lines, boxes, vectors), colours with
// the named-colour table, and a random path generator.
//
// All classes are plain values: copying copies every field, nothing is shared
// and nothing is locked. Coordinates grow downwards in y.
#ifndef ZULTA_MATHCLASSES_H
#define ZULTA_MATHCLASSES_H

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tevaku {

// Forward declarations let Size and Point name Vector2D, Vector3D and PointFloat in signatures
// before those classes are defined below.
class Vector2D;
class Vector3D;
class Point;
class PointFloat;

// A width, height and depth held as doubles, with public fields the getters and setters only read
// and write.
class Size {
public:
    Size();
    Size(double width, double height, double depth);
    virtual ~Size() {}

    bool equals(const Size& other) const;
    // Both operators go through equals, so changing how equals compares changes == and !=
    // together.
    bool operator==(const Size& other) const { return equals(other); }
    bool operator!=(const Size& other) const { return !equals(other); }
    Size operator*(const Vector2D& v) const;

    double getWidth() const { return w; }
    double getHeight() const { return h; }
    double getDepth() const { return d; }
    // The setters store any value without a check and always return true, so the bool result never
    // signals a refused value.
    bool setWidth(double v) { w = v; return true; }
    bool setHeight(double v) { h = v; return true; }
    bool setDepth(double v) { d = v; return true; }

    bool isNonZero() const;
    double getArea() const;
    double getDiagonalLenth() const;
    std::string print() const;

    double w;
    double h;
    double d;
};

class Point {
public:
    Point();
    // When no size is passed, the point carries a default-constructed Size.
    Point(int x, int y, int z, Size size = Size());
    virtual ~Point() {}

    // Implicit conversion, so a Point can be passed wherever a PointFloat is expected.
    operator PointFloat() const;
    int operator[](int n) const;
    bool operator==(const Point& p) const;
    bool operator==(const PointFloat& p) const;
    bool operator!=(const Point& p) const { return !(*this == p); }

    // Point with Point gives a Point of ints, while every overload that takes a PointFloat or a
    // vector returns a PointFloat.
    Point operator-(const Point& p) const;
    Point operator+(const Point& p) const;
    Point operator*(const Point& p) const;
    PointFloat operator-(const PointFloat& p) const;
    PointFloat operator+(const PointFloat& p) const;
    PointFloat operator*(const PointFloat& p) const;
    PointFloat operator+(const Vector2D& v) const;
    PointFloat operator+(const Vector3D& v) const;
    // The result is a Point, so whatever these compute with a double is stored back in int fields.
    Point operator-(double v) const;
    Point operator+(double v) const;
    Point operator*(double v) const;

    int getX() const { return x; }
    int getY() const { return y; }
    int getZ() const { return z; }
    Size getSize() const { return size; }
    // Like the other setters, set writes the fields unchecked and always returns true.
    bool set(int nx, int ny, int nz) { x = nx; y = ny; z = nz; return true; }
    bool setX(int v) { x = v; return true; }
    bool setY(int v) { y = v; return true; }
    bool setZ(int v) { z = v; return true; }
    bool setSize(const Size& s) { size = s; return true; }

    double getDistanceTo(const Point& p) const;
    double getDistanceTo(const PointFloat& p) const;
    std::string print() const;

    int x;
    int y;
    int z;
    Size size;
};

class PointFloat {
public:
    PointFloat();
    // z defaults to 0, so a 2-D point can be made from x and y alone.
    PointFloat(double x, double y, double z = 0, Size size = Size());
    virtual ~PointFloat() {}

    // Implicit conversion to a Point with int coordinates, the counterpart of Point's conversion
    // to PointFloat.
    operator Point() const;
    double operator[](int n) const;
    bool operator==(const Point& p) const;
    bool operator==(const PointFloat& p) const;
    // Only a PointFloat operand has a != here; against a Point, only == is declared.
    bool operator!=(const PointFloat& p) const { return !(*this == p); }

    PointFloat operator-(const Point& p) const;
    PointFloat operator+(const Point& p) const;
    PointFloat operator*(const Point& p) const;
    PointFloat operator-(const PointFloat& p) const;
    PointFloat operator+(const PointFloat& p) const;
    PointFloat operator*(const PointFloat& p) const;
    PointFloat operator+(const Vector2D& v) const;
    PointFloat operator+(const Vector3D& v) const;
    PointFloat operator-(double v) const;
    PointFloat operator+(double v) const;
    PointFloat operator*(double v) const;

    double getX() const { return x; }
    double getY() const { return y; }
    double getZ() const { return z; }
    Size getSize() const { return size; }
    bool set(double nx, double ny, double nz) { x = nx; y = ny; z = nz; return true; }
    bool setX(double v) { x = v; return true; }
    bool setY(double v) { y = v; return true; }
    bool setZ(double v) { z = v; return true; }
    bool setSize(const Size& s) { size = s; return true; }

    double getDistanceTo(const Point& p) const;
    double getDistanceTo(const PointFloat& p) const;
    std::string print() const;

    double x;
    double y;
    double z;
    Size size;
};

// A segment from startPoint to endPoint with a drawing width.
class Line {
public:
    Line();
    Line(PointFloat start, PointFloat end, double width);
    virtual ~Line() {}

    PointFloat getStartPoint() const { return startPoint; }
    PointFloat getEndPoint() const { return endPoint; }
    double getLineWidth() const { return lineWidth; }
    bool setStartPoint(const PointFloat& p) { startPoint = p; return true; }
    bool setEndPoint(const PointFloat& p) { endPoint = p; return true; }
    bool setLineWidth(double w) { lineWidth = w; return true; }
    std::string print() const;

    PointFloat startPoint;
    PointFloat endPoint;
    double lineWidth;
};

class PolyLine {
public:
    PolyLine() {}
    virtual ~PolyLine() {}

    // The vector's size is cast to 32 bits to match the uint32_t positions used by getLine,
    // replaceLine and removeLine.
    uint32_t getLineCount() const { return (uint32_t)lines.size(); }
    Line getLine(uint32_t pos) const;
    bool addLine(const Line& line);
    // Both refuse (false) a position that is not below the count.
    bool replaceLine(uint32_t pos, const Line& line);
    bool removeLine(uint32_t pos);
    std::string print() const;

    std::vector<Line> lines;
};

// An axis-aligned box kept as its upper-left corner plus a Size; every edge is derived from these
// two, not stored.
class Box {
public:
    Box();
    Box(double x, double y, double w, double h, double linewidth = 0);
    Box(PointFloat upperleft, Size boxsize, double linewidth = 0);
    Box(PointFloat upperleft, PointFloat lowerright, double linewidth = 0);
    virtual ~Box() {}

    bool set(double x, double y, double w, double h, double linewidth);
    bool setUpperLeft(const PointFloat& p) { upperLeft = p; return true; }
    bool setSize(const Size& s) { size = s; return true; }
    bool setLineWidth(double w) { lineWidth = w; return true; }

    PointFloat getUpperLeft() const;
    PointFloat getUpperRight() const;
    PointFloat getLowerLeft() const;
    PointFloat getLowerRight() const;
    // Edges follow from corner and size, with y growing downwards: a box at (10,20) of size 30x40
    // has left 10, right 40, upper 20 and lower 60.
    double getLeftX() const { return upperLeft.x; }
    double getRightX() const { return upperLeft.x + size.w; }
    double getUpperY() const { return upperLeft.y; }
    double getLowerY() const { return upperLeft.y + size.h; }
    PointFloat getCM() const;
    // Same result as getCM; it only forwards the call.
    PointFloat getCentreMass() const { return getCM(); }
    // Centre from corner plus half the size: for the box at (10,20) of size 30x40 the centre is
    // (25,40).
    double getCMX() const { return upperLeft.x + size.w / 2; }
    double getCMY() const { return upperLeft.y + size.h / 2; }
    double getWidth() const { return size.w; }
    double getHeight() const { return size.h; }
    Size getSize() const { return size; }
    double getLineWidth() const { return lineWidth; }
    // Width times height, e.g. 30x40 gives 1200.
    double getArea() const { return size.w * size.h; }

    Box operator+(const Point& p) const;
    Box operator-(const Point& p) const;
    Box operator+(const PointFloat& p) const;
    Box operator-(const PointFloat& p) const;

    bool move(double dx, double dy);
    bool moveTo(double x, double y);
    bool grow(double dw, double dh);
    bool constrainTo(double x, double y, double w, double h);
    bool constrainTo(const Box& area);
    Box getConstrainedCopy(double x, double y, double w, double h) const;
    Box getConstrainedCopy(const Box& area) const;
    Box getDoubleSizeSameCenter() const;

    bool isPointWithin(int x, int y) const;
    bool isPointWithin(const PointFloat& p) const;
    bool hasZeroSize() const;
    bool equals(const Box& other) const;
    // Equal when every edge of the two boxes lies within maxerror of the other's.
    bool equals(const Box& other, double maxerror) const;

    Box getBoundingBox(const Box& other) const;
    bool growToBoundingBox(const Box& other);
    bool growToIncludePoint(const Point& p, int padX, int padY);
    Box getOverlapBox(const Box& other) const;
    double percentOverlap(const Box& other) const;
    std::string print() const;

    PointFloat upperLeft;
    Size size;
    double lineWidth;
    std::string name;
    std::string comment;
    double orientation;

private:
    void normalise();
};

// A 2-D vector in doubles; operator* with a vector is the dot product, det the 2-D cross term
// x*v.y - y*v.x.
class Vector2D {
public:
    Vector2D();
    Vector2D(double x, double y);
    virtual ~Vector2D() {}

    double operator[](int n) const;
    bool operator==(const Vector2D& v) const { return x == v.x && y == v.y; }
    Vector2D operator-(const Vector2D& v) const { return Vector2D(x - v.x, y - v.y); }
    Vector2D operator+(const Vector2D& v) const { return Vector2D(x + v.x, y + v.y); }
    // Dot product: (1,2)*(3,4) = 3 + 8 = 11.
    double operator*(const Vector2D& v) const { return x * v.x + y * v.y; }
    Vector2D operator-(double v) const { return Vector2D(x - v, y - v); }
    Vector2D operator+(double v) const { return Vector2D(x + v, y + v); }
    // Scaling by a double multiplies both components; adding or subtracting a double applies it to
    // both.
    Vector2D operator*(double v) const { return Vector2D(x * v, y * v); }
    Vector2D& operator-=(const Vector2D& v);
    Vector2D& operator+=(const Vector2D& v);
    Vector2D& operator-=(double v);
    Vector2D& operator+=(double v);
    Vector2D& operator*=(double v);

    double getX() const { return x; }
    double getY() const { return y; }
    bool setX(double v) { x = v; return true; }
    bool setY(double v) { y = v; return true; }
    bool set(const PointFloat& p1, const PointFloat& p2);
    bool set(double x1, double y1, double x2, double y2);
    bool set(double nx, double ny) { x = nx; y = ny; return true; }

    double length() const;
    // Signed area term: (1,0).det((0,1)) = 1, and swapping the operands gives -1.
    double det(const Vector2D& v) const { return x * v.y - y * v.x; }
    // Both tests compare with exactly 0, with no tolerance, so a result of 1e-17 from rounding
    // counts as neither orthogonal nor parallel.
    bool isOrthogonalWith(const Vector2D& v) const { return (*this * v) == 0; }
    bool isParallelWith(const Vector2D& v) const { return det(v) == 0; }
    Vector2D getUnitVector() const;
    Vector2D getProjectionOn(const Vector2D& v) const;
    double getAngle(const Vector2D& v) const;
    double getArea(const Vector2D& v) const;
    bool setLength(double l);
    // Returns whatever setLength(1) returns.
    bool makeUnitVector() { return setLength(1); }
    Vector2D rotate(double angle) const;
    bool rotateIt(double angle);
    // Quarter turn (x,y) to (-y,x): (1,0) becomes (0,1); its dot product with the original is -xy
    // + yx = 0.
    Vector2D getOrthogonalVector() const { return Vector2D(-y, x); }
    std::string print() const;

    double x;
    double y;
};

class Vector3D {
public:
    Vector3D();
    Vector3D(double x, double y, double z);
    virtual ~Vector3D() {}

    double operator[](int n) const;
    // Exact comparison of all three doubles, no tolerance.
    bool operator==(const Vector3D& v) const { return x == v.x && y == v.y && z == v.z; }
    Vector3D operator-(const Vector3D& v) const { return Vector3D(x - v.x, y - v.y, z - v.z); }
    Vector3D operator+(const Vector3D& v) const { return Vector3D(x + v.x, y + v.y, z + v.z); }
    // Dot product over three components: (1,2,3)*(4,5,6) = 4 + 10 + 18 = 32.
    double operator*(const Vector3D& v) const { return x * v.x + y * v.y + z * v.z; }
    Vector3D operator-(double v) const { return Vector3D(x - v, y - v, z - v); }
    Vector3D operator+(double v) const { return Vector3D(x + v, y + v, z + v); }
    Vector3D operator*(double v) const { return Vector3D(x * v, y * v, z * v); }
    Vector3D& operator-=(const Vector3D& v);
    Vector3D& operator+=(const Vector3D& v);
    Vector3D& operator-=(double v);
    Vector3D& operator+=(double v);
    Vector3D& operator*=(double v);

    double getX() const { return x; }
    double getY() const { return y; }
    double getZ() const { return z; }
    bool setX(double v) { x = v; return true; }
    bool setY(double v) { y = v; return true; }
    bool setZ(double v) { z = v; return true; }
    bool set(const PointFloat& p1, const PointFloat& p2);
    bool set(double x1, double y1, double z1, double x2, double y2, double z2);
    bool set(double nx, double ny, double nz) { x = nx; y = ny; z = nz; return true; }

    double length() const;
    Vector3D product(const Vector3D& v) const;
    bool isOrthogonalWith(const Vector3D& v) const { return (*this * v) == 0; }
    bool isParallelWith(const Vector3D& v) const { return product(v).length() == 0; }
    Vector3D getUnitVector() const;
    Vector3D getProjectionOn(const Vector3D& v) const;
    double getAngle(const Vector3D& v) const;
    double getArea(const Vector3D& v) const { return product(v).length(); }
    std::string print() const;

    double x;
    double y;
    double z;
};

// A colour as three 8-bit channels r, g, b plus a size field that the text form of init can carry.
class Color {
public:
    Color();
    // Channels are uint8_t, so each lies in 0..255.
    Color(uint8_t red, uint8_t green, uint8_t blue);
    Color(const Color& other);
    Color(const char* colorName);
    virtual ~Color() {}
    Color& operator=(const Color& other);

    bool init(uint8_t red, uint8_t green, uint8_t blue);
    // "r,g,b[,size]" or a name from ColorMap (unknown names give black).
    bool init(const char* text);
    std::string toRGBString() const;
    Color mixOn(const Color& other, double weight) const;
    uint8_t getGreyValue() const;
    Color getReverseColor() const;
    double distance(const Color& other) const;
    // Static factory returning a vector of colours, with count giving how many are asked for.
    static std::vector<Color> createColorsMaxDifference(uint32_t count, bool mix);

    uint8_t r;
    uint8_t g;
    uint8_t b;
    uint32_t size;
};

// Maps a colour name to its three byte components.
typedef std::map<std::string, std::array<uint8_t, 3>> ColorTable;
// The named colours, lower case; built on first use and never changed.
const ColorTable& GetColorMap();
// A reference to the same table GetColorMap returns; code that runs during static initialisation
// in another file should call GetColorMap, since C++ does not fix the order in which
// namespace-scope references in different files are bound.
extern const ColorTable& ColorMap;

// Produces a path one point at a time from lastPoint, direction and variation, which the setters
// fill in before generateNextPoint is called.
class RandomPathGenerator {
public:
    RandomPathGenerator();

    bool setStartPoint(double x, double y);
    bool setDirection(double dx, double dy);
    // Takes a single double although variation is stored as a Vector2D.
    bool setVariation(double var);
    PointFloat generateNextPoint();

    uint64_t lastPointTime;
    PointFloat lastPoint;
    Vector2D direction;
    Vector2D variation;
};

bool MathClasses_UnitTest();
void Register_MathClasses_Tests();

}  // namespace tevaku

#endif
