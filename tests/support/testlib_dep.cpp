// Dependency of the library-loader tests' "missing dependency" library.
extern "C" int zlt_dep_value() { return 3; }
