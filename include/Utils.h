// Utils: the kit's operating-system layer (namespace tevaku::utils).
//
// The header is arranged by topic; each topic keeps its declarations
// between its own BEGIN/END markers.
#ifndef ZULTA_UTILS_H
#define ZULTA_UTILS_H

#include <cstddef>
#include <cstdint>
#include <cstdarg>
#include <string>
#include <vector>
#include <list>
#include <map>

// ==== BEGIN text helpers ====
// ==== END text helpers ====

// ==== BEGIN number conversions ====
// ==== END number conversions ====

// ==== BEGIN text formatting ====
// ==== END text formatting ====

// ==== BEGIN log ====
// ==== END log ====

// ==== BEGIN thread primitives ====
// ==== END thread primitives ====

// ==== BEGIN shared-memory segments ====
// ==== END shared-memory segments ====

// ==== BEGIN locks ====
// ==== END locks ====

// ==== BEGIN bit fields ====
// ==== END bit fields ====

// ==== BEGIN files ====
// ==== END files ====

// ==== BEGIN processes ====
// ==== END processes ====

// ==== BEGIN libraries and command line ====
// ==== END libraries and command line ====

// ==== BEGIN timers ====
// ==== END timers ====

// ==== BEGIN system and network ====
// ==== END system and network ====

// ==== BEGIN teardown ====
// ==== END teardown ====

#endif
