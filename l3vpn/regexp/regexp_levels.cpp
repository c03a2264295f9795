// Levels of the published engine's backtracking walk: what a program can
// stack, and what is left ahead from each place of one subject.
#include "regexp_levels.h"

#include <algorithm>
#include <cstring>

#include "regexp_program.h"
#include "vpn_regexp.h"

namespace vpn_regexp::detail {
namespace {

// Per table: a URL of the proxy's 2,047 bytes against a program of 1,000
// nodes. A gateway's pattern may be long; the tables are only built for a
// repeated group over a long subject.
constexpr std::size_t kMaxTableCells = std::size_t{1} << 21;

std::size_t operand_len(const char* node) {
    switch (op_of(node)) {
        case node_op::exactly:
        case node_op::anyof:
        case node_op::anybut:
            return strlen(operand_of(node)) + 1;
        default:
            return 0;
    }
}

}  // namespace

// The compiler lays the nodes out one after another and ends with the one
// end node.
program_shape shape_of(const char* program) {
    program_shape shape;
    int groups = 0;
    const char* limit = program + kMaxProgramSize;
    for (const char* p = program + 1; p + kNodeHeader <= limit;) {
        node_op op = op_of(p);
        std::size_t len = 0;
        switch (op) {
            case node_op::end:
                shape.size = static_cast<std::size_t>(p + kNodeHeader - program);
                shape.readable = true;
                shape.groups = groups;
                return shape;
            case node_op::exactly:
            case node_op::anyof:
            case node_op::anybut:
                len = strnlen(operand_of(p), static_cast<std::size_t>(limit - operand_of(p))) + 1;
                break;
            case node_op::back:
                shape.loops = true;
                break;
            case node_op::branch:
            case node_op::star:
            case node_op::plus:
                ++shape.levels;
                break;
            case node_op::bol:
            case node_op::eol:
            case node_op::any:
            case node_op::nothing:
            case node_op::worda:
            case node_op::wordz:
                break;
            default:
                if (!is_group_open(op) && !is_group_close(op)) return shape;
                groups = std::max(groups, group_of(op));
                ++shape.levels;
                break;
        }
        p += kNodeHeader + len;
    }
    return shape;
}

bool levels_ahead::build(const char* program, const program_shape& shape, const char* subject,
                         std::size_t subject_len) {
    program_ = program;
    subject_ = subject;
    subject_len_ = subject_len;
    index_.assign(shape.size, -1);
    for (const char* p = program + 1;; p += kNodeHeader + operand_len(p)) {
        index_[static_cast<std::size_t>(p - program)] = static_cast<int>(nodes_.size());
        nodes_.push_back(p);
        literal_lens_.push_back(op_of(p) == node_op::exactly ? operand_len(p) - 1 : 0);
        if (op_of(p) == node_op::end) break;
    }
    std::size_t rows = subject_len + 1;
    std::size_t cols = nodes_.size();
    if (cols > kMaxTableCells / rows) return false;
    order_nodes();
    visits_.assign(rows * cols, 0);
    repetitions_.assign(rows * cols, 0);

    for (std::size_t pos = rows; pos-- > 0;) {
        // A repetition's next character comes first: only later rows are read.
        for (std::size_t i = 0; pos < subject_len && i < cols; ++i) {
            const char* node = nodes_[i];
            if (op_of(node) != node_op::star && op_of(node) != node_op::plus) continue;
            if (!takes(operand_of(node), subject[pos])) continue;
            const char* next = next_node(node);
            int more = at_repetition(node, pos + 1);
            if (index_of(next) >= 0 && may_leave_repetition(next, subject[pos + 1]))
                more = std::max(more, 1 + at_node(next, pos + 1));
            repetitions_[pos * cols + i] = static_cast<uint16_t>(std::min(more, kMaxDepth));
        }
        for (int i : order_)
            visits_[pos * cols + static_cast<std::size_t>(i)] =
                static_cast<uint16_t>(visit_value(nodes_[static_cast<std::size_t>(i)], pos));
    }
    return true;
}

// The nodes a visit goes on to without taking a character, as visit_value
// reads them.
std::vector<int> levels_ahead::same_position_next(const char* node) const {
    std::vector<int> out;
    const char* next = next_node(node);
    switch (op_of(node)) {
        case node_op::any:
        case node_op::anyof:
        case node_op::anybut:
        case node_op::plus:
        case node_op::end:
            break;
        case node_op::exactly:
            if (*operand_of(node) == '\0') out.push_back(index_of(next));
            break;
        case node_op::branch:
            if (index_of(next) < 0 || op_of(next) != node_op::branch) {
                out.push_back(index_of(operand_of(node)));
                break;
            }
            for (const char* scan = node; index_of(scan) >= 0 && op_of(scan) == node_op::branch;
                 scan = next_node(scan))
                out.push_back(index_of(operand_of(scan)));
            break;
        default:
            out.push_back(index_of(next));
            break;
    }
    out.erase(std::remove(out.begin(), out.end(), -1), out.end());
    return out;
}

// Every node after those it goes on to at the same position, so one pass
// fills a row. A compiled program has no loop that takes no character; in a
// damaged one the edge closing such a loop is left out.
void levels_ahead::order_nodes() {
    enum class mark : uint8_t { unseen, open, done };
    std::vector<mark> marks(nodes_.size(), mark::unseen);
    struct frame {
        int node;
        std::vector<int> next;
        std::size_t taken;
    };
    std::vector<frame> stack;
    for (std::size_t root = 0; root < nodes_.size(); ++root) {
        if (marks[root] != mark::unseen) continue;
        marks[root] = mark::open;
        stack.push_back({static_cast<int>(root), same_position_next(nodes_[root]), 0});
        while (!stack.empty()) {
            frame& top = stack.back();
            if (top.taken == top.next.size()) {
                marks[static_cast<std::size_t>(top.node)] = mark::done;
                order_.push_back(top.node);
                stack.pop_back();
                continue;
            }
            int next = top.next[top.taken++];
            if (marks[static_cast<std::size_t>(next)] != mark::unseen) continue;
            marks[static_cast<std::size_t>(next)] = mark::open;
            stack.push_back({next, same_position_next(nodes_[static_cast<std::size_t>(next)]), 0});
        }
    }
}

int levels_ahead::index_of(const char* node) const {
    if (node == nullptr || node <= program_) return -1;
    auto offset = static_cast<std::size_t>(node - program_);
    return offset < index_.size() ? index_[offset] : -1;
}

int levels_ahead::at(const std::vector<uint16_t>& table, const char* node,
                     std::size_t pos) const {
    int i = index_of(node);
    return i < 0 ? 0 : table[pos * nodes_.size() + static_cast<std::size_t>(i)];
}

// As the matcher visits node at pos, with the levels each step stacks.
int levels_ahead::visit_value(const char* node, std::size_t pos) const {
    char c = subject_[pos];
    const char* next = next_node(node);
    int value = 0;
    switch (op_of(node)) {
        case node_op::bol:
            if (pos == 0) value = at_node(next, pos);
            break;
        case node_op::eol:
            if (c == '\0') value = at_node(next, pos);
            break;
        case node_op::worda:
            if (is_word_char(c) && (pos == 0 || !is_word_char(subject_[pos - 1])))
                value = at_node(next, pos);
            break;
        case node_op::wordz:
            if (!is_word_char(c)) value = at_node(next, pos);
            break;
        case node_op::any:
        case node_op::anyof:
        case node_op::anybut:
            if (takes(node, c)) value = at_node(next, pos + 1);
            break;
        case node_op::exactly: {
            const char* literal = operand_of(node);
            std::size_t len = literal_lens_[static_cast<std::size_t>(index_of(node))];
            if (len == 0 ? c == '\0'
                         : subject_len_ - pos >= len && memcmp(literal, subject_ + pos, len) == 0)
                value = at_node(next, pos + len);
            break;
        }
        case node_op::nothing:
        case node_op::back:
            value = at_node(next, pos);
            break;
        case node_op::branch:
            if (index_of(next) < 0 || op_of(next) != node_op::branch) {
                value = at_node(operand_of(node), pos);
                break;
            }
            for (const char* scan = node; index_of(scan) >= 0 && op_of(scan) == node_op::branch;
                 scan = next_node(scan))
                value = std::max(value, 1 + at_node(operand_of(scan), pos));
            break;
        case node_op::star:
            value = at_repetition(node, pos);
            if (index_of(next) >= 0 && may_leave_repetition(next, c))
                value = std::max(value, 1 + at_node(next, pos));
            break;
        case node_op::plus:
            value = at_repetition(node, pos);
            break;
        case node_op::end:
            break;
        default:
            if (is_group_open(op_of(node)) || is_group_close(op_of(node)))
                value = 1 + at_node(next, pos);
            break;
    }
    return std::min(value, kMaxDepth);
}

}  // namespace vpn_regexp::detail
