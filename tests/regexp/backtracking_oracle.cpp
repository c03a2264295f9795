// The published engine's backtracking walk, as this engine ran it, with a
// budget of steps added (the walk takes exponential time on some patterns):
// the reference the one-pass matcher must agree with.
#include "backtracking_oracle.h"

#include <cstring>

#include "regexp_program.h"
#include "vpn_regexp.h"

namespace regexp_oracle {
namespace {

using vpn_regexp::MAGIC;
using vpn_regexp::node_op;
using vpn_regexp::NSUBEXP;
using vpn_regexp::regerror;
using vpn_regexp::regexp;
namespace detail = vpn_regexp::detail;

using detail::is_word_char;
using detail::next_node;
using detail::op_of;
using detail::operand_of;

// Each choice point (alternation, group, repetition) takes one level, so a
// group repeated over a long subject nests as deep as the subject is long.
// Patterns come from the gateway: stop well before the thread's stack does.
constexpr int kMaxDepth = 10000;

// The state of one uregexec call.
class matcher {
public:
    matcher(regexp* prog, const char* subject, long step_budget)
        : prog_(prog),
          bol_(subject),
          startp_(prog->startp),
          endp_(prog->endp),
          steps_left_(step_budget) {}

    bool failed() const { return failed_; }
    bool gave_up() const { return gave_up_; }

    // Tries a match starting exactly at string.
    bool try_at(const char* string) {
        input_ = string;
        for (int i = 0; i < NSUBEXP; ++i) {
            startp_[i] = nullptr;
            endp_[i] = nullptr;
        }
        if (!match(detail::program_of(prog_) + 1)) return false;
        startp_[0] = string;
        endp_[0] = input_;
        return true;
    }

private:
    // Reports an error; the whole call then ends with no match.
    int fail(const char* msg) {
        failed_ = true;
        regerror(msg);
        return 0;
    }

    int match(const char* scan) {
        if (--steps_left_ < 0) {
            gave_up_ = true;
            failed_ = true;
            return 0;
        }
        if (depth_ >= kMaxDepth) return fail("recursion too deep");
        ++depth_;
        int matched = match_chain(scan);
        --depth_;
        return matched;
    }

    // 1 when the chain from scan matches at input_; input_ then lies past the
    // match (the groups are filled on the way back).
    int match_chain(const char* scan) {
        while (scan != nullptr) {
            const char* next = next_node(scan);
            node_op op = op_of(scan);
            switch (op) {
                case node_op::bol:
                    if (input_ != bol_) return 0;
                    break;
                case node_op::eol:
                    if (*input_ != '\0') return 0;
                    break;
                case node_op::worda:
                    if (!is_word_char(*input_)) return 0;
                    if (input_ > bol_ && is_word_char(input_[-1])) return 0;
                    break;
                case node_op::wordz:
                    if (is_word_char(*input_)) return 0;
                    break;
                case node_op::any:
                    if (*input_ == '\0') return 0;
                    ++input_;
                    break;
                case node_op::exactly: {
                    const char* literal = operand_of(scan);
                    if (*literal != *input_) return 0;
                    // strncmp stops at the subject's terminator.
                    std::size_t len = strlen(literal);
                    if (len > 1 && strncmp(literal, input_, len) != 0) return 0;
                    input_ += len;
                    break;
                }
                case node_op::anyof:
                    if (*input_ == '\0' || strchr(operand_of(scan), *input_) == nullptr) return 0;
                    ++input_;
                    break;
                case node_op::anybut:
                    if (*input_ == '\0' || strchr(operand_of(scan), *input_) != nullptr) return 0;
                    ++input_;
                    break;
                case node_op::nothing:
                case node_op::back:
                    break;
                case node_op::branch:
                    if (next == nullptr || op_of(next) != node_op::branch) {
                        next = operand_of(scan);  // no choice: no recursion either
                        break;
                    }
                    return match_alternatives(scan);
                case node_op::star:
                case node_op::plus:
                    return match_repeat(scan, next, op == node_op::star ? 0 : 1);
                case node_op::end:
                    return 1;
                default:
                    if (detail::is_group_open(op) || detail::is_group_close(op)) {
                        bool opening = detail::is_group_open(op);
                        node_op base = opening ? node_op::open : node_op::close;
                        int group = static_cast<int>(op) - static_cast<int>(base);
                        const char* save = input_;
                        if (!match(next)) return 0;
                        // Set on the way back, so the innermost success, the
                        // last repetition, is the one kept.
                        const char*& slot = opening ? startp_[group] : endp_[group];
                        if (slot == nullptr) slot = save;
                        return 1;
                    }
                    return fail("memory corruption");
            }
            scan = next;
        }
        // Only a damaged program runs off a chain without reaching its end.
        return fail("corrupted pointers");
    }

    int match_alternatives(const char* scan) {
        do {
            const char* save = input_;
            if (match(operand_of(scan))) return 1;
            if (failed_) return 0;
            input_ = save;
            scan = next_node(scan);
        } while (scan != nullptr && op_of(scan) == node_op::branch);
        return 0;
    }

    // Simple star or plus: take as many as possible, then give back one at a
    // time, trying the rest only where its first literal character is.
    int match_repeat(const char* scan, const char* next, std::size_t min) {
        char next_char = '\0';
        if (next != nullptr && op_of(next) == node_op::exactly) next_char = *operand_of(next);
        const char* save = input_;
        std::size_t count = repeat(operand_of(scan));
        if (failed_) return 0;
        for (;;) {
            if (--steps_left_ < 0) {
                gave_up_ = true;
                failed_ = true;
                return 0;
            }
            if (count < min) return 0;
            if (next_char == '\0' || *input_ == next_char) {
                if (match(next)) return 1;
                if (failed_) return 0;
            }
            if (count == 0) return 0;
            --count;
            input_ = save + count;
        }
    }

    // How many times the one-character node p matches from input_; input_
    // moves past them.
    std::size_t repeat(const char* p) {
        const char* scan = input_;
        const char* opnd = operand_of(p);
        switch (op_of(p)) {
            case node_op::any:
                scan += strlen(scan);
                break;
            case node_op::exactly:
                while (*scan != '\0' && *opnd == *scan) ++scan;
                break;
            case node_op::anyof:
                while (*scan != '\0' && strchr(opnd, *scan) != nullptr) ++scan;
                break;
            case node_op::anybut:
                while (*scan != '\0' && strchr(opnd, *scan) == nullptr) ++scan;
                break;
            default:
                fail("internal foulup");
                scan = input_;
                break;
        }
        std::size_t count = static_cast<std::size_t>(scan - input_);
        input_ = scan;
        return count;
    }

    regexp* prog_;
    const char* bol_;
    const char** startp_;
    const char** endp_;
    const char* input_ = nullptr;
    int depth_ = 0;
    bool failed_ = false;
    long steps_left_;
    bool gave_up_ = false;
};

}  // namespace

outcome backtracking_uregexec(regexp* prog, const char* string, long step_budget) {
    if (prog == nullptr || string == nullptr) {
        regerror("NULL parameter");
        return {0, false};
    }
    if (detail::byte_at(detail::program_of(prog)) != MAGIC) {
        regerror("corrupted program");
        return {0, false};
    }
    if (!detail::holds_required_literal(prog, string)) return {0, false};

    matcher m(prog, string, step_budget);
    if (prog->reganch) return {m.try_at(string) ? 1 : 0, m.gave_up()};

    if (prog->regstart != '\0') {
        for (const char* s = strchr(string, prog->regstart); s != nullptr;
             s = strchr(s + 1, prog->regstart)) {
            if (m.try_at(s)) return {1, false};
            if (m.failed()) return {0, m.gave_up()};
        }
        return {0, false};
    }
    // Every position, the empty end included.
    const char* s = string;
    do {
        if (m.try_at(s)) return {1, false};
        if (m.failed()) return {0, m.gave_up()};
    } while (*s++ != '\0');
    return {0, false};
}

}  // namespace regexp_oracle
