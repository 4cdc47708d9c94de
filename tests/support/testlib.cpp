// A small shared library loaded by the library-loader tests.
#ifndef ZLT_VARIANT
#define ZLT_VARIANT 1
#endif

#ifdef ZLT_WITH_DEP
extern "C" int zlt_dep_value();
#endif

extern "C" int zlt_variant() {
#ifdef ZLT_WITH_DEP
    return zlt_dep_value();
#else
    return ZLT_VARIANT;
#endif
}
