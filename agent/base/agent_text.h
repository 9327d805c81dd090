// The agent's one parser of numeric text fields: fixed-width hexadecimal
// fields of the Sensor Board and GNSS lines, decimal fields of kernel and
// state files, and numbers given on the command line or in the environment.
//
// Each function is one acceptance rule; a caller picks the rule it has always
// had and keeps its own range checks and refusals. Nothing here logs.
#pragma once

#include <cstddef>
#include <cstdint>

// Which letters a hexadecimal field takes: a-f and A-F, or A-F only.
enum class agent_hex_case { any, upper };

// 0..15 for one hexadecimal digit, -1 for anything else.
int agent_text_hex_digit(char c, agent_hex_case letters = agent_hex_case::any);

// Exactly `width` hexadecimal digits at `p` (width <= 16), most significant
// first. False, with `out` untouched, on any other character.
bool agent_text_hex_field(const char *p, size_t width, uint64_t *out,
                          agent_hex_case letters = agent_hex_case::any);
bool agent_text_hex_field32(const char *p, size_t width, uint32_t *out,  // width <= 8
                            agent_hex_case letters = agent_hex_case::any);

// `count` bytes from 2 * count hexadecimal digits at `p`. False on any other
// character; `out` may then be partly written.
bool agent_text_hex_bytes(const char *p, size_t count, uint8_t *out);

// Exactly the `n` characters at `p` as an unsigned decimal number: at least
// one digit, digits only, no sign or blank, no overflow of 64 bits.
bool agent_text_decimal_field(const char *p, size_t n, uint64_t *out);

// A whole NUL-terminated text as an unsigned number in C notation ("0x1f",
// "017", "42"): it must start with a digit (no blank or sign), end with the
// number, and lie within min..max. False otherwise.
bool agent_text_number(const char *text, uint64_t min, uint64_t max, uint64_t *out);

// The leading signed decimal number of `text`, strtoll's way: blanks and a
// sign may lead, the first non-digit ends it, overflow saturates, no number
// reads as 0. For options whose lenient reading is part of their interface.
long long agent_text_leading_decimal(const char *text);
