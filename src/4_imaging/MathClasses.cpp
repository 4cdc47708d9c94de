// Geometry value classes, colours and the random path generator.
#include <zulta/MathClasses.h>

#include <zulta/MyrTime.h>
#include <zulta/UnitTestFramework.h>
#include <zulta/Utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace tevaku {

// ---------------------------------------------------------------- Size

Size::Size() : w(0), h(0), d(0) {}
Size::Size(double width, double height, double depth) : w(width), h(height), d(depth) {}

// Exact comparison of all three sides, depth included.
bool Size::equals(const Size& o) const { return d == o.d && w == o.w && h == o.h; }
// Scales width by v.x and height by v.y and keeps the depth: 3 × 4 times (2, 0.5) gives 6 × 2.
Size Size::operator*(const Vector2D& v) const { return Size(w * v.x, h * v.y, d); }
// Non-zero when any side, depth included, differs from zero.
bool Size::isNonZero() const { return w != 0 || h != 0 || d != 0; }
// Width times height; depth plays no part.
double Size::getArea() const { return w * h; }
double Size::getDiagonalLenth() const { return std::sqrt(w * w + h * h); }
std::string Size::print() const { return utils::StringFormat("(w: %.3f, h: %.3f, d: %.3f)", w, h, d); }

// ---------------------------------------------------------------- Point

Point::Point() : x(0), y(0), z(0) {}
Point::Point(int nx, int ny, int nz, Size s) : x(nx), y(ny), z(nz), size(s) {}

// Converts exactly, and the size travels with the point.
Point::operator PointFloat() const { return PointFloat(x, y, z, size); }

// Indices 0, 1 and 2 give x, y and z; any other index gives 0.
int Point::operator[](int n) const {
    switch (n) {
        case 0: return x;
        case 1: return y;
        case 2: return z;
        default: return 0;
    }
}

bool Point::operator==(const Point& p) const {
    return x == p.x && y == p.y && z == p.z && size == p.size;
}
// The float point is truncated to integers before comparing, so PointFloat(1.9, 0, 0) equals
// Point(1, 0, 0) when the sizes match.
bool Point::operator==(const PointFloat& p) const { return *this == (Point)p; }

// Integer arithmetic keeps this point's size; the other point's size is not used.
Point Point::operator-(const Point& p) const { return Point(x - p.x, y - p.y, z - p.z, size); }
Point Point::operator+(const Point& p) const { return Point(x + p.x, y + p.y, z + p.z, size); }
Point Point::operator*(const Point& p) const { return Point(x * p.x, y * p.y, z * p.z, size); }
PointFloat Point::operator-(const PointFloat& p) const { return PointFloat(*this) - p; }
PointFloat Point::operator+(const PointFloat& p) const { return PointFloat(*this) + p; }
PointFloat Point::operator*(const PointFloat& p) const { return PointFloat(*this) * p; }
PointFloat Point::operator+(const Vector2D& v) const { return PointFloat(*this) + v; }
PointFloat Point::operator+(const Vector3D& v) const { return PointFloat(*this) + v; }
// Scalar arithmetic goes through PointFloat and truncates back: Point(3, 0, 0) × 1.5 gives x =
// 4.5, truncated to 4.
Point Point::operator-(double v) const { return (Point)(PointFloat(*this) - v); }
Point Point::operator+(double v) const { return (Point)(PointFloat(*this) + v); }
Point Point::operator*(double v) const { return (Point)(PointFloat(*this) * v); }

// Distance in the x–y plane only; z is not used.
double Point::getDistanceTo(const Point& p) const { return PointFloat(*this).getDistanceTo(p); }
double Point::getDistanceTo(const PointFloat& p) const { return PointFloat(*this).getDistanceTo(p); }

std::string Point::print() const {
    // The size is printed only when one of its sides is non-zero.
    if (size.isNonZero())
        return utils::StringFormat("(%d,%d,%d x %s)", x, y, z, size.print().c_str());
    return utils::StringFormat("(%d,%d,%d)", x, y, z);
}

// ---------------------------------------------------------------- PointFloat

PointFloat::PointFloat() : x(0), y(0), z(0) {}
PointFloat::PointFloat(double nx, double ny, double nz, Size s) : x(nx), y(ny), z(nz), size(s) {}

namespace {
// Truncation towards zero that stays defined for values outside int's range.
int TruncToInt(double v) {
    // NaN is the only value unequal to itself and maps to 0.
    if (!(v == v)) return 0;
    // Values beyond int's range clamp to its limits. Inside the range the cast truncates towards
    // zero, so −3.9 gives −3.
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return (-2147483647 - 1);
    return (int)v;
}
}  // namespace

PointFloat::operator Point() const {
    return Point(TruncToInt(x), TruncToInt(y), TruncToInt(z), size);
}

double PointFloat::operator[](int n) const {
    switch (n) {
        case 0: return x;
        case 1: return y;
        case 2: return z;
        default: return 0;
    }
}

// Compares with the integer coordinates exactly, so an x of 1.5 never equals 1.
bool PointFloat::operator==(const Point& p) const {
    return x == (double)p.x && y == (double)p.y && z == (double)p.z && size == p.size;
}
bool PointFloat::operator==(const PointFloat& p) const {
    return x == p.x && y == p.y && z == p.z && size == p.size;
}

PointFloat PointFloat::operator-(const Point& p) const { return *this - PointFloat(p); }
PointFloat PointFloat::operator+(const Point& p) const { return *this + PointFloat(p); }
PointFloat PointFloat::operator*(const Point& p) const { return *this * PointFloat(p); }
// Results keep this point's size.
PointFloat PointFloat::operator-(const PointFloat& p) const {
    return PointFloat(x - p.x, y - p.y, z - p.z, size);
}
PointFloat PointFloat::operator+(const PointFloat& p) const {
    return PointFloat(x + p.x, y + p.y, z + p.z, size);
}
PointFloat PointFloat::operator*(const PointFloat& p) const {
    return PointFloat(x * p.x, y * p.y, z * p.z, size);
}
PointFloat PointFloat::operator+(const Vector2D& v) const {
    // A 2D vector moves x and y only; z is kept.
    return PointFloat(x + v.x, y + v.y, z, size);
}
PointFloat PointFloat::operator+(const Vector3D& v) const {
    return PointFloat(x + v.x, y + v.y, z + v.z, size);
}
PointFloat PointFloat::operator-(double v) const { return PointFloat(x - v, y - v, z - v, size); }
PointFloat PointFloat::operator+(double v) const { return PointFloat(x + v, y + v, z + v, size); }
PointFloat PointFloat::operator*(double v) const { return PointFloat(x * v, y * v, z * v, size); }

double PointFloat::getDistanceTo(const Point& p) const { return getDistanceTo(PointFloat(p)); }
// Planar distance with z left out: (0, 0) to (3, 4) is 5.
double PointFloat::getDistanceTo(const PointFloat& p) const {
    double dx = x - p.x, dy = y - p.y;
    return std::sqrt(dx * dx + dy * dy);
}

std::string PointFloat::print() const {
    // z is printed only when non-zero, and the size only when one of its sides is non-zero.
    if (size.isNonZero()) {
        if (z != 0)
            return utils::StringFormat("(%.3f,%.3f,%.3f x %s)", x, y, z, size.print().c_str());
        return utils::StringFormat("(%.3f,%.3f x %s)", x, y, size.print().c_str());
    }
    if (z != 0)
        return utils::StringFormat("(%.3f,%.3f,%.3f)", x, y, z);
    return utils::StringFormat("(%.3f,%.3f)", x, y);
}

// ---------------------------------------------------------------- Line, PolyLine

Line::Line() : lineWidth(0) {}
Line::Line(PointFloat start, PointFloat end, double width)
    : startPoint(start), endPoint(end), lineWidth(width) {}

std::string Line::print() const {
    // The width is printed only when non-zero.
    if (lineWidth != 0)
        return utils::StringFormat("%s-%sx(W: %.3f)", startPoint.print().c_str(),
                                   endPoint.print().c_str(), lineWidth);
    return utils::StringFormat("%s-%s", startPoint.print().c_str(), endPoint.print().c_str());
}

Line PolyLine::getLine(uint32_t pos) const {
    // An index out of range yields a default Line rather than failing.
    if (pos >= lines.size())
        return Line();
    return lines[pos];
}

bool PolyLine::addLine(const Line& line) {
    lines.push_back(line);
    return true;
}

bool PolyLine::replaceLine(uint32_t pos, const Line& line) {
    if (pos >= lines.size())
        return false;
    lines[pos] = line;
    return true;
}

bool PolyLine::removeLine(uint32_t pos) {
    if (pos >= lines.size())
        return false;
    // The slot is reset to a default Line and the list keeps its length, so later indices stay
    // where they were.
    lines[pos] = Line();
    return true;
}

std::string PolyLine::print() const {
    if (lines.empty())
        return "PolyLine: (empty)";
    std::string out = "PolyLine: ";
    for (size_t i = 0; i < lines.size(); i++) {
        // Lines are joined with a comma and no space.
        if (i) out += ",";
        out += lines[i].print();
    }
    return out;
}

// ---------------------------------------------------------------- Box

Box::Box() : lineWidth(0), orientation(0) {}

// A negative width or height is folded by normalise.
Box::Box(double x, double y, double w, double h, double linewidth)
    : upperLeft(x, y, 0), size(w, h, 0), lineWidth(linewidth), orientation(0) {
    normalise();
}

Box::Box(PointFloat upperleft, Size boxsize, double linewidth)
    : upperLeft(upperleft), size(boxsize), lineWidth(linewidth), orientation(0) {
    normalise();
}

// The size is the corner difference, so the corners may come in either order; normalise then moves
// upperLeft to the minimum.
Box::Box(PointFloat upperleft, PointFloat lowerright, double linewidth)
    : upperLeft(upperleft),
      size(lowerright.x - upperleft.x, lowerright.y - upperleft.y, 0),
      lineWidth(linewidth),
      orientation(0) {
    normalise();
}

// Turns a negative width or height positive and shifts the upper-left back by it, keeping the
// covered area: x 10 with width −4 becomes x 6 with width 4.
void Box::normalise() {
    if (size.w < 0) {
        size.w = -size.w;
        upperLeft.x -= size.w;
    }
    if (size.h < 0) {
        size.h = -size.h;
        upperLeft.y -= size.h;
    }
}

// Replaces position, size and line width; orientation keeps its value.
bool Box::set(double x, double y, double w, double h, double linewidth) {
    upperLeft = PointFloat(x, y, 0);
    size = Size(w, h, 0);
    lineWidth = linewidth;
    normalise();
    return true;
}

// Corners are returned without z or size.
PointFloat Box::getUpperLeft() const { return PointFloat(upperLeft.x, upperLeft.y); }
PointFloat Box::getUpperRight() const { return PointFloat(getRightX(), upperLeft.y); }
PointFloat Box::getLowerLeft() const { return PointFloat(upperLeft.x, getLowerY()); }
PointFloat Box::getLowerRight() const { return PointFloat(getRightX(), getLowerY()); }
PointFloat Box::getCM() const { return PointFloat(getCMX(), getCMY()); }

// The integer offset is converted to floats first.
Box Box::operator+(const Point& p) const { return *this + PointFloat(p); }
Box Box::operator-(const Point& p) const { return *this - PointFloat(p); }
// Translation moves x and y only; size, line width and orientation are kept.
Box Box::operator+(const PointFloat& p) const {
    Box b(*this);
    b.upperLeft.x += p.x;
    b.upperLeft.y += p.y;
    return b;
}
Box Box::operator-(const PointFloat& p) const {
    Box b(*this);
    b.upperLeft.x -= p.x;
    b.upperLeft.y -= p.y;
    return b;
}

// Goes through set with line width 0, so moving also clears lineWidth.
bool Box::move(double dx, double dy) {
    return set(upperLeft.x + dx, upperLeft.y + dy, size.w, size.h, 0);
}
bool Box::moveTo(double x, double y) { return set(x, y, size.w, size.h, 0); }

// The size changes without normalise and the upper-left stays fixed, so shrinking below zero
// leaves a negative side.
bool Box::grow(double dw, double dh) {
    size = Size(size.w + dw, size.h + dh, 0);
    return true;
}

// Left and upper edges are pushed in first without changing the size; then the far edges are
// trimmed. Example in (0, 0, 100, 100): x −5 with width 10 moves to x 0 and keeps width 10. x 90
// with width 20 is cut to width 10.
bool Box::constrainTo(double x, double y, double w, double h) {
    if (upperLeft.x < x) upperLeft.x = x;
    if (upperLeft.y < y) upperLeft.y = y;
    if (getRightX() > x + w) size.w = x + w - upperLeft.x;
    if (getLowerY() > y + h) size.h = y + h - upperLeft.y;
    return true;
}

bool Box::constrainTo(const Box& a) {
    return constrainTo(a.upperLeft.x, a.upperLeft.y, a.size.w, a.size.h);
}

Box Box::getConstrainedCopy(double x, double y, double w, double h) const {
    Box b(*this);
    b.constrainTo(x, y, w, h);
    return b;
}

Box Box::getConstrainedCopy(const Box& area) const {
    Box b(*this);
    b.constrainTo(area);
    return b;
}

// Same centre with both sides doubled; line width and orientation take the values of Box().
Box Box::getDoubleSizeSameCenter() const {
    Box b;
    b.upperLeft = PointFloat(upperLeft.x - size.w / 2, upperLeft.y - size.h / 2);
    b.size = Size(2 * size.w, 2 * size.h, 0);
    return b;
}

// Edges count as inside: in a 10 × 20 box at the origin, (10, 20) is within.
bool Box::isPointWithin(int x, int y) const { return isPointWithin(PointFloat(x, y)); }
bool Box::isPointWithin(const PointFloat& p) const {
    return getLeftX() <= p.x && p.x <= getRightX() && getUpperY() <= p.y && p.y <= getLowerY();
}

// Zero size only when width, height and depth are all zero; a 0 × 5 box is not.
bool Box::hasZeroSize() const { return !size.isNonZero(); }

bool Box::equals(const Box& o) const {
    // Exact comparison of size, upper-left (with its own z and size) and orientation; line width
    // is not compared.
    return size == o.size && upperLeft == o.upperLeft && orientation == o.orientation;
}

// Tolerant comparison of the four edges only. The sign of maxerror does not matter, and
// orientation is not checked.
bool Box::equals(const Box& o, double maxerror) const {
    double e = std::fabs(maxerror);
    return std::fabs(getLeftX() - o.getLeftX()) <= e && std::fabs(getRightX() - o.getRightX()) <= e &&
           std::fabs(getUpperY() - o.getUpperY()) <= e &&
           std::fabs(getLowerY() - o.getLowerY()) <= e;
}

// The union's box has line width 0 and the default orientation.
Box Box::getBoundingBox(const Box& o) const {
    double left = std::min(getLeftX(), o.getLeftX());
    double right = std::max(getRightX(), o.getRightX());
    double upper = std::min(getUpperY(), o.getUpperY());
    double lower = std::max(getLowerY(), o.getLowerY());
    return Box(left, upper, right - left, lower - upper, 0);
}

bool Box::growToBoundingBox(const Box& o) {
    Box bb = getBoundingBox(o);
    // An all-zero union leaves this box unchanged and returns false.
    if (bb.hasZeroSize())
        return false;
    upperLeft = bb.upperLeft;
    size = bb.size;
    return true;
}

// Grows the box to cover p padded by padX and padY on each side: a 10 × 10 box at the origin with
// p = (15, 5) and pad 2 reaches x 17.
bool Box::growToIncludePoint(const Point& p, int padX, int padY) {
    double left = std::min(getLeftX(), (double)p.x - padX);
    double upper = std::min(getUpperY(), (double)p.y - padY);
    double right = std::max(getRightX(), (double)p.x + padX);
    double lower = std::max(getLowerY(), (double)p.y + padY);
    upperLeft.x = left;
    upperLeft.y = upper;
    size.w = right - left;
    size.h = lower - upper;
    return true;
}

Box Box::getOverlapBox(const Box& o) const {
    // Boxes that only share an edge pass this test and give an overlap of zero width or height;
    // wholly separate boxes give Box().
    if (o.getLeftX() > getRightX() || getLeftX() > o.getRightX() || getUpperY() > o.getLowerY() ||
        o.getUpperY() > getLowerY())
        return Box();
    double left = std::max(getLeftX(), o.getLeftX());
    double upper = std::max(getUpperY(), o.getUpperY());
    double right = std::min(getRightX(), o.getRightX());
    double lower = std::min(getLowerY(), o.getLowerY());
    return Box(left, upper, right - left, lower - upper, 0);
}

// Ratio of the overlap area to this box's area, taken as the smaller over the larger; a zero-area
// overlap gives 0. Example: two 10 × 10 boxes offset by (5, 5) overlap in 25, giving 0.25.
double Box::percentOverlap(const Box& o) const {
    Box ov = getOverlapBox(o);
    if (ov.hasZeroSize())
        return 0;
    double a = getArea(), oa = ov.getArea();
    if (a > oa && a != 0)
        return oa / a;
    if (oa != 0)
        return a / oa;
    return 0;
}

std::string Box::print() const {
    if (lineWidth != 0)
        return utils::StringFormat("%s-%sx(W: %.3f)", getUpperLeft().print().c_str(),
                                   getLowerRight().print().c_str(), lineWidth);
    // Printed as the upper-left and lower-right corners.
    return utils::StringFormat("%s-%s", getUpperLeft().print().c_str(),
                               getLowerRight().print().c_str());
}

// ---------------------------------------------------------------- Vector2D

Vector2D::Vector2D() : x(0), y(0) {}
Vector2D::Vector2D(double nx, double ny) : x(nx), y(ny) {}

// Indices 0 and 1 give x and y; others give 0.
double Vector2D::operator[](int n) const { return n == 0 ? x : (n == 1 ? y : 0); }
Vector2D& Vector2D::operator-=(const Vector2D& v) { x -= v.x; y -= v.y; return *this; }
Vector2D& Vector2D::operator+=(const Vector2D& v) { x += v.x; y += v.y; return *this; }
Vector2D& Vector2D::operator-=(double v) { x -= v; y -= v; return *this; }
Vector2D& Vector2D::operator+=(double v) { x += v; y += v; return *this; }
Vector2D& Vector2D::operator*=(double v) { x *= v; y *= v; return *this; }

// The vector from p1 to p2; z is not used.
bool Vector2D::set(const PointFloat& p1, const PointFloat& p2) {
    return set(p2.x - p1.x, p2.y - p1.y);
}
bool Vector2D::set(double x1, double y1, double x2, double y2) { return set(x2 - x1, y2 - y1); }

double Vector2D::length() const { return std::sqrt(x * x + y * y); }

// A zero vector has no direction and gives (0, 0) instead of dividing by zero.
Vector2D Vector2D::getUnitVector() const {
    double l = length();
    if (l == 0)
        return Vector2D(0, 0);
    return Vector2D(x / l, y / l);
}

// The component of this vector along v: (2, 3) on (1, 0) gives (2, 0). A zero v gives a zero
// projection.
Vector2D Vector2D::getProjectionOn(const Vector2D& v) const {
    Vector2D u = v.getUnitVector();
    return u * (*this * u);
}

// Unsigned angle in radians from 0 to π. The cosine is clamped to [−1, 1] so that rounding cannot
// push acos out of its domain. A zero-length vector gives 0.
double Vector2D::getAngle(const Vector2D& v) const {
    double l = length() * v.length();
    if (l == 0)
        return 0;
    double c = (*this * v) / l;
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

// Area of the parallelogram spanned by the two vectors: det of (1, 2) and (3, 4) is −2, so the
// area is 2.
double Vector2D::getArea(const Vector2D& v) const { return std::fabs(det(v)); }

// Keeps the direction and rescales to l, and a negative l reverses it. A zero vector has no
// direction, so the call fails.
bool Vector2D::setLength(double l) {
    double cur = length();
    if (cur == 0)
        return false;
    x = x / cur * l;
    y = y / cur * l;
    return true;
}

// Turns by a radians, counter-clockwise when y points up: (1, 0) by π/2 gives (0, 1).
Vector2D Vector2D::rotate(double a) const {
    if (x == 0 && y == 0)
        return Vector2D(0, 0);
    return Vector2D(x * std::cos(a) - y * std::sin(a), x * std::sin(a) + y * std::cos(a));
}

// Fails and leaves the vector as it is when the vector is zero.
bool Vector2D::rotateIt(double a) {
    if (x == 0 && y == 0)
        return false;
    *this = rotate(a);
    return true;
}

std::string Vector2D::print() const { return utils::StringFormat("(%.3f,%.3f)", x, y); }

// ---------------------------------------------------------------- Vector3D

Vector3D::Vector3D() : x(0), y(0), z(0) {}
Vector3D::Vector3D(double nx, double ny, double nz) : x(nx), y(ny), z(nz) {}

double Vector3D::operator[](int n) const {
    switch (n) {
        case 0: return x;
        case 1: return y;
        case 2: return z;
        default: return 0;
    }
}
Vector3D& Vector3D::operator-=(const Vector3D& v) { x -= v.x; y -= v.y; z -= v.z; return *this; }
Vector3D& Vector3D::operator+=(const Vector3D& v) { x += v.x; y += v.y; z += v.z; return *this; }
Vector3D& Vector3D::operator-=(double v) { x -= v; y -= v; z -= v; return *this; }
Vector3D& Vector3D::operator+=(double v) { x += v; y += v; z += v; return *this; }
Vector3D& Vector3D::operator*=(double v) { x *= v; y *= v; z *= v; return *this; }

bool Vector3D::set(const PointFloat& p1, const PointFloat& p2) {
    return set(p2.x - p1.x, p2.y - p1.y, p2.z - p1.z);
}
bool Vector3D::set(double x1, double y1, double z1, double x2, double y2, double z2) {
    return set(x2 - x1, y2 - y1, z2 - z1);
}

double Vector3D::length() const { return std::sqrt(x * x + y * y + z * z); }

// Cross product: (1, 0, 0) × (0, 1, 0) gives (0, 0, 1), perpendicular to both.
Vector3D Vector3D::product(const Vector3D& v) const {
    return Vector3D(y * v.z - z * v.y, z * v.x - x * v.z, x * v.y - y * v.x);
}

Vector3D Vector3D::getUnitVector() const { return *this * (1.0 / length()); }

Vector3D Vector3D::getProjectionOn(const Vector3D& v) const {
    Vector3D u = v.getUnitVector();
    return u * (*this * u);
}

// As in 2D: radians from 0 to π with a clamped cosine, and 0 for a zero-length vector.
double Vector3D::getAngle(const Vector3D& v) const {
    double l = length() * v.length();
    if (l == 0)
        return 0;
    double c = (*this * v) / l;
    return std::acos(std::max(-1.0, std::min(1.0, c)));
}

std::string Vector3D::print() const { return utils::StringFormat("(%.3f,%.3f,%.3f)", x, y, z); }

// ---------------------------------------------------------------- Colours

const ColorTable& GetColorMap() {
    // Built on the first call; C++ runs this initialisation exactly once, even with concurrent
    // callers.
    static const ColorTable table = [] {
        ColorTable t = {
        {"aliceblue", {240, 248, 255}},
        {"antiquewhite", {250, 235, 215}},
        {"aqua", {0, 255, 255}},
        {"aquamarine", {127, 255, 212}},
        {"azure", {240, 255, 255}},
        {"beige", {245, 245, 220}},
        {"bisque", {255, 228, 196}},
        {"black", {0, 0, 0}},
        {"blanchedalmond", {255, 235, 205}},
        {"blue", {0, 0, 255}},
        {"blueviolet", {138, 43, 226}},
        {"brown", {165, 42, 42}},
        {"burlywood", {222, 184, 135}},
        {"cadetblue", {95, 158, 160}},
        {"chartreuse", {127, 255, 0}},
        {"chocolate", {210, 105, 30}},
        {"coral", {255, 127, 80}},
        {"cornflowerblue", {100, 149, 237}},
        {"cornsilk", {255, 248, 220}},
        {"crimson", {220, 20, 60}},
        {"cyan", {0, 255, 255}},
        {"darkblue", {0, 0, 139}},
        {"darkcyan", {0, 139, 139}},
        {"darkgoldenrod", {184, 134, 11}},
        {"darkgray", {169, 169, 169}},
        {"darkgreen", {0, 100, 0}},
        {"darkgrey", {169, 169, 169}},
        {"darkkhaki", {189, 183, 107}},
        {"darkmagenta", {139, 0, 139}},
        {"darkolivegreen", {85, 107, 47}},
        {"darkorange", {255, 140, 0}},
        {"darkorchid", {153, 50, 204}},
        {"darkred", {139, 0, 0}},
        {"darksalmon", {233, 150, 122}},
        {"darkseagreen", {143, 188, 143}},
        {"darkslateblue", {72, 61, 139}},
        {"darkslategray", {47, 79, 79}},
        {"darkturquoise", {0, 206, 209}},
        {"darkviolet", {148, 0, 211}},
        {"deeppink", {255, 20, 147}},
        {"deepskyblue", {0, 191, 255}},
        {"dimgray", {105, 105, 105}},
        {"dimgrey", {105, 105, 105}},
        {"dodgerblue", {30, 144, 255}},
        {"firebrick", {178, 34, 34}},
        {"floralwhite", {255, 250, 240}},
        {"forestgreen", {34, 139, 34}},
        {"fuchsia", {255, 0, 255}},
        {"gainsboro", {220, 220, 220}},
        {"ghostwhite", {248, 248, 255}},
        {"gold", {255, 215, 0}},
        {"goldenrod", {218, 165, 32}},
        {"gray", {128, 128, 128}},
        {"green", {0, 128, 0}},
        {"greenyellow", {173, 255, 47}},
        {"grey", {128, 128, 128}},
        {"honeydew", {240, 255, 240}},
        {"hotpink", {255, 105, 180}},
        {"indianred", {205, 92, 92}},
        {"indigo", {75, 0, 130}},
        {"ivory", {255, 255, 240}},
        {"khaki", {240, 230, 140}},
        {"lavender", {230, 230, 250}},
        {"lavenderblush", {255, 240, 245}},
        {"lawngreen", {124, 252, 0}},
        {"lemonchiffon", {255, 250, 205}},
        {"lightblue", {173, 216, 230}},
        {"lightcoral", {240, 128, 128}},
        {"lightcyan", {224, 255, 255}},
        {"lightgoldenrodyellow", {250, 250, 210}},
        {"lightgray", {211, 211, 211}},
        {"lightgreen", {144, 238, 144}},
        {"lightgrey", {211, 211, 211}},
        {"lightpink", {255, 182, 193}},
        {"lightsalmon", {255, 160, 122}},
        {"lightseagreen", {32, 178, 170}},
        {"lightskyblue", {135, 206, 250}},
        {"lightslategray", {119, 136, 153}},
        {"lightsteelblue", {176, 196, 222}},
        {"lightyellow", {255, 255, 224}},
        {"lime", {0, 255, 0}},
        {"limegreen", {50, 205, 50}},
        {"linen", {250, 240, 230}},
        {"magenta", {255, 0, 255}},
        {"maroon", {128, 0, 0}},
        {"mediumaquamarine", {102, 205, 170}},
        {"mediumblue", {0, 0, 205}},
        {"mediumorchid", {186, 85, 211}},
        {"mediumpurple", {147, 112, 219}},
        {"mediumseagreen", {60, 179, 113}},
        {"mediumslateblue", {123, 104, 238}},
        {"mediumspringgreen", {0, 250, 154}},
        {"mediumturquoise", {72, 209, 204}},
        {"mediumvioletred", {199, 21, 133}},
        {"midnightblue", {25, 25, 112}},
        {"mintcream", {245, 255, 250}},
        {"mistyrose", {255, 228, 225}},
        {"moccasin", {255, 228, 181}},
        {"navajowhite", {255, 222, 173}},
        {"navy", {0, 0, 128}},
        {"oldlace", {253, 245, 230}},
        {"olive", {128, 128, 0}},
        {"olivedrab", {107, 142, 35}},
        {"orange", {255, 165, 0}},
        {"orangered", {255, 69, 0}},
        {"orchid", {218, 112, 214}},
        {"palegoldenrod", {238, 232, 170}},
        {"palegreen", {152, 251, 152}},
        {"paleturquoise", {175, 238, 238}},
        {"palevioletred", {219, 112, 147}},
        {"papayawhip", {255, 239, 213}},
        {"peachpuff", {255, 218, 185}},
        {"peru", {205, 133, 63}},
        {"pink", {255, 192, 203}},
        {"plum", {221, 160, 221}},
        {"powderblue", {176, 224, 230}},
        {"purple", {128, 0, 128}},
        {"red", {255, 0, 0}},
        {"rosybrown", {188, 143, 143}},
        {"royalblue", {65, 105, 225}},
        {"saddlebrown", {139, 69, 19}},
        {"salmon", {250, 128, 114}},
        {"sandybrown", {244, 164, 96}},
        {"seagreen", {46, 139, 87}},
        {"seashell", {255, 245, 238}},
        {"sienna", {160, 82, 45}},
        {"silver", {192, 192, 192}},
        {"skyblue", {135, 206, 235}},
        {"slateblue", {106, 90, 205}},
        {"slategray", {112, 128, 144}},
        {"snow", {255, 250, 250}},
        {"springgreen", {0, 255, 127}},
        {"steelblue", {70, 130, 180}},
        {"tan", {210, 180, 140}},
        {"teal", {0, 128, 128}},
        {"thistle", {216, 191, 216}},
        {"tomato", {255, 99, 71}},
        {"turquoise", {64, 224, 208}},
        {"violet", {238, 130, 238}},
        {"wheat", {245, 222, 179}},
        {"white", {255, 255, 255}},
        {"whitesmoke", {245, 245, 245}},
        {"yellow", {255, 255, 0}},
        {"yellowgreen", {154, 205, 50}},
        };
        // Names written with spaces, each added as an alias of its joined form.
        static const char* const spaced[] = {
    "alice blue", "antique white", "aqua marine", "blanched almond", "blue violet", "burly wood",
    "cadet blue", "chart reuse", "corn flower blue", "corn silk", "dark blue", "dark cyan",
    "dark golden rod", "dark gray", "dark green", "dark grey", "dark khaki", "dark magenta",
    "dark olive green", "dark orange", "dark orchid", "dark red", "dark salmon", "dark sea green",
    "dark slate blue", "dark slate gray", "dark turquoise", "dark violet", "deep pink",
    "deep sky blue", "dim gray", "dim grey", "dodger blue", "floral white", "forest green",
    "ghost white", "golden rod", "green yellow", "hot pink", "indian red", "lavender blush",
    "lawn green", "lemon chiffon", "light blue", "light coral", "light cyan", "light golden rod yellow",
    "light gray", "light green", "light grey", "light pink", "light salmon", "light sea green",
    "light sky blue", "light slate gray", "light steel blue", "light yellow", "lime green",
    "medium aqua marine", "medium blue", "medium orchid", "medium purple", "medium sea green",
    "medium slate blue", "medium spring green", "medium turquoise", "medium violet red",
    "midnight blue", "mint cream", "misty rose", "navajo white", "old lace", "olive drab",
    "orange red", "pale golden rod", "pale green", "pale turquoise", "pale violet red",
    "papaya whip", "peach puff", "powder blue", "rosy brown", "royal blue", "saddle brown",
    "sandy brown", "sea green", "sea shell", "sky blue", "slate blue", "slate gray", "spring green",
    "steel blue", "white smoke", "yellow green",
        };
        for (const char* name : spaced) {
            std::string key;
            // Spaces are removed to find the joined name: "dark blue" looks up "darkblue".
            for (const char* p = name; *p; p++)
                if (*p != ' ') key += *p;
            ColorTable::const_iterator it = t.find(key);
            // Only names whose joined form exists are added; the others are skipped.
            if (it != t.end())
                t[name] = it->second;
        }
        return t;
    }();
    return table;
}

// Bound during static initialisation; code that runs before that should call GetColorMap, which
// builds the table on demand.
const ColorTable& ColorMap = GetColorMap();

// size defaults to 1 in every constructor except the copy.
Color::Color() : r(0), g(0), b(0), size(1) {}
Color::Color(uint8_t red, uint8_t green, uint8_t blue) : r(red), g(green), b(blue), size(1) {}
Color::Color(const Color& o) : r(o.r), g(o.g), b(o.b), size(o.size) {}
Color::Color(const char* colorName) : r(0), g(0), b(0), size(1) { init(colorName); }

// Copies the size along with the channels.
Color& Color::operator=(const Color& o) {
    r = o.r;
    g = o.g;
    b = o.b;
    size = o.size;
    return *this;
}

bool Color::init(uint8_t red, uint8_t green, uint8_t blue) {
    r = red;
    g = green;
    b = blue;
    size = 1;
    return true;
}

bool Color::init(const char* text) {
    // Null or empty text gives black with size 1.
    if (!text || !*text)
        return init(0, 0, 0);
    // A comma list gives red, green, blue and an optional fourth item for size. Each channel is
    // taken modulo 256, so "300,10,5" gives red 44.
    if (std::strchr(text, ',')) {
        std::vector<std::string> items = utils::TextListSplit(text, ",", true, false);
        // Fewer than three items fail and leave the colour as it was.
        if (items.size() < 3)
            return false;
        r = (uint8_t)(utils::Ascii2Uint32(items[0].c_str(), 0, 0) % 256);
        g = (uint8_t)(utils::Ascii2Uint32(items[1].c_str(), 0, 0) % 256);
        b = (uint8_t)(utils::Ascii2Uint32(items[2].c_str(), 0, 0) % 256);
        // Without a fourth item, the size returns to 1.
        size = items.size() > 3 ? utils::Ascii2Uint32(items[3].c_str(), 0, 0) : 1;
        return true;
    }
    const ColorTable& t = GetColorMap();
    // A name must match a table key exactly, spaced aliases included. An unknown name gives black
    // and still returns true.
    ColorTable::const_iterator it = t.find(text);
    if (it != t.end())
        return init(it->second[0], it->second[1], it->second[2]);
    return init(0, 0, 0);
}

// The size is not part of the text.
std::string Color::toRGBString() const { return utils::StringFormat("%u,%u,%u", r, g, b); }

// weight is this colour's share and 1 − weight the other's. NaN or a negative weight counts as 0,
// and anything above 1 as 1. Example: this red 200 over other red 100 at 0.25 gives 100 × 0.75 +
// 200 × 0.25 = 125.
Color Color::mixOn(const Color& other, double weight) const {
    if (!(weight >= 0)) weight = 0;
    if (weight > 1) weight = 1;
    return Color((uint8_t)(other.r * (1 - weight) + r * weight),
                 (uint8_t)(other.g * (1 - weight) + g * weight),
                 (uint8_t)(other.b * (1 - weight) + b * weight));
}

// Integer mean of the three channels.
uint8_t Color::getGreyValue() const { return (uint8_t)((r + g + b) / 3); }

// The inverted colour gets size 1 from the constructor.
Color Color::getReverseColor() const { return Color(255 - r, 255 - g, 255 - b); }

double Color::distance(const Color& o) const {
    double dr = (double)r - o.r, dg = (double)g - o.g, db = (double)b - o.b;
    // Cube root of the squared Euclidean distance, not the distance itself: a red difference of 8
    // gives 64^(1/3) = 4.
    return std::pow(dr * dr + dg * dg + db * db, 0.3333333333333333);
}

// Splits count into red, green and blue ramps. Red and green get count / 3 each, at least 1, and
// blue gets the rest, at least 1. Example: 7 gives 2, 2 and 3. Any count below 3 still returns
// three colours.
std::vector<Color> Color::createColorsMaxDifference(uint32_t count, bool mix) {
    uint32_t nr = std::max<uint32_t>(count / 3, 1);
    uint32_t ng = std::max<uint32_t>(count / 3, 1);
    uint32_t nb = count > nr + ng ? count - nr - ng : 1;
    std::vector<Color> out;
    out.reserve(nr + ng + nb);
    auto level = [](uint32_t i, uint32_t n) {
        // Levels rise in steps of 255 / n up to 255 and never reach 0: with n = 3 they are 85, 170
        // and 255.
        uint64_t v = (uint64_t)(i + 1) * 255 / n;
        return (uint8_t)std::min<uint64_t>(v, 255);
    };
    for (uint32_t i = 0; i < nr; i++) out.push_back(Color(level(i, nr), 0, 0));
    for (uint32_t i = 0; i < ng; i++) out.push_back(Color(0, level(i, ng), 0));
    for (uint32_t i = 0; i < nb; i++) out.push_back(Color(0, 0, level(i, nb)));
    // Optional shuffle seeded from a fresh random_device, so the order differs between calls.
    if (mix) {
        std::random_device rd;
        std::mt19937 gen(rd());
        std::shuffle(out.begin(), out.end(), gen);
    }
    return out;
}

// ---------------------------------------------------------------- RandomPathGenerator

RandomPathGenerator::RandomPathGenerator() : lastPointTime(GetTimeNow()) {
    // Seeds the C library generator with this object's address; srand affects rand for the whole
    // program.
    srand((unsigned)(uintptr_t)this);
}

// Also restarts the time base, so the next step measures time from here.
bool RandomPathGenerator::setStartPoint(double x, double y) {
    lastPoint.x = x;
    lastPoint.y = y;
    lastPointTime = GetTimeNow();
    return true;
}

// Movement per 10^6 GetTimeNow units along x and y.
bool RandomPathGenerator::setDirection(double dx, double dy) {
    direction = Vector2D(dx, dy);
    return true;
}

// The same variation applies to x and to y.
bool RandomPathGenerator::setVariation(double var) {
    variation = Vector2D(var, var);
    return true;
}

// The expected point is the last point moved by direction times the elapsed GetTimeNow units
// divided by 10^6. RandomValue then draws each axis within ± variation of it. The drawn point and
// the current time become the start of the next step.
PointFloat RandomPathGenerator::generateNextPoint() {
    uint64_t now = GetTimeNow();
    // The signed cast turns a reading earlier than the last one into a negative span instead of a
    // huge one.
    double seconds = (double)(int64_t)(now - lastPointTime) / 1000000.0;
    double ex = lastPoint.x + direction.x * seconds;
    double ey = lastPoint.y + direction.y * seconds;
    PointFloat p(utils::RandomValue(ex - variation.x, ex + variation.x),
                 utils::RandomValue(ey - variation.y, ey + variation.y), 0);
    lastPoint = p;
    lastPointTime = now;
    return p;
}

// ---------------------------------------------------------------- self-test

namespace {

// Absolute tolerance of 1e-9 for every numeric check.
bool Near(double a, double b) { return std::fabs(a - b) <= 1e-9; }

struct Checker {
    bool ok = true;
    // A failed check reports itself and marks the run as failed, but the later checks still run.
    void check(bool cond, const char* what, const char* expected, double got) {
        if (!cond) {
            unittest::fail("MathClasses test: %s expected %s got %.6f\n", what, expected, got);
            ok = false;
        }
    }
};

}  // namespace

bool MathClasses_UnitTest() {
    Checker c;

    unittest::progress(5, "Size");
    // A 3-4-5 triangle: area 12, diagonal 5.
    Size s(3, 4, 0);
    c.check(Near(s.getArea(), 12), "Size::getArea", "12", s.getArea());
    c.check(Near(s.getDiagonalLenth(), 5), "Size::getDiagonalLenth", "5", s.getDiagonalLenth());
    c.check(s.isNonZero(), "Size::isNonZero", "1", s.isNonZero());
    c.check(!Size().isNonZero(), "Size()::isNonZero", "0", Size().isNonZero());
    Size sv = s * Vector2D(2, 0.5);
    c.check(Near(sv.w, 6), "Size::operator* width", "6", sv.w);
    c.check(Near(sv.h, 2), "Size::operator* height", "2", sv.h);

    unittest::progress(15, "Point");
    double pd = Point(0, 0, 0).getDistanceTo(Point(3, 4, 0));
    c.check(Near(pd, 5), "Point::getDistanceTo", "5", pd);
    double pfd = PointFloat(0, 0, 0).getDistanceTo(PointFloat(3, 4, 0));
    c.check(Near(pfd, 5), "PointFloat::getDistanceTo", "5", pfd);

    unittest::progress(30, "Vector2D");
    Vector2D v34(3, 4), v12(1, 2), vx(1, 0), vy(0, 1);
    c.check(Near(v34.length(), 5), "Vector2D::length", "5", v34.length());
    c.check(Near(v12 * v34, 11), "Vector2D::operator*", "11", v12 * v34);
    c.check(Near(v12.det(v34), -2), "Vector2D::det", "-2", v12.det(v34));
    c.check(Near(v12.getArea(v34), 2), "Vector2D::getArea", "2", v12.getArea(v34));
    c.check(vx.isOrthogonalWith(vy), "Vector2D::isOrthogonalWith", "1", 0);
    c.check(Near(vx.getAngle(vy), M_PI / 2), "Vector2D::getAngle", "1.570796", vx.getAngle(vy));
    Vector2D u = v34.getUnitVector();
    c.check(Near(u.x, 0.6) && Near(u.y, 0.8), "Vector2D::getUnitVector x", "0.6", u.x);
    Vector2D o = vx.getOrthogonalVector();
    c.check(Near(o.x, 0) && Near(o.y, 1), "Vector2D::getOrthogonalVector y", "1", o.y);
    Vector2D pr = Vector2D(2, 3).getProjectionOn(vx);
    c.check(Near(pr.x, 2) && Near(pr.y, 0), "Vector2D::getProjectionOn x", "2", pr.x);
    Vector2D rot = vx.rotate(M_PI / 2);
    c.check(Near(rot.x, 0) && Near(rot.y, 1), "Vector2D::rotate y", "1", rot.y);
    Vector2D sl = v34;
    sl.setLength(10);
    c.check(Near(sl.length(), 10), "Vector2D::setLength", "10", sl.length());

    unittest::progress(50, "Vector3D");
    c.check(Near(Vector3D(2, 3, 6).length(), 7), "Vector3D::length", "7", Vector3D(2, 3, 6).length());
    double d3 = Vector3D(1, 2, 3) * Vector3D(4, 5, 6);
    c.check(Near(d3, 32), "Vector3D::operator*", "32", d3);
    Vector3D cz = Vector3D(1, 0, 0).product(Vector3D(0, 1, 0));
    c.check(cz == Vector3D(0, 0, 1), "Vector3D::product z", "1", cz.z);

    unittest::progress(70, "Box");
    Box b(0, 0, 10, 20, 0);
    c.check(Near(b.getArea(), 200), "Box::getArea", "200", b.getArea());
    c.check(Near(b.getRightX(), 10), "Box::getRightX", "10", b.getRightX());
    c.check(Near(b.getLowerY(), 20), "Box::getLowerY", "20", b.getLowerY());
    c.check(Near(b.getCMX(), 5) && Near(b.getCMY(), 10), "Box::getCM x", "5", b.getCMX());
    c.check(b.isPointWithin(5, 5), "Box::isPointWithin(5,5)", "1", 0);
    c.check(!b.isPointWithin(15, 5), "Box::isPointWithin(15,5)", "0", 1);
    // Edges are inclusive, so the far corner counts as inside.
    c.check(b.isPointWithin(10, 20), "Box::isPointWithin(10,20)", "1", 0);
    Box a1(0, 0, 10, 10), a2(5, 5, 10, 10);
    double ov = a1.getOverlapBox(a2).getArea();
    c.check(Near(ov, 25), "Box::getOverlapBox area", "25", ov);
    Box bb = a1.getBoundingBox(a2);
    c.check(Near(bb.getArea(), 225) && Near(bb.getLeftX(), 0), "Box::getBoundingBox area", "225",
            bb.getArea());
    // Overlap area 25 over the box area 100.
    c.check(Near(a1.percentOverlap(a2), 0.25), "Box::percentOverlap", "0.25", a1.percentOverlap(a2));
    double far = a1.percentOverlap(Box(100, 100, 10, 10));
    c.check(Near(far, 0), "Box::percentOverlap apart", "0", far);
    Box m(0, 0, 4, 4, 2);
    m.move(2, 3);
    // move goes through set with line width 0, so the 2 given at construction is cleared.
    c.check(Near(m.getLeftX(), 2) && Near(m.getUpperY(), 3) && m.lineWidth == 0, "Box::move x", "2",
            m.getLeftX());
    m.grow(2, 0);
    c.check(Near(m.getWidth(), 6), "Box::grow", "6", m.getWidth());
    Box k(-5, 2, 10, 10);
    k.constrainTo(0, 0, 100, 100);
    c.check(Near(k.getLeftX(), 0) && Near(k.getWidth(), 10), "Box::constrainTo left", "0",
            k.getLeftX());
    Box k2(90, 0, 20, 10);
    k2.constrainTo(0, 0, 100, 100);
    c.check(Near(k2.getWidth(), 10), "Box::constrainTo width", "10", k2.getWidth());

    unittest::progress(85, "throughput");
    // sink and acc are printed after the loop, so its work has a visible result.
    const int N = 200000;
    double sink = 0;
    Vector2D acc(0, 0);
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) {
        Vector2D p((i % 97) + 1.0, (i % 89) - 44.0);
        Vector2D q((i % 13) - 6.0, (i % 7) + 0.5);
        sink += p * q + p.det(q);
        acc += p.getUnitVector() + q;
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    unittest::detail("Vector2D ops: N=%d, sink=%.3f, acc=(%.3f,%.3f)\n", N, sink, acc.x, acc.y);
    // Reports operations per second; an elapsed time of zero reports 0.
    unittest::metric("vector2d_op_throughput", us > 0 ? N / (us / 1e6) : 0, "ops/s", true);

    unittest::progress(100, "done");
    return c.ok;
}

void Register_MathClasses_Tests() {
    // Registers MathClasses_UnitTest with the runner under the name "math".
    UnitTestRunner::instance().registerTest("math", MathClasses_UnitTest,
                                            "Geometry math: Size, Point, Vector2D, Vector3D, Box",
                                            "math", true);
}

}  // namespace tevaku
