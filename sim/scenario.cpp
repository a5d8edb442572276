// The default board and the scenario file that changes it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// A whole decimal or 0x-hexadecimal number, optionally signed, within [low, high].
bool parse_number(const char *text, long long low, long long high, long long *value)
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
    if (errno != 0 || *end != '\0' || magnitude > 0xFFFFFFFFull) {
        return false;
    }
    const long long result = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    if (result < low || result > high) {
        return false;
    }
    *value = result;
    return true;
}

long long number_or_die(const Place &place, const char *key, const char *text, long long low, long long high)
{
    long long value = 0;
    if (!parse_number(text, low, high, &value)) {
        sim_fatal("%s:%u: bad number '%s' for %s (expected %lld to %lld)", place.path, place.line, text, key, low,
                  high);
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

bool apply_item_key(const Place &place, SimBoard *board, const char *key, const char *value)
{
    if (std::strncmp(key, "item.", 5) != 0) {
        return false;
    }
    const char *id_text = key + 5;
    const char *dot = std::strchr(id_text, '.');
    if (dot == nullptr || dot == id_text || static_cast<size_t>(dot - id_text) > 11) {
        return false;
    }
    char id_buffer[12] = {};
    std::memcpy(id_buffer, id_text, static_cast<size_t>(dot - id_text));
    long long id = 0;
    if (!parse_number(id_buffer, -2147483648LL, 2147483647LL, &id)) {
        return false;
    }
    const char *field = dot + 1;
    SimItem *item = item_or_die(place, board, static_cast<VersionItemId>(id));
    if (std::strcmp(field, "status") == 0) {
        item->status = status_or_die(place, key, value);
    } else if (std::strcmp(field, "name") == 0 || std::strcmp(field, "name.fill") == 0) {
        apply_text(place, key, &item->name, sizeof(VersionRecord::description), field[4] == '.', value);
    } else if (std::strcmp(field, "version") == 0 || std::strcmp(field, "version.fill") == 0) {
        apply_text(place, key, &item->version, sizeof(VersionRecord::version_text), field[7] == '.', value);
    } else {
        return false;
    }
    return true;
}

void apply_line(const Place &place, SimBoard *board, char *line)
{
    char *space = std::strchr(line, ' ');
    if (space == nullptr) {
        sim_fatal("%s:%u: expected 'key value', got '%s'", place.path, place.line, line);
    }
    *space = '\0';
    const char *key = line;
    const char *value = space + 1;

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
        sim_fatal("%s:%u: unknown key '%s'", place.path, place.line, key);
    }
}

} // namespace

void sim_load_board(SimBoard *board)
{
    load_defaults(board);
    const char *path = std::getenv("QEN_MIL_SIM_SCENARIO");
    if (path == nullptr || path[0] == '\0') {
        return;
    }
    std::FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        sim_fatal("%s: cannot read scenario: %s", path, std::strerror(errno));
    }
    // Room for the longest key and a text that fills its field.
    char line[512];
    Place place = {path, 0};
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        ++place.line;
        size_t length = std::strlen(line);
        if (length > 0 && line[length - 1] == '\n') {
            line[--length] = '\0';
        } else if (!std::feof(file)) {
            sim_fatal("%s:%u: line longer than %zu bytes", path, place.line, sizeof(line) - 2);
        }
        if (length == 0 || line[0] == '#') {
            continue;
        }
        apply_line(place, board, line);
    }
    if (std::ferror(file)) {
        sim_fatal("%s: cannot read scenario: %s", path, std::strerror(errno));
    }
    std::fclose(file);
}
