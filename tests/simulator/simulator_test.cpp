// SPDX-License-Identifier: MIT
// The simulated library checks its callers the way the real one does.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "default_board.h"
#include "qen_mil.h"
#include "test_support.h"
#include "sim_codes.h"

namespace {

// Preset value for a handle before an open, so a test can tell a handle the library wrote from one
// it left alone. That works as long as the library never hands out this number, which open_local
// checks.
constexpr BoardHandle UNTOUCHED = 0xDEADBEEF;

class Simulator : public testing::Test {
protected:
    // The default board; the library reads its settings at its first call.
    static void SetUpTestSuite()
    {
        // Both variables must be gone before ApiInit: a scenario inherited from the shell would
        // change the board these tests expect. OpenRefused inherits this set-up, so in one process
        // ApiInit runs again for that suite and must answer 1 each time.
        unsetenv("QEN_MIL_SIM_SCENARIO");
        unsetenv("QEN_MIL_SIM_TRACE");
        ASSERT_EQ(ApiInit(), 1);
    }

    // The request the default board accepts. Zeroing picks board 0 and pads the host field, so a
    // test that spoils one field knows what caused the refusal.
    static OpenRequest local_request()
    {
        OpenRequest request = {};
        request.channel = 1;
        // The size of the literal is 6, so the terminating NUL is copied with the five letters.
        std::memcpy(request.host, "local", sizeof("local"));
        return request;
    }

    // The caller must close the handle, because a board left open makes the next open in this
    // process fail. The checks are EXPECT, since a googletest ASSERT cannot be used in a function
    // that returns a value.
    static BoardHandle open_local()
    {
        OpenRequest request = local_request();
        BoardHandle handle = UNTOUCHED;
        EXPECT_EQ(ApiOpenEx(&request, &handle), 0);
        EXPECT_NE(handle, UNTOUCHED);
        return handle;
    }
};

// One way to spoil a good request and the refusal it must bring. The name becomes part of the
// test's name, so it must be unique and hold no spaces or punctuation.
struct BadRequest {
    const char *name;
    void (*change)(OpenRequest *);
    Status status;
    const char *description;
};

// Each row changes a single field. "localhost" begins with "local", so a comparison of the first
// five letters alone would wrongly accept it. The unterminated host has no NUL in the whole field,
// so the library has to stop at the field's end.
const BadRequest BAD_REQUESTS[] = {
    {"SecondBoard", [](OpenRequest *r) { r->board = 1; }, QEN_MIL_SIM_NO_SUCH_BOARD, "no such board"},
    {"ChannelZero", [](OpenRequest *r) { r->channel = 0; }, QEN_MIL_SIM_NO_SUCH_CHANNEL,
     "no such channel on this board"},
    {"ChannelTwo", [](OpenRequest *r) { r->channel = 2; }, QEN_MIL_SIM_NO_SUCH_CHANNEL,
     "no such channel on this board"},
    {"RemoteHost", [](OpenRequest *r) { std::strcpy(r->host, "remote"); }, QEN_MIL_SIM_UNKNOWN_HOST, "unknown host"},
    {"LongerHostName", [](OpenRequest *r) { std::strcpy(r->host, "localhost"); }, QEN_MIL_SIM_UNKNOWN_HOST,
     "unknown host"},
    {"EmptyHost", [](OpenRequest *r) { r->host[0] = '\0'; }, QEN_MIL_SIM_UNKNOWN_HOST, "unknown host"},
    {"UnterminatedHost", [](OpenRequest *r) { std::memset(r->host, 'l', sizeof(r->host)); }, QEN_MIL_SIM_UNKNOWN_HOST,
     "unknown host"},
};

// googletest finds this by argument-dependent lookup and prints the name in place of the struct's
// raw bytes.
void PrintTo(const BadRequest &r, std::ostream *os) { *os << r.name; }

class OpenRefused : public Simulator, public testing::WithParamInterface<BadRequest> {};

TEST_P(OpenRefused, WithItsOwnDescription)
{
    OpenRequest request = local_request();
    GetParam().change(&request);
    BoardHandle handle = UNTOUCHED;
    const Status status = ApiOpenEx(&request, &handle);
    EXPECT_EQ(status, GetParam().status);
    EXPECT_EQ(handle, UNTOUCHED);
    EXPECT_STREQ(ApiGetErrorDescription(static_cast<int16_t>(status)), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(Requests, OpenRefused, testing::ValuesIn(BAD_REQUESTS),
                         [](const testing::TestParamInfo<BadRequest> &p) { return std::string(p.param.name); });

// Three wrong values are tried while the board is open: the neighbour, zero and the complement.
// The refused ApiClose(~handle) must not close the board, or the real close after it would not
// return 0.
TEST_F(Simulator, RefusesHandlesItDidNotHandOut)
{
    const BoardHandle handle = open_local();
    VersionRecord record;
    uint32_t first = 0;
    uint32_t second = 0;
    EXPECT_EQ(ApiReadVersion(handle + 1, 2, &record), QEN_MIL_SIM_INVALID_HANDLE);
    EXPECT_EQ(ApiCmdSysGetBoardInfo(0, QEN_MIL_BOARD_INFO_SERIAL_NUMBER, 1, &first, &second),
              QEN_MIL_SIM_INVALID_HANDLE);
    EXPECT_EQ(ApiClose(~handle), QEN_MIL_SIM_INVALID_HANDLE);
    EXPECT_EQ(ApiClose(handle), 0);
    // A closed board's handle is no longer valid.
    EXPECT_EQ(ApiReadVersion(handle, 2, &record), QEN_MIL_SIM_INVALID_HANDLE);
    EXPECT_EQ(ApiClose(handle), QEN_MIL_SIM_INVALID_HANDLE);
    EXPECT_STREQ(ApiGetErrorDescription(static_cast<int16_t>(QEN_MIL_SIM_INVALID_HANDLE)), "invalid board handle");
}

// The open board is open once: a second open is refused and leaves the
// caller's handle as it was.
TEST_F(Simulator, SecondOpenOfTheOpenBoard)
{
    // The last close still has to succeed, which shows that the refused open did not disturb the
    // first one.
    const BoardHandle handle = open_local();
    OpenRequest request = local_request();
    BoardHandle second = UNTOUCHED;
    EXPECT_EQ(ApiOpenEx(&request, &second), QEN_MIL_SIM_ALREADY_OPEN);
    EXPECT_EQ(second, UNTOUCHED);
    EXPECT_STREQ(ApiGetErrorDescription(static_cast<int16_t>(QEN_MIL_SIM_ALREADY_OPEN)), "board already open");
    EXPECT_EQ(ApiClose(handle), 0);
}

TEST_F(Simulator, AnswersOnlyTheSerialNumberRequest)
{
    const BoardHandle handle = open_local();
    uint32_t first = 0;
    uint32_t second = 0;
    // First a wrong item with the right count, then the right item with a wrong count, so each
    // argument is shown to be checked by itself.
    EXPECT_EQ(ApiCmdSysGetBoardInfo(handle, 4, 1, &first, &second), QEN_MIL_SIM_INFO_NOT_SUPPORTED);
    EXPECT_EQ(ApiCmdSysGetBoardInfo(handle, QEN_MIL_BOARD_INFO_SERIAL_NUMBER, 2, &first, &second),
              QEN_MIL_SIM_INFO_NOT_SUPPORTED);
    EXPECT_EQ(ApiCmdSysGetBoardInfo(handle, QEN_MIL_BOARD_INFO_SERIAL_NUMBER, 1, &first, &second), 0);
    EXPECT_EQ(std::to_string(first), default_board().serial_number);
    EXPECT_EQ(ApiClose(handle), 0);
}

TEST_F(Simulator, LeavesBytesBehindTheTextsAsItsOwn)
{
    const BoardHandle handle = open_local();
    // The first item the default board carries, and every item as its trace has it.
    const DefaultRead *carried = nullptr;
    for (const DefaultRead &read : default_board().reads) {
        VersionRecord ignored;
        EXPECT_EQ(ApiReadVersion(handle, read.item, &ignored), read.status) << read.item;
        if (carried == nullptr && read.status == 0) {
            carried = &read;
        }
    }
    ASSERT_NE(carried, nullptr);
    // The line reads name, comma, version, line feed. For "Driver,1.2\n", 11 characters, the name
    // is 6 long and the version starts at 7 with 11 - 6 - 2 = 3 characters; the 2 stands for the
    // comma and the line feed.
    const std::string name = carried->line.substr(0, carried->line.find(','));
    const std::string version = carried->line.substr(name.size() + 1, carried->line.size() - name.size() - 2);
    VersionRecord record;
    // Zeroed first, so that any 0xA5 found below was written by the library and is not left over
    // from the stack.
    std::memset(&record, 0, sizeof(record));
    ASSERT_EQ(ApiReadVersion(handle, carried->item, &record), 0);
    EXPECT_EQ(record.description, name);
    EXPECT_EQ(record.version_text, version);
    // The NUL sits at name.size(), so this is the first byte behind it. The cast is needed where
    // char is signed: there 0xA5 would read as -91 and never equal 165.
    EXPECT_EQ(static_cast<unsigned char>(record.description[name.size() + 1]), 0xA5);
    EXPECT_EQ(static_cast<unsigned char>(record.version_text[sizeof(record.version_text) - 1]), 0xA5);
    EXPECT_EQ(ApiReadVersion(handle, 99, &record), QEN_MIL_STATUS_ITEM_NOT_AVAILABLE);
    EXPECT_EQ(ApiClose(handle), 0);
}

TEST_F(Simulator, DescribesAnyCode)
{
    // No board is opened here: a description needs no handle. Codes without a text of their own
    // share one answer, down to the lowest 16-bit value.
    EXPECT_STREQ(ApiGetErrorDescription(-1), "operation failed");
    EXPECT_STREQ(ApiGetErrorDescription(static_cast<int16_t>(QEN_MIL_STATUS_ITEM_NOT_AVAILABLE)),
                 "version item not available on this board");
    EXPECT_STREQ(ApiGetErrorDescription(1234), "unspecified board library error");
    EXPECT_STREQ(ApiGetErrorDescription(-32768), "unspecified board library error");
}

} // namespace
