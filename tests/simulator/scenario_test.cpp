// SPDX-License-Identifier: MIT
// The simulator's scenario reader: what it accepts, what it refuses and how it
// says so, first as a function, then through the built tool as a user meets it.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_support.h"
#include "sim.h"
#include "text_checks.h"

namespace {

// One line of valid UTF-8 without a control character: what every message is.
::testing::AssertionResult message_is_one_clean_line(const std::string &message)
{
    // The returned offset equals the size when no byte is at fault, so an empty message passes
    // too: 0 equals 0.
    const size_t clean = clean_line_length(message.data(), message.size());
    if (clean != message.size()) {
        // The offset is reported as well because the offending byte may not be visible when the
        // message is printed.
        return ::testing::AssertionFailure() << "byte " << clean << " of '" << message << "'";
    }
    return ::testing::AssertionSuccess();
}

// A scenario the reader takes, and what it must have set: CHECK names each
// field that is not as expected, or gives "".
struct AcceptCase {
    // PrintTo writes this name in place of the whole row, so failure output stays short.
    const char *name;
    std::string scenario;
    // A plain function pointer, so the lambdas in the table must not capture anything. A row that
    // looks at several fields joins the results of field() with +, and the sum is empty when all
    // of them match.
    std::string (*check)(const SimBoard &);
};

// A scenario the reader refuses, with its message.
struct RefuseCase {
    const char *name;
    // A std::string because the scenario may hold a zero byte. The NulByte row passes the length
    // 12 itself; built from the bare literal, the text would end after "serial 5".
    std::string scenario;
    // The whole text, compared byte for byte, with the "scenario:LINE: " prefix. Escapes are
    // doubled in the source: "\\x0b" here stands for the four characters the user sees.
    std::string message;
};

// Both values share one type parameter, so the expected value must have exactly the field's type.
// That is why rows write 7U, size_t{6} or std::string("a"); a plain 7 beside an unsigned field
// does not compile.
template <typename Value>
std::string field(const char *key, const Value &actual, const Value &expected)
{
    if (actual == expected) {
        return "";
    }
    std::ostringstream shown;
    // PrintToString puts strings in quotes and escapes control characters, so an empty text still
    // shows as "". The "; " at the end keeps several mismatches apart when a row joins them.
    shown << key << " is " << testing::PrintToString(actual) << ", expected " << testing::PrintToString(expected)
          << "; ";
    return shown.str();
}

// The lookup goes by the number, not by its spelling in the scenario: a row may write item.0xe and
// ask here for 14. A missing item becomes an ordinary mismatch instead of a null dereference.
Status item_status(const SimBoard &board, VersionItemId id)
{
    const SimItem *found = sim_find_item(&board, id);
    return found != nullptr ? found->status : 0x7FFFFFFF; // no such item: a status no row expects
}

std::string item_text(const SimBoard &board, VersionItemId id, bool version)
{
    // The null test comes first in the nested conditional, so neither text is reached through a
    // missing item.
    const SimItem *found = sim_find_item(&board, id);
    const SimText *text = found == nullptr ? nullptr : version ? &found->version : &found->name;
    // Built from the stored length, so a wrong length or a zero byte within it shows up in the
    // comparison. The text for a missing item is not empty, which keeps it apart from an item
    // whose name was set to nothing.
    return text != nullptr ? std::string(text->bytes, text->length) : "(no such item)";
}

std::string lines_of_new_items(int count)
{
    std::string scenario;
    for (int id = 100; id < 100 + count; ++id) {
        scenario += "item." + std::to_string(id) + ".status 0\n";
    }
    return scenario;
}

// Comment lines of LINE bytes, SIZE bytes in all.
std::string comments(size_t size)
{
    // '#', 198 letters and the line feed make 200 bytes, well under the limit of 510 for a line.
    constexpr size_t LINE = 200;
    std::string scenario;
    while (scenario.size() + LINE <= size) {
        scenario += "#" + std::string(LINE - 2, 'c') + "\n";
    }
    // The rest is filled with empty lines, so any size can be met exactly. For 65536 - 9 = 65527
    // bytes, 327 comment lines give 65400 and 127 line feeds follow; "serial 5\n" then adds the
    // last 9.
    return scenario + std::string(size - scenario.size(), '\n');
}

// Each row is read onto a fresh default board, so rows do not depend on their order. Boundary rows
// have a partner in REFUSED one step further: "serial " with 502 zeros and a 5 is 7 + 502 + 1 =
// 510 bytes and is taken, one more zero is not.
const AcceptCase ACCEPTED[] = {
    // The grammar of numbers: decimal digits, or 0x and hexadecimal digits, an
    // optional '-' where a negative value is allowed, and nothing else.
    {"Decimal", "serial 007\n", [](const SimBoard &b) { return field("serial", b.serial_number, 7U); }},
    {"Hexadecimal", "serial 0xfF\n", [](const SimBoard &b) { return field("serial", b.serial_number, 255U); }},
    {"HexadecimalDigitsAtTheEnds", "serial 0x09afAF\n",
     [](const SimBoard &b) { return field("serial", b.serial_number, 0x09AFAFU); }},
    {"NegativeBoards", "boards -5\n", [](const SimBoard &b) { return field("boards", b.board_count, -5); }},
    {"StatusAsPattern", "open.status 0xFFFFFFFF\n",
     [](const SimBoard &b) { return field("open.status", b.open_status, -1); }},
    {"StatusLowest", "info.status -2147483648\n",
     [](const SimBoard &b) { return field("info.status", b.info_status, -2147483647 - 1); }},
    {"HexadecimalItemId", "item.0xe.status 0\n",
     [](const SimBoard &b) {
         // The count shows that 0xe found the item 14 the default board already has. Had the
         // spelling made a new item, there would be 7.
         return field("item.14.status", item_status(b, 14), 0) + field("items", b.item_count, size_t{6});
     }},
    {"ManyLeadingZeros", "boards 000000000000000000000001\n",
     [](const SimBoard &b) { return field("boards", b.board_count, 1); }},
    // A leading zero is a decimal digit, never an octal prefix.
    {"LeadingZeroIsDecimal", "serial 010\nitem.010.status 0x10\nopen.status -010\n",
     [](const SimBoard &b) {
         // Read as octal, 010 would give 8, and the item would be number 8. The hexadecimal 0x10
         // still gives 16.
         return field("serial", b.serial_number, 10U) + field("item.10.status", item_status(b, 10), 16) +
                field("open.status", b.open_status, -10);
     }},
    {"NegativeItemIds", "item.-1.status 5\nitem.-2147483648.name x\n",
     [](const SimBoard &b) {
         // The lowest int is written as -2147483647 - 1 because the literal 2147483648 does not
         // fit an int, so its negation would have a wider type.
         return field("item.-1.status", item_status(b, -1), 5) +
                field("item.-2147483648.name", item_text(b, -2147483647 - 1, false), std::string("x"));
     }},
    {"ItemFieldsOnce", "item.2.name a\nitem.2.version b\nitem.2.status 0\n",
     [](const SimBoard &b) {
         // Name, version and status of one item count as three separate keys, so the rule against
         // setting a key twice does not apply between them.
         return field("item.2.name", item_text(b, 2, false), std::string("a")) +
                field("item.2.version", item_text(b, 2, true), std::string("b"));
     }},
    // Boundaries.
    {"LineOf510Bytes", "serial " + std::string(502, '0') + "5\n",
     [](const SimBoard &b) { return field("serial", b.serial_number, 5U); }},
    {"ThirtyTwoItems", lines_of_new_items(26),
     [](const SimBoard &b) { return field("items", b.item_count, size_t{32}); }},
    {"LongestName", "item.2.name " + std::string(QEN_MIL_DESCRIPTION_SIZE - 1, 'N') + "\n",
     [](const SimBoard &b) {
         // The longest text is one byte less than the size constant: 271 bytes are taken here, and
         // the 272 of NameOneByteTooLong are refused.
         return field("item.2.name", item_text(b, 2, false), std::string(QEN_MIL_DESCRIPTION_SIZE - 1, 'N'));
     }},
    {"LongestVersion", "item.4.version " + std::string(QEN_MIL_VERSION_TEXT_SIZE - 1, 'V') + "\n",
     [](const SimBoard &b) {
         // The same rule with the other constant: 255 bytes fit, 256 are refused.
         return field("item.4.version", item_text(b, 4, true), std::string(QEN_MIL_VERSION_TEXT_SIZE - 1, 'V'));
     }},
    {"FileOf65536Bytes", comments(65536 - 9) + "serial 5\n",
     [](const SimBoard &b) { return field("serial", b.serial_number, 5U); }},
    // Lines.
    {"CrlfLineEndings", "item.2.name Foo\r\nserial 5\r\n# note\r\n",
     [](const SimBoard &b) {
         // A carriage return left on the line would end up in the name as "Foo\r" and spoil the
         // number after serial. It is dropped just before the line feed; inside a line it is
         // refused, as CarriageReturnInsideLine shows.
         return field("item.2.name", item_text(b, 2, false), std::string("Foo")) + field("serial", b.serial_number, 5U);
     }},
    {"TextKeyWithoutValueIsEmpty", "item.13.name\nitem.6.version\n",
     [](const SimBoard &b) {
         // A name or version key may stand alone and sets an empty text. Number keys and fill keys
         // may not: see MissingValue and FillWithoutValue.
         return field("item.13.name", item_text(b, 13, false), std::string()) +
                field("item.6.version", item_text(b, 6, true), std::string());
     }},
    // The line before was longer and had a space where this one ends: what
    // lies past a line's end is never read as part of it.
    {"TextKeyWithoutValueAfterLongerLine", "#" + std::string(11, 'x') + " y\nitem.2.name\n",
     [](const SimBoard &b) { return field("item.2.name", item_text(b, 2, false), std::string()); }},
};

const RefuseCase REFUSED[] = {
    {"VerticalTab", "serial \v5\n", "scenario:1: bad number '\\x0b5' for serial (expected 0 to 4294967295)"},
    {"FormFeed", "serial \f7\n", "scenario:1: bad number '\\x0c7' for serial (expected 0 to 4294967295)"},
    {"PlusAndTab", "serial +\t5\n", "scenario:1: bad number '+\\t5' for serial (expected 0 to 4294967295)"},
    {"Plus", "serial +5\n", "scenario:1: bad number '+5' for serial (expected 0 to 4294967295)"},
    {"PrefixThenTab", "serial 0x\t5\n", "scenario:1: bad number '0x\\t5' for serial (expected 0 to 4294967295)"},
    {"PrefixTwice", "serial 0x0x10\n", "scenario:1: bad number '0x0x10' for serial (expected 0 to 4294967295)"},
    {"UpperCasePrefix", "serial 0X10\n", "scenario:1: bad number '0X10' for serial (expected 0 to 4294967295)"},
    {"PrefixAlone", "serial 0x\n", "scenario:1: bad number '0x' for serial (expected 0 to 4294967295)"},
    {"MinusAlone", "boards -\n", "scenario:1: bad number '-' for boards (expected -2147483648 to 2147483647)"},
    {"NegativeSerial", "serial -5\n", "scenario:1: bad number '-5' for serial (expected 0 to 4294967295)"},
    {"TrailingText", "serial 12x\n", "scenario:1: bad number '12x' for serial (expected 0 to 4294967295)"},
    {"NotANumber", "# comment\n\nboards one\n",
     "scenario:3: bad number 'one' for boards (expected -2147483648 to 2147483647)"},
    {"ItemIdVerticalTab", "item.\v14.status 0\n", "scenario:1: bad item id '\\x0b14' in item.\\x0b14.status"},
    {"ItemIdPrefixTwice", "item.0x0x0e.status 0\n", "scenario:1: bad item id '0x0x0e' in item.0x0x0e.status"},
    {"ItemIdNotANumber", "item.two.status 0\n", "scenario:1: bad item id 'two' in item.two.status"},
    // Out of range is refused as such, never wrapped.
    {"BoardsWrapsToMinusOne", "boards 18446744073709551615\n",
     "scenario:1: number '18446744073709551615' out of range for boards (expected -2147483648 to 2147483647)"},
    {"SerialPast64Bits", "serial 18446744073709551621\n",
     "scenario:1: number '18446744073709551621' out of range for serial (expected 0 to 4294967295)"},
    {"StatusPast64Bits", "open.status -18446744073709551617\n",
     "scenario:1: number '-18446744073709551617' out of range for open.status (expected -2147483648 to 4294967295)"},
    {"ItemIdPast64Bits", "item.18446744073709551618.status 0\n",
     "scenario:1: item id 18446744073709551618 out of range in item.18446744073709551618.status (expected "
     "-2147483648 to 2147483647)"},
    {"BoardsAboveSigned32", "boards 2147483648\n",
     "scenario:1: number '2147483648' out of range for boards (expected -2147483648 to 2147483647)"},
    {"BoardsBelowSigned32", "boards -2147483649\n",
     "scenario:1: number '-2147483649' out of range for boards (expected -2147483648 to 2147483647)"},
    {"SerialAbove32Bits", "serial 4294967296\n",
     "scenario:1: number '4294967296' out of range for serial (expected 0 to 4294967295)"},
    {"StatusAbove32Bits", "close.status 0x100000000\n",
     "scenario:1: number '0x100000000' out of range for close.status (expected -2147483648 to 4294967295)"},
    {"DescriptionNullTwo", "description.null 2\n",
     "scenario:1: number '2' out of range for description.null (expected 0 to 1)"},
    {"ItemIdAbove32Bits", "item.4294967296.status 0\n",
     "scenario:1: item id 4294967296 out of range in item.4294967296.status (expected -2147483648 to 2147483647)"},
    {"ItemIdAboveSigned32", "item.2147483648.name x\n",
     "scenario:1: item id 2147483648 out of range in item.2147483648.name (expected -2147483648 to 2147483647)"},
    // A key given twice, by any spelling, is refused naming both lines.
    {"KeyTwice", "serial 5\n# again\nserial 6\n", "scenario:3: 'serial' sets what line 1 already set"},
    {"ItemFieldTwiceOtherSpelling", "item.2.name a\nitem.0x2.name.fill b\n",
     "scenario:2: 'item.0x2.name.fill' sets what line 1 already set"},
    {"ItemStatusTwice", "item.-7.status 1\nitem.-7.status 1\n",
     "scenario:2: 'item.-7.status' sets what line 1 already set"},
    {"LineOf511Bytes", "serial " + std::string(503, '0') + "5\n", "scenario:1: line longer than 510 bytes"},
    {"ThirtyThreeItems", lines_of_new_items(27), "scenario:27: too many version items (at most 32)"},
    // A fill is one character: an empty value is refused, not a field of NULs.
    {"FillWithEmptyValue", "item.2.name.fill \n", "scenario:1: item.2.name.fill takes exactly one character"},
    {"FillOfTwoBytes", "item.2.version.fill ab\n", "scenario:1: item.2.version.fill takes exactly one character"},
    {"FillWithoutValue", "item.4.version.fill\n", "scenario:1: no value after the key 'item.4.version.fill'"},
    {"NameOneByteTooLong", "item.2.name " + std::string(QEN_MIL_DESCRIPTION_SIZE, 'N') + "\n",
     "scenario:1: text for item.2.name is 272 bytes, the field holds at most 271"},
    {"VersionOneByteTooLong", "item.4.version " + std::string(QEN_MIL_VERSION_TEXT_SIZE, 'v') + "\n",
     "scenario:1: text for item.4.version is 256 bytes, the field holds at most 255"},
    {"FileOf65537Bytes", comments(65537), "scenario: scenario file larger than 65536 bytes"},
    {"CarriageReturnInsideLine", "item.2.name Fo\ro\n",
     "scenario:1: carriage return inside the line: 'item.2.name Fo\\ro'"},
    // A CR at the very end with no LF after it is inside the last line, not its end.
    {"CarriageReturnEndingTheFile", "serial 5\nitem.2.name Foo\r",
     "scenario:2: carriage return inside the line: 'item.2.name Foo\\r'"},
    {"NulByte", std::string("serial 5\0 6\n", 12), "scenario:1: NUL byte in the line: 'serial 5\\x00 6'"},
    {"TabAsSeparator", "serial\t5\n", "scenario:1: tab after the key, expected one space: 'serial\\t5'"},
    {"SeveralSpaces", "serial  5\n", "scenario:1: more than one blank after the key, expected one space: 'serial  5'"},
    {"LeadingSpace", " serial 5\n", "scenario:1: line starts with white space: ' serial 5'"},
    {"LeadingWhiteSpace", "\t# a comment\n", "scenario:1: line starts with white space: '\\t# a comment'"},
    {"MissingValue", "boards\n", "scenario:1: no value after the key 'boards'"},
    {"ItemStatusWithoutValue", "item.2.status\n", "scenario:1: no value after the key 'item.2.status'"},
    {"UnknownKey", "serial 7\ncolour blue\n", "scenario:2: unknown key 'colour'"},
    {"ItemKeyWithoutField", "item.5 1\n", "scenario:1: unknown key 'item.5'"},
    {"UnknownItemField", "item.2.size 4\n", "scenario:1: unknown key 'item.2.size'"},
    // Whatever the file holds, a message is one line of valid UTF-8.
    {"KeyWithVerticalTab", "ser\vial 5\n", "scenario:1: unknown key 'ser\\x0bial'"},
    {"KeyWithControlsDelAndC1", "k\x1b[2J\x7f\xc2\x85\\ 1\n", "scenario:1: unknown key 'k\\x1b[2J\\x7f\\xc2\\x85\\\\'"},
    {"KeyWithFirstAndLastC1", "k\xc2\x80\xc2\x9f 1\n", "scenario:1: unknown key 'k\\xc2\\x80\\xc2\\x9f'"},
    // F4 8F BF BF is U+10FFFF, the last code point; F5 to FF start nothing.
    {"KeyWithLeadBytesPastF4", "k\xf4\x8f\xbf\xbf\xf5\x80\x80\x80\xf7\xbf\xbf\xbf\xf8\x88\x80\x80\x80\xff 1\n",
     "scenario:1: unknown key "
     "'k\xf4\x8f\xbf\xbf\\xf5\\x80\\x80\\x80\\xf7\\xbf\\xbf\\xbf\\xf8\\x88\\x80\\x80\\x80\\xff'"},
    {"KeyWithInvalidUtf8", "caf\xc3\xa9\xff\xe2\x82 1\n", "scenario:1: unknown key 'caf\xc3\xa9\\xff\\xe2\\x82'"},
    {"KeyWithSeparatorsAndInvisibles", "k\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xe2\x80\x8b\xf3\xa0\x80\x81\xc2\xad 1\n",
     "scenario:1: unknown key 'k\\u2028\\u2029\\ufeff\\u200b\\xf3\\xa0\\x80\\x81\\u00ad'"},
    // Unicode's default ignorable code points: a key that reads as "serial" but
    // is not, and each block of them.
    {"KeyWithHiddenJoiner", "ser\xcd\x8fial 5\n", "scenario:1: unknown key 'ser\\u034fial'"},
    {"KeyWithSelectorsAndReserved",
     "k\xe1\xa0\x8b\xef\xb8\x8f\xef\xbf\xb0\xf0\x9b\xb2\xa0\xf0\x9d\x85\xb3\xf3\xa0\xbf\xbf 1\n",
     "scenario:1: unknown key "
     "'k\\u180b\\ufe0f\\ufff0\\xf0\\x9b\\xb2\\xa0\\xf0\\x9d\\x85\\xb3\\xf3\\xa0\\xbf\\xbf'"},
    // The first printable character past the C1 controls stays as it is.
    {"KeyWithNoBreakSpace",
     "a\xc2\xa0"
     "b 1\n",
     "scenario:1: unknown key 'a\xc2\xa0"
     "b'"},
    {"KeyWithSurrogate", "k\xed\xa0\x80 1\n", "scenario:1: unknown key 'k\\xed\\xa0\\x80'"},
    {"ByteOrderMark", "\xef\xbb\xbfserial 5\n",
     "scenario:1: the file starts with a byte order mark (U+FEFF); save it without one"},
    {"OnlyByteOrderMark", "\xef\xbb\xbf",
     "scenario:1: the file starts with a byte order mark (U+FEFF); save it without one"},
    {"ByteOrderMarkLater", "serial 5\n\xef\xbb\xbf# note\n", "scenario:2: unknown key '\\ufeff#'"},
    {"LongKeyIsCut", std::string(300, 'k') + " 1\n", "scenario:1: unknown key '" + std::string(200, 'k') + "[...]'"},
    {"CutNeverSplitsAnEscape", std::string(199, 'k') + "\x01 1\n",
     "scenario:1: unknown key '" + std::string(199, 'k') + "[...]'"},
};

// SCENARIO, named "scenario" in messages, applied to the default board.
bool read_on_default_board(const std::string &scenario, SimBoard *board, ScenarioError *error)
{
    // The reader changes a board that is already filled, so the defaults must be set first; the
    // callers declare theirs without a value.
    sim_default_board(board);
    // The size is passed separately, so a zero byte reaches the reader instead of ending the text.
    return sim_parse_scenario("scenario", scenario.data(), scenario.size(), board, error);
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const AcceptCase &c, std::ostream *os) { *os << c.name; }
void PrintTo(const RefuseCase &c, std::ostream *os) { *os << c.name; }

class ScenarioAccepted : public testing::TestWithParam<AcceptCase> {};

TEST_P(ScenarioAccepted, SetsWhatItSays)
{
    const AcceptCase &c = GetParam();
    SimBoard board;
    ScenarioError error = {};
    // A refusal ends the test here, since the checks on the board would then only add noise; the
    // reader's own message tells why.
    ASSERT_TRUE(read_on_default_board(c.scenario, &board, &error)) << error.message;
    // Comparing with "" makes googletest print the list of wrong fields as the failure text.
    EXPECT_EQ(c.check(board), "");
}

// Every row becomes a test of its own. CaseName() supplies the names, which googletest wants
// unique within the suite and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ScenarioAccepted, testing::ValuesIn(ACCEPTED), CaseName());

class ScenarioRefused : public testing::TestWithParam<RefuseCase> {};

TEST_P(ScenarioRefused, NamesTheFault)
{
    const RefuseCase &c = GetParam();
    SimBoard board;
    ScenarioError error = {};
    // These are EXPECT, not ASSERT, so a wrongly accepted scenario still shows what message was
    // left.
    EXPECT_FALSE(read_on_default_board(c.scenario, &board, &error));
    EXPECT_EQ(error.message, c.message);
    // Not implied by the comparison above: if the table itself expected a raw control character,
    // both texts would agree and this check would still fail.
    EXPECT_TRUE(message_is_one_clean_line(error.message));
}

INSTANTIATE_TEST_SUITE_P(Cases, ScenarioRefused, testing::ValuesIn(REFUSED), CaseName());

// The path comes from the environment: escaped, and cut before the reason is.
TEST(ScenarioMessage, PathIsEscapedAndCutNeverTheReason)
{
    SimBoard board;
    sim_default_board(&board);
    ScenarioError error = {};
    // 1101 bytes in all. The path is cut at 200, that is the slash and 199 letters, before "[...]"
    // is added, and the line number and reason follow in full.
    const std::string long_path = "/" + std::string(1100, 'p');
    // 12 is the length of "colour blue\n" and must change with the text.
    ASSERT_FALSE(sim_parse_scenario(long_path.c_str(), "colour blue\n", 12, &board, &error));
    EXPECT_EQ(error.message, "/" + std::string(199, 'p') + "[...]:1: unknown key 'colour'");
    ASSERT_FALSE(sim_parse_scenario("/tmp/a\nb", "colour blue\n", 12, &board, &error));
    EXPECT_EQ(error.message, std::string("/tmp/a\\nb:1: unknown key 'colour'"));
    EXPECT_EQ(error.line, 1u);
}

// Through the tool, as a user meets a scenario the simulator cannot follow: one
// message, exit status 78, no board call and nothing on standard output.
class ScenarioFile : public ScratchFolder {
protected:
    // Both paths are handed to the child through the board settings; the tests vary one or both
    // and compare what comes back.
    ChildRun run_tool(const std::string &scenario, const std::string &trace) const
    {
        SimulatorBoard board;
        board.scenario_path = scenario;
        board.trace = false;
        board.trace_path = trace;
        return run_with_simulator(test_setting("tool"), {}, dir_, board);
    }

    void expect_refused(const ChildRun &r, const std::string &message) const
    {
        // Standard error is compared as a whole, so a second message or a missing line feed fails.
        // The prefix is added here, and callers give the path and the reason.
        EXPECT_EQ(r.err, "qen_mil simulator: " + message + "\n");
        EXPECT_EQ(r.exit_status, 78);
        EXPECT_EQ(r.out, "");
    }

    bool make_socket(const std::string &where) const
    {
        // Zeroed first: strncpy below copies at most one byte less than the array holds, so the
        // last byte stays zero and ends the path.
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, where.c_str(), sizeof(address.sun_path) - 1);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        // It is bind that creates the socket's file in the folder; it is skipped if no descriptor
        // was obtained.
        const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0;
        if (fd >= 0) {
            // Closing the descriptor does not remove the file. What remains is a socket nobody
            // listens on, which is all the test needs.
            close(fd);
        }
        return bound;
    }
};

TEST_F(ScenarioFile, FaultStopsTheRunBeforeAnyBoardCall)
{
    // The first line is good on its own; the run must still stop because of the second.
    write_file(path("scenario"), "serial 5\nserial 6\n");
    const ChildRun r = run_tool(path("scenario"), path("trace"));
    expect_refused(r, path("scenario") + ":2: 'serial' sets what line 1 already set");
    EXPECT_EQ(read_file(path("trace")), "");
}

TEST_F(ScenarioFile, SizeLimitHoldsForTheFile)
{
    // Comments and empty lines set nothing, so the two runs differ in size alone.
    write_file(path("scenario"), comments(65536));
    ChildRun r = run_tool(path("scenario"), "");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    write_file(path("scenario"), comments(65537));
    r = run_tool(path("scenario"), "");
    // No line number here: the fault belongs to the file as a whole.
    expect_refused(r, path("scenario") + ": scenario file larger than 65536 bytes");
}

// Read from the environment's path in this process: the end of the file ends
// the reading even when errno still holds an interruption from before.
TEST_F(ScenarioFile, EndOfFileEndsTheReadingWhateverErrnoHolds)
{
    write_file(path("scenario"), "serial 5\n");
    // The variable is set in the test's own process because sim_load_board is called directly
    // here, not through the tool. It must be removed again, or later tests in this process would
    // see it.
    ASSERT_EQ(setenv("QEN_MIL_SIM_SCENARIO", path("scenario").c_str(), 1), 0);
    SimBoard board;
    alarm(30); // a reader that reads on for ever ends the test, not the run
    // Set right before the call, since the calls above may change errno. A read at the end of the
    // file returns 0 and leaves errno alone, so a reader that consults errno without looking at
    // the result would take this for an interruption and try again for ever.
    errno = EINTR;
    sim_load_board(&board);
    // Cancels the pending alarm, which would otherwise kill the process during a later test.
    alarm(0);
    unsetenv("QEN_MIL_SIM_SCENARIO");
    EXPECT_EQ(board.serial_number, 5U);
}

// Started with standard input closed, the scenario is opened as descriptor 0.
TEST_F(ScenarioFile, ReadOnDescriptorZero)
{
    write_file(path("scenario"), "serial 6\n");
    ASSERT_EQ(setenv("QEN_MIL_SIM_SCENARIO", path("scenario").c_str(), 1), 0);
    // Keeps standard input reachable under another number, so it can be put back after the test.
    const int input = dup(0);
    ASSERT_GE(input, 0);
    // open gives the lowest free descriptor, so the next file opened gets 0. A reader that takes 0
    // for a failure would not read the scenario.
    ASSERT_EQ(close(0), 0);
    SimBoard board;
    sim_load_board(&board);
    // The result is kept and asserted later: an ASSERT here would leave the function before the
    // copy is closed and the variable removed.
    const bool input_back = dup2(input, 0) == 0;
    close(input);
    unsetenv("QEN_MIL_SIM_SCENARIO");
    ASSERT_TRUE(input_back);
    EXPECT_EQ(board.serial_number, 6U);
}

// Never waits: a FIFO, a socket or a folder is refused at once.
TEST_F(ScenarioFile, SpecialFilesAreRefusedWithoutBlocking)
{
    // Nobody opens the other end. A plain blocking open of this FIFO would wait for a partner,
    // whether for reading or for writing, and the run would hang.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0644), 0);
    ASSERT_TRUE(make_socket(path("socket")));
    // A FIFO and a folder can be opened for reading, so these two are refused by their file type.
    // The socket and the missing file fail at the open itself, and the system's reason is shown.
    expect_refused(run_tool(path("fifo"), ""), path("fifo") + ": cannot read scenario: not a regular file");
    expect_refused(run_tool(dir_, ""), dir_ + ": cannot read scenario: not a regular file");
    expect_refused(run_tool(path("socket"), ""), path("socket") + ": cannot read scenario: No such device or address");
    expect_refused(run_tool(path("missing"), ""),
                   path("missing") + ": cannot read scenario: No such file or directory");
    // As a trace the same FIFO gives another reason: a non-blocking open for writing fails with
    // ENXIO while nobody reads.
    expect_refused(run_tool("", path("fifo")), path("fifo") + ": cannot open trace file: No such device or address");
    expect_refused(run_tool("", path("socket")),
                   path("socket") + ": cannot open trace file: No such device or address");
    expect_refused(run_tool("", dir_), dir_ + ": cannot open trace file: Is a directory");
    // A character device is a trace that goes nowhere.
    const ChildRun r = run_tool("", "/dev/null");
    EXPECT_EQ(r.exit_status, 0) << r.err;
}

} // namespace
