// Matching a compiled program against a subject text in one pass over the
// subject. Every place the program can be in at one position is a thread;
// the threads take each character together, and threads that arrive at the
// same node at the same position merge, so the work per character is bounded
// by the program and a pattern from the gateway cannot stall the proxy's
// front thread, whatever URL it meets.
//
// The verdict, the groups and the reports are those of the published
// engine's backtracking walk (leftmost start, longer repetitions first, first
// alternative first): the threads are kept in the order that walk tries
// them, and the first in that order to reach the end, or to fail with a
// report, decides.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "regexp_levels.h"
#include "regexp_program.h"
#include "vpn_regexp.h"

namespace vpn_regexp {
namespace {

using detail::is_word_char;
using detail::kMaxDepth;
using detail::kNodeHeader;
using detail::next_node;
using detail::op_of;
using detail::operand_of;
using detail::takes;

constexpr int kSlotCount = 2 * NSUBEXP;  // start and end of the match, then of each group

constexpr std::size_t kNoStart = static_cast<std::size_t>(-1);

// What a thread waits for at the next character.
enum class wait_kind : uint8_t {
    one_char,    // node is any, anyof or anybut
    literal,     // node is exactly, already compared whole; literal is the character it is at
    repetition,  // node is a simple star or plus, taking one more of its operand
};

struct thread {
    const char* node;
    const char* literal;
    wait_kind kind;
    int depth;  // levels the walk would have stacked to get here
};

// Threads in the walk's order. Their group slots sit in one flat array, only
// as many per thread as the program has groups for.
class thread_list {
public:
    explicit thread_list(std::size_t stride) : stride_(stride) {}

    bool empty() const { return threads_.empty(); }
    std::size_t size() const { return threads_.size(); }
    const thread& at(std::size_t i) const { return threads_[i]; }
    const char* const* slots_of(std::size_t i) const { return slots_.data() + i * stride_; }

    void add(const thread& t, const char* const* slots) {
        threads_.push_back(t);
        slots_.insert(slots_.end(), slots, slots + stride_);
    }
    void clear() {
        threads_.clear();
        slots_.clear();
    }
    void swap(thread_list& other) {
        threads_.swap(other.threads_);
        slots_.swap(other.slots_);
    }

private:
    std::size_t stride_;
    std::vector<thread> threads_;
    std::vector<const char*> slots_;
};

// The work between two characters: nodes to visit, in the walk's order.
struct work_item {
    enum kind_t : uint8_t {
        visit,    // node at depth
        enter,    // a new level of the walk for node: the depth is checked first
        resume,   // a simple repetition (node) took a character: more, or go on
        restore,  // slot number depth goes back to node once the paths after it are done
    } kind;
    const char* node;
    int depth;
};

class matcher {
public:
    matcher(regexp* prog, const char* subject, detail::match_cost* cost)
        : prog_(prog),
          program_(detail::program_of(prog)),
          subject_(subject),
          subject_len_(strlen(subject)),
          cost_(cost),
          shape_(detail::shape_of(program_)),
          slot_count_(2 * static_cast<std::size_t>(shape_.groups + 1)),
          seen_(shape_.readable ? shape_.size : detail::kMaxProgramSize) {}

    int run() {
        thread_list now(slot_count_);
        thread_list next(slot_count_);
        bool tried = false;
        std::size_t start = next_start(0);
        for (std::size_t pos = 0;;) {
            if (now.empty()) {
                if (leaf_ != leaf_kind::none || start == kNoStart) break;
                pos = start;
            }
            if (leaf_ == leaf_kind::none && pos == start) {
                tried = true;
                begin_at(now, pos);
                start = next_start(pos + 1);
            }
            if (pos == subject_len_) break;  // nothing takes the terminator
            step(now, next, pos);
            now.swap(next);
            next.clear();
            ++pos;
        }
        return finish(tried);
    }

private:
    enum class leaf_kind { none, matched, failed };

    // The next start the engine tries at or after pos.
    std::size_t next_start(std::size_t pos) const {
        if (pos > subject_len_) return kNoStart;
        if (prog_->reganch) return pos == 0 ? 0 : kNoStart;
        if (prog_->regstart != '\0') {
            const char* s = strchr(subject_ + pos, prog_->regstart);
            return s == nullptr ? kNoStart : static_cast<std::size_t>(s - subject_);
        }
        return pos;  // every position, the empty end included
    }

    int finish(bool tried) {
        // A call that tried no start leaves the record as it was.
        if (!tried) return 0;
        bool matched = leaf_ == leaf_kind::matched;
        for (int i = 0; i < NSUBEXP; ++i) {
            prog_->startp[i] = matched ? leaf_slots_[2 * i] : nullptr;
            prog_->endp[i] = matched ? leaf_slots_[2 * i + 1] : nullptr;
        }
        if (leaf_ == leaf_kind::failed) regerror(leaf_message_);
        return matched ? 1 : 0;
    }

    // A new thread at pos: last in the order, after every earlier start's.
    void begin_at(thread_list& list, std::size_t pos) {
        std::fill(std::begin(slots_), std::end(slots_), nullptr);
        slots_[0] = subject_ + pos;
        work_.push_back({work_item::enter, program_ + 1, 0});
        follow(list, pos);
    }

    void step(const thread_list& now, thread_list& next, std::size_t pos) {
        char c = subject_[pos];
        for (std::size_t i = 0; i < now.size(); ++i) {
            const thread& t = now.at(i);
            count();
            std::copy_n(now.slots_of(i), slot_count_, slots_);
            switch (t.kind) {
                case wait_kind::one_char:
                    if (!takes(t.node, c)) continue;
                    work_.push_back({work_item::visit, next_node(t.node), t.depth});
                    break;
                case wait_kind::literal:
                    if (t.literal[1] == '\0') {
                        work_.push_back({work_item::visit, next_node(t.node), t.depth});
                        break;
                    }
                    if (!wait(next, wait_kind::literal, t.node, t.literal + 1, t.depth, pos + 1))
                        return;
                    continue;
                case wait_kind::repetition:
                    if (!takes(operand_of(t.node), c)) continue;
                    work_.push_back({work_item::resume, t.node, t.depth});
                    break;
            }
            if (!follow(next, pos + 1)) break;  // the threads after this one are cut
        }
    }

    // Walks the work at pos, depth first in the walk's order, adding the
    // threads that wait for a character to list. False when the end or a
    // report was reached: every thread after that point is dropped.
    bool follow(thread_list& list, std::size_t pos) {
        while (!work_.empty()) {
            work_item w = work_.back();
            work_.pop_back();
            count();
            switch (w.kind) {
                case work_item::restore:
                    slots_[w.depth] = w.node;
                    continue;
                case work_item::resume:
                    if (!wait(list, wait_kind::repetition, w.node, nullptr, w.depth, pos))
                        return false;
                    leave_repetition(w.node, w.depth, pos);
                    continue;
                case work_item::enter:
                    if (w.depth >= kMaxDepth) return fail("recursion too deep");
                    ++w.depth;
                    break;
                case work_item::visit:
                    break;
            }
            if (!visit(list, w.node, w.depth, pos)) return false;
        }
        return true;
    }

    bool visit(thread_list& list, const char* node, int depth, std::size_t pos) {
        // Only a damaged program runs off a chain without reaching its end.
        if (!inside(node)) return fail("corrupted pointers");
        switch (arrive(node, depth, pos, [&](const auto& a) { return a.at_node(node, pos); })) {
            case arrival::first:
                break;
            case arrival::merged:
                return true;
            case arrival::failed:
                return false;
        }
        char c = subject_[pos];
        node_op op = op_of(node);
        const char* next = next_node(node);
        switch (op) {
            case node_op::bol:
                if (pos == 0) work_.push_back({work_item::visit, next, depth});
                return true;
            case node_op::eol:
                if (c == '\0') work_.push_back({work_item::visit, next, depth});
                return true;
            case node_op::worda:
                if (is_word_char(c) && (pos == 0 || !is_word_char(subject_[pos - 1])))
                    work_.push_back({work_item::visit, next, depth});
                return true;
            case node_op::wordz:
                if (!is_word_char(c)) work_.push_back({work_item::visit, next, depth});
                return true;
            case node_op::any:
            case node_op::anyof:
            case node_op::anybut:
                list.add({node, nullptr, wait_kind::one_char, depth}, slots_);
                return true;
            case node_op::exactly: {
                const char* literal = operand_of(node);
                std::size_t len = literal_len(node);
                // An empty literal, only in a damaged program, matches at the end.
                if (len == 0) {
                    if (c == '\0') work_.push_back({work_item::visit, next, depth});
                    return true;
                }
                // Compared whole here, so starts that cannot match cost nothing more.
                if (subject_len_ - pos < len || memcmp(literal, subject_ + pos, len) != 0)
                    return true;
                list.add({node, literal, wait_kind::literal, depth}, slots_);
                return true;
            }
            case node_op::nothing:
            case node_op::back:
                work_.push_back({work_item::visit, next, depth});
                return true;
            case node_op::branch:
                if (!inside(next) || op_of(next) != node_op::branch) {
                    work_.push_back({work_item::visit, operand_of(node), depth});  // no choice
                    return true;
                }
                push_alternatives(node, depth);
                return true;
            case node_op::star:
            case node_op::plus:
                if (!inside(operand_of(node)) || !detail::is_one_char(op_of(operand_of(node))))
                    return fail("internal foulup");
                if (!wait(list, wait_kind::repetition, node, nullptr, depth, pos)) return false;
                if (op == node_op::star) leave_repetition(node, depth, pos);
                return true;
            case node_op::end:
                leaf_ = leaf_kind::matched;
                std::copy(std::begin(slots_), std::end(slots_), leaf_slots_);
                leaf_slots_[1] = subject_ + pos;
                work_.clear();
                return false;
            default:
                if (detail::is_group_open(op) || detail::is_group_close(op)) {
                    int slot = 2 * detail::group_of(op) + (detail::is_group_open(op) ? 0 : 1);
                    work_.push_back({work_item::restore, slots_[slot], slot});
                    // The last time a group is passed is the one kept.
                    slots_[slot] = subject_ + pos;
                    work_.push_back({work_item::enter, next, depth});
                    return true;
                }
                return fail("memory corruption");
        }
    }

    // Each alternative is a level of its own; the first is tried first.
    void push_alternatives(const char* node, int depth) {
        std::size_t first = work_.size();
        for (const char* scan = node; inside(scan) && op_of(scan) == node_op::branch;
             scan = next_node(scan)) {
            work_.push_back({work_item::enter, operand_of(scan), depth});
        }
        std::reverse(work_.begin() + static_cast<std::ptrdiff_t>(first), work_.end());
    }

    // Leaving a simple repetition is a level of its own.
    void leave_repetition(const char* node, int depth, std::size_t pos) {
        const char* next = next_node(node);
        if (detail::may_leave_repetition(inside(next) ? next : nullptr, subject_[pos]))
            work_.push_back({work_item::enter, next, depth});
    }

    // Adds a waiting thread unless one is already at the same place; false
    // when the thread failed the match.
    bool wait(thread_list& list, wait_kind kind, const char* node, const char* literal, int depth,
              std::size_t pos) {
        // A repetition waits at its operand, a literal at its next character:
        // places no visited node shares.
        const char* place = kind == wait_kind::repetition ? operand_of(node) : literal;
        auto ahead = [&](const detail::levels_ahead& a) {
            if (kind == wait_kind::repetition) return a.at_repetition(node, pos);
            auto taken = static_cast<std::size_t>(literal - operand_of(node));
            std::size_t left = literal_len(node) - taken;
            return a.at_node(next_node(node), pos + left);
        };
        switch (arrive(place, depth, pos, ahead)) {
            case arrival::first:
                list.add({node, literal, kind, depth}, slots_);
                return true;
            case arrival::merged:
                return true;
            case arrival::failed:
                return false;
        }
        return false;
    }

    enum class arrival { first, merged, failed };

    // Whether a thread is the first at place at pos. A later one merges into
    // it: whatever it could still do, the first one does first. Only if it
    // has stacked more levels than any before it there can it do one thing
    // more: reach the limit on a path where they do not, and the walk would
    // have followed it there and failed.
    template <typename Ahead>
    arrival arrive(const char* place, int depth, std::size_t pos, Ahead levels_ahead) {
        auto offset = static_cast<std::size_t>(place - program_);
        if (offset >= seen_.size()) return arrival::first;  // a damaged literal running on
        seen_mark& mark = seen_[offset];
        auto generation = static_cast<uint32_t>(pos + 1);
        if (mark.generation != generation) {
            mark.generation = generation;
            mark.depth = depth;
            return arrival::first;
        }
        if (depth <= mark.depth) return arrival::merged;
        mark.depth = depth;
        if (!may_reach_limit(depth, pos)) return arrival::merged;
        if (!ahead_built_) {
            ahead_built_ = true;
            ahead_fits_ = ahead_.build(program_, shape_, subject_, subject_len_);
            if (cost_ != nullptr) cost_->steps += ahead_.cells();
        }
        // Too large a table to hold: the subject is not let through.
        if (!ahead_fits_) {
            fail("out of space");
            return arrival::failed;
        }
        // The walk failed at the first level it stacked at the limit.
        if (depth + levels_ahead(ahead_) - 1 >= kMaxDepth) {
            fail("recursion too deep");
            return arrival::failed;
        }
        return arrival::merged;
    }

    // Between two characters a path passes each node at most once (the
    // compiler refuses a repeated operand that can match the empty text), so
    // it stacks at most the program's levels at each position. Threads of a
    // damaged program are only merged.
    bool may_reach_limit(int depth, std::size_t pos) const {
        if (!shape_.readable) return false;
        if (!shape_.loops) return 1 + shape_.levels >= kMaxDepth;
        long positions_left = static_cast<long>(subject_len_ - pos) + 1;
        return depth + shape_.levels * positions_left >= kMaxDepth;
    }

    // Measured once a call: every start may reach the same literal.
    std::size_t literal_len(const char* node) {
        seen_mark& mark = seen_[static_cast<std::size_t>(node - program_)];
        if (mark.literal_len == 0) mark.literal_len = strlen(operand_of(node)) + 1;
        return mark.literal_len - 1;
    }

    bool inside(const char* node) const {
        return node != nullptr && node > program_ &&
               static_cast<std::size_t>(node - program_) + kNodeHeader <= seen_.size();
    }

    bool fail(const char* msg) {
        leaf_ = leaf_kind::failed;
        leaf_message_ = msg;
        work_.clear();
        return false;
    }

    void count() {
        if (cost_ != nullptr) ++cost_->steps;
    }

    struct seen_mark {
        uint32_t generation = 0;  // position + 1 of the last visit
        int depth = 0;            // deepest thread kept there at that position
        std::size_t literal_len = 0;  // of an exactly node, plus one; 0 before it is measured
    };

    regexp* prog_;
    const char* program_;
    const char* subject_;
    std::size_t subject_len_;
    detail::match_cost* cost_;
    detail::program_shape shape_;
    detail::levels_ahead ahead_;  // built for the first thread that needs it
    bool ahead_built_ = false;
    bool ahead_fits_ = false;
    std::size_t slot_count_;
    std::vector<seen_mark> seen_;  // by offset in the program
    std::vector<work_item> work_;
    const char* slots_[kSlotCount] = {};  // of the path being walked
    leaf_kind leaf_ = leaf_kind::none;
    const char* leaf_slots_[kSlotCount] = {};
    const char* leaf_message_ = "";
};

}  // namespace

namespace detail {

int execute(regexp* prog, const char* string, match_cost* cost) {
    if (prog == nullptr || string == nullptr) {
        regerror("NULL parameter");
        return 0;
    }
    if (byte_at(program_of(prog)) != MAGIC) {
        regerror("corrupted program");
        return 0;
    }
    if (!detail::holds_required_literal(prog, string)) return 0;
    try {
        matcher m(prog, string, cost);
        return m.run();
    } catch (const std::bad_alloc&) {
        // The threads live on the heap; without it the URL is not let through.
        regerror("out of space");
        return 0;
    }
}

}  // namespace detail

int uregexec(regexp* prog, const char* string) { return detail::execute(prog, string, nullptr); }

}  // namespace vpn_regexp
