// The levels of the published engine's backtracking walk: it stacks one per
// group, alternative and repetition on the way to a match and reports
// "recursion too deep" at kMaxDepth, with no match. The one-pass matcher
// counts the same levels and fails the same subjects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vpn_regexp::detail {

constexpr int kMaxDepth = 10000;

// How far a compiled program runs and how many levels a path through it can
// stack. Only a damaged program cannot be read; it is taken as unbounded.
struct program_shape {
    std::size_t size = 0;  // bytes from the magic on
    bool readable = false;
    bool loops = false;    // a back node: a repeated group
    long levels = 0;       // nodes that stack a level: groups, branches, repetitions
    int groups = 9;        // highest group number
};

program_shape shape_of(const char* program);

// For each place and position of a subject, the most levels any path from
// there can stack before it ends. A thread that merges into an earlier one
// at a place, having stacked more levels than it, is gone; the walk follows
// it there too and fails where these many more levels reach the limit.
class levels_ahead {
public:
    // False when the table would be too large to hold.
    bool build(const char* program, const program_shape& shape, const char* subject,
               std::size_t subject_len);

    // Places times positions: the work the table took.
    std::size_t cells() const { return visits_.size() + repetitions_.size(); }

    // Visiting node at pos.
    int at_node(const char* node, std::size_t pos) const { return at(visits_, node, pos); }
    // The simple repetition node waiting for one more of its operand at pos.
    int at_repetition(const char* node, std::size_t pos) const {
        return at(repetitions_, node, pos);
    }

private:
    int at(const std::vector<uint16_t>& table, const char* node, std::size_t pos) const;
    int index_of(const char* node) const;
    std::vector<int> same_position_next(const char* node) const;
    void order_nodes();
    int visit_value(const char* node, std::size_t pos) const;

    const char* program_ = nullptr;
    const char* subject_ = nullptr;
    std::size_t subject_len_ = 0;
    std::vector<const char*> nodes_;  // in program order
    std::vector<int> order_;          // each node after those it goes on to
    std::vector<std::size_t> literal_lens_;
    std::vector<int> index_;          // by offset in the program: the node's, or -1
    std::vector<uint16_t> visits_;    // [pos][node]
    std::vector<uint16_t> repetitions_;
};

}  // namespace vpn_regexp::detail
