// The node stand-in's core, as the tests and demos use it: its setup
// reading (node/NodeSetup.h), routing (node/NodeRouting.h) and sweep of
// process slots (node/NodeSweep.h). The program itself (node/Node.h) adds
// the stop (node/NodeStop.cpp) and the count of what it could not deliver
// (node/NodeDrops.h); MyrNode.cpp reads its arguments and runs it.
#ifndef ZULTA_TOOLS_MYRNODECORE_H
#define ZULTA_TOOLS_MYRNODECORE_H

#include "node/NodeRouting.h"
#include "node/NodeSetup.h"
#include "node/NodeSweep.h"

#endif  // ZULTA_TOOLS_MYRNODECORE_H
