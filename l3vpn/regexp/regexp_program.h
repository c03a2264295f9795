// Reading the node program, shared by the compiler and the matcher.
#pragma once

#include <cstddef>
#include <cstring>

#include "vpn_regexp.h"

namespace vpn_regexp::detail {

// Opcode, two offset bytes, then the operand.
constexpr std::ptrdiff_t kNodeHeader = 3;
// The 16-bit offsets between nodes cap the program below this size.
constexpr std::size_t kMaxProgramSize = 32767;

inline unsigned char byte_at(const char* p) { return static_cast<unsigned char>(*p); }

inline node_op op_of(const char* node) { return static_cast<node_op>(byte_at(node)); }

inline unsigned next_offset(const char* node) {
    return (static_cast<unsigned>(byte_at(node + 1)) << 8) | byte_at(node + 2);
}

inline const char* operand_of(const char* node) { return node + kNodeHeader; }
inline char* operand_of(char* node) { return node + kNodeHeader; }

// The node that follows, or null at the end of a chain.
inline const char* next_node(const char* node) {
    unsigned offset = next_offset(node);
    if (offset == 0) return nullptr;
    return op_of(node) == node_op::back ? node - offset : node + offset;
}
inline char* next_node(char* node) {
    return const_cast<char*>(next_node(static_cast<const char*>(node)));
}

// The program runs past the declared one-byte array, so it is reached through
// the block's bytes rather than by indexing the member.
inline char* program_of(regexp* r) {
    return reinterpret_cast<char*>(r) + offsetof(regexp, program);
}
inline const char* program_of(const regexp* r) {
    return reinterpret_cast<const char*>(r) + offsetof(regexp, program);
}

inline bool is_group_open(node_op op) {
    return op > node_op::open && static_cast<int>(op) <= static_cast<int>(node_op::open) + 9;
}
inline bool is_group_close(node_op op) {
    return op > node_op::close && static_cast<int>(op) <= static_cast<int>(node_op::close) + 9;
}

inline int group_of(node_op op) { return static_cast<int>(op) % 10; }

inline bool is_one_char(node_op op) {
    return op == node_op::any || op == node_op::exactly || op == node_op::anyof ||
           op == node_op::anybut;
}

// Word characters for \< and \>, independent of the process locale.
inline bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the one-character node takes c (a literal by its first character).
inline bool takes(const char* node, char c) {
    if (c == '\0') return false;
    const char* opnd = operand_of(node);
    switch (op_of(node)) {
        case node_op::any:
            return true;
        case node_op::exactly:
            return *opnd == c;
        case node_op::anyof:
            return strchr(opnd, c) != nullptr;
        case node_op::anybut:
            return strchr(opnd, c) == nullptr;
        default:
            return false;
    }
}

// A simple repetition is left only where the literal after it, if any, could
// start: c is the character there.
inline bool may_leave_repetition(const char* next, char c) {
    if (next == nullptr || op_of(next) != node_op::exactly) return true;
    char first = *operand_of(next);
    return first == '\0' || c == first;
}

// A subject without the expression's required literal cannot match.
inline bool holds_required_literal(const regexp* prog, const char* string) {
    if (prog->regmust == nullptr || prog->regmlen <= 0) return true;
    std::size_t len = static_cast<std::size_t>(prog->regmlen);
    for (const char* s = strchr(string, prog->regmust[0]); s != nullptr;
         s = strchr(s + 1, prog->regmust[0])) {
        if (strncmp(s, prog->regmust, len) == 0) return true;
    }
    return false;
}

// The work of one match: each thread taking a character, each node visited
// between characters and each cell of a table of levels ahead. Tests read it.
struct match_cost {
    std::size_t steps = 0;
};

// uregexec, counting its work into *cost when cost is not null.
int execute(regexp* prog, const char* string, match_cost* cost);

}  // namespace vpn_regexp::detail
