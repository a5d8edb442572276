// SPDX-License-Identifier: MIT
// The default board and the scenario file that changes it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include "sim.h"

namespace {

struct DefaultItem {
    VersionItemId id;
    Status status;
    const char *name;
    const char *version;
};

// What a user sees on first run: a board with one item it does not carry.
constexpr DefaultItem DEFAULT_ITEMS[] = {
    {2, 0, "Board Software", "24.3.1"},
    {4, 0, "Bus Interface Firmware", "12.4.0"},
    {5, 0, "Host Interface FPGA", "3.11"},
    {14, SIM_ITEM_NOT_AVAILABLE, "Bus Monitor FPGA", "1.0"},
    {6, 0, "Board Support Package", "24.1.0-2"},
    {13, 0, "Kernel Driver", "24.0.7"},
};

void set_text(SimText *text, const char *value, size_t length)
{
    std::memcpy(text->bytes, value, length);
    text->length = length;
    text->unterminated = false;
}

void load_defaults(SimBoard *board)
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

struct Place {
    const char *path;
    unsigned line;
};

// Room for the longest key, one space and a text that fills its field.
constexpr size_t MAX_LINE = 510;
// Read whole, without stdio, so the simulator takes nothing from the heap.
constexpr size_t MAX_SCENARIO = 65536;
char scenario_bytes[MAX_SCENARIO + 1];

// Text from the file as a message shows it: control characters and backslashes
// escaped, so a terminal shows what is there instead of acting on it. Two
// buffers in turn, so one message can show two texts.
const char *visible(const char *text, size_t length)
{
    static char buffers[2][4 * MAX_LINE + 1];
    static unsigned turn = 0;
    char *shown = buffers[turn++ % 2];
    const size_t capacity = sizeof(buffers[0]);
    size_t at = 0;
    for (size_t i = 0; i < length && at + 5 <= capacity; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            shown[at++] = '\\';
            shown[at++] = 'r';
        } else if (c == '\t') {
            shown[at++] = '\\';
            shown[at++] = 't';
        } else if (c == '\\') {
            shown[at++] = '\\';
            shown[at++] = '\\';
        } else if (c < 0x20 || c == 0x7F) {
            at += static_cast<size_t>(std::snprintf(shown + at, 5, "\\x%02x", c));
        } else {
            shown[at++] = static_cast<char>(c);
        }
    }
    shown[at] = '\0';
    return shown;
}

const char *visible(const char *text) { return visible(text, std::strlen(text)); }

// A whole decimal or 0x-hexadecimal number, optionally signed, within [low, high].
// Sets *in_range to false for a well-formed number outside it.
bool parse_number(const char *text, long long low, long long high, long long *value, bool *in_range = nullptr)
{
    const char *digits = text;
    bool negative = false;
    if (*digits == '-' || *digits == '+') {
        negative = *digits == '-';
        ++digits;
    }
    int base = 10;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    if (*digits == '\0' || *digits == '-' || *digits == '+' || *digits == ' ') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long magnitude = std::strtoull(digits, &end, base);
    if (*end != '\0') {
        return false;
    }
    if (in_range != nullptr) {
        *in_range = false;
    }
    if (errno != 0 || magnitude > 0xFFFFFFFFull) {
        return false;
    }
    const long long result = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (result < low || result > high) {
        return false;
    }
    if (in_range != nullptr) {
        *in_range = true;
    }
    *value = result;
    return true;
}

long long number_or_die(const Place &place, const char *key, const char *text, long long low, long long high)
{
    long long value = 0;
    if (!parse_number(text, low, high, &value)) {
        sim_fatal("%s:%u: bad number '%s' for %s (expected %lld to %lld)", place.path, place.line, visible(text),
                  key, low, high);
    }
    return value;
}

// Statuses may be written as signed values or as 32-bit patterns (0xFFFFFFFF is -1).
Status status_or_die(const Place &place, const char *key, const char *text)
{
    const long long value = number_or_die(place, key, text, -2147483648LL, 0xFFFFFFFFLL);
    return static_cast<Status>(static_cast<uint32_t>(value));
}

SimItem *item_or_die(const Place &place, SimBoard *board, VersionItemId id)
{
    for (size_t i = 0; i < board->item_count; ++i) {
        if (board->items[i].id == id) {
            return &board->items[i];
        }
    }
    if (board->item_count == SIM_MAX_ITEMS) {
        sim_fatal("%s:%u: too many version items (at most %zu)", place.path, place.line, SIM_MAX_ITEMS);
    }
    SimItem *item = &board->items[board->item_count++];
    item->id = id;
    item->status = 0;
    return item;
}

void apply_text(const Place &place, const char *key, SimText *text, size_t field_size, bool fill,
                const char *value)
{
    // A fill stores the whole field with no terminator at all.
    if (fill) {
        if (std::strlen(value) != 1) {
            sim_fatal("%s:%u: %s takes exactly one character", place.path, place.line, key);
        }
        std::memset(text->bytes, value[0], field_size);
        text->length = field_size;
        text->unterminated = true;
        return;
    }
    const size_t length = std::strlen(value);
    if (length >= field_size) {
        sim_fatal("%s:%u: text for %s is %zu bytes, the field holds at most %zu", place.path, place.line, key,
                  length, field_size - 1);
    }
    set_text(text, value, length);
}

// item.ID.FIELD; false for a key that is not of this form.
bool apply_item_key(const Place &place, SimBoard *board, const char *key, const char *value)
{
    if (std::strncmp(key, "item.", 5) != 0) {
        return false;
    }
    const char *id_text = key + 5;
    const char *dot = std::strchr(id_text, '.');
    if (dot == nullptr) {
        return false;
    }
    const char *field = dot + 1;
    const bool is_status = std::strcmp(field, "status") == 0;
    const bool is_name = std::strcmp(field, "name") == 0 || std::strcmp(field, "name.fill") == 0;
    const bool is_version = std::strcmp(field, "version") == 0 || std::strcmp(field, "version.fill") == 0;
    if (!is_status && !is_name && !is_version) {
        return false;
    }
    char id_buffer[MAX_LINE + 1] = {};
    std::memcpy(id_buffer, id_text, static_cast<size_t>(dot - id_text));
    long long id = 0;
    bool in_range = true;
    if (!parse_number(id_buffer, -2147483648LL, 2147483647LL, &id, &in_range)) {
        sim_fatal(in_range ? "%s:%u: bad item id '%s' in %s" : "%s:%u: item id %s out of range in %s "
                                                               "(expected -2147483648 to 2147483647)",
                  place.path, place.line, visible(id_buffer), visible(key));
    }
    SimItem *item = item_or_die(place, board, static_cast<VersionItemId>(id));
    if (is_status) {
        item->status = status_or_die(place, key, value);
    } else if (is_name) {
        apply_text(place, key, &item->name, sizeof(VersionRecord::description), field[4] == '.', value);
    } else {
        apply_text(place, key, &item->version, sizeof(VersionRecord::version_text), field[7] == '.', value);
    }
    return true;
}

bool is_text_key(const char *key)
{
    const size_t length = std::strlen(key);
    const auto ends_with = [&](const char *tail) {
        const size_t n = std::strlen(tail);
        return length > n && std::strcmp(key + length - n, tail) == 0;
    };
    return std::strncmp(key, "item.", 5) == 0 && (ends_with(".name") || ends_with(".version"));
}

// One line, without its line ending: "key value", the key and one space.
void apply_line(const Place &place, SimBoard *board, char *line)
{
    if (line[0] == ' ' || line[0] == '\t') {
        sim_fatal("%s:%u: line starts with white space: '%s'", place.path, place.line, visible(line));
    }
    char *separator = line + std::strcspn(line, " \t");
    if (*separator == '\t') {
        sim_fatal("%s:%u: tab after the key, expected one space: '%s'", place.path, place.line, visible(line));
    }
    if (separator[0] == ' ' && (separator[1] == ' ' || separator[1] == '\t')) {
        sim_fatal("%s:%u: more than one blank after the key, expected one space: '%s'", place.path, place.line,
                  visible(line));
    }
    const bool has_value = *separator == ' ';
    *separator = '\0';
    const char *key = line;
    const char *value = has_value ? separator + 1 : separator;
    // A text may be empty, written with or without the space after its key.
    if (!has_value && !is_text_key(key)) {
        sim_fatal("%s:%u: no value after the key '%s'", place.path, place.line, visible(key));
    }

    if (std::strcmp(key, "boards") == 0) {
        board->board_count = static_cast<int>(number_or_die(place, key, value, -2147483648LL, 2147483647LL));
    } else if (std::strcmp(key, "open.status") == 0) {
        board->open_status = status_or_die(place, key, value);
    } else if (std::strcmp(key, "info.status") == 0) {
        board->info_status = status_or_die(place, key, value);
    } else if (std::strcmp(key, "close.status") == 0) {
        board->close_status = status_or_die(place, key, value);
    } else if (std::strcmp(key, "serial") == 0) {
        board->serial_number = static_cast<uint32_t>(number_or_die(place, key, value, 0, 0xFFFFFFFFLL));
    } else if (std::strcmp(key, "description.null") == 0) {
        board->null_descriptions = number_or_die(place, key, value, 0, 1) == 1;
    } else if (!apply_item_key(place, board, key, value)) {
        sim_fatal("%s:%u: unknown key '%s'", place.path, place.line, visible(key));
    }
}

size_t read_scenario(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        sim_fatal("%s: cannot read scenario: %s", path, std::strerror(errno));
    }
    size_t size = 0;
    for (;;) {
        const ssize_t count = read(fd, scenario_bytes + size, sizeof(scenario_bytes) - size);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            sim_fatal("%s: cannot read scenario: %s", path, std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        size += static_cast<size_t>(count);
        if (size > MAX_SCENARIO) {
            sim_fatal("%s: scenario file larger than %zu bytes", path, MAX_SCENARIO);
        }
    }
    close(fd);
    return size;
}

} // namespace

void sim_load_board(SimBoard *board)
{
    load_defaults(board);
    const char *path = std::getenv("QEN_MIL_SIM_SCENARIO");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    const size_t size = read_scenario(path);
    Place place = {path, 0};
    char line[MAX_LINE + 1];
    for (size_t start = 0; start < size;) {
        ++place.line;
        const char *newline = static_cast<const char *>(std::memchr(scenario_bytes + start, '\n', size - start));
        const size_t end = newline != nullptr ? static_cast<size_t>(newline - scenario_bytes) : size;
        size_t length = end - start;
        const char *text = scenario_bytes + start;
        start = end + 1;
        // CRLF files read as LF files: only a CR right before the LF goes.
        if (newline != nullptr && length > 0 && text[length - 1] == '\r') {
            --length;
        }
        if (length > MAX_LINE) {
            sim_fatal("%s:%u: line longer than %zu bytes", path, place.line, MAX_LINE);
        }
        if (std::memchr(text, '\0', length) != nullptr) {
            sim_fatal("%s:%u: NUL byte in the line: '%s'", path, place.line, visible(text, length));
        }
        if (std::memchr(text, '\r', length) != nullptr) {
            sim_fatal("%s:%u: carriage return inside the line: '%s'", path, place.line, visible(text, length));
        }
        std::memcpy(line, text, length);
        line[length] = '\0';
        if (length == 0 || line[0] == '#') {
            continue;
        }
        apply_line(place, board, line);
    }
}
