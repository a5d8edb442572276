// SPDX-License-Identifier: MIT
// The default board and the scenario file that changes it.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include "message.h"
#include "sim.h"

namespace {

// Builds a SimBoard from a fixed table, then changes it by the lines of a scenario. sim_load_board
// sets the defaults, has read_scenario bring the whole file into one static buffer and hands that
// to sim_parse_scenario, which cuts it into lines for apply_line to route to a board setting or an
// item field. One Parser travels through these calls with the board, the current line and the
// lines that set each value. A fault is recorded by fail, whose false is passed straight up, so
// the first fault ends the parse.
struct DefaultItem {
    VersionItemId id;
    Status status;
    const char *name;
    const char *version;
};

// What a user sees on first run: a board with one item it does not carry.
constexpr DefaultItem DEFAULT_ITEMS[] = {
    {2, 0, "Board Software", "24.3.1"},          {4, 0, "Bus Interface Firmware", "12.4.0"},
    {5, 0, "Host Interface FPGA", "3.11"},       {14, QEN_MIL_STATUS_ITEM_NOT_AVAILABLE, "Bus Monitor FPGA", "1.0"},
    {6, 0, "Board Support Package", "24.1.0-2"}, {13, 0, "Kernel Driver", "24.0.7"},
};

// Stores no terminator: length alone marks the end. The caller must have made sure that LENGTH
// fits, as apply_text does against the size of the field.
void set_text(SimText *text, const char *value, size_t length)
{
    std::memcpy(text->bytes, value, length);
    text->length = length;
    text->unterminated = false;
}

} // namespace

// The result points into BOARD itself, which lets find_or_add_item turn it back into an index by
// subtraction.
const SimItem *sim_find_item(const SimBoard *board, VersionItemId id)
{
    for (size_t i = 0; i < board->item_count; ++i) {
        if (board->items[i].id == id) {
            return &board->items[i];
        }
    }
    return nullptr;
}

void sim_default_board(SimBoard *board)
{
    *board = SimBoard{};
    board->board_count = 1;
    board->serial_number = 30472;
    for (const DefaultItem &entry : DEFAULT_ITEMS) {
        SimItem *item = &board->items[board->item_count++];
        item->id = entry.id;
        item->status = entry.status;
        set_text(&item->name, entry.name, std::strlen(entry.name));
        set_text(&item->version, entry.version, std::strlen(entry.version));
    }
}

namespace {

// Room for the longest key, one space and a text that fills its field.
constexpr size_t MAX_LINE = 510;
// Read whole, without stdio, so the simulator takes nothing from the heap.
constexpr size_t MAX_SCENARIO = 65536;
// One static buffer, so a second load overwrites the first. No NUL is added after the bytes; the
// parser goes by the size alone.
char scenario_bytes[MAX_SCENARIO + 1];

// What a scenario sets, each at most once.
enum Setting { SET_BOARDS, SET_OPEN, SET_INFO, SET_CLOSE, SET_SERIAL, SET_DESCRIPTION_NULL, SETTING_COUNT };
enum ItemField { FIELD_STATUS, FIELD_NAME, FIELD_VERSION, FIELD_COUNT };

struct Parser {
    // Points into one of sim_shown's three rotating buffers, so a message may show at most two
    // further texts before this one is overwritten.
    const char *path; // as shown in messages
    unsigned line;
    SimBoard *board;
    ScenarioError *error;
    unsigned setting_lines[SETTING_COUNT];
    unsigned item_lines[SIM_MAX_ITEMS][FIELD_COUNT];
};

bool fail(Parser *parser, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Records the first fault, "path:line: reason"; always false.
bool fail(Parser *parser, const char *format, ...)
{
    ScenarioError *error = parser->error;
    error->line = parser->line;
    int used = parser->line == 0
                   ? std::snprintf(error->message, sizeof(error->message), "%s: ", parser->path)
                   : std::snprintf(error->message, sizeof(error->message), "%s:%u: ", parser->path, parser->line);
    if (used < 0) {
        used = 0;
    }
    va_list arguments;
    va_start(arguments, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): va_start is right above; clang 14 misreads it in C++
    std::vsnprintf(error->message + used, sizeof(error->message) - static_cast<size_t>(used), format, arguments);
    va_end(arguments);
    return false;
}

// A setting given a second time is refused, naming both lines.
bool first_time(Parser *parser, unsigned *line, const char *key)
{
    if (*line != 0) {
        return fail(parser, "'%s' sets what line %u already set", sim_shown(key), *line);
    }
    *line = parser->line;
    return true;
}

// Bad and out of range are kept apart so that read_number and apply_item_key can word the two
// faults differently.
enum NumberResult { NUMBER_OK, NUMBER_BAD, NUMBER_OUT_OF_RANGE };

int digit_value(char c, int base)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (base == 16 && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (base == 16 && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The grammar of a number, nothing else: an optional '-' where LOW is negative,
// then decimal digits, or "0x" and hexadecimal digits.
NumberResult parse_number(const char *text, long long low, long long high, long long *value)
{
    const char *digits = text;
    // Where LOW is not negative the '-' stays in the digits and fails there, so "-5" for the
    // serial number is a bad number, not one out of range.
    const bool negative = *digits == '-' && low < 0;
    if (negative) {
        ++digits;
    }
    int base = 10;
    // Only a small x counts: "0X10" stops at the X and is bad. A leading zero does not mean octal,
    // so "010" is ten.
    if (digits[0] == '0' && digits[1] == 'x') {
        base = 16;
        digits += 2;
    }
    // Catches the empty text, a lone "-" and a bare "0x".
    if (*digits == '\0') {
        return NUMBER_BAD;
    }
    // Far beyond any field, and far from overflowing: larger is out of range.
    constexpr unsigned long long LARGEST = 1ULL << 40;
    unsigned long long magnitude = 0;
    for (const char *c = digits; *c != '\0'; ++c) {
        const int digit = digit_value(*c, base);
        if (digit < 0) {
            return NUMBER_BAD;
        }
        // Past LARGEST the value stops growing, but the loop goes on, so a stray character further
        // along still makes the number bad instead of out of range. The last step taken yields at
        // most 16 * 2^40 + 15, well inside 64 bits.
        if (magnitude <= LARGEST) {
            magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
        }
    }
    if (magnitude > LARGEST) {
        return NUMBER_OUT_OF_RANGE;
    }
    const long long result = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (result < low || result > high) {
        return NUMBER_OUT_OF_RANGE;
    }
    *value = result;
    return NUMBER_OK;
}

// KEY is printed unescaped: callers pass it after its words have matched and its item id, if there
// is one, has parsed. VALUE is untouched on failure.
bool read_number(Parser *parser, const char *key, const char *text, long long low, long long high, long long *value)
{
    switch (parse_number(text, low, high, value)) {
    case NUMBER_OK:
        return true;
    case NUMBER_OUT_OF_RANGE:
        return fail(parser, "number '%s' out of range for %s (expected %lld to %lld)", sim_shown(text), key, low, high);
    case NUMBER_BAD:
        break;
    }
    return fail(parser, "bad number '%s' for %s (expected %lld to %lld)", sim_shown(text), key, low, high);
}

// Statuses may be written as signed values or as 32-bit patterns (0xFFFFFFFF is -1).
bool read_status(Parser *parser, const char *key, const char *text, Status *status)
{
    long long value = 0;
    // The range joins the signed and the unsigned 32-bit ranges. The cast through uint32_t then
    // folds them together: -2147483648 and 0x80000000 both become the pattern 0x80000000 and so
    // the same status.
    if (!read_number(parser, key, text, -2147483648LL, 0xFFFFFFFFLL, &value)) {
        return false;
    }
    *status = static_cast<Status>(static_cast<uint32_t>(value));
    return true;
}

// Gives an index, not a pointer, because the caller needs it for item_lines as well. An item
// already on the board keeps the fields that the scenario does not name; a new one starts with
// status 0 and two empty texts.
bool find_or_add_item(Parser *parser, VersionItemId id, size_t *index)
{
    SimBoard *board = parser->board;
    if (const SimItem *item = sim_find_item(board, id)) {
        *index = static_cast<size_t>(item - board->items);
        return true;
    }
    // The six default items count too, which leaves room for 26 new ids on the default board.
    if (board->item_count == SIM_MAX_ITEMS) {
        return fail(parser, "too many version items (at most %zu)", SIM_MAX_ITEMS);
    }
    *index = board->item_count++;
    SimItem *item = &board->items[*index];
    *item = SimItem{};
    item->id = id;
    return true;
}

bool apply_text(Parser *parser, const char *key, SimText *text, size_t field_size, bool fill, const char *value)
{
    const size_t length = std::strlen(value);
    // A fill stores the whole field with no terminator at all.
    if (fill) {
        // Counted in bytes: an empty value is refused, and so is a single character that takes
        // several bytes in UTF-8.
        if (length != 1) {
            return fail(parser, "%s takes exactly one character", sim_shown(key));
        }
        std::memset(text->bytes, value[0], field_size);
        text->length = field_size;
        text->unterminated = true;
        return true;
    }
    // One byte of the field is kept for the terminator, so a text of exactly field_size bytes is
    // refused; only a fill reaches that length.
    if (length >= field_size) {
        return fail(parser, "text for %s is %zu bytes, the field holds at most %zu", sim_shown(key), length,
                    field_size - 1);
    }
    set_text(text, value, length);
    return true;
}

// item.ID.FIELD; *KNOWN false for a key that is not of this form.
bool apply_item_key(Parser *parser, const char *key, const char *value, bool *known)
{
    *known = false;
    if (std::strncmp(key, "item.", 5) != 0) {
        return true;
    }
    const char *id_text = key + 5;
    // The first dot ends the id, so "item.5.name.fill" splits into "5" and "name.fill".
    const char *dot = std::strchr(id_text, '.');
    if (dot == nullptr) {
        return true;
    }
    const char *field = dot + 1;
    const bool is_status = std::strcmp(field, "status") == 0;
    const bool is_name = std::strcmp(field, "name") == 0 || std::strcmp(field, "name.fill") == 0;
    const bool is_version = std::strcmp(field, "version") == 0 || std::strcmp(field, "version.fill") == 0;
    if (!is_status && !is_name && !is_version) {
        return true;
    }
    *known = true;
    // Zeroed, so the copied id ends in a NUL. It cannot overflow, since the id is part of a line
    // of at most MAX_LINE bytes.
    char id_buffer[MAX_LINE + 1] = {};
    std::memcpy(id_buffer, id_text, static_cast<size_t>(dot - id_text));
    long long id = 0;
    // Items are matched by value, not by spelling: "item.5.name" and "item.0x5.name" are the same
    // field, and the second is refused as a repeat. An empty id, as in "item..name", is bad.
    switch (parse_number(id_buffer, -2147483648LL, 2147483647LL, &id)) {
    case NUMBER_OK:
        break;
    case NUMBER_OUT_OF_RANGE:
        return fail(parser, "item id %s out of range in %s (expected -2147483648 to 2147483647)", sim_shown(id_buffer),
                    sim_shown(key));
    case NUMBER_BAD:
        return fail(parser, "bad item id '%s' in %s", sim_shown(id_buffer), sim_shown(key));
    }
    size_t index = 0;
    if (!find_or_add_item(parser, static_cast<VersionItemId>(id), &index)) {
        return false;
    }
    SimItem *item = &parser->board->items[index];
    // A text and its fill share one entry, so a scenario cannot give both "name" and "name.fill"
    // for an item.
    const ItemField which = is_status ? FIELD_STATUS : is_name ? FIELD_NAME : FIELD_VERSION;
    if (!first_time(parser, &parser->item_lines[index][which], key)) {
        return false;
    }
    if (is_status) {
        return read_status(parser, key, value, &item->status);
    }
    if (is_name) {
        // FIELD is "name" or "name.fill" here, so byte 4 is either the NUL or the dot. Byte 7 does
        // the same for "version" below.
        return apply_text(parser, key, &item->name, sizeof(VersionRecord::description), field[4] == '.', value);
    }
    return apply_text(parser, key, &item->version, sizeof(VersionRecord::version_text), field[7] == '.', value);
}

// Tells whether the key may stand without a value. Fill keys do not qualify, as they need their
// one character. The id is not checked here: "item.name" passes and is then refused as an unknown
// key.
bool is_text_key(const char *key)
{
    const size_t length = std::strlen(key);
    const auto ends_with = [&](const char *tail) {
        const size_t n = std::strlen(tail);
        return length > n && std::strcmp(key + length - n, tail) == 0;
    };
    return std::strncmp(key, "item.", 5) == 0 && (ends_with(".name") || ends_with(".version"));
}

struct BoardSetting {
    const char *key;
    Setting setting;
};

constexpr BoardSetting BOARD_SETTINGS[] = {
    {"boards", SET_BOARDS},      {"open.status", SET_OPEN}, {"info.status", SET_INFO},
    {"close.status", SET_CLOSE}, {"serial", SET_SERIAL},    {"description.null", SET_DESCRIPTION_NULL},
};

bool apply_board_setting(Parser *parser, Setting setting, const char *key, const char *value)
{
    SimBoard *board = parser->board;
    // The line is noted before the value is read. That is harmless for a bad value, because the
    // parse ends there anyway.
    if (!first_time(parser, &parser->setting_lines[setting], key)) {
        return false;
    }
    long long number = 0;
    switch (setting) {
    case SET_BOARDS:
        // Negative counts are accepted, so a scenario can have the library report one.
        if (!read_number(parser, key, value, -2147483648LL, 2147483647LL, &number)) {
            return false;
        }
        board->board_count = static_cast<int>(number);
        return true;
    case SET_OPEN:
        return read_status(parser, key, value, &board->open_status);
    case SET_INFO:
        return read_status(parser, key, value, &board->info_status);
    case SET_CLOSE:
        return read_status(parser, key, value, &board->close_status);
    case SET_SERIAL:
        if (!read_number(parser, key, value, 0, 0xFFFFFFFFLL, &number)) {
            return false;
        }
        board->serial_number = static_cast<uint32_t>(number);
        return true;
    case SET_DESCRIPTION_NULL:
        if (!read_number(parser, key, value, 0, 1, &number)) {
            return false;
        }
        board->null_descriptions = number == 1;
        return true;
    // Not in BOARD_SETTINGS, so never passed in; listed to keep the switch complete.
    case SETTING_COUNT:
        break;
    }
    return true;
}

// One line, without its line ending: "key value", the key and one space.
bool apply_line(Parser *parser, char *line)
{
    // Also refuses a line of nothing but blanks; only a truly empty line is skipped by the caller.
    if (line[0] == ' ' || line[0] == '\t') {
        return fail(parser, "line starts with white space: '%s'", sim_shown(line));
    }
    // Without a blank this points at the closing NUL, which then serves as the empty value.
    char *separator = line + std::strcspn(line, " \t");
    if (*separator == '\t') {
        return fail(parser, "tab after the key, expected one space: '%s'", sim_shown(line));
    }
    // Only the blanks right after the key are limited. Later ones belong to the value, trailing
    // ones included.
    if (separator[0] == ' ' && (separator[1] == ' ' || separator[1] == '\t')) {
        return fail(parser, "more than one blank after the key, expected one space: '%s'", sim_shown(line));
    }
    // Must be read before the separator is overwritten with the NUL that ends the key.
    const bool has_value = *separator == ' ';
    *separator = '\0';
    const char *key = line;
    const char *value = has_value ? separator + 1 : separator;
    // A text may be empty, written with or without the space after its key.
    if (!has_value && !is_text_key(key)) {
        return fail(parser, "no value after the key '%s'", sim_shown(key));
    }
    for (const BoardSetting &entry : BOARD_SETTINGS) {
        if (std::strcmp(key, entry.key) == 0) {
            return apply_board_setting(parser, entry.setting, key, value);
        }
    }
    // Two answers come back: false means that a fault is already recorded, while true with known
    // unset means that the key was not an item key and the fault is still to be reported.
    bool known = false;
    if (!apply_item_key(parser, key, value, &known)) {
        return false;
    }
    return known || fail(parser, "unknown key '%s'", sim_shown(key));
}

// The scenario must be a regular file: opened without blocking (a FIFO would
// wait for a writer), then checked.
bool read_scenario(Parser *parser, const char *path, size_t *size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return fail(parser, "cannot read scenario: %s", std::strerror(errno));
    }
    // Checks the open descriptor, not the path, so the file examined is the one that is read.
    struct stat info = {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return fail(parser, "cannot read scenario: not a regular file");
    }
    *size = 0;
    for (;;) {
        // A read may return less than asked for, so the loop goes on until end of file or a full
        // buffer.
        const ssize_t count = read(fd, scenario_bytes + *size, sizeof(scenario_bytes) - *size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            close(fd);
            return fail(parser, "cannot read scenario: %s", std::strerror(error));
        }
        *size += static_cast<size_t>(count);
        // Full is one byte more than a scenario may hold: enough to refuse it.
        if (count == 0 || *size == sizeof(scenario_bytes)) {
            break;
        }
    }
    close(fd);
    return true;
}

} // namespace

bool sim_parse_scenario(const char *path, const char *bytes, size_t size, SimBoard *board, ScenarioError *error)
{
    Parser parser = {};
    parser.path = sim_shown(path);
    parser.board = board;
    parser.error = error;
    // Checked while the line is still 0, so the message names the file without a line number.
    if (size > MAX_SCENARIO) {
        return fail(&parser, "scenario file larger than %zu bytes", MAX_SCENARIO);
    }
    // Invisible in an editor, and the first key would be unknown for it.
    if (size >= 3 && std::memcmp(bytes, "\xEF\xBB\xBF", 3) == 0) {
        parser.line = 1;
        return fail(&parser, "the file starts with a byte order mark (U+FEFF); save it without one");
    }
    char line[MAX_LINE + 1];
    for (size_t start = 0; start < size;) {
        ++parser.line;
        const auto *newline = static_cast<const char *>(std::memchr(bytes + start, '\n', size - start));
        // A last line without a newline ends at SIZE; start then becomes SIZE + 1 and the loop
        // stops. A newline at the very end adds no empty line.
        const size_t end = newline != nullptr ? static_cast<size_t>(newline - bytes) : size;
        size_t length = end - start;
        const char *text = bytes + start;
        start = end + 1;
        // CRLF files read as LF files: only a CR right before the LF goes.
        if (newline != nullptr && length > 0 && text[length - 1] == '\r') {
            --length;
        }
        // Must come before the copy, as LINE holds MAX_LINE bytes and a NUL. Comment lines are
        // held to this and to the two checks below as well.
        if (length > MAX_LINE) {
            return fail(&parser, "line longer than %zu bytes", MAX_LINE);
        }
        // The line is handled as a C string from here on, and a NUL inside it would silently hide
        // the rest.
        if (std::memchr(text, '\0', length) != nullptr) {
            return fail(&parser, "NUL byte in the line: '%s'", sim_shown(text, length));
        }
        if (std::memchr(text, '\r', length) != nullptr) {
            return fail(&parser, "carriage return inside the line: '%s'", sim_shown(text, length));
        }
        // Copied because apply_line writes into its line, and BYTES is const.
        std::memcpy(line, text, length);
        line[length] = '\0';
        // A '#' starts a comment only as the first byte; further along it is part of the value.
        // Skipped lines still count in the numbering.
        if (length == 0 || line[0] == '#') {
            continue;
        }
        if (!apply_line(&parser, line)) {
            return false;
        }
    }
    return true;
}

void sim_load_board(SimBoard *board)
{
    sim_default_board(board);
    const char *path = std::getenv("QEN_MIL_SIM_SCENARIO");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    ScenarioError error = {};
    // Serves read_scenario alone, which needs a path and a place for the fault but no board.
    // sim_parse_scenario makes its own Parser.
    Parser reader = {};
    reader.path = sim_shown(path);
    reader.error = &error;
    size_t size = 0;
    // The parse runs only if the read succeeded, and both write to the same error, so the message
    // is set whichever of them fails.
    if (!read_scenario(&reader, path, &size) || !sim_parse_scenario(path, scenario_bytes, size, board, &error)) {
        sim_fatal("%s", error.message);
    }
}
