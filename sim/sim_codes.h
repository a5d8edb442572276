// SPDX-License-Identifier: MIT
// What the simulated library answers with: its own handle and status codes,
// for the simulator and the tests that run against it. The real library's
// codes are its own, so the header the tool compiles against has none of these.
#ifndef QEN_MIL_SIM_CODES_H
#define QEN_MIL_SIM_CODES_H

#include "qen_mil.h"

constexpr BoardHandle QEN_MIL_SIM_HANDLE = 0x4D490001u;
constexpr Status QEN_MIL_SIM_FAILED = -1;
constexpr Status QEN_MIL_SIM_INVALID_HANDLE = 0x1001;
constexpr Status QEN_MIL_SIM_NO_SUCH_BOARD = 0x1002;
constexpr Status QEN_MIL_SIM_NO_SUCH_CHANNEL = 0x1003;
constexpr Status QEN_MIL_SIM_UNKNOWN_HOST = 0x1004;
constexpr Status QEN_MIL_SIM_NOT_INITIALISED = 0x1005;
constexpr Status QEN_MIL_SIM_INFO_NOT_SUPPORTED = 0x1006;
constexpr Status QEN_MIL_SIM_ALREADY_OPEN = 0x1007;
constexpr Status QEN_MIL_SIM_NULL_POINTER = 0x1008;

#endif
