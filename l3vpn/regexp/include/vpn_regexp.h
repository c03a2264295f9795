// Classic regexp(3) regular expressions (Eighth Edition interface, with the
// word anchors \< \> and newline as a second '|'), and URL wildcards turned
// into them for the local HTTP proxy's URL filter.
//
// C++ linkage in a namespace of its own: glibc exports POSIX regcomp/regerror
// under the same names, and ours must never interpose them. Every call keeps
// its state to itself, so threads may compile and match at once; one
// compiled record may be matched by one thread at a time, since a match
// writes its group pointers into the record. A match takes time linear in
// the subject's length, whatever the expression.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vpn_regexp {

constexpr int NSUBEXP = 10;
// First byte of every compiled program.
constexpr unsigned char MAGIC = 0234;

// Node opcodes of the compiled program. Each node is the opcode byte, a 16-bit
// big-endian offset to the next node (0 for none; backward for `back`), then
// the operand of the nodes that have one.
enum class node_op : uint8_t {
    end = 0,      // end of program
    bol = 1,      // start of the subject
    eol = 2,      // end of the subject
    any = 3,      // any one character
    anyof = 4,    // one character of the NUL-terminated set operand
    anybut = 5,   // one character not in the set operand
    branch = 6,   // try the operand, else the next branch
    back = 7,     // loop back (offset counts backward)
    exactly = 8,  // the NUL-terminated literal operand
    nothing = 9,  // matches the empty text
    star = 10,    // simple operand, zero or more times
    plus = 11,    // simple operand, one or more times
    worda = 12,   // start of a word
    wordz = 13,   // end of a word
    open = 20,    // open + n, n = 1..9: start of group n
    close = 30,   // close + n: end of group n
};

// The compiled expression: one heap block, released with free().
struct regexp {
    const char* startp[NSUBEXP];  // after a match: [0] whole match, [1..9] groups
    const char* endp[NSUBEXP];
    char regstart;   // every match starts with this character, or 0
    char reganch;    // non-zero when the expression begins with '^'
    char* regmust;   // longest literal every match holds (inside program), or null
    int regmlen;     // its length
    char program[1];  // the node program; it runs on past the record's end
};
static_assert(sizeof(void*) == 8, "layout below is for 64-bit targets");
static_assert(offsetof(regexp, startp) == 0);
static_assert(offsetof(regexp, endp) == 80);
static_assert(offsetof(regexp, regstart) == 160);
static_assert(offsetof(regexp, reganch) == 161);
static_assert(offsetof(regexp, regmust) == 168);
static_assert(offsetof(regexp, regmlen) == 176);
static_assert(offsetof(regexp, program) == 180);
static_assert(sizeof(regexp) == 184);

// Compiles exp; null on any error, after regerror() has reported it.
regexp* regcomp(const char* exp);

// 1 when prog matches somewhere in string (group pointers filled), 0 when it
// does not or on error (reported through regerror()).
int uregexec(regexp* prog, const char* string);

// The error report: prints "!!!!!<msg>\n" on standard output and returns.
void regerror(const char* msg);

// "^.*" + pattern with '*' as ".*" and '.' as "\." + ".*", in a new heap text
// the caller frees; null for a null pattern or when memory is short.
char* url_to_regexp(const char* pattern);

}  // namespace vpn_regexp
