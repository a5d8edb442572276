// SPDX-License-Identifier: MIT
// How messages show texts (text/, shared by the simulator's messages and the
// exporter's log lines), checked for every code point and every broken
// sequence: the oracle is Unicode's own list of what shows as nothing, read
// from the unicode-data package, and an encoder and decoder of the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "text_checks.h"
#include "utf8.h"

namespace {

constexpr uint32_t CODE_POINTS = 0x110000;

bool is_surrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The code points a property of DerivedCoreProperties.txt lists, from lines
// such as "180B..180D    ; Default_Ignorable_Code_Point # Mn ...".
// Empty, with FAULT telling why, if the file cannot be read.
std::vector<bool> read_property(const char *path, const char *property, std::string *fault)
{
    std::vector<bool> listed(CODE_POINTS, false);
    std::FILE *file = std::fopen(path, "r");
    if (file == nullptr) {
        *fault = std::string(path) + ": " + std::strerror(errno) +
                 "; it is needed for this test (apt-get install unicode-data)";
        return {};
    }
    char line[512];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
        char *end = nullptr;
        const unsigned long first = std::strtoul(line, &end, 16);
        if (end == line) {
            continue; // a comment or an empty line
        }
        unsigned long last = first;
        if (end[0] == '.' && end[1] == '.') {
            last = std::strtoul(end + 2, &end, 16);
        }
        end += std::strspn(end, " ");
        if (*end != ';') {
            continue;
        }
        ++end;
        end += std::strspn(end, " ");
        const size_t name_length = std::strcspn(end, " #\n");
        if (name_length != std::strlen(property) || std::strncmp(end, property, name_length) != 0) {
            continue;
        }
        for (unsigned long c = first; c <= last && c < CODE_POINTS; ++c) {
            listed[c] = true;
        }
    }
    const bool read_error = std::ferror(file) != 0;
    std::fclose(file);
    if (read_error) {
        *fault = std::string(path) + ": read error";
        return {};
    }
    return listed;
}

// UTF-8 of a scalar value, written here from the definition.
std::string utf8_of(uint32_t c)
{
    std::string bytes;
    if (c < 0x80) {
        bytes += static_cast<char>(c);
    } else if (c < 0x800) {
        bytes += static_cast<char>(0xC0 | (c >> 6));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        bytes += static_cast<char>(0xE0 | (c >> 12));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        bytes += static_cast<char>(0xF0 | (c >> 18));
        bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        bytes += static_cast<char>(0x80 | (c & 0x3F));
    }
    return bytes;
}

std::string hex_bytes(const std::string &bytes)
{
    std::string shown;
    char piece[8];
    for (const char byte : bytes) {
        std::snprintf(piece, sizeof(piece), "\\x%02x", static_cast<unsigned char>(byte));
        shown += piece;
    }
    return shown;
}

// What a message must show for code point C, written as BYTES: controls and
// the backslash escaped, what hides (HIDDEN) as \uHHHH or its bytes, all else
// as it is.
std::string expected_shown(uint32_t c, const std::string &bytes, bool hidden)
{
    switch (c) {
    case '\\':
        return "\\\\";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        break;
    }
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return hex_bytes(bytes);
    }
    if (!hidden) {
        return bytes;
    }
    if (c > 0xFFFF) {
        return hex_bytes(bytes);
    }
    char form[8];
    std::snprintf(form, sizeof(form), "\\u%04x", static_cast<unsigned>(c));
    return form;
}

// A failure's text, readable whatever it holds.
std::string visible(const std::string &text)
{
    std::string shown;
    for (const char byte : text) {
        const auto c = static_cast<unsigned char>(byte);
        shown += c >= 0x20 && c < 0x7F ? std::string(1, byte) : hex_bytes(std::string(1, byte));
    }
    return shown;
}

// Runs the escaper on the first LEFT bytes of TEXT and compares what it shows
// and how much it takes with EXPECTED and EXPECTED_CONSUMED; a mismatch is
// counted in FAULTS and the first few are told in REPORT, named by NAME().
template <typename Name>
void check_shown(const std::string &text, size_t left, const std::string &expected, size_t expected_consumed, Name name,
                 size_t *faults, std::string *report)
{
    char out[ESCAPED_SEQUENCE_MAX];
    size_t consumed = 0;
    const size_t size = escape_sequence(reinterpret_cast<const unsigned char *>(text.data()), left, out, &consumed);
    if (size == expected.size() && consumed == expected_consumed && std::memcmp(out, expected.data(), size) == 0) {
        return;
    }
    if (++*faults <= 10) {
        const std::string shown(out, size <= sizeof(out) ? size : 0);
        *report += name() + ": shown as '" + visible(shown) + "' (" + std::to_string(consumed) +
                   " bytes taken), expected '" + visible(expected) + "' (" + std::to_string(expected_consumed) + ")\n";
    }
}

// Every scalar value, followed by a letter the escaper must leave for the next
// call: escaped exactly where Unicode marks it Default_Ignorable_Code_Point or
// it breaks the line, and shown as it is everywhere else.
TEST(ShownText, EveryCodePointAgainstUnicodesOwnList)
{
    std::string fault;
    std::vector<bool> hidden = read_property(RBV_UNICODE_PROPERTIES, "Default_Ignorable_Code_Point", &fault);
    ASSERT_TRUE(fault.empty()) << fault;
    size_t listed = 0;
    for (uint32_t c = 0; c < CODE_POINTS; ++c) {
        listed += hidden[c] ? 1 : 0;
    }
    // Unicode 15 lists 4174; far fewer means the file was misread.
    ASSERT_GT(listed, 4000u) << "default ignorable code points read from " << RBV_UNICODE_PROPERTIES;
    // Not default ignorable, but as harmful in a one-line message: the line and
    // paragraph separators, and the interlinear annotation controls, which hide
    // the text between them.
    for (const uint32_t c : {0x2028u, 0x2029u, 0xFFF9u, 0xFFFAu, 0xFFFBu}) {
        hidden[c] = true;
    }
    size_t faults = 0;
    std::string report;
    for (uint32_t c = 0; c < CODE_POINTS; ++c) {
        if (is_surrogate(c)) {
            continue;
        }
        const std::string bytes = utf8_of(c);
        const auto name = [c] {
            char text[16];
            std::snprintf(text, sizeof(text), "U+%04X", static_cast<unsigned>(c));
            return std::string(text);
        };
        check_shown(bytes + "z", bytes.size() + 1, expected_shown(c, bytes, hidden[c]), bytes.size(), name, &faults,
                    &report);
    }
    EXPECT_EQ(faults, 0u) << report;
}

// Bytes that are not valid UTF-8 are each shown as \xHH, a maximal subpart of
// a sequence (the longest start of one that some valid sequence has) at a time:
// every lead byte from 0x80 up (F5 to FF start nothing) with every second byte,
// continued by a letter, the lowest or the highest continuation byte, or cut
// short by the end of the text.
TEST(ShownText, BrokenSequencesAreShownAsBytes)
{
    // Every proper start of a valid sequence, by length: 1, 2 or 3 bytes.
    std::vector<bool> starts_1(1u << 8, false);
    std::vector<bool> starts_2(1u << 16, false);
    std::vector<bool> starts_3(1u << 24, false);
    for (uint32_t c = 0x80; c < CODE_POINTS; ++c) {
        if (is_surrogate(c)) {
            continue;
        }
        const std::string bytes = utf8_of(c);
        const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
        starts_1[b(0)] = true;
        if (bytes.size() > 2) {
            starts_2[b(0) << 8 | b(1)] = true;
        }
        if (bytes.size() > 3) {
            starts_3[b(0) << 16 | b(1) << 8 | b(2)] = true;
        }
    }
    const unsigned char LATER[] = {0x41, 0x80, 0xBF};
    size_t faults = 0;
    std::string report;
    for (unsigned lead = 0x80; lead <= 0xFF; ++lead) {
        for (unsigned second = 0; second <= 0xFF; ++second) {
            for (const unsigned char third : LATER) {
                for (const unsigned char fourth : LATER) {
                    const unsigned char b[] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(second),
                                               third, fourth};
                    const std::string text(reinterpret_cast<const char *>(b), sizeof(b));
                    for (size_t left = 1; left <= sizeof(b); ++left) {
                        uint32_t value = 0;
                        const size_t length = decode_utf8(b, left, &value);
                        if (length > 0) {
                            // Valid: the other test tells how it is shown.
                            continue;
                        }
                        size_t subpart = 1;
                        if (left >= 2 && starts_1[b[0]] && starts_2[b[0] << 8 | b[1]]) {
                            subpart = 2;
                            if (left >= 3 && starts_3[b[0] << 16 | b[1] << 8 | b[2]]) {
                                subpart = 3;
                            }
                        }
                        const auto name = [&b, left] {
                            char text[48];
                            std::snprintf(text, sizeof(text), "%02x %02x %02x %02x, %zu left", b[0], b[1], b[2], b[3],
                                          left);
                            return std::string(text);
                        };
                        check_shown(text, left, hex_bytes(text.substr(0, subpart)), subpart, name, &faults, &report);
                    }
                }
            }
        }
    }
    EXPECT_EQ(faults, 0u) << report;
}

// A text is cut only where a sequence ends, valid or broken, and never past
// its end: "a", U+00E9, U+20AC and U+1F600 (1, 2, 3 and 4 bytes), then the
// start of U+20AC broken off by a letter.
TEST(ShownText, CutOnlyWhereASequenceEnds)
{
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82z";
    const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10, 12, 13, 13, 13};
    for (size_t max = 0; max < sizeof(expected) / sizeof(expected[0]); ++max) {
        EXPECT_EQ(utf8_prefix(reinterpret_cast<const unsigned char *>(text.data()), text.size(), max), expected[max])
            << "at most " << max << " bytes";
    }
}

} // namespace
